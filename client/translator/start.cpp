/*
 * Starts and stops the one translation session held in a slot that the caller owns. A start first
 * gathers tokens, settings and devices, then takes the slot's lock and keeps it to the end while
 * it checks policy, scene, source and devices, shows the overlay, spawns the task and fills the
 * slot. A failed check returns its text at once, so nothing after it runs. Blocking work goes
 * through on_pool, and a stop takes the same lock, so it cannot fall into the middle of a start.
 */
#include "client/translator/start.hpp"

#include "client/app_audio_sources.hpp"
#include "client/commands.hpp"
#include "client/settings/store.hpp"
#include "client/translator/microphone_pause.hpp"
#include "client/translator/start_checks.hpp"
#include "common/result.hpp"

namespace tsr {

namespace {

// A job that itself returns a Result comes back nested: the outer layer tells whether the job ran,
// the inner one what it answered. Callers therefore test `!x` and then `!*x`.
template <class F>
auto on_pool(const Blocking& blocking, F job) -> boost::asio::awaitable<tsr::Result<std::invoke_result_t<F>>> {
    using R = std::invoke_result_t<F>;
    // An optional, so that R needs no default constructor.
    std::optional<R> out;
    // The job writes into this coroutine's frame by reference, which relies on `blocking` resuming
    // only after the job has ended.
    auto done = co_await blocking([&out, &job] { out.emplace(job()); });
    TSR_CO_CHECK(done);
    co_return std::move(*out);
}

}  // namespace

tsr::Result<StartTranslationArgs> read_start_translation_args(const CommandArgs& args) {
    StartTranslationArgs out;
    auto foreign = TSR_TRY(args.get_optional<bool>("foreignStreamer"));
    out.foreign_streamer = foreign.value_or(false);
    auto source = TSR_TRY(args.get_optional<json>("gameAudioSource"));
    if (source) {
        // Parsed only to reject a malformed source early; the parsed form is dropped and the json
        // itself travels on to the source check and the session.
        if (auto read = game_audio_source_from_json(*source); !read)
            return std::unexpected(args.invalid("gameAudioSource", read.error()));
    }
    out.game_audio_source = source;
    auto scene = TSR_TRY(args.get_optional<std::string>("sceneId"));
    // Without a sceneId the struct's default, "valorant", stands.
    if (scene) out.scene_id = *scene;
    auto glossary = TSR_TRY(args.get_optional<std::string>("videoGlossary"));
    out.video_glossary = glossary;
    return out;
}

namespace {

using StartError = std::unexpected<std::string>;

// Only the flag changes, on the current record: a save made meanwhile by the
// pages is kept.
boost::asio::awaitable<tsr::Result<void>> keep_listen_flag(const StartTranslationDeps& deps,
                                                                          Settings& settings,
                                                                          const VbCableStatus& cable) {
    // When the stored flag already agrees, nothing is written.
    if (cable.listen_configured == settings.tutorial_listen_done) co_return tsr::Result<void>{};
    const bool listen = cable.listen_configured;
    auto saved = co_await on_pool(deps.blocking, [&] {
        return update_settings(*deps.settings, [listen](Settings& s) { s.tutorial_listen_done = listen; });
    });
    if (!saved) co_return StartError(saved.error());
    if (!*saved) co_return StartError(saved->error());
    // The caller goes on with the copy it read before the save, so the flag is repeated there.
    settings.tutorial_listen_done = listen;
    co_return tsr::Result<void>{};
}

// The session's uplink policy, from a reply that agrees with the start on the
// foreign-streamer direction.
boost::asio::awaitable<tsr::Result<Policy>> fetch_start_policy(const StartTranslationDeps& deps,
                                                                              const Tokens& tokens,
                                                                              const StartTranslationArgs& args) {
    auto reply = co_await deps.fetch_policy(tokens.access);
    if (!reply) co_return StartError(reply.error());
    // A key given twice in what is read here leaves the start in doubt.
    auto value = read_translation_policy_reply(*reply, {"audio_uplink", "foreign_streamer"});
    if (!value) co_return StartError(std::string(kPolicyInvalidMessage));
    auto policy = parse_audio_uplink_policy(*value);
    if (!policy) co_return StartError(policy.error());
    // Stays null when the reply is no object or lacks the key, so both cases end in the same error
    // as a value that is not a boolean.
    const json* foreign = value->is_object() && value->contains("foreign_streamer") ? &(*value)["foreign_streamer"] : nullptr;
    if (!foreign || !foreign->is_boolean()) co_return StartError(std::string("翻译设置读取失败，请重试"));
    // A start asking for false while the reply says true is refused here, before the overlay or
    // the task exists.
    if (foreign->get<bool>() != args.foreign_streamer)
        co_return StartError(std::string("翻译设置已更新，请停止后重新开始翻译"));
    co_return *policy;
}

// The settings the session runs with: the scene's mode over the saved ones.
tsr::Result<Settings> derive_session_settings(const Settings& settings,
                                                             const StartTranslationArgs& args) {
    Settings derived = effective_settings_for_mode(settings, args.scene_id);
    // Only the verdict counts: the id returned, such as "valorant-ja", is dropped, and the session
    // later gets args.scene_id as given. The language comes from the merged settings, so the merge
    // has to be done first.
    if (auto scene = validate_scene(args.scene_id, derived.communication_language); !scene)
        return StartError(scene.error());
    if (auto bad = validate_video_glossary(args.scene_id, args.video_glossary)) return StartError(*bad);
    if (is_everyday_scene(args.scene_id)) {
        if (derived.foreign_streamer) return StartError(std::string("日常场景暂不支持外国主播翻译方向"));
        // Switched off in this session's copy only; the saved settings keep their values.
        derived.summary_content_enabled = false;
        derived.recognition_words_enabled = false;
    }
    return derived;
}

// The audio source, the devices and the overlay's right, checked before
// anything starts.
boost::asio::awaitable<tsr::Result<void>> check_start_ready(const StartTranslationDeps& deps,
                                                                           const Settings& derived,
                                                                           const VbCableStatus& cable,
                                                                           const std::vector<AudioDevice>& devices,
                                                                           const StartTranslationArgs& args) {
    if (derived.cable_enabled) {
        // Only "valorant" may go without a source; it then depends on the teammate device checks
        // in check_start_preconditions. "cs2" without one stops here.
        if (args.scene_id != "valorant" && !args.game_audio_source)
            co_return StartError(std::string("请选择音频来源"));
        if (args.game_audio_source) {
            auto checked = co_await on_pool(deps.blocking, [&] { return deps.check_game_audio_source(*args.game_audio_source); });
            if (!checked) co_return StartError(std::string("音频来源检测失败，请重试。"));
            if (!*checked) co_return StartError(checked->error());
        }
    }
    // The answer has two layers around the text: an outer error means the checks could not run,
    // while a filled optional is the reason for refusing. An empty optional lets the start go on.
    auto precondition = co_await on_pool(deps.blocking, [&] {
        return check_start_preconditions(derived, cable, devices, args.game_audio_source.has_value(),
                                         deps.find_send_endpoints);
    });
    if (!precondition) co_return StartError(precondition.error());
    if (*precondition) co_return StartError(**precondition);
    // Asked after the other checks, and only for a fixed-height overlay; an unset hook counts as
    // permission.
    if (derived.overlay_fixed_height && deps.ensure_fixed_overlay_allowed) {
        if (auto allowed = co_await deps.ensure_fixed_overlay_allowed(); !allowed)
            co_return StartError(allowed.error());
    }
    co_return tsr::Result<void>{};
}

// A fresh slot record for a session with these settings; its task is not started.
SessionHandle new_session_handle(const Settings& derived, const StartTranslationArgs& args,
                                 std::chrono::milliseconds stop_wait) {
    SessionHandle h;
    h.stop = std::make_shared<WatchSender<bool>>(false);
    h.teammate_sink = std::make_shared<CaptureSink>(true);
    // Without dual subtitles the microphone sink is left unset, here and in the pause state.
    if (derived.streamer_dual_subtitle_enabled) h.microphone_sink = std::make_shared<CaptureSink>(true);
    h.channel_states = new_channel_states(initial_channel_map(derived));
    h.running_since = std::make_shared<RunningSince>();
    h.is_valorant = is_valorant_scene(args.scene_id);
    h.cable_enabled = derived.cable_enabled;
    h.dual_subtitles = derived.streamer_dual_subtitle_enabled;
    h.stop_wait = stop_wait;
    h.pause = std::make_shared<PauseState>();
    // The pause state shares the handle's cells, so these lines must follow the ones that create
    // them. A sink made afterwards would be unknown to the pause state.
    h.pause->teammate_sink = h.teammate_sink;
    h.pause->microphone_sink = h.microphone_sink;
    h.pause->session_alive = h.session_alive;
    h.pause->channel_states = h.channel_states;
    h.pause->cable_enabled = h.cable_enabled;
    h.pause->dual_subtitles = h.dual_subtitles;
    return h;
}

}  // namespace

// `slot_lock` and `slot` are references used across suspensions, so they must outlive the
// coroutine; `deps` and `args` are its own copies.
boost::asio::awaitable<tsr::Result<TranslationStatus>> start_translation(
    StartTranslationDeps deps, AsyncMutex& slot_lock, std::optional<SessionHandle>& slot, StartTranslationArgs args) {
    using Result = tsr::Result<TranslationStatus>;
    // The outcome is ignored: a failure here does not hold up the start.
    if (deps.stop_audio_check) (void)co_await deps.blocking(deps.stop_audio_check);

    auto tokens = deps.load_tokens();
    if (!tokens) co_return Result(std::unexpected(std::string("请先登录：登录后才能连接翻译服务。")));
    Settings settings = read_settings(*deps.settings);

    auto listed = co_await on_pool(deps.blocking, deps.list_inputs);
    if (!listed) co_return Result(std::unexpected("音频设备枚举线程失败：" + listed.error()));
    if (!*listed) co_return Result(std::unexpected(listed->error()));
    // The cable status, the preconditions and the session all work from this one list, so they
    // judge the same set of devices.
    const std::vector<AudioDevice> devices = std::move(**listed);

    auto cable = co_await on_pool(deps.blocking, [&] { return deps.cable_status(devices); });
    if (!cable) co_return Result(std::unexpected(cable.error()));
    if (auto kept = co_await keep_listen_flag(deps, settings, *cable); !kept)
        co_return Result(std::unexpected(kept.error()));
    // Set on the local copy after the flag was saved, so this start's direction is not written to
    // the store here.
    settings.foreign_streamer = args.foreign_streamer;

    // Held across every await below. Without it two starts could both find the slot free and each
    // spawn a session.
    auto held = co_await slot_lock.scoped_lock();
    // A live session wins: a second start changes nothing in it and gets its status, even if the
    // arguments differ.
    if (slot && slot->session_alive->load()) co_return build_translation_status(slot);
    // The slot still holds a session that is no longer alive; it goes through the normal stop
    // before a new one is built, and the result is ignored.
    if (slot) (void)co_await on_pool(deps.blocking, [&] { return stop_translation_session(slot); });

    auto policy = co_await fetch_start_policy(deps, *tokens, args);
    if (!policy) co_return Result(std::unexpected(policy.error()));
    auto derived = derive_session_settings(settings, args);
    if (!derived) co_return Result(std::unexpected(derived.error()));
    if (auto ready = co_await check_start_ready(deps, *derived, *cable, devices, args); !ready)
        co_return Result(std::unexpected(ready.error()));
    // The last step that can refuse. It comes before the spawn, so a failed overlay leaves no task
    // running.
    auto overlay = co_await on_pool(deps.blocking, [&] { return deps.start_overlay_for_session(*derived, args.scene_id); });
    if (!overlay) co_return Result(std::unexpected(overlay.error()));
    if (!*overlay) co_return Result(std::unexpected(overlay->error()));

    SessionHandle h = new_session_handle(*derived, args, deps.stop_wait);
    // The task works on the same cells as the handle, which is how a later stop or pause reaches
    // it. Built from `h` before `h` is moved into the slot.
    SessionShared shared{h.stop->subscribe(), h.channel_states, h.running_since, h.session_alive, h.readiness,
                         h.is_valorant,        h.teammate_sink,  h.microphone_sink, *policy};
    // Moves the derived settings away, so new_session_handle has to read them first.
    SessionInputs inputs{std::move(*derived), args.scene_id, args.video_glossary, args.game_audio_source, devices,
                         *tokens};
    h.task = deps.spawn_session(std::move(shared), std::move(inputs));
    slot = std::move(h);
    co_return build_translation_status(slot);
}

// `blocking`, `slot_lock` and `slot` must outlive the coroutine, while the window name is its own
// copy.
boost::asio::awaitable<tsr::Result<TranslationStatus>> stop_translation(
    const Blocking& blocking, AsyncMutex& slot_lock, std::optional<SessionHandle>& slot, std::string window,
    std::function<bool(std::string_view window)> live_tools_showing,
    std::function<tsr::Result<void>()> present) {
    using Result = tsr::Result<TranslationStatus>;
    auto held = co_await slot_lock.scoped_lock();
    // An unset hook counts as not showing: such a window gets the current status and the session
    // keeps running. Windows with other names skip this test.
    if (window.starts_with("subtitle-setup-live-") && !(live_tools_showing && live_tools_showing(window)))
        co_return build_translation_status(slot);
    // The job changes the slot from the pool, guarded by the lock held here.
    auto stopped = co_await on_pool(blocking, [&] { return stop_translation_session(slot); });
    if (!stopped) co_return Result(std::unexpected(stopped.error()));
    // Runs after the stop and still under the lock, so a new start cannot show its overlay in
    // between. An error from here replaces the status, though the session has already been
    // stopped.
    if (present) {
        auto shown = co_await on_pool(blocking, present);
        if (!shown) co_return Result(std::unexpected(shown.error()));
        if (!*shown) co_return Result(std::unexpected(shown->error()));
    }
    co_return *stopped;
}

}  // namespace tsr
