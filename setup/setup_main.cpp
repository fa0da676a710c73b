/*
 * Chooses one of the installer's modes from the command line and turns its outcome into the
 * process exit code. The mode is settled before the rights check because it decides whether rights
 * are needed; a start without them passes its arguments to an elevated copy and ends. Only after
 * that is the host built that the modes share. The default mode tries the window first and the
 * native one second, and cleans up the update folder after either has ended.
 */
#include "setup/setup_main.hpp"

#include <cstdio>

#include "platform/dialogs.hpp"
#include "platform/elevation.hpp"
#include "platform/known_folders.hpp"
#include "platform/process.hpp"
#include "platform/registry.hpp"
#include "platform/web_runtime.hpp"
#include "runtime/install_processes.hpp"
#include "runtime/update_folder.hpp"
#include "runtime/webview2.hpp"
#include "setup/carried.hpp"
#include "setup/fallback.hpp"
#include "setup/install_dir.hpp"
#include "setup/install_run.hpp"
#include "setup/setup_window_app.hpp"
#include "setup/update_flags.hpp"

namespace tsr::setup {

// Arguments after the first are not looked at, so "/UPDATE --native-install" gives the default
// mode, as an unknown flag does.
SetupMode choose_setup_mode(std::span<const std::string> args) {
    if (args.size() < 2) return SetupMode::Default;
    const std::string& a = args[1];
    if (a == kRuntimeStatusFlag || a == kEnsureRuntimeFlag || a == kRepairRuntimeFlag) return SetupMode::RuntimeFlags;
    if (a == "--native-close-running") return SetupMode::CloseClient;
    if (a == "--native-install") return SetupMode::NativeInstall;
    return SetupMode::Default;
}

bool mode_needs_admin(SetupMode mode, std::span<const std::string> args) {
    return !(mode == SetupMode::RuntimeFlags && runtime_cli_flag(args) == RuntimeCliFlag::Status);
}

namespace {

// A window closed with code 0 still gives a value, so only nullopt leads to the fallback.
int run_default_mode(const SetupHost& host) {
    if (startup_runtime_check(host)) return 0;
    if (auto code = run_setup_window_app(host)) return *code;
    // The window could not be built: the fallback window stands in.
    run_native_setup_window(host);
    return 0;
}

}  // namespace

int setup_main() {
    const std::vector<std::string> args = platform::process_arguments();
    const SetupMode mode = choose_setup_mode(args);
    if (mode_needs_admin(mode, args) && !platform::is_user_an_admin()) {
        // As the client does: the same arguments, elevated through pkexec.
        auto exe = platform::current_executable_path();
        std::vector<std::string> rest(args.begin() + (args.empty() ? 0 : 1), args.end());
        if (!exe || !platform::run_elevated(*exe, rest))
            platform::show_error_box("岚音桥", "岚音桥安装程序需要管理员权限才能运行。");
        // Reached after a successful elevation too: this process ends with 1 either way, and only
        // the error box depends on the result.
        return 1;
    }
    const SetupHost host = system_setup_host();
    switch (mode) {
        case SetupMode::RuntimeFlags:
            (void)handle_runtime_cli(args, host.runtime_sources, host.runtime_window);
            return 0;
        case SetupMode::CloseClient:
            return close_running_client(host) ? 0 : 1;
        case SetupMode::NativeInstall: {
            // A missing folder and a refused one both end with 1 before the install run starts, so
            // nothing is printed.
            auto dir = absolute_dir_argument(args.size() > 2 ? std::optional<std::string>(args[2]) : std::nullopt);
            if (!dir) return 1;
            return run_install(*dir, emit_json_line, host.install) ? 0 : 1;
        }
        case SetupMode::Default:
            break;
    }
    const int code = run_default_mode(host);
    // Started by the self-updater from its private folder: nothing needs the
    // folder once the window (or the fallback window and the installer
    // copies it ran) has ended.
    if (host.install.flags.update)
        if (auto exe = platform::current_executable_path()) (void)remove_update_folder_of(*exe);
    return code;
}

}  // namespace tsr::setup
