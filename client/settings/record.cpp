/*
 * Supplies the default settings, repairs a record in place and derives the copies that a session
 * works from. normalize_settings changes its argument, and its steps build on each other: hotkeys
 * are repaired before the shortcuts are tested against them, and the overlay scale is clamped
 * before a height is computed from it. The effective_settings functions return a changed copy
 * instead, so their overrides do not reach the record passed in.
 */
#include "client/settings/record.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "client/settings/shortcut.hpp"
#include "common/subtitle_design.hpp"
#include "common/text.hpp"

namespace tsr {

namespace {

// Folds only A to Z, whatever the locale. The sizes are compared first because std::equal reads as
// many characters from b as a has.
bool ascii_iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
               return lower(x) == lower(y);
           });
}

// Clears both parts together, since a modifier left without a key would itself be invalid.
void repair_chat_hotkey(std::uint32_t& key, std::uint32_t& modifiers) {
    if (is_invalid_chat_hotkey(key, modifiers)) {
        key = 0;
        modifiers = 0;
    }
}

// Expects hotkeys that are already repaired. The four single keys are checked without modifiers,
// the two screenshot hotkeys with theirs.
bool shortcut_conflicts(const Settings& s, std::string_view shortcut) {
    const std::array<std::uint32_t, 4> singles{s.ptt_vk_code, s.ptt_vk_code_2, s.tts_replay_vk_code,
                                               s.history_toggle_vk_code};
    if (shortcut_conflicts_with_keys(shortcut, singles)) return true;
    ShortcutKeys k = parse_shortcut_keys(shortcut);
    return hotkeys_conflict(s.screenshot_translate_vk_code, s.screenshot_translate_modifiers, k.key, k.modifiers) ||
           hotkeys_conflict(s.screenshot_toggle_vk_code, s.screenshot_toggle_modifiers, k.key, k.modifiers);
}

// Matched exactly, so "DE" is not found and normalize_settings turns it into "en".
constexpr std::array<std::string_view, 10> kCommunicationLanguages{"en", "ja", "de", "it", "pt",
                                                                   "es", "ko", "fr", "ru", "th"};

}  // namespace

std::string_view translation_region_name(TranslationRegion r) {
    switch (r) {
        case TranslationRegion::Domestic: return "domestic";
        case TranslationRegion::Eu: return "eu";
        case TranslationRegion::Na: return "na";
        case TranslationRegion::Asia: return "asia";
    }
    // Reached only by a value outside the enumerators, such as one made by a cast.
    return "domestic";
}

// Sets only what the member initialisers in Settings leave open or what depends on the edition.
Settings default_settings(bool streamer_edition) {
    Settings s;
    s.cable_device_name = kDefaultCableDeviceName;
    s.teammate_pause_shortcut = kDefaultPauseShortcut;
    s.overlay_lock_shortcut = kDefaultLockShortcut;
    s.ptt_auto_copy_enabled = !streamer_edition;
    s.tts_enabled = !streamer_edition;
    s.streamer_mode = streamer_edition;
    s.communication_language = "en";
    s.ui_language = "zh";
    s.overlay_cable_color = "#fbfcfd";
    s.overlay_me_color = "#9be7ff";
    return s;
}

bool is_invalid_chat_hotkey(std::uint32_t key, std::uint32_t modifiers) {
    if (key > 255 || modifiers > 7) return true;
    // Without modifiers every key up to 255 passes, also 0 with 0, the pair that the repair
    // writes. So (65, 0) is valid, while (0, 2) and (256, 0) are not.
    if (modifiers == 0) return false;
    return key == 0 || key == kVkShift || key == kVkCtrl || key == kVkAlt || key == kVkLeftWin ||
           key == kVkRightWin || (key >= 160 && key <= 165);
}

void normalize_settings(Settings& s, bool streamer_edition) {
    // Any height that is present becomes 512; an absent one stays absent.
    if (s.overlay_fixed_height) s.overlay_fixed_height = 512;

    repair_chat_hotkey(s.screenshot_translate_vk_code, s.screenshot_translate_modifiers);
    repair_chat_hotkey(s.screenshot_toggle_vk_code, s.screenshot_toggle_modifiers);

    s.teammate_pause_shortcut =
        normalize_shortcut(s.teammate_pause_shortcut).value_or(std::string(kDefaultPauseShortcut));
    s.overlay_lock_shortcut = normalize_shortcut(s.overlay_lock_shortcut).value_or(std::string(kDefaultLockShortcut));
    // The pause shortcut wins a tie. If it is Ctrl+Alt+Q and the lock text is unusable, the lock
    // falls back to the same default and is cleared here.
    if (!s.teammate_pause_shortcut.empty() && s.overlay_lock_shortcut == s.teammate_pause_shortcut)
        s.overlay_lock_shortcut.clear();

    // A shortcut that clashes with a hotkey is emptied and the hotkey stays as it is.
    if (shortcut_conflicts(s, s.teammate_pause_shortcut)) s.teammate_pause_shortcut.clear();
    if (shortcut_conflicts(s, s.overlay_lock_shortcut)) s.overlay_lock_shortcut.clear();

    if (trim_unicode_white_space(s.cable_device_name).empty() || ascii_iequals(s.cable_device_name, "vb-audio"))
        s.cable_device_name = kDefaultCableDeviceName;

    if (std::find(kCommunicationLanguages.begin(), kCommunicationLanguages.end(), s.communication_language) ==
        kCommunicationLanguages.end())
        s.communication_language = "en";
    if (s.ui_language != "zh" && s.ui_language != "en") s.ui_language = "zh";

    s.tts_synthesis_volume = std::min<std::uint32_t>(s.tts_synthesis_volume, 100);
    // The finite check comes first because std::clamp would hand NaN back unchanged. Infinity
    // gives 1.0, not 2.0.
    s.tts_rate = std::isfinite(s.tts_rate) ? std::clamp(s.tts_rate, 0.5, 2.0) : 1.0;
    if (s.overlay_opacity == 84) s.overlay_opacity = 24;

    if (ascii_iequals(s.overlay_cable_color, "#facc15") || ascii_iequals(s.overlay_cable_color, "#7dd3fc"))
        s.overlay_cable_color = "#fbfcfd";
    if (ascii_iequals(s.overlay_me_color, "#facc15")) s.overlay_me_color = "#9be7ff";

    // Both widths are replaced before the clamp, which could otherwise alter them so that they no
    // longer match.
    if (s.overlay_width == 930 || s.overlay_width == 760) s.overlay_width = 420;
    s.overlay_width = std::clamp(s.overlay_width, kOverlayMinWidth, kOverlayMaxWidth);
    s.overlay_scale = std::clamp(s.overlay_scale, kOverlayMinScale, kOverlayMaxScale);

    if (streamer_edition) {
        s.overlay_height = std::clamp<std::uint32_t>(s.overlay_height, 160, 320);
    } else {
        // Single precision on purpose: the stored heights were always computed this way.
        float h = static_cast<float>(s.overlay_scale) / 100.0f * 160.0f;
        // Uses the scale clamped above and overwrites any stored height: 100 gives 1.0 * 160 =
        // 160, the default height.
        s.overlay_height = static_cast<std::uint32_t>(std::round(h));
    }

    s.overlay_opacity = std::min<std::uint32_t>(s.overlay_opacity, 99);
}

Settings effective_settings(const Settings& s) {
    Settings e = s;
    // Tested first, so a foreign streamer's copy never gets the streamer overrides below.
    if (e.foreign_streamer) {
        e.communication_language = "en";
        e.tts_enabled = false;
        e.tts_output_to_game = false;
        e.streamer_mode = false;
        e.streamer_dual_subtitle_enabled = false;
    } else if (e.streamer_mode || e.streamer_dual_subtitle_enabled) {
        // The dual-subtitle flag alone is enough to switch streamer mode on.
        e.streamer_mode = true;
        e.me_enabled = true;
        e.ptt_auto_copy_enabled = false;
        e.tts_enabled = false;
    }
    return e;
}

Settings effective_settings_for_mode(const Settings& s, std::string_view mode) {
    Settings e = effective_settings(s);
    // Runs after the general rules and overrides them: streamer mode has just forced me_enabled
    // on, and video turns it off again. A foreign streamer's copy is left as it is.
    if (mode == "video" && !e.foreign_streamer) {
        e.me_enabled = false;
        e.cable_enabled = true;
        e.ptt_auto_copy_enabled = false;
        e.tts_enabled = false;
        e.tts_output_to_game = false;
        e.streamer_mode = false;
        e.streamer_dual_subtitle_enabled = false;
    }
    return e;
}

}  // namespace tsr
