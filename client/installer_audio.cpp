/*
 * Carries out the elevated audio set-up that the first program argument selects, and leaves a
 * one-word or prefixed outcome in a status file beside the executable. Both modes first point the
 * sound library at the desktop user's server, because the elevated process may run as another
 * user. The driver mode ends the process with its own exit code, while the cable mode runs its
 * checks and set-up under a deadline, logs the outcome and returns to the caller.
 */
#include "client/installer_audio.hpp"

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "client/diagnostics.hpp"
#include "client/runtime_config.hpp"
#include "client/vb_cable/elevated_setup.hpp"
#include "client/virtual_audio_install.hpp"
#include "common/process_end.hpp"
#include "platform/atomic_file.hpp"
#include "platform/desktop_user.hpp"
#include "platform/elevation.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"

namespace tsr {

namespace {

constexpr auto kCableDeadline = std::chrono::seconds(30);

// The package waits for this file: a failed write leaves the exit code as
// it is.
void write_status(std::string_view word) {
    // Without a known program folder there is nowhere to put the file, so nothing is written.
    auto exe = platform::current_executable_path();
    if (!exe || !exe->has_parent_path()) return;
    if (auto w = platform::replace_file_atomically(exe->parent_path() / "audio-setup.status", word, "status.tmp"); !w)
        std::fprintf(stderr, "tessarin-client: %s\n", w.error().text.c_str());
}

// Writes the status before ending the process, since nothing after end_process runs. A failure
// gives "failed:" and the error text with the failure code; success gives "done", or
// "reboot_required" with its own exit code.
[[noreturn]] void run_driver_mode() {
    point_at_desktop_sound_server();
    auto registry = platform::make_system_registry();
    vb_cable::CableSystem cable = vb_cable::machine_cable(*registry);
    OwnDriverSystem sys = machine_own_driver_system(cable);
    auto result = install_own_audio_driver(sys);
    if (!result) {
        write_status("failed:" + result.error());
        end_process(ExitCode::Failure);
    }
    write_status(result->restart_needed ? "reboot_required" : "done");
    end_process(result->restart_needed ? ExitCode::RebootRequired : ExitCode::Ok);
}

void run_cable_mode() {
    // Taken before any other work, so the time spent finding the sound server and opening the
    // registry counts towards the 30 seconds.
    const auto recognised = std::chrono::steady_clock::now();
    point_at_desktop_sound_server();
    auto registry = platform::make_system_registry();
    CableSetupMode mode;
    mode.is_admin = [] { return platform::is_user_an_admin(); };
    mode.shell_user = [] { return platform::check_shell_user(); };
    mode.acquire_mutex = [] { return platform::acquire_audio_install_mutex(); };
    mode.make_cable = [&] { return vb_cable::machine_cable(*registry); };
    auto outcome = run_vb_cable_setup(mode, recognised + kCableDeadline);
    const ClientRuntimeConfig config = load_runtime_config(0);
    // The log gets the exact failure text, while the status file says only "skipped".
    append_log_line(config.storage_id, "vbcable_setup", outcome ? std::string("success") : outcome.error());
    write_status(outcome ? "done" : "skipped");
}

}  // namespace

void point_at_desktop_sound_server() {
    // A variable that is set but empty also counts as handed on and is left alone.
    if (std::getenv("PULSE_SERVER")) return;
    auto user = platform::desktop_user();
    if (!user) return;
    // The runtime folder the set-up mode was given is the session's own; the
    // usual place of a user's runtime folder is only the fallback.
    std::string folder = "/run/user/" + std::to_string(user->uid);
    // The folder is accepted only if its path is absolute and it exists as a folder owned by the
    // desktop user. Otherwise, for uid 1000, the result is "unix:/run/user/1000/pulse/native".
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime == '/') {
        auto info = platform::file_info(runtime);
        if (info && info->type == platform::FileType::Folder && info->owner == user->uid) folder = runtime;
    }
    // The cookie is never named here: the user's was read as the user and
    // handed to the sound library as a private copy when the process began.
    ::setenv("PULSE_SERVER", ("unix:" + folder + "/pulse/native").c_str(), 1);
}

// The checks run in order and the first failure ends the set-up: administrator rights, then the
// desktop user, then the machine-wide lock. The cable system is made only once the lock is held,
// so a refused run never reaches it.
Fallible<void> run_vb_cable_setup(CableSetupMode& mode, std::chrono::steady_clock::time_point deadline) {
    if (!mode.is_admin()) return std::unexpected(std::string("administrator_required"));
    const platform::ShellUserCheck shell = mode.shell_user();
    if (shell.kind == platform::ShellUserCheck::Kind::Different)
        return std::unexpected(std::string("different_shell_user"));
    if (shell.kind == platform::ShellUserCheck::Kind::Failed)
        return std::unexpected("shell_user_check_failed:" + shell.error);
    // Held until the function returns. Declared before the cable system, it is released after that
    // has been destroyed.
    platform::InstallMutexAttempt lock = mode.acquire_mutex();
    if (const std::string* e = lock.error()) return std::unexpected(*e);
    if (lock.busy()) return std::unexpected(std::string("audio_operation_busy"));
    vb_cable::CableSystem cable = mode.make_cable();
    return vb_cable::setup_vb_cable_elevated(cable, deadline);
}

AudioSetupMode audio_setup_mode_of(const std::vector<std::string>& args) {
    // args[0] is the program itself, so fewer than two entries means no mode was asked for.
    if (args.size() < 2) return AudioSetupMode::None;
    if (args[1] == "--setup-tessarin-audio") return AudioSetupMode::OwnDriver;
    if (args[1] == "--setup-vb-cable") return AudioSetupMode::Cable;
    return AudioSetupMode::None;
}

bool run_audio_setup_mode() {
    switch (audio_setup_mode_of(platform::process_arguments())) {
        // This call never returns, so control cannot run on into the cable case.
        case AudioSetupMode::OwnDriver: run_driver_mode();
        case AudioSetupMode::Cable: run_cable_mode(); return true;
        case AudioSetupMode::None: break;
    }
    return false;
}

}  // namespace tsr
