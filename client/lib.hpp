#pragma once
// The running application: start-up, the set-up step, the tray, the second
// launch, the one shutdown path, and the page commands of the shell itself.
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "client/app_state.hpp"
#include "client/commands.hpp"
#include "client/main_window.hpp"
#include "client/shell_host.hpp"
#include "platform/single_instance.hpp"
#include "platform/tray.hpp"
#include "runtime/runtime_status.hpp"

namespace tsr {

// The application handle: what the handlers reach besides `AppState`.
struct App {
    ClientShell* client = nullptr;
    std::unique_ptr<AppState> state;  // handed over once, at start-up
    std::unique_ptr<MainWindow> main_window;
    std::unique_ptr<platform::TrayIcon> tray;
    std::unique_ptr<platform::SingleInstance> instance;

    platform::Shell& shell() { return client->shell(); }
};

// Hands the state to the application once; asking for it before that is a
// programming error that stops the process.
void manage_app_state(App& app, AppState state);
const AppState& get_app_state(const App& app);

// The application icon (PNG, 828 × 828 with alpha) carried in the program.
std::string_view app_icon_png();

// The installed web runtime and the configured minimum of this program.
RuntimeVersionSources client_runtime_sources();

// Once per process, before any connection: the TLS back end of the HTTP
// client becomes the process default.
void install_tls_provider();

// Builds the application and runs its event loop; returns only when the
// shell cannot be built (or this launch handed over to a running copy).
std::expected<void, std::string> run_app();

std::expected<void, std::string> setup_app(App& app);

inline constexpr std::string_view kTrayId = "main";
inline constexpr std::string_view kTrayTooltip = "岚音桥";
platform::TrayIconOptions tray_icon_options();
std::expected<void, std::string> create_tray_icon(App& app);
void handle_tray_menu_event(App& app, std::string_view item_id);
// A left click whose button came up; nothing else shows the window.
bool tray_event_shows_main_window(const platform::TrayEvent& event);
void handle_tray_icon_click(App& app, const platform::TrayEvent& event);

void on_second_instance(App& app, const std::vector<std::string>& args, const std::string& cwd);
// Window thread: unminimise, show and focus "main", each failure ignored.
void show_main_window(App& app);

// On a task: stops the audio check, then the translation session, then the
// overlay, which ends the process with 0.
void shutdown_app(App& app, const AppState& state);

// The handlers of the shell's own commands and of the settings commands.
void register_app_commands(App& app, CommandDispatcher& dispatcher);

}  // namespace tsr
