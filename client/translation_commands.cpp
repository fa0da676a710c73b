// start_translation and stop_translation on the running application: the
// real devices, service, overlay and keyboard behind the session's hooks.
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <mutex>

#include "client/app_audio_sources.hpp"
#include "client/app_commands.hpp"
#include "client/audio.hpp"
#include "client/auth/refresh.hpp"
#include "client/auth/requests.hpp"
#include "client/diagnostics.hpp"
#include "client/overlay_controller.hpp"
#include "client/overlay_commands.hpp"
#include "client/second_launch.hpp"
#include "client/settings/key_capture.hpp"
#include "client/subtitle_readings.hpp"
#include "client/translator/start.hpp"
#include "client/vb_cable/recovery.hpp"
#include "common/result.hpp"
#include "vuzudori-vederozu/furigana.hpp"

namespace tsr {

namespace {

namespace asio = boost::asio;

// A function-local static is built on first use, so the factory can be set whatever order the
// program's other statics are initialised in.
std::mutex& vad_mutex() {
    static std::mutex mu;
    return mu;
}
// Empty until set_session_vad_factory fills it. It returns a reference to shared state, so callers
// hold vad_mutex() while they read or write it.
LightVadFactory& vad_factory_cell() {
    static LightVadFactory factory;
    return factory;
}

// The returned function refers to the runtime without owning it, so the runtime must outlive every
// copy.
Blocking pool_blocking(TaskRuntime& runtime) {
    return [&runtime](std::function<void()> job) { return runtime.async_blocking(std::move(job)); };
}

// Runs op before returning, so callers may capture locals by reference. A missing controller
// becomes an ordinary error instead of a null access.
tsr::Result<void> with_controller(const std::function<OverlayResult(OverlayController&)>& op) {
    auto controller = overlay_controller();
    if (!controller) return std::unexpected(std::string(kOverlayNotInitialised));
    return op(*controller);
}

// Builds the hooks through which the session task reaches devices, service, windows and keyboard.
// They copy what they need from the application state, but some refer to the app or its shell, so
// both must outlive the session.
std::shared_ptr<SessionWorld> make_session_world(App& app) {
    const AppState& state = get_app_state(app);
    TaskRuntime& runtime = app.client->runtime();
    auto w = std::make_shared<SessionWorld>();
    w->target = translation_event_target(app.shell());
    // Copied so that the log and trace hooks own the id they write under.
    const std::string storage = state.config.storage_id;
    w->log = [storage](std::string_view tag, std::string_view message) { append_log_line(storage, tag, message); };
    w->trace = [storage](std::string_view tag, std::string_view text) { queue_trace_event(storage, tag, text); };
    w->config = state.config;
    w->blocking = pool_blocking(runtime);
    const ApiClient api = api_client_from_state(state);
    w->fetch_audio_config = [api](std::string access) {
        return api_get_text(api, std::move(access), "/v1/client/audio-config", {});
    };
    w->fetch_policy = [api](std::string access) {
        return api_get_text(api, std::move(access), "/v1/client/translation-policy", {});
    };
    w->ensure_streamer = [api](std::string access, bool requested) {
        return ensure_streamer_allowed(api, std::move(access), requested);
    };
    // Each call makes a context with a mutex of its own. Copies of the returned function share
    // that mutex through the shared pointer, while a second call to this hook gets a separate one.
    w->new_renewal = [api, store = state.credentials]() -> RenewTokens {
        SessionAuthContext context{api, store, std::make_shared<AsyncMutex>()};
        return [context](Tokens current) { return renew_access_token(context, current.access); };
    };
    w->validate_receive_endpoint = [](const AudioDevice& teammate, std::string_view headphones) {
        return validate_receive_endpoint(platform::audio::system_host(), teammate, headphones);
    };
    w->open_capture = [](CaptureInputOptions options) {
        return open_capture_input(platform::audio::system_host(), platform::audio::system_stream_host(),
                                  std::move(options));
    };
    w->open_game_audio = [](const json& source, LoopbackFeed feed) {
        return open_game_audio_stream(source, std::move(feed));
    };
    w->open_speech_output = [](const SpeechOutputSettings& settings, std::shared_ptr<ErrorEventSink> events,
                               std::shared_ptr<SessionEnd> end) {
        return open_speech_output(platform::audio::system_host(), platform::audio::system_stream_host(), settings,
                                  std::move(events), std::move(end));
    };
    w->create_segmenter = [](const ClientAudioConfig& config) -> tsr::Result<CableSegmenter> {
        LightVadFactory factory;
        {
            // Only the copy is made under the lock. The segmenter is built after it is released,
            // so a slow build does not hold up set_session_vad_factory, and a factory replaced
            // meanwhile counts from the next segmenter on.
            std::lock_guard lock(vad_mutex());
            factory = vad_factory_cell();
        }
        if (!factory) return std::unexpected(std::string("语音检测初始化失败"));
        return create_cable_segmenter(config, factory);
    };
    w->create_readings = [](std::string_view language, std::string_view source)
        -> tsr::Result<std::shared_ptr<vuzudori::FuriganaAnalyzer>> {
        auto made = TSR_TRY(create_reading_analyzer(language, source));
        return std::shared_ptr<vuzudori::FuriganaAnalyzer>(std::move(made));
    };
    // The result is dropped on purpose: without a controller there is no overlay to hide.
    w->hide_overlay = [] { (void)with_controller([](OverlayController& c) { return c.show_overlay(false); }); };
    // Posted to the shell, since the session runs on the runtime's strand and not on the window
    // thread.
    w->show_main_window = [&app] { app.shell().post([&app] { show_main_window(app); }); };
    w->begin_translation = [] {
        return with_controller([](OverlayController& c) { return c.send_to_running_renderer(command::BeginTranslation{}); });
    };
    w->present_overlay = [](const Settings&) {
        return with_controller([](OverlayController& c) { return c.present_overlay(true); });
    };
    // The history window's steps run whole on the window thread, so the
    // renderer link's refresh and hide jobs never interleave with them.
    platform::Shell& shell = app.shell();
    w->hide_history_window = [&shell] {
        // The window is looked up when the hook runs, not when the world is built; if there is
        // none, nothing needs hiding.
        if (auto history = app_history_window())
            (void)wait_for_window_thread(shell, [history] { return history->hide(); });
    };
    w->toggle_history_window = [&shell](const Settings&, std::shared_ptr<std::atomic<int>> readiness)
        -> std::optional<std::string> {
        // Only the value 1 counts as running. With any other value the toggle does nothing and
        // reports no error; past the check below, running is true.
        const bool running = readiness->load() == 1;
        if (!running) return std::nullopt;
        auto history = app_history_window();
        if (!history) return std::string(kHistoryWindowMissing);
        auto done = wait_for_window_thread(shell, [history, running] { return history->toggle(running); });
        // Two results are nested here: the outer one tells whether the window thread ran the job,
        // the inner one whether the toggle itself worked. An empty return means success, a string
        // is the error text.
        if (!done) return done.error();
        if (!*done) return done->error();
        return std::nullopt;
    };
    w->history_panel_ready = [&shell] { return history_panel_ready(shell); };
    w->run_channel = [](ChannelInputs in) { return run_channel_connection(std::move(in)); };
    w->item_source = [](std::shared_ptr<CapturePump> pump, std::shared_ptr<PttCommitTracker> tracker) {
        return std::make_shared<PumpItemSource>(std::move(pump), std::move(tracker));
    };
    w->watch_status = [](StatusWatchInputs in) { return watch_session_status(std::move(in)); };
    std::string error;
    if (platform::KeyboardState* keys = process_keyboard(error))
        w->keyboard = std::shared_ptr<platform::KeyboardState>(std::shared_ptr<void>(), keys);
    // Points at the shared flag itself, so the session sees later changes to it.
    w->key_capture = &KEY_CAPTURE_ACTIVE;
    return w;
}

// Spawns the session task on a strand of the runtime: the task and its
// channel tasks never run at once, so the pass may cancel them directly.
SessionTaskHandle spawn_session_task(TaskRuntime& runtime, std::shared_ptr<SessionWorld> world, SessionShared shared,
                                     SessionInputs inputs) {
    auto strand = asio::make_strand(runtime.executor());
    // Held by the handle's cancel function and by the completion handler, so the slot stays valid
    // while the task runs even if the handle is dropped.
    auto signal = std::make_shared<asio::cancellation_signal>();
    auto ended = std::make_shared<std::promise<void>>();
    SessionTaskHandle handle;
    // A shared future, so that several parties can wait for the same end.
    handle.finished = ended->get_future().share();
    handle.cancel = [strand, signal] {
        // Emitted on the strand because a cancellation signal must not be used while the task is
        // running on another thread. Terminal is the kind of cancellation that a coroutine started
        // by co_spawn accepts by default.
        asio::post(strand, [signal] { signal->emit(asio::cancellation_type::terminal); });
    };
    // Returns without waiting for the session. The completion handler ignores the exception
    // pointer and fulfils the promise either way, so finished says that the task has ended, not
    // that it succeeded.
    asio::co_spawn(strand, run_translation_session(std::move(world), std::move(shared), std::move(inputs)),
                   asio::bind_cancellation_slot(signal->slot(), [ended, signal](std::exception_ptr) { ended->set_value(); }));
    return handle;
}

}  // namespace

// Applies to segmenters created from now on. With an empty factory, create_segmenter fails with
// its error text.
void set_session_vad_factory(LightVadFactory factory) {
    std::lock_guard lock(vad_mutex());
    vad_factory_cell() = std::move(factory);
}

// The handlers keep a reference to the app, so it must live as long as the dispatcher can call
// them.
void register_translation_commands(App& app, CommandDispatcher& d) {
    d.set_async_handler("start_translation", [&app](CommandCall& call) -> asio::awaitable<CommandResult> {
        // Parsed first, so bad arguments end the command before the audio check is stopped or the
        // start is counted.
        auto args = TSR_CO_TRY(read_start_translation_args(call.args));
        const AppState& state = get_app_state(app);
        TaskRuntime& runtime = *call.runtime;
        StartTranslationDeps deps;
        deps.blocking = pool_blocking(runtime);
        deps.stop_audio_check = [slot = state.audio_check] {
            // Held across the stop, so nobody taking the same lock can exchange the check halfway
            // through.
            auto held = lock_blocking(slot->lock);
            (void)stop_running_audio_check(slot->check);
        };
        deps.list_inputs = [] { return list_input_devices(); };
        deps.load_tokens = [store = state.credentials] { return load_tokens(*store).tokens; };
        deps.settings = state.settings;
        deps.cable_status = [](std::span<const AudioDevice> inputs) { return advance_vb_cable_recovery(inputs); };
        const ApiClient api = api_client_from_state(state);
        deps.fetch_policy = [api](std::string access) {
            return api_get_text(api, std::move(access), "/v1/client/translation-policy", {});
        };
        deps.check_game_audio_source = [](const json& source) { return check_game_audio_source_json(source); };
        // Only checks that the endpoints can be found and discards them. The return is inverted:
        // empty means success, a string is the error.
        deps.find_send_endpoints = []() -> std::optional<std::string> {
            auto found = find_game_voice_send_endpoints(platform::audio::system_host());
            if (!found) return found.error();
            return std::nullopt;
        };
        // Cannot go through with_controller, which is synchronous. The controller is a local of
        // the coroutine, so it stays held while the check is awaited.
        deps.ensure_fixed_overlay_allowed = []() -> asio::awaitable<tsr::Result<void>> {
            auto controller = overlay_controller();
            if (!controller) co_return std::unexpected(std::string(kOverlayNotInitialised));
            co_return co_await controller->verify_streamer_for_overlay(true);
        };
        deps.start_overlay_for_session = [](const Settings& settings, std::string_view scene) {
            return with_controller([&](OverlayController& c) { return c.start_overlay_for_session(settings, scene); });
        };
        // The session world is built only when this hook is called, so a start that fails earlier
        // creates none.
        deps.spawn_session = [&app, &runtime](SessionShared shared, SessionInputs inputs) {
            return spawn_session_task(runtime, make_session_world(app), std::move(shared), std::move(inputs));
        };
        // Counts this start as in progress until the coroutine's frame is left, be it by return,
        // error, exception or destruction while suspended. Two overlapping starts give a count of
        // 2.
        struct Starting {
            std::atomic<int>& count;
            explicit Starting(std::atomic<int>& c) : count(c) { ++count; }
            ~Starting() { --count; }
        } starting(state.translation->starting);
        // stop_translation below gets the same lock and session slot, so both commands act on one
        // session.
        auto status = co_await start_translation(std::move(deps), state.translation->lock, state.translation->session,
                                                 std::move(args));
        co_return translation_status_to_json(TSR_CO_TRY(status));
    });

    d.set_async_handler("stop_translation", [&app](CommandCall& call) -> asio::awaitable<CommandResult> {
        const AppState& state = get_app_state(app);
        // The last argument is the hook that hides the overlay; it gives an error when no
        // controller exists.
        auto status = co_await stop_translation(pool_blocking(*call.runtime), state.translation->lock,
                                                state.translation->session, call.window, live_tools_showing_in, [] {
                                                    return with_controller(
                                                        [](OverlayController& c) { return c.present_overlay(false); });
                                                });
        co_return translation_status_to_json(TSR_CO_TRY(status));
    });
}

}  // namespace tsr
