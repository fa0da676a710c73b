#pragma once
// Administrator rights. Here "administrator" is the effective user id 0, and a
// program gains it by starting itself again through pkexec.
//
// TESSARIN_TEST_ADMIN, when set to "0" or "1", replaces the user-id test, so
// tests (which run as root in CI) can take the unelevated path.
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace tsr::platform {

bool is_user_an_admin();

// Starts `program` with `args` as the administrator through pkexec (looked up
// on PATH) and waits for pkexec to end. This user's session (see
// session_environment) is handed on, since pkexec clears the environment. False when pkexec cannot
// be started, or when it reports that the authorisation was refused or the
// program could not be run (exit codes 126 and 127).
bool run_elevated(const std::filesystem::path& program, const std::vector<std::string>& args);

// The same, not waited for: false only when pkexec could not be started.
bool start_elevated(const std::filesystem::path& program, const std::vector<std::string>& args);

// NAME=value pairs that let the elevated copy reach this user's sound server:
// PULSE_SERVER as set, else the user's socket under $XDG_RUNTIME_DIR;
// PULSE_COOKIE as set, else ~/.config/pulse/cookie. The elevated copy reads
// that cookie itself, as the user, and never hands the name to its sound
// library (elevated_libraries.hpp). `lookup` reads this session's
// environment (null when a variable is unset).
std::vector<std::string> sound_server_environment(const std::function<const char*(const char*)>& lookup);

// Everything of this user's desktop session the elevated copy needs, as
// NAME=value pairs: DISPLAY, XAUTHORITY, WAYLAND_DISPLAY, XDG_RUNTIME_DIR and
// DBUS_SESSION_BUS_ADDRESS when set and not empty, then the sound server pair.
std::vector<std::string> session_environment(const std::function<const char*(const char*)>& lookup);

}  // namespace tsr::platform
