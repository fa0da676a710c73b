/*
 * Joins the client's parts into one process. client_main fills a table of platform calls and hands
 * it to the entry logic, which may call run_app; that creates the shared state, the shell and the
 * single-instance claim, then runs the window loop. The shell calls back into setup_app for the
 * window, tray and background work, and into the command handlers for requests from the pages.
 * Closing the main window and the quit command both lead to shutdown_app, which stops audio work
 * before the shell quits. The state must be stored before those callbacks run, as they fetch it
 * from the App.
 */
#include "client/lib.hpp"

#include <curl/curl.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdio>
#include <mutex>

#include "client/app_context.hpp"
#include "client/audio.hpp"
#include "client/auth/account_commands.hpp"
#include "client/bootstrap.hpp"
#include "client/entry.hpp"
#include "client/installer_audio.hpp"
#include "client/gpu_overlay.hpp"
#include "client/settings/commands.hpp"
#include "client/settings/key_capture.hpp"
#include "common/panic.hpp"
#include "runtime/webview2.hpp"
#include "platform/dialogs.hpp"
#include "platform/elevation.hpp"
#include "platform/process.hpp"
#include "platform/session_user.hpp"
#include "platform/web_runtime.hpp"

namespace tsr::embedded {
extern const unsigned char app_icon[];
extern const std::size_t app_icon_size;
}  // namespace tsr::embedded

namespace tsr {

namespace {

// Built on the first call and shared from then on, so the callbacks can hold references to it for
// the life of the process.
App& the_app() {
    static App app;
    return app;
}

// Runs a coroutine to its end on the calling thread.
template <class T>
T run_here(boost::asio::awaitable<T> work) {
    // The private context has no other work, so run returns once the coroutine has ended. The
    // calling thread is blocked meanwhile, and an exception thrown in the coroutine comes out of
    // get.
    boost::asio::io_context io;
    auto result = boost::asio::co_spawn(io, std::move(work), boost::asio::use_future);
    io.run();
    return result.get();
}

// The translation-session slot as the settings commands see it.
class SessionSlotView final : public TranslationSessionSlot {
  public:
    explicit SessionSlotView(std::shared_ptr<TranslationSlot> slot) : slot_(std::move(slot)) {}
    // Waits until the slot is free. The caller holds the slot for as long as it keeps the returned
    // object, so the running state it reads cannot change under a holder of the same lock.
    std::unique_ptr<Lock> lock() override { return std::make_unique<Held>(slot_); }

  private:
    class Held final : public Lock {
      public:
        // The guard is taken through the member, because the parameter has already been moved
        // from.
        explicit Held(std::shared_ptr<TranslationSlot> slot) : slot_(std::move(slot)), guard_(lock_blocking(slot_->lock)) {}
        bool session_running() const override { return build_translation_status(slot_->session).running; }

      private:
        // Must stay declared before the guard: members are destroyed in reverse order, so the lock
        // is released while the slot that contains it is still alive.
        std::shared_ptr<TranslationSlot> slot_;
        AsyncMutex::Guard guard_;
    };
    std::shared_ptr<TranslationSlot> slot_;
};

// The stored access token, then the service's word on the streamer right.
class ServiceStreamerRight final : public StreamerRight {
  public:
    explicit ServiceStreamerRight(const AppState& state) : state_(state) {}
    std::expected<void, std::string> ensure_streamer_allowed() override {
        // A missing or unreadable token ends the check here, before any request is made.
        auto token = current_access_token(*state_.credentials);
        if (!token) return std::unexpected(token.error());
        // The tsr:: prefix is needed because this method hides the free function of the same name.
        // The request runs to its end on the calling thread.
        return run_here(tsr::ensure_streamer_allowed(api_client_from_state(state_), std::move(*token), true));
    }

  private:
    const AppState& state_;
};

// The blocking pool, for code that adds its own action name to a failure.
BlockingRunner pool_runner(TaskRuntime* runtime) {
    // Keeps only the pointer, so the runtime must outlive the returned runner. The runner waits
    // for the job, which lets jobs refer to the caller's locals.
    return [runtime](std::function<void()> job) { return runtime->join_blocking(std::move(job)); };
}

// A reply that a writer gave as JSON text, with its member order kept.
CommandResult json_text_reply(std::expected<std::string, std::string> text) {
    if (!text) return std::unexpected(text.error());
    // Text that does not parse becomes a command failure carrying the parser's message, so a page
    // never receives a broken reply.
    auto parsed = parse_strict_ordered(*text);
    if (!parsed) return std::unexpected(parsed.error().message);
    return std::move(*parsed);
}

// Opens the keyboard once and shares it. A failed attempt stores nothing, so the next call tries
// again. The static keeps ownership: callers must not free the pointer, and the mutex covers only
// the opening, not later use of the keyboard.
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

}  // namespace

void manage_app_state(App& app, AppState state) {
    // Handlers and callbacks keep references into the state, and replacing it would leave them
    // dangling.
    if (app.state) panic("the application state is already managed");
    app.state = std::make_unique<AppState>(std::move(state));
}

const AppState& get_app_state(const App& app) {
    if (!app.state) panic("state not managed: the application state is asked for before start-up handed it over");
    return *app.state;
}

std::string_view app_icon_png() {
    // The length is passed explicitly because PNG data contains zero bytes, which would cut a C
    // string short.
    return std::string_view(reinterpret_cast<const char*>(embedded::app_icon), embedded::app_icon_size);
}

RuntimeVersionSources client_runtime_sources() {
    return RuntimeVersionSources{platform::installed_web_runtime_version,
                                 [] { return minimum_runtime_version(embedded_app_config_text()); }};
}

void install_tls_provider() {
    static std::once_flag once;
    std::call_once(once, [] {
        // Choosing the back end is possible only before anything started it.
        if (curl_global_sslset(CURLSSLBACKEND_OPENSSL, nullptr, nullptr) != CURLSSLSET_OK ||
            curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
            panic("TLS must be initialized before networking");
    });
}

// Returns only when start-up fails or when another copy already runs, which counts as success.
// Once the loop has been entered, the process ends here with the loop's exit code.
std::expected<void, std::string> run_app() {
    install_tls_provider();
    App& app = the_app();

    manage_app_state(app, create_app_state(kEditionNormal));
    const AppState& state = get_app_state(app);

    ClientShellOptions options;
    options.storage_id = state.config.storage_id;
    options.setup = [&app](platform::Shell&) { return setup_app(app); };
    options.on_main_close = [&app](platform::Shell&) { shutdown_app(app, get_app_state(app)); };
    options.register_commands = [&app](CommandDispatcher& d) { register_app_commands(app, d); };

    AppContext context = create_app_context();
    // Copied now because the context is moved into the shell before the instance claim needs the
    // identifier.
    const std::string identifier = context.identifier;

    auto client = ClientShell::create(std::move(context), std::move(options));
    if (!client) return std::unexpected(client.error());
    // The App gets a plain pointer. The local variable stays the owner, and it lives through the
    // whole loop because this function does not return after it.
    app.client = client->get();

    // One copy per user: a later launch hands over and ends here.
    auto folder = platform::private_runtime_folder();
    if (!folder) return std::unexpected(folder.error());
    std::error_code ec;
    platform::SecondLaunch this_launch{platform::process_arguments(), std::filesystem::current_path(ec).string()};
    auto claim = platform::SingleInstanceClaim::claim(*folder, identifier, this_launch);
    if (!claim) return std::unexpected(claim.error());
    // No claim object means an earlier copy holds the place and has been given this launch's
    // arguments and folder.
    if (!claim->first) return {};
    app.instance = std::move(claim->first);

    if (auto started = app.client->start(); !started) return std::unexpected(started.error());
    app.instance->listen([&app](platform::SecondLaunch launch) {
        // The request is posted to the shell instead of being handled in the listener, so the
        // windows are touched from the shell's own loop.
        app.shell().post([&app, launch = std::move(launch)] { on_second_instance(app, launch.args, launch.cwd); });
    });

    const int code = app.shell().run();
    // As when a desktop process exits: the loop's end is the process's end;
    // tasks still running (the token refresh never ends) are not waited for.
    std::fflush(nullptr);
    std::_Exit(code);
}

// Steps run in order and the first error is returned, leaving the later ones undone. The main
// window is optional, but the tray icon and the overlay are set up either way.
std::expected<void, std::string> setup_app(App& app) {
    const AppState& state = get_app_state(app);
    platform::Shell& shell = app.shell();

    // Detached because nothing waits for the refresh. It shares ownership of the credentials and
    // uses the shell by reference.
    boost::asio::co_spawn(
        app.client->runtime().executor(),
        run_token_refresh(
            [&shell](std::string_view window, std::string_view event, const json& payload) {
                shell.emit_to(std::string(window), std::string(event), payload);
            },
            api_client_from_state(state), state.credentials),
        boost::asio::detached);

    if (shell.has_window(kMainWindowLabel)) {
        platform::WindowSurface* surface = shell.surface(kMainWindowLabel);
        if (!surface) return std::unexpected(std::string("the main window has no native window"));
        app.main_window = std::make_unique<MainWindow>(*surface, [&shell](bool visible) {
            shell.emit_all(std::string(kMainWindowVisibilityEvent), visible);
        });
        MainWindow& w = *app.main_window;
        // Icon, hooks and start region are in place before the window is shown, so it does not
        // first appear without them. The false marks the window as not opaque yet; the
        // set_main_window_opaque command changes that later.
        if (auto r = w.set_window_icon(app_icon_png()); !r) return r;
        if (auto r = w.install_main_window_hooks(); !r) return r;
        if (auto r = w.install_min_size_hook(kMainWindowLabel, false); !r) return r;
        if (auto r = w.settle_main_window_region(kMainWindowLabel, kStartRevealWidthDip, kStartRevealHeightDip); !r)
            return r;
        if (auto r = shell.apply(kMainWindowLabel, platform::WindowOp{platform::WindowOpKind::Show}); !r) return r;
    }

    if (auto r = create_tray_icon(app); !r) return r;

    const Settings current = read_settings(*state.settings);
    (void)init_overlay_controller(current);
    spawn_overlay_shortcut_watcher();
    return {};
}

platform::TrayIconOptions tray_icon_options() {
    platform::TrayIconOptions o;
    o.id = std::string(kTrayId);
    o.icon_png = std::string(app_icon_png());
    o.tooltip = std::string(kTrayTooltip);
    // The ids "show" and "quit" are the ones handle_tray_menu_event compares with, so they must
    // change together. The menu is kept off the left click because that click opens the main
    // window.
    o.menu = {{"show", "打开岚音桥"}, {"quit", "退出"}};
    o.menu_on_left_click = false;
    return o;
}

std::expected<void, std::string> create_tray_icon(App& app) {
    platform::TrayHandlers handlers;
    handlers.on_menu = [&app](std::string_view id) { handle_tray_menu_event(app, id); };
    handlers.on_icon = [&app](const platform::TrayEvent& e) { handle_tray_icon_click(app, e); };
    if (!app.shell().has_display()) {
        app.tray = std::make_unique<platform::RecordedTrayIcon>(tray_icon_options(), std::move(handlers));
        return {};
    }
    auto icon = platform::create_status_icon(tray_icon_options(), std::move(handlers));
    if (!icon) return std::unexpected(icon.error());
    app.tray = std::move(*icon);
    return {};
}

void handle_tray_menu_event(App& app, std::string_view item_id) {
    if (item_id == "show") {
        show_main_window(app);
    } else if (item_id == "quit") {
        // Quitting closes the main window and does not call shutdown_app itself, because run_app
        // ties the shutdown to that close. Without a main window, or with another id, nothing
        // happens.
        if (app.shell().has_window(kMainWindowLabel))
            (void)app.shell().apply(kMainWindowLabel, platform::WindowOp{platform::WindowOpKind::Close});
    }
}

bool tray_event_shows_main_window(const platform::TrayEvent& e) {
    // One click reports both a press and a release. Only the left button's release passes, so a
    // click shows the window once.
    return e.kind == platform::TrayPointer::Click && e.button == platform::TrayButton::Left &&
           e.state == platform::TrayButtonState::Up;
}

void handle_tray_icon_click(App& app, const platform::TrayEvent& event) {
    if (tray_event_shows_main_window(event)) show_main_window(app);
}

// The later launch's arguments and folder are ignored; it only brings the window forward.
void on_second_instance(App& app, const std::vector<std::string>&, const std::string&) { show_main_window(app); }

void show_main_window(App& app) {
    platform::Shell& shell = app.shell();
    if (!shell.has_window(kMainWindowLabel)) return;
    // The order matters: a minimised or hidden window has to be restored and visible before it can
    // take the focus. Failures are ignored, so a refused step does not stop the next.
    for (auto kind : {platform::WindowOpKind::Unminimize, platform::WindowOpKind::Show, platform::WindowOpKind::Focus})
        (void)shell.apply(kMainWindowLabel, platform::WindowOp{kind});
}

void shutdown_app(App& app, const AppState& state) {
    {
        // Each lock is held only for its own block, so the two are never held together here.
        // Taking one blocks the calling thread until any command using that part has finished with
        // it.
        auto held = lock_blocking(state.audio_check->lock);
        (void)stop_running_audio_check(state.audio_check->check);
    }
    {
        auto held = lock_blocking(state.translation->lock);
        (void)stop_translation_session(state.translation->session);
    }
    platform::Shell& shell = app.shell();
    OverlayShutdownHost host;
    host.hide_main_window = [&shell] {
        // Posted, because the hook may be called away from the window's thread; the window is
        // looked up again when the job runs, as it may be gone by then.
        shell.post([&shell] {
            if (shell.has_window(kMainWindowLabel))
                (void)shell.apply(kMainWindowLabel, platform::WindowOp{platform::WindowOpKind::Hide});
        });
    };
    host.exit = [&shell](int code) { shell.quit(code); };
    shutdown_overlay(host);
}

// Handlers look the state up when they are called, not when they are registered. Those with
// arguments check them first and return the first error, and a command without a result answers
// with JSON null.
void register_app_commands(App& app, CommandDispatcher& d) {
    register_account_commands(app, d);

    d.set_handler("quit_app", [&app](CommandCall&) -> CommandResult {
        shutdown_app(app, get_app_state(app));
        return nullptr;
    });

    d.set_handler("bootstrap", [&app](CommandCall& call) -> CommandResult {
        TaskRuntime* runtime = call.runtime;
        // Captures the runtime pointer by value and not the call, since a posted job is not waited
        // for and may still run after the call object is gone.
        PostBlocking post = [runtime](std::function<void()> job) { (void)runtime->spawn_blocking(std::move(job)); };
        return json_text_reply(bootstrap(get_app_state(app), post, default_bootstrap_sources()));
    });

    d.set_handler("settle_main_window_webview", [&app](CommandCall& call) -> CommandResult {
        if (call.window != kMainWindowLabel || !app.main_window) return std::unexpected(std::string(kInvalidWindow));
        auto done = call.on_window_thread([&app, window = call.window] {
            return app.main_window->settle_main_window_webview(window);
        });
        // There are two results: the outer one tells whether the job ran on the window's thread,
        // the inner one whether settling worked. Both have to be checked.
        if (!done) return std::unexpected(done.error());
        if (!*done) return std::unexpected(done->error());
        return nullptr;
    });

    d.set_handler("set_main_window_opaque", [&app](CommandCall& call) -> CommandResult {
        auto opaque = call.args.get<bool>("opaque");
        if (!opaque) return std::unexpected(opaque.error());
        if (!app.main_window) return std::unexpected(std::string(kInvalidWindow));
        if (auto r = app.main_window->install_min_size_hook(call.window, *opaque); !r) return std::unexpected(r.error());
        return nullptr;
    });

    d.set_handler("set_main_window_minimum_content_size", [&app](CommandCall& call) -> CommandResult {
        auto enabled = call.args.get<bool>("enabled");
        if (!enabled) return std::unexpected(enabled.error());
        auto width = call.args.get<std::uint32_t>("width");
        if (!width) return std::unexpected(width.error());
        auto height = call.args.get<std::uint32_t>("height");
        if (!height) return std::unexpected(height.error());
        // The three arguments are checked together before anything is stored, so a refused size
        // leaves the current minimum in force.
        auto value = min_content_size_value(*enabled, *width, *height);
        if (!value) return std::unexpected(value.error());
        // Stored even when there is no main window; applying it is the only part that needs one.
        set_main_window_min_content_size(*value);
        if (app.main_window) app.main_window->apply_min_content_size();
        return nullptr;
    });

    d.set_handler("set_main_window_reveal", [&app](CommandCall& call) -> CommandResult {
        auto width = call.args.get<std::uint32_t>("width");
        if (!width) return std::unexpected(width.error());
        auto height = call.args.get<std::uint32_t>("height");
        if (!height) return std::unexpected(height.error());
        if (!app.main_window) return std::unexpected(std::string(kInvalidRevealSize));
        if (auto r = app.main_window->settle_main_window_region(call.window, *width, *height); !r)
            return std::unexpected(r.error());
        return nullptr;
    });

    d.set_handler("webview_runtime_status", [](CommandCall&) -> CommandResult {
        return runtime_status_to_json(read_runtime_status(client_runtime_sources()));
    });

    register_audio_device_commands(d, platform::audio::system_host());

    d.set_handler("get_settings", [&app](CommandCall&) -> CommandResult {
        return json_text_reply(get_settings(*get_app_state(app).settings));
    });

    d.set_handler("save_settings", [&app](CommandCall& call) -> CommandResult {
        auto next = read_settings_arg(call.args.raw());
        if (!next) return std::unexpected(next.error());
        const AppState& state = get_app_state(app);
        // These helpers are locals that the context refers to, so they must live until
        // save_settings returns. Making the session view takes no lock; that happens when the save
        // asks for it.
        SessionSlotView session(state.translation);
        ServiceStreamerRight streamer(state);
        MissingOverlayControl overlay;
        SettingsCommandContext ctx{*state.settings, session, streamer, overlay, pool_runner(call.runtime)};
        return json_text_reply(save_settings(ctx, std::move(*next)));
    });

    d.set_handler("capture_ptt_key", [](CommandCall& call) -> CommandResult {
        auto args = read_capture_ptt_key_args(call.args.raw());
        if (!args) return std::unexpected(args.error());
        std::string error;
        // Opened on first use, so a machine without a usable keyboard connection fails this
        // command and not the start-up.
        platform::KeyboardState* keys = process_keyboard(error);
        if (!keys) return std::unexpected(error);
        KeyCaptureDeps deps{*keys};
        return json_text_reply(capture_ptt_key(deps, pool_runner(call.runtime), *args));
    });
}

}  // namespace tsr

namespace tsr {

void client_main() {
    const std::vector<std::string> args = platform::process_arguments();
    // A copy elevated for a user talks to that user's session bus, before
    // anything else connects to a session bus as root.
    if (auto joined = platform::join_user_session_bus(); !joined) std::fprintf(stderr, "%s\n", joined.error().c_str());
    const RuntimeVersionSources sources = client_runtime_sources();
    EntryServices s;
    s.is_admin = platform::is_user_an_admin;
    // The table holds references to args and sources, which is sound because the entry logic
    // called at the end finishes before these locals go away.
    s.handle_runtime_cli = [&] { return handle_runtime_cli(args, sources); };
    s.run_audio_setup_mode = run_audio_setup_mode;
    s.executable_path = platform::current_executable_path;
    s.run_elevated = [](const std::filesystem::path& program, const std::string& parameters) {
        // The elevated copy gets the arguments that the parameter text stands for.
        return platform::run_elevated(program, split_relaunch_parameters(parameters));
    };
    s.error_box = platform::show_error_box;
    s.set_app_user_model_id = platform::set_application_id;
    s.read_runtime_status = [&] { return read_runtime_status(sources); };
    s.run_runtime_window = run_runtime_window;
    s.show_runtime_error = show_runtime_error;
    s.run_app = run_app;
    // The two-argument overload, which makes the start-up decisions using only the calls in the
    // table.
    client_main(args, s);
}

}  // namespace tsr
