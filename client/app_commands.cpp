/*
 * Binds the command names that pages call to the client's functions. register_app_commands fills
 * the dispatcher, partly with handlers written here and partly through the register functions of
 * other modules. A handler reads its typed arguments from the CommandCall, looks up the
 * application state when it runs, and answers with JSON or an error string. Blocking work goes to
 * the runtime's pool and window work to the window thread, while the coroutine waits. Handlers
 * capture the App by reference, so it must outlive the dispatcher.
 */
#include "client/app_commands.hpp"

#include <chrono>
#include <mutex>

#include "client/app_audio_sources.hpp"
#include "client/audio.hpp"
#include "client/voice_library.hpp"
#include "common/result.hpp"
#include "platform/file_dialog.hpp"
#include "client/auth/account_commands.hpp"
#include "client/bootstrap.hpp"
#include "client/desktop_links.hpp"
#include "client/overlay_controller.hpp"
#include "client/overlay_commands.hpp"
#include "client/reports.hpp"
#include "client/self_updater.hpp"
#include "client/settings/commands.hpp"
#include "client/settings/key_capture.hpp"
#include "client/share_image.hpp"
#include "client/esports.hpp"
#include "client/shutdown.hpp"
#include "client/startup.hpp"
#include "client/update_handover.hpp"
#include "client/vb_cable/commands.hpp"
#include "common/text.hpp"
#include "platform/desktop_shell.hpp"
#include "platform/process.hpp"
#include "runtime/webview2.hpp"

namespace tsr {

namespace {

// The translation-session slot as the settings commands see it.
class SessionSlotView final : public TranslationSessionSlot {
  public:
    explicit SessionSlotView(std::shared_ptr<TranslationSlot> slot) : slot_(std::move(slot)) {}
    // Suspends until the slot's async mutex is free, then moves the guard into a heap object. The
    // mutex stays held until the caller drops the returned Lock, so a caller that keeps it blocks
    // everyone else who takes this mutex.
    boost::asio::awaitable<std::unique_ptr<Lock>> lock() override {
        auto guard = co_await slot_->lock.scoped_lock();
        co_return std::make_unique<Held>(slot_, std::move(guard));
    }

  private:
    class Held final : public Lock {
      public:
        Held(std::shared_ptr<TranslationSlot> slot, AsyncMutex::Guard guard)
            : slot_(std::move(slot)), guard_(std::move(guard)) {}
        // Derives the answer from the same status builder that reports on the session, read while
        // this object holds the slot's mutex.
        bool session_running() const override { return build_translation_status(slot_->session).running; }

      private:
        // Declared before guard_ on purpose of order: members are destroyed in reverse, so the
        // guard lets go of the mutex before this reference, possibly the last, gives up the slot
        // that contains it.
        std::shared_ptr<TranslationSlot> slot_;
        AsyncMutex::Guard guard_;
    };
    std::shared_ptr<TranslationSlot> slot_;
};

// The stored access token, then the service's word on the streamer right.
class ServiceStreamerRight final : public StreamerRight {
  public:
    explicit ServiceStreamerRight(const AppState& state) : state_(state) {}
    boost::asio::awaitable<tsr::Result<void>> ensure_streamer_allowed() override {
        // Passes the inner awaitable straight on instead of being a coroutine itself; the check
        // runs when the caller awaits it.
        return check_streamer_right(state_);
    }

  private:
    // A plain reference, so this object may not outlive the application state.
    const AppState& state_;
};

// The blocking pool, for code that adds its own action name to a failure.
AsyncBlockingRunner pool_runner(TaskRuntime* runtime) {
    // The runner keeps the raw runtime pointer and must not be called after the runtime is gone.
    return [runtime](std::function<void()> job) { return runtime->async_blocking(std::move(job)); };
}

// A reply that a writer gave as JSON text, with its member order kept.
CommandResult json_text_reply(tsr::Result<std::string> text) {
    // An error from the writer returns here unchanged; text that does not parse becomes an error
    // with the parser's message.
    auto parsed = parse_strict_ordered(TSR_TRY(text));
    if (!parsed) return std::unexpected(parsed.error().message);
    return std::move(*parsed);
}


// The text onto the clipboard from GTK's thread; waits there from the
// blocking pool.
tsr::Result<void> copy_on_window_thread(platform::Shell* shell, const std::string& text) {
    return copy_text_to_clipboard(text, [shell](std::string_view t) -> tsr::Result<void> {
        // Without a shell there is no window thread to wait for, so the clipboard is set on the
        // calling thread.
        if (!shell) return platform::set_clipboard_text(t);
        auto done = wait_for_window_thread(*shell, [t] { return platform::set_clipboard_text(t); });
        if (!done) return std::unexpected(std::string("无法写入剪贴板：窗口线程已停止。"));
        // Two results are nested: the outer one, checked above, says whether the window thread ran
        // the job, and this inner one is the clipboard's own outcome.
        return *done;
    });
}

// Needs a built client, a usable update address and a string public key. Lacking any of them gives
// the same "not configured" error, so callers cannot tell the cases apart.
tsr::Result<UpdaterConfig> updater_config(const App& app) {
    if (!app.client) return std::unexpected(std::string("自动更新未配置。"));
    const AppContext& ctx = app.client->context();
    auto url = update_check_url(ctx);
    auto it = ctx.plugins.find("updater");
    // The order of the tests matters: the iterator is checked before it is followed, and
    // contains() comes before the const operator[], which must not be used with an absent key.
    if (!url || it == ctx.plugins.end() || !it->second.contains("pubkey") || !it->second["pubkey"].is_string())
        return std::unexpected(std::string("自动更新未配置。"));
    return UpdaterConfig{*url, it->second["pubkey"].get<std::string>(), ctx.version};
}

}  // namespace

// The lock covers the opening too, so two first callers cannot open two keyboards. A failure
// leaves the static empty and the next call tries again. The returned pointer stays owned here;
// callers must not delete it.
platform::KeyboardState* process_keyboard(std::string& error) {
    static std::mutex mu;
    static std::unique_ptr<platform::KeyboardState> keys;
    std::lock_guard lock(mu);
    if (!keys) {
        auto opened = platform::open_x11_keyboard_state();
        if (!opened) {
            error = opened.error();
            return nullptr;
        }
        keys = std::move(*opened);
    }
    return keys.get();
}

// Found updates of every window of this process.
UpdateResources& update_resources() {
    static UpdateResources resources;
    return resources;
}

// Configuration and HTTP client are looked up when a route is used, not when the routes are built.
// The closures hold the App by reference and the resources pointer refers to a static, so the
// routes can be rebuilt for each call.
UpdaterRoutes app_updater_routes(App& app) {
    UpdaterRoutes r;
    r.config = [&app] { return updater_config(app); };
    r.http = [&app] { return get_app_state(app).http_client; };
    r.resources = &update_resources();
    r.hand_over = [](std::string_view installer) {
        auto args = platform::process_arguments();
        // Drops the leading entry, by convention the program's own path, so that only the
        // arguments after it are handed over. Erasing from an empty vector would be undefined,
        // hence the test.
        if (!args.empty()) args.erase(args.begin());
        return hand_over_update(installer, args);
    };
    r.shutdown = [&app] { start_shutdown(app); };
    return r;
}

void register_app_commands(App& app, CommandDispatcher& d) {
    register_account_commands(app, d);
    register_overlay_commands(app, d);

    d.set_async_handler("quit_app", [&app](CommandCall&) -> boost::asio::awaitable<CommandResult> {
        // The reply is produced only after the shutdown coroutine has finished; nullptr becomes
        // JSON null, the answer of commands that have nothing to report.
        co_await shutdown_app(app, get_app_state(app));
        co_return nullptr;
    });

    d.set_async_handler("bootstrap", [&app](CommandCall& call) -> boost::asio::awaitable<CommandResult> {
        TaskRuntime* runtime = call.runtime;
        // The handle from spawn_blocking is discarded, so nobody waits for a posted job or learns
        // its outcome through this function.
        PostBlocking post = [runtime](std::function<void()> job) { (void)runtime->spawn_blocking(std::move(job)); };
        co_return json_text_reply(co_await bootstrap(get_app_state(app), post, default_bootstrap_sources()));
    });

    d.set_async_handler("settle_main_window_webview", [&app](CommandCall& call) -> boost::asio::awaitable<CommandResult> {
        // Only the main window may ask for this, and only once it exists; both other cases get the
        // same error.
        if (call.window != kMainWindowLabel || !app.main_window) co_return std::unexpected(std::string(kInvalidWindow));
        auto done = co_await call.window_thread(
            [&app] { return app.main_window->settle_main_window_webview(kMainWindowLabel); });
        // The inner unwrap reports that the window thread did not run the call, the outer one that
        // the settling itself failed.
        TSR_CO_TRY(TSR_CO_TRY(done));
        co_return nullptr;
    });

    d.set_handler("set_main_window_opaque", [&app](CommandCall& call) -> CommandResult {
        auto opaque = TSR_TRY(call.args.get<bool>("opaque"));
        if (!app.main_window) return std::unexpected(std::string(kInvalidWindow));
        TSR_TRY(app.main_window->install_min_size_hook(call.window, opaque));
        return nullptr;
    });

    d.set_handler("set_main_window_minimum_content_size", [&app](CommandCall& call) -> CommandResult {
        auto enabled = TSR_TRY(call.args.get<bool>("enabled"));
        auto width = TSR_TRY(call.args.get<std::uint32_t>("width"));
        auto height = TSR_TRY(call.args.get<std::uint32_t>("height"));
        // Checked before anything is stored, so a refused size leaves the earlier minimum in
        // force.
        auto value = TSR_TRY(min_content_size_value(enabled, width, height));
        // Stored first, because apply_min_content_size takes no argument. If there is no main
        // window yet, the value is still kept and the command succeeds.
        set_main_window_min_content_size(value);
        if (app.main_window) app.main_window->apply_min_content_size();
        return nullptr;
    });

    d.set_handler("set_main_window_reveal", [&app](CommandCall& call) -> CommandResult {
        auto width = TSR_TRY(call.args.get<std::uint32_t>("width"));
        auto height = TSR_TRY(call.args.get<std::uint32_t>("height"));
        if (!app.main_window) return std::unexpected(std::string(kInvalidRevealSize));
        TSR_TRY(app.main_window->settle_main_window_region(call.window, width, height));
        return nullptr;
    });

    d.set_handler("webview_runtime_status", [](CommandCall&) -> CommandResult {
        return runtime_status_to_json(read_runtime_status(client_runtime_sources()));
    });

    d.set_async_handler("repair_webview_runtime", [](CommandCall& call) -> boost::asio::awaitable<CommandResult> {
        // The window blocks its thread until it closes: one pool job.
        auto done = co_await call.runtime->async_blocking(
            [] { return run_runtime_window(kRuntimeWindowRepair, client_runtime_window_host()); });
        // This covers a pool job that did not end normally; an error returned by the repair window
        // itself is passed on by the next check.
        if (!done) co_return std::unexpected(std::string("修复工具未能正常结束。"));
        TSR_CO_CHECK(*done);
        // The status is read again after the window has closed, so the page gets the state that
        // the repair left behind.
        co_return runtime_status_to_json(read_runtime_status(client_runtime_sources()));
    });

    d.set_async_handler("upload_diagnostics", [&app](CommandCall&) -> boost::asio::awaitable<CommandResult> {
        co_return co_await upload_diagnostics(get_app_state(app));
    });

    d.set_async_handler("submit_feedback", [&app](CommandCall& call) -> boost::asio::awaitable<CommandResult> {
        // The reader makes no type check of its own: whatever JSON value the page gave reaches
        // submit_feedback unchanged.
        auto payload = TSR_CO_TRY(call.args.read("payload", [](const json& v) -> tsr::Result<json> { return v; }));
        co_return co_await submit_feedback(get_app_state(app), std::move(payload));
    });

    d.set_async_handler("write_clipboard_text", [](CommandCall& call) -> boost::asio::awaitable<CommandResult> {
        auto text = TSR_CO_TRY(call.args.get<std::string>("text"));
        // GTK's clipboard lives on the window thread; the pool job waits for it.
        // The job holds pointers into this frame: g++ 12 destroys an owning
        // lambda made inside a co_await twice.
        platform::Shell* shell = call.shell;
        // The pointer stays valid because the coroutine, and with it the text in its frame, is
        // suspended until the job is done.
        const std::string* copied = &text;
        auto done = co_await call.runtime->async_blocking(
            [shell, copied] { return copy_on_window_thread(shell, *copied); });
        // The prefix marks a failed pool job; an error from the clipboard call goes out without
        // it.
        TSR_CO_TRY(TSR_CO_TRY_PREFIXED(kClipboardThreadFailed, done));
        co_return nullptr;
    });

    d.set_async_handler("open_external_link", [](CommandCall& call) -> boost::asio::awaitable<CommandResult> {
        auto url = TSR_CO_TRY(call.args.get<std::string>("url"));
        TSR_CO_TRY(open_url_in_browser(trim_unicode_white_space(url), platform::shell_open));
        co_return nullptr;
    });

    d.set_async_handler("check_app_update", [&app](CommandCall& call) -> boost::asio::awaitable<CommandResult> {
        auto timeout = TSR_CO_TRY(call.args.get<std::uint64_t>("timeout"));
        // The page's timeout is taken as milliseconds, the header list is empty, and the window
        // label goes along so that a found update is kept for the window that asked.
        auto reply = co_await check_and_keep_update(app_updater_routes(app), call.window,
                                                    std::chrono::milliseconds(timeout), HeaderList{});
        co_return TSR_CO_TRY(reply);
    });

    register_audio_device_commands(d, platform::audio::system_host());
    register_audio_check_commands(app, d);
    register_game_audio_commands(d);
    register_voice_library_commands(
        d, [&app] { return get_app_state(app); },
        // The chooser belongs to the window thread; the pool's task waits for it.
        // The shell exists only once commands run.
        [&app]() -> tsr::Result<std::optional<std::filesystem::path>> {
            // Unwraps only the wait for the window thread; the dialog's own result is returned as
            // it is.
            return TSR_TRY(wait_for_window_thread(app.shell(), platform::open_audio_file_dialog));
        },
        [](std::string mic, float seconds) {
            return record_microphone_clip(platform::audio::system_host(), platform::audio::system_stream_host(),
                                          std::move(mic), seconds);
        });
    register_translation_commands(app, d);
    register_share_commands(d, system_share_target());
    register_esports_commands(d);
    vb_cable::register_vb_cable_commands(d, vb_cable::system_cable(), [&app] { return get_app_state(app).settings; });

    d.set_handler("get_settings", [&app](CommandCall&) -> CommandResult {
        return json_text_reply(get_settings(*get_app_state(app).settings));
    });

    d.set_async_handler("save_settings", [&app](CommandCall& call) -> boost::asio::awaitable<CommandResult> {
        auto next = TSR_CO_TRY(read_settings_arg(call.args.raw()));
        const AppState& state = get_app_state(app);
        // The context below refers to these adapters instead of owning them. They live in this
        // coroutine's frame, so they remain valid while save_settings is suspended, but ctx must
        // not be kept beyond the call.
        SessionSlotView session(state.translation);
        ServiceStreamerRight streamer(state);
        ControllerOverlayControl overlay(pool_runner(call.runtime));
        SettingsCommandContext ctx{*state.settings, session, streamer, overlay, pool_runner(call.runtime)};
        co_return json_text_reply(co_await save_settings(ctx, std::move(next)));
    });

    d.set_async_handler("capture_ptt_key", [](CommandCall& call) -> boost::asio::awaitable<CommandResult> {
        auto args = TSR_CO_TRY(read_capture_ptt_key_args(call.args.raw()));
        // A keyboard of its own, which sees the presses of this capture only.
        auto keys = TSR_CO_TRY(platform::open_x11_keyboard_state(nullptr, true));
        // The whole capture polls the keyboard on the blocking pool, so no
        // worker waits for it.
        const auto* asked = &args;
        // The job borrows the keyboard and the arguments; both belong to this frame, which waits
        // for the job to end.
        platform::KeyboardState* watched = keys.get();
        auto captured = co_await call.runtime->async_blocking(
            [watched, asked] { return capture_ptt_key(KeyCaptureDeps{*watched}, run_on_calling_thread, *asked); });
        co_return json_text_reply(TSR_CO_TRY_PREFIXED("说话按键监听线程失败：", captured));
    });
}

}  // namespace tsr
