/*
 * Checks how default_settings, normalize_settings and effective_settings build, repair and derive
 * a Settings record. The range, text and key cases go through normalized, which changes a default
 * record, repairs it and hands it back, so an expectation shows what one small change turns into.
 * They pin exact replacement values, the limits of ranges, and which binding gives way when two
 * clash. The last test covers the derived record, which must leave its input as it was.
 */
#include "client/settings/record.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

namespace tsr {
namespace {

// Defaults and repair use the same edition, because the repair depends on it: overlay_height
// follows the scale in one edition and is a value of its own in the other. Fields that change
// leaves alone keep their defaults, so a default shortcut can still clash with a key set by a
// case.
Settings normalized(std::function<void(Settings&)> change, bool streamer = false) {
    Settings s = default_settings(streamer);
    change(s);
    normalize_settings(s, streamer);
    return s;
}

TEST(DefaultSettings, EditionsDifferInThreeKeysOnly) {
    Settings normal = default_settings(false);
    Settings streamer = default_settings(true);
    EXPECT_TRUE(normal.ptt_auto_copy_enabled && normal.tts_enabled && !normal.streamer_mode);
    EXPECT_TRUE(!streamer.ptt_auto_copy_enabled && !streamer.tts_enabled && streamer.streamer_mode);
    // With the three known differences levelled, comparing whole records catches a fourth key that
    // differs between the editions.
    streamer.ptt_auto_copy_enabled = true;
    streamer.tts_enabled = true;
    streamer.streamer_mode = false;
    EXPECT_EQ(normal, streamer);

    EXPECT_EQ(normal.cable_device_name, "CABLE Output");
    EXPECT_EQ(normal.teammate_pause_shortcut, "Ctrl+Alt+E");
    EXPECT_EQ(normal.overlay_lock_shortcut, "Ctrl+Alt+Q");
    EXPECT_EQ(normal.communication_language, "en");
    EXPECT_EQ(normal.ui_language, "zh");
    EXPECT_EQ(normal.overlay_cable_color, "#fbfcfd");
    EXPECT_EQ(normal.overlay_me_color, "#9be7ff");
    EXPECT_EQ(normal.overlay_fixed_height, std::nullopt);
    EXPECT_EQ(normal.tts_synthesis_volume, 50u);
    EXPECT_EQ(normal.tts_rate, 1.0);

    // The defaults are already in repaired form, in both editions.
    for (bool ed : {false, true}) {
        // A default that the repair would alter makes n differ from d, so a new default has to lie
        // within the repair's own limits.
        Settings d = default_settings(ed);
        Settings n = d;
        normalize_settings(n, ed);
        EXPECT_EQ(n, d);
    }
}

TEST(NormalizeSettings, OverlayGeometry) {
    EXPECT_EQ(normalized([](Settings& s) { s.overlay_fixed_height = 1000; }).overlay_fixed_height, 512u);
    EXPECT_EQ(normalized([](Settings& s) { s.overlay_fixed_height = std::nullopt; }).overlay_fixed_height, std::nullopt);
    // 930 and 760 are replaced by 420, not clamped: 760 lies inside the range that 200 -> 350 and
    // 1200 -> 900 show, and 930 would otherwise end at 900. The replacement therefore has to come
    // before the clamp.
    for (auto [in, out] : {std::pair{930u, 420u}, {760u, 420u}, {200u, 350u}, {1200u, 900u}, {600u, 600u}})
        EXPECT_EQ(normalized([in](Settings& s) { s.overlay_width = in; }).overlay_width, out) << in;

    // In this edition the height is worked out from the scale and the stored 999 is ignored: 160 *
    // 87 / 100 = 139.2, kept as 139. A scale of 60 is first raised to 85, which gives 136, and 130
    // gives 208.
    Settings a = normalized([](Settings& s) {
        s.overlay_scale = 87;
        s.overlay_height = 999;
    });
    EXPECT_EQ(a.overlay_height, 139u);
    Settings b = normalized([](Settings& s) { s.overlay_scale = 60; });
    EXPECT_EQ(b.overlay_scale, 85u);
    EXPECT_EQ(b.overlay_height, 136u);
    EXPECT_EQ(normalized([](Settings& s) { s.overlay_scale = 130; }).overlay_height, 208u);

    // In the streamer edition the height is kept as set and clamped to 160..320, whatever the
    // scale says.
    for (auto [in, out] : {std::pair{100u, 160u}, {500u, 320u}, {200u, 200u}})
        EXPECT_EQ(normalized([in](Settings& s) { s.overlay_height = in; }, true).overlay_height, out) << in;

    // 84 is a replaced value and not a limit: its neighbour 85 stays, while 150 is cut to 99 and 0
    // is allowed.
    for (auto [in, out] : {std::pair{84u, 24u}, {85u, 85u}, {150u, 99u}, {0u, 0u}})
        EXPECT_EQ(normalized([in](Settings& s) { s.overlay_opacity = in; }).overlay_opacity, out) << in;
}

TEST(NormalizeSettings, TextsAndNumbers) {
    // Certain colours are swapped for the default whatever their letter case. Other text passes as
    // it is, since the repair does not check that it is a colour.
    EXPECT_EQ(normalized([](Settings& s) { s.overlay_cable_color = "#FACC15"; }).overlay_cable_color, "#fbfcfd");
    EXPECT_EQ(normalized([](Settings& s) { s.overlay_cable_color = "#7DD3FC"; }).overlay_cable_color, "#fbfcfd");
    EXPECT_EQ(normalized([](Settings& s) { s.overlay_cable_color = "not a colour"; }).overlay_cable_color,
              "not a colour");
    // The replaced colours differ by field: #7dd3fc is kept here but replaced in
    // overlay_cable_color, while #facc15 is replaced in both.
    EXPECT_EQ(normalized([](Settings& s) { s.overlay_me_color = "#7dd3fc"; }).overlay_me_color, "#7dd3fc");
    EXPECT_EQ(normalized([](Settings& s) { s.overlay_me_color = "#FaCc15"; }).overlay_me_color, "#9be7ff");

    EXPECT_EQ(normalized([](Settings& s) { s.cable_device_name = "VB-Audio"; }).cable_device_name, "CABLE Output");
    EXPECT_EQ(normalized([](Settings& s) { s.cable_device_name = "   "; }).cable_device_name, "CABLE Output");
    // U+3000 is the ideographic space, so the blank test has to know Unicode white space and not
    // just ASCII.
    EXPECT_EQ(normalized([](Settings& s) { s.cable_device_name = "\u3000\t"; }).cable_device_name, "CABLE Output");
    // The name is compared untrimmed: one leading space is enough to make it a different device
    // name, which is then kept with its space.
    EXPECT_EQ(normalized([](Settings& s) { s.cable_device_name = " vb-audio"; }).cable_device_name, " vb-audio");

    // Language codes are matched by exact case, so "JA" falls back to the default although "ja" is
    // used as a code elsewhere in these tests.
    EXPECT_EQ(normalized([](Settings& s) { s.communication_language = "JA"; }).communication_language, "en");
    EXPECT_EQ(normalized([](Settings& s) { s.communication_language = "th"; }).communication_language, "th");
    EXPECT_EQ(normalized([](Settings& s) { s.ui_language = "fr"; }).ui_language, "zh");
    EXPECT_EQ(normalized([](Settings& s) { s.ui_language = "en"; }).ui_language, "en");

    // Finite rates are clamped to 0.5..2.0. NaN and infinity go to 1.0 instead: NaN compares false
    // with both limits and would slip through a plain clamp, and minus infinity must not end up as
    // 0.5.
    for (auto [in, out] : {std::pair{3.0, 2.0}, {0.1, 0.5}, {1.25, 1.25},
                           {std::numeric_limits<double>::quiet_NaN(), 1.0},
                           {-std::numeric_limits<double>::infinity(), 1.0}})
        EXPECT_EQ(normalized([in](Settings& s) { s.tts_rate = in; }).tts_rate, out) << in;
    EXPECT_EQ(normalized([](Settings& s) { s.tts_synthesis_volume = 250; }).tts_synthesis_volume, 100u);
}

TEST(NormalizeSettings, ChatHotkeys) {
    struct Case {
        std::uint32_t key, mods, key_out, mods_out;
    };
    // A refused hotkey loses key and modifiers together, so no modifiers are left without a key.
    // Refused here are a modifier key combined with modifiers (17 or 164 with 1), a code above
    // 255, a modifier bit beyond 1 + 2 + 4 = 7, modifiers without a key, and the right Windows key
    // 92. Ctrl alone (17, 0) is a valid binding.
    for (const auto& c : std::vector<Case>{{17, 1, 0, 0},
                                           {65, 0, 65, 0},
                                           {300, 0, 0, 0},
                                           {65, 8, 0, 0},
                                           {0, 2, 0, 0},
                                           {92, 4, 0, 0},
                                           {164, 1, 0, 0},
                                           {17, 0, 17, 0},
                                           {255, 7, 255, 7}}) {
        Settings s = normalized([&](Settings& s) {
            // Both shortcuts are emptied so that the result depends on the hotkey's own form and
            // not on a clash with a default such as "Ctrl+Alt+E".
            s.teammate_pause_shortcut.clear();
            s.overlay_lock_shortcut.clear();
            s.screenshot_toggle_vk_code = c.key;
            s.screenshot_toggle_modifiers = c.mods;
        });
        EXPECT_EQ(s.screenshot_toggle_vk_code, c.key_out) << c.key << "/" << c.mods;
        EXPECT_EQ(s.screenshot_toggle_modifiers, c.mods_out) << c.key << "/" << c.mods;
    }
}

TEST(NormalizeSettings, ShortcutsFormAndConflicts) {
    Settings s = normalized([](Settings& s) {
        s.teammate_pause_shortcut = "Alt+Ctrl+P";
        // Text that cannot be read gets the default back, unlike a clash, which leaves the
        // shortcut empty.
        s.overlay_lock_shortcut = "garbage";
    });
    EXPECT_EQ(s.teammate_pause_shortcut, "Ctrl+Alt+P");
    EXPECT_EQ(s.overlay_lock_shortcut, "Ctrl+Alt+Q");

    // The pause shortcut wins a tie: it keeps its default "Ctrl+Alt+E" and the lock shortcut is
    // emptied.
    s = normalized([](Settings& s) { s.overlay_lock_shortcut = "Ctrl+Alt+E"; });
    EXPECT_EQ(s.teammate_pause_shortcut, "Ctrl+Alt+E");
    EXPECT_EQ(s.overlay_lock_shortcut, "");

    s = normalized([](Settings& s) {
        s.overlay_lock_shortcut = "Ctrl+Alt+E";
        // 69 is E, the main key of both texts. Emptying the pause shortcut does not save the lock
        // shortcut, since that clashes with the key as well.
        s.ptt_vk_code = 69;
    });
    EXPECT_EQ(s.teammate_pause_shortcut, "");
    EXPECT_EQ(s.overlay_lock_shortcut, "");

    s = normalized([](Settings& s) { s.ptt_vk_code_2 = 17; });
    EXPECT_EQ(s.teammate_pause_shortcut, "");
    EXPECT_EQ(s.overlay_lock_shortcut, "");  // "Ctrl+Alt+Q" holds Ctrl too

    s = normalized([](Settings& s) {
        s.screenshot_translate_vk_code = 69;
        // 3 is Ctrl (1) + Alt (2), so the chat hotkey is exactly the pause shortcut, and the
        // shortcut is the side that gives way.
        s.screenshot_translate_modifiers = 3;
    });
    EXPECT_EQ(s.teammate_pause_shortcut, "");
    EXPECT_EQ(s.overlay_lock_shortcut, "Ctrl+Alt+Q");

    s = normalized([](Settings& s) {
        s.screenshot_translate_vk_code = 69;
        // Same key, but Ctrl alone against Ctrl+Alt: two bindings that both have modifiers clash
        // only when the modifiers are equal.
        s.screenshot_translate_modifiers = 1;
    });
    EXPECT_EQ(s.teammate_pause_shortcut, "Ctrl+Alt+E");

    s = normalized([](Settings& s) { s.screenshot_toggle_vk_code = 81; });  // bare Q against the lock shortcut
    EXPECT_EQ(s.teammate_pause_shortcut, "Ctrl+Alt+E");
    EXPECT_EQ(s.overlay_lock_shortcut, "");
}

TEST(NormalizeSettings, Idempotent) {
    Settings s = default_settings(false);
    // Reordered, this equals the pause shortcut and is emptied. The second pass must leave the
    // empty text alone and not bring the default back.
    s.overlay_lock_shortcut = "Alt+Ctrl+E";
    s.tts_rate = 9;
    s.overlay_scale = 10;
    // 84 becomes 24 in the first pass, so 24 must itself be a value that the repair accepts.
    s.overlay_opacity = 84;
    s.screenshot_translate_vk_code = 17;
    s.screenshot_translate_modifiers = 2;
    s.cable_device_name = "vb-AUDIO";
    for (bool ed : {false, true}) {
        Settings once = s;
        normalize_settings(once, ed);
        Settings twice = once;
        normalize_settings(twice, ed);
        EXPECT_EQ(once, twice);
    }
}

TEST(EffectiveSettings, StreamerAndForeignAndVideo) {
    Settings s = default_settings(false);
    s.streamer_dual_subtitle_enabled = true;
    s.me_enabled = false;
    Settings e = effective_settings(s);
    EXPECT_TRUE(e.streamer_mode && e.me_enabled);
    EXPECT_FALSE(e.ptt_auto_copy_enabled || e.tts_enabled);
    EXPECT_FALSE(s.streamer_mode);  // the caller's record is untouched

    // s still has the dual subtitle on and me_enabled off from above. The foreign rule has to win
    // over the streamer rule, or me_enabled would come out true.
    s.foreign_streamer = true;
    s.communication_language = "ja";
    s.tts_output_to_game = true;
    e = effective_settings(s);
    EXPECT_EQ(e.communication_language, "en");
    EXPECT_FALSE(e.tts_enabled || e.tts_output_to_game || e.streamer_mode || e.streamer_dual_subtitle_enabled);
    EXPECT_FALSE(e.me_enabled);  // the streamer rule is not applied
    EXPECT_TRUE(e.ptt_auto_copy_enabled);

    EXPECT_EQ(effective_settings_for_mode(s, "video"), effective_settings(s));

    Settings plain = default_settings(false);
    plain.tts_output_to_game = true;
    // The mode is compared by exact case: "Video" is treated like an unknown mode and adds
    // nothing.
    EXPECT_EQ(effective_settings_for_mode(plain, "Video"), effective_settings(plain));
    EXPECT_EQ(effective_settings_for_mode(plain, "chat"), effective_settings(plain));
    Settings v = effective_settings_for_mode(plain, "video");
    EXPECT_FALSE(v.me_enabled || v.ptt_auto_copy_enabled || v.tts_enabled || v.tts_output_to_game ||
                 v.streamer_mode || v.streamer_dual_subtitle_enabled);
    // Video mode switches off the player's own side but leaves the cable channel running.
    EXPECT_TRUE(v.cable_enabled);
}

}  // namespace
}  // namespace tsr
