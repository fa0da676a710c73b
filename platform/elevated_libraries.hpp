#pragma once
// The libraries a root process runs for a desktop user (the sound library,
// GTK, WebKit and its media, fontconfig, D-Bus) open files by the variables
// of the process's environment, with root's rights and following links. A
// variable handed on from the user's session may name a file the user
// controls; the library would then read, overwrite or create whatever the
// user's link points at.
#include <optional>
#include <string>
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
void prepare_elevated_libraries();

// Sets (or, with nullopt, removes) a variable for this process's libraries,
// and remembers what it was for the user's own programs. Only before other
// threads start.
void set_for_libraries(const char* name, std::optional<std::string> value);

// `env` (NAME=value entries) with every variable set for the libraries back
// as this process was given it: for a program started as the served user,
// and for one that outlives this process (a copy's name ends with it).
std::vector<std::string> given_environment(std::vector<std::string> env);

}  // namespace tsr::platform
