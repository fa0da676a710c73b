#pragma once
// The two elevated audio set-up modes the installation package runs the
// client in. They read the first argument after the program name only, open
// no window and take the machine-wide installation lock instead of the
// single-instance check.
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "client/vb_cable/cable_system.hpp"
#include "platform/shell_user.hpp"

namespace tsr {

// "--setup-tessarin-audio" ends the process with its own exit code (0, 3010,
// or 1); "--setup-vb-cable" runs and returns true; anything else returns
// false at once. Both write audio-setup.status beside the program.
bool run_audio_setup_mode();

enum class AudioSetupMode { None, OwnDriver, Cable };
// Only the first argument after the program counts, exactly as written.
AudioSetupMode audio_setup_mode_of(const std::vector<std::string>& args);

// The cable mode's checks and flow, from the moment it was recognised:
// success, or the failure text it logs.
struct CableSetupMode {
    std::function<bool()> is_admin;
    std::function<platform::ShellUserCheck()> shell_user;
    std::function<platform::InstallMutexAttempt()> acquire_mutex;
    // The cable system of the windowless application.
    std::function<vb_cable::CableSystem()> make_cable;
};
// `deadline`: 30 s after the mode was recognised.
Fallible<void> run_vb_cable_setup(CableSetupMode& mode, std::chrono::steady_clock::time_point deadline);

// The elevated copy reaches the desktop user's sound server: PULSE_SERVER
// as handed on, else the socket in the runtime folder it was given
// (XDG_RUNTIME_DIR, when that folder is the user's), else in the user's
// usual runtime folder.
void point_at_desktop_sound_server();

}  // namespace tsr
