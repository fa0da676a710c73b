#include "client/startup.hpp"

#include <curl/curl.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "client/app_commands.hpp"
#include "client/app_context.hpp"
#include "client/audio.hpp"
#include "client/diagnostics.hpp"
#include "client/entry.hpp"
#include "client/overlay_controller.hpp"
#include "client/installer_audio.hpp"
#include "client/overlay_commands.hpp"
#include "client/overlay_shortcuts.hpp"
#include "client/second_launch.hpp"
#include "client/settings/key_capture.hpp"
#include "client/shutdown.hpp"
#include "client/tray_menu.hpp"
#include "common/panic.hpp"
#include "common/process_end.hpp"
#include "common/result.hpp"
#include "platform/dialogs.hpp"
#include "platform/elevation.hpp"
#include "platform/process.hpp"
#include "platform/web_runtime.hpp"
#include "runtime/webview2.hpp"

namespace tsr {

namespace {

// How long the end waits for jobs still running on the runtime.
constexpr std::chrono::milliseconds kEndGrace{500};

App& the_app() {
    static App app;
    return app;
}

// Without its instance socket no later launch could find this copy, nor
// this copy tell a launch to wait: the client says why on its error output
// and in its log and ends, where a dialog no one sees would hold it for
// good (pages served over loopback have no window to show one in).
[[noreturn]] void end_without_instance(const AppState& state, const std::string& why) {
    const std::string text = "the client cannot start: " + why;
    std::fprintf(stderr, "tessarin-client: %s\n", text.c_str());
    append_log_line(state.config.storage_id, "single_instance", text);
    if (const char* loopback = std::getenv("TESSARIN_LOOPBACK_INFO"); !loopback || !*loopback)
        show_runtime_error(std::string(kStartFailedPrefix) + why);
    end_process(ExitCode::Failure);
}

}  // namespace

RuntimeVersionSources client_runtime_sources() {
    return RuntimeVersionSources{platform::installed_web_runtime_version,
                                 [] { return minimum_runtime_version(embedded_app_config_text()); }};
}

RuntimeWindowHost client_runtime_window_host() {
    RuntimeWindowHost host;
    host.icon_png = std::string(app_icon_png());
    host.host_executable = platform::current_executable_path;
    // The repair program is installed beside the client.
    host.window_program = [](const std::filesystem::path&) {
        return repair_program_beside(platform::current_executable_path());
    };
    return host;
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

ClientShellOptions app_shell_options(App& app) {
    ClientShellOptions options;
    options.storage_id = get_app_state(app).config.storage_id;
    options.setup = [&app](platform::Shell&) { return setup_app(app); };
    options.on_main_close = [&app](platform::Shell&) { start_shutdown(app); };
    options.register_commands = [&app](CommandDispatcher& d) { register_app_commands(app, d); };
    options.own_builtin = [&app](platform::PageCall& call) {
        return hide_main_window_without_tray(app, call) ||
               route_updater_call(app_updater_routes(app), app.client->runtime(), call);
    };
    options.on_window_destroyed = [](std::string_view label) { update_resources().drop_window(std::string(label)); };
    return options;
}

tsr::Result<void> run_app() {
    install_tls_provider();
    App& app = the_app();

    manage_app_state(app, create_app_state(kEditionNormal));
    AppContext context = create_app_context();
    const std::string identifier = context.identifier;

    auto client = TSR_TRY(ClientShell::create(std::move(context), app_shell_options(app)));
    app.client = client.get();

    // One copy per user: a later launch hands over and ends here.
    auto folder = platform::private_runtime_folder();
    if (!folder) end_without_instance(get_app_state(app), folder.error());
    platform::SecondLaunch this_launch{platform::process_arguments(), platform::current_folder().string()};
    auto claim = platform::SingleInstanceClaim::claim(*folder, identifier, this_launch);
    if (!claim) end_without_instance(get_app_state(app), claim.error());
    if (!claim->first) return {};
    app.instance = std::move(claim->first);

    TSR_TRY(app.client->start());
    app.instance->listen([&app](platform::SecondLaunch launch) {
        app.shell().post([&app, launch = std::move(launch)] { on_second_instance(app, launch.args, launch.cwd); });
    });

    (void)app.shell().run();
    // The loop's end is the application's end, in this order: what holds
    // native windows, then the runtime's tasks (the long-lived ones are
    // stopped) and the shell, then the log with everything still queued.
    app.device_watch.reset();
    // The instance goes last and leaves its lock to the process's end, so a
    // launch meanwhile finds this copy still there and waits for it.
    app.tray.reset();
    app.main_window.reset();
    KEY_CAPTURE_ENDED = true;
    // A job that does not end by itself in a moment (a repair window left
    // open, an upload on a slow line) is not waited for: the process ends
    // around it, with the log drained. What it was writing is replaced
    // atomically, so no file is left half-written.
    if (!app.client->runtime().shutdown_within(kEndGrace)) end_process(ExitCode::Ok);
    app.client = nullptr;
    client.reset();
    stop_diagnostics();
    app.instance->keep_lock_until_exit();
    app.instance.reset();
    return {};
}

tsr::Result<void> setup_app(App& app) {
    const AppState& state = get_app_state(app);
    platform::Shell& shell = app.shell();

    app.client->runtime().spawn_until_shutdown(run_token_refresh(
        [&shell](std::string_view window, std::string_view event, const json& payload) {
            shell.emit_to(std::string(window), std::string(event), payload);
        },
        api_client_from_state(state), state.credentials));

    if (shell.has_window(kMainWindowLabel)) {
        platform::WindowSurface* surface = shell.surface(kMainWindowLabel);
        if (!surface) return std::unexpected(std::string("the main window has no native window"));
        app.main_window = std::make_unique<MainWindow>(*surface, [&shell](bool visible) {
            shell.emit_all(std::string(kMainWindowVisibilityEvent), visible);
        });
        MainWindow& w = *app.main_window;
        if (auto r = w.set_window_icon(app_icon_png()); !r) return r;
        if (auto r = w.install_main_window_hooks(); !r) return r;
        if (auto r = w.install_min_size_hook(kMainWindowLabel, false); !r) return r;
        if (auto r = w.settle_main_window_region(kMainWindowLabel, kStartRevealWidthDip, kStartRevealHeightDip); !r)
            return r;
        if (auto r = shell.apply(kMainWindowLabel, platform::WindowOp{platform::WindowOpKind::Show}); !r) return r;
    }

    if (auto r = create_tray_icon(app); !r) return r;
    app.device_watch = platform::audio::watch_audio_devices(
        [&shell] { shell.emit_to(std::string(kMainWindowLabel), std::string(kAudioDevicesChangedEvent), nullptr); });

    const Settings current = read_settings(*state.settings);
    (void)init_overlay_controller(make_overlay_host(app), current);
    spawn_overlay_shortcut_watcher(app);
    return {};
}

void client_main() {
    const std::vector<std::string> args = platform::process_arguments();
    const RuntimeVersionSources sources = client_runtime_sources();
    EntryServices s;
    s.is_admin = platform::is_user_an_admin;
    const RuntimeWindowHost host = client_runtime_window_host();
    s.handle_runtime_cli = [&] { return handle_runtime_cli(args, sources, host); };
    s.run_audio_setup_mode = run_audio_setup_mode;
    s.executable_path = platform::current_executable_path;
    s.run_elevated = [](const std::filesystem::path& program, const std::string& parameters) {
        // The elevated copy gets the arguments that the parameter text stands for.
        return platform::run_elevated(program, split_relaunch_parameters(parameters));
    };
    s.error_box = platform::show_error_box;
    s.set_app_user_model_id = platform::set_application_id;
    s.read_runtime_status = [&] { return read_runtime_status(sources); };
    s.run_runtime_window = [&](std::string_view mode) { return run_runtime_window(mode, host); };
    s.show_runtime_error = show_runtime_error;
    s.run_app = run_app;
    client_main(args, s);
}

}  // namespace tsr
