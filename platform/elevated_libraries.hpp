#pragma once
// The libraries a root process runs for a desktop user (the sound library,
// GTK, WebKit and its media, fontconfig, D-Bus) open files by the variables
// of the process's environment, with root's rights and following links. A
// variable handed on from the user's session may name a file the user
// controls; the library would then read, overwrite or create whatever the
// user's link points at.
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tsr::platform {

// For a root process serving a user (session_user.hpp): gives the libraries
// root's own home, caches, temporary folder and an in-memory settings store,
// and, in place of the user's sound-server cookie and display authority,
// copies of their bytes read with the user's rights through the file layer
// (a link, pipe or oversized file is refused). A copy lives in a sealed
// memory file of this process, named /proc/PID/fd/N: nothing of the user's is
// opened by that name, and only root reaches it, from this process and from
// the root children that inherit the environment. A cookie that cannot be
// read is replaced by one no server holds, so the library never falls back
// to root's own. Nothing changes when no user is served. Call it first in
// main, before any thread starts; later calls do nothing.
// A program of ours started as root by one so prepared (its variables are
// handed down beside the ones set here) starts from what that one was given,
// and reads the user's files again itself: the parent's copies end with the
// parent.
void prepare_elevated_libraries();

// What every program of ours does first in main, before any thread starts:
// standard streams reserved (the copies take descriptors, the bus a socket),
// prepare_elevated_libraries, then the served user's session bus joined as
// the user (join_user_session_bus; why it could not be is said on stderr).
// Only the streams change when no user is served.
void prepare_elevated_program();

// Sets (or, with nullopt, removes) a variable for this process's libraries,
// and remembers what it was for the user's own programs. Those of
// kHandedDownVariables are also handed down, as they were, to the root
// programs this one starts. Only before other threads start.
void set_for_libraries(const char* name, std::optional<std::string> value);

// The variables set for the libraries that a root child of ours takes back as
// its parent was given them; nothing else is ever taken back (a program's
// loader and whom it serves stay as the child was started).
inline constexpr const char* kHandedDownVariables[] = {
    "HOME",           "XDG_CONFIG_HOME",   "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME",
    "TMPDIR",         "GSETTINGS_BACKEND", "PULSE_COOKIE",  "XAUTHORITY",     "DBUS_SESSION_BUS_ADDRESS"};

// `env` (NAME=value entries) with every variable set for the libraries back
// as this process was given it: for a program started as the served user,
// and for one that outlives this process (a copy's name ends with it).
std::vector<std::string> given_environment(std::vector<std::string> env);

// The variables that `env` (NAME=value entries, a process's environment)
// hands down: each with its value as the parent was given it, nullopt for
// one it was not given.
std::vector<std::pair<std::string, std::optional<std::string>>> handed_down_variables(
    const std::vector<std::string>& env);

}  // namespace tsr::platform
