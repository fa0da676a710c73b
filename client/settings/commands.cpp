/*
 * Carries the settings between the page, the store and the parts of the client they affect. A save
 * runs through gates in a fixed order, from the translation session over the streamer right to the
 * renderer, and only then writes the record and applies the stored form to the overlay. Two
 * further steps correct a record from outside facts, the cable status and the device lists, and
 * write it only when they changed something. Errors are handed back as texts, and the first one
 * ends the command.
 */
#include "client/settings/commands.hpp"

#include <memory>
#include <optional>

#include "client/settings/json_form.hpp"
#include "client/settings/reader.hpp"
#include "common/result.hpp"
#include "common/text.hpp"
#include "common/text_case.hpp"

namespace tsr {

namespace {

// The groups of changes that a running translation session forbids. A field that belongs to no
// group, such as the synthesis volume, can be saved while a session runs.
struct ChangeFlags {
    bool subtitle_filter = false;
    bool fixed_layout = false;
    bool word_lists = false;
    bool region = false;
    bool any() const { return subtitle_filter || fixed_layout || word_lists || region; }
};

ChangeFlags compare_with_current(const Settings& next, const Settings& cur) {
    ChangeFlags f;
    f.subtitle_filter = next.subtitle_profanity_filter_enabled != cur.subtitle_profanity_filter_enabled ||
                        next.streamer_dual_subtitle_enabled != cur.streamer_dual_subtitle_enabled;
    // The width counts only while the new record has a fixed height: 600 to 700 sets the flag with
    // a height of 512, and leaves it clear when the height stays unset.
    f.fixed_layout = next.overlay_fixed_height != cur.overlay_fixed_height ||
                     (next.overlay_fixed_height && next.overlay_width != cur.overlay_width);
    f.word_lists = next.recognition_words_enabled != cur.recognition_words_enabled ||
                   next.custom_blocked_words_enabled != cur.custom_blocked_words_enabled ||
                   next.custom_blocked_words != cur.custom_blocked_words;
    f.region = next.translation_region != cur.translation_region;
    return f;
}

// Any role counts, "send" as well as "receive", and an identity error is not looked at.
bool is_cable_or_driver_endpoint(const AudioDevice& d) { return d.is_vb_cable || d.audio_role.has_value(); }

}  // namespace

std::string get_settings(const SettingsStore& store) { return settings_to_json_value(read_settings(store)); }

tsr::Result<Settings> read_settings_arg(const json& args) {
    auto it = args.is_object() ? args.find("settings") : args.end();
    // Arguments that are not an object get the same error as an object without the key.
    if (!args.is_object() || it == args.end()) return std::unexpected("command save_settings missing required key settings");
    return TSR_TRY_PREFIXED("invalid args `settings` for command `save_settings`: ", read_settings_value(*it));
}

boost::asio::awaitable<tsr::Result<std::string>> save_settings(SettingsCommandContext& ctx,
                                                                              Settings next) {
    // Compared with the stored record, not with what the page showed last; the flags decide below
    // whether the session slot is needed at all.
    const ChangeFlags flags = compare_with_current(next, read_settings(ctx.store));

    // Held until the command ends, so no session starts between the check and the apply.
    std::unique_ptr<TranslationSessionSlot::Lock> session_lock;
    if (flags.any()) {
        session_lock = co_await ctx.session.lock();
        if (session_lock->session_running())
            co_return std::unexpected(flags.region ? "请先停止翻译，再调整设置。" : "停止翻译后再调整字幕设置。");
    }

    // Judged by the new record: switching dual subtitles off asks for no right, while a changed
    // filter asks again as long as they are on.
    if (flags.subtitle_filter && next.streamer_dual_subtitle_enabled) {
        auto allowed = co_await ctx.streamer.ensure_streamer_allowed();
        TSR_CO_CHECK(allowed);
    }

    if (next.overlay_fixed_height) {
        // Checked on each save with a fixed height, changed or not. Both ends are allowed: 160 and
        // 2160 pass, 159 and 2161 fail.
        if (*next.overlay_fixed_height < 160 || *next.overlay_fixed_height > 2160)
            co_return std::unexpected("固定字幕高度须在 160–2160 像素之间。");
        auto unchanged = co_await ctx.overlay.render_settings_unchanged(next);
        TSR_CO_CHECK(unchanged);
        // A height that leaves the renderer's settings as they are is not tried again, so such a
        // save needs neither the login check nor the renderer's answer.
        if (!*unchanged) {
            auto overlay_state = co_await ctx.overlay.read_overlay_state(true);
            TSR_CO_CHECK(overlay_state);
            auto fits = co_await ctx.overlay.validate_fixed(next);
            TSR_CO_CHECK(fits);
        }
    }

    std::optional<tsr::Result<Settings>> saved;
    // The job works on this coroutine's own variables by reference, which holds because the
    // coroutine waits for it here. `next` is moved away; code below must use `saved`.
    auto joined = co_await ctx.blocking([&] { saved = persist_settings(ctx.store, std::move(next)); });
    TSR_CO_TRY_PREFIXED("设置保存线程失败：", joined);
    // `joined` only tells that the runner succeeded. The optional stays empty if the job was not
    // run, and must not be read then.
    if (!saved) co_return std::unexpected("设置保存线程失败：the save did not run");
    TSR_CO_CHECK(*saved);

    // The overlay gets the stored record, whose values may differ from those sent. An error from
    // here on reaches the page although the record is already saved.
    auto applied = co_await ctx.overlay.apply_render_settings(**saved);
    TSR_CO_CHECK(applied);
    co_return settings_to_json_value(std::move(**saved));
}

namespace {

// The cable-listen flags a fresh cable status asks for; true when `s` changed.
bool sync_cable_flags(Settings& s, const VbCableStatus& status, std::span<const AudioDevice> inputs) {
    // An unknown state proves nothing in either direction, so both flags stay.
    if (status.install_state == "unknown") return false;
    if (status.listen_configured) {
        if (s.tutorial_listen_done) return false;
        s.tutorial_listen_done = true;
        return true;
    }
    // A configured route was accepted above even with probe errors; a missing one is believed only
    // without them.
    if (!status.identity_probe_errors.empty()) return false;
    // The cable check of the own receive endpoint never went through the
    // cable, so the cable's missing listen route does not undo it.
    const bool keep_cable_check = is_own_receive_endpoint(inputs, s.cable_device_name);
    // Nothing is left to clear. With listen false and cable check true, the ordinary cable goes on
    // to clear the check, while the own receive endpoint returns here.
    if (!s.tutorial_listen_done && (!s.tutorial_cable_check_done || keep_cable_check)) return false;
    s.tutorial_listen_done = false;
    if (!keep_cable_check) s.tutorial_cable_check_done = false;
    return true;
}

}  // namespace

tsr::Result<Settings> sync_settings_with_cable_status(SettingsStore& store, const VbCableStatus& status,
                                                                     std::span<const AudioDevice> inputs) {
    Settings s = read_settings(store);
    // Tried on a copy first, so a status that changes nothing causes no write.
    if (!sync_cable_flags(s, status, inputs)) return s;
    // Changed again under the save lock on the record as it stands then: a
    // cable check runs beside the page's own saves, and the record read
    // above may be older than one of them.
    return update_settings(store, [&](Settings& current) { (void)sync_cable_flags(current, status, inputs); });
}

tsr::Result<Settings> repair_device_selection(SettingsStore& store, Settings s,
                                                             std::span<const AudioDevice> inputs,
                                                             std::span<const AudioDevice> outputs) {
    bool changed = false;

    // An empty input list says nothing about the device being gone, so the name is kept then.
    if (!inputs.empty() && !find_audio_device_by_name(inputs, s.cable_device_name)) {
        for (const auto& d : inputs) {
            if (!d.identity_error && d.audio_role == "receive") {
                s.cable_device_name = d.name;
                s.tutorial_cable_check_done = false;
                changed = true;
                break;
            }
        }
    }

    // Looks again because the name may just have been replaced; a confirmed receive endpoint
    // passes the test below unchanged.
    if (auto i = find_audio_device_by_name(inputs, s.cable_device_name)) {
        const AudioDevice& d = inputs[*i];
        if (!d.identity_error && !d.is_vb_cable && d.audio_role != "receive") {
            s.cable_device_name = kDefaultCableDeviceName;
            s.tutorial_cable_check_done = false;
            changed = true;
        }
    }

    if (auto i = find_audio_device_by_name(inputs, s.mic_device_name); i && is_cable_or_driver_endpoint(inputs[*i])) {
        s.mic_device_name.clear();
        s.tutorial_mic_check_done = false;
        changed = true;
    }

    // One pass, exact or containing: an earlier containing name wins, and
    // "vb-audio" means nothing special here.
    const std::string wanted = unicode_lower(trim_unicode_white_space(s.headphone_device_name));
    if (!wanted.empty()) {
        // Only the first matching output decides: if it is an ordinary device, later cable entries
        // with a similar name are not considered.
        for (const auto& d : outputs) {
            if (unicode_lower(d.name).find(wanted) == std::string::npos) continue;
            if (is_cable_or_driver_endpoint(d)) {
                s.headphone_device_name.clear();
                s.tutorial_headphone_check_done = false;
                s.tutorial_mic_check_done = false;
                changed = true;
            }
            break;
        }
    }

    // Handed back as given: values that saving would correct stay uncorrected here.
    if (!changed) return s;
    return persist_settings(store, std::move(s));
}

std::vector<std::pair<std::string, std::string>> voice_query(const ClientRuntimeConfig& config,
                                                             const SettingsStore& store) {
    return {{"client_version", config.client_version},
            {"communication_language", read_settings(store).communication_language}};
}

}  // namespace tsr
