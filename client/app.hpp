#pragma once
// The application handle: what the start-up, the tray, the second launch,
// the shutdown and the shell's own command handlers reach besides `AppState`.
#include <memory>
#include <string_view>
#include <thread>

#include "client/app_state.hpp"
#include "client/main_window.hpp"
#include "client/shell_host.hpp"
#include "platform/audio_device_watch.hpp"
#include "platform/single_instance.hpp"
#include "platform/tray.hpp"

namespace tsr {

struct App {
    ClientShell* client = nullptr;
    std::unique_ptr<AppState> state;  // handed over once, at start-up
    std::unique_ptr<MainWindow> main_window;
    std::unique_ptr<platform::TrayIcon> tray;
    std::unique_ptr<platform::SingleInstance> instance;
    std::unique_ptr<platform::audio::DeviceWatch> device_watch;
    // Reads `state`, so it is declared after it: stopped and joined first.
    std::jthread shortcut_watcher;

    platform::Shell& shell() { return client->shell(); }
};

// Hands the state to the application once; asking for it before that is a
// programming error that stops the process.
void manage_app_state(App& app, AppState state);
const AppState& get_app_state(const App& app);

// The application icon (PNG, 828 × 828 with alpha) carried in the program.
std::string_view app_icon_png();

}  // namespace tsr
