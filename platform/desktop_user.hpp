#pragma once
// The user at the desktop, for whom an elevated program works: the user it
// serves (session_user.hpp), else its own real user. "Running as the desktop
// user" drops to that user when the process is someone else; without a drop
// the environment passes unchanged. The desktop user's known folders are
// known_folder's: a process that serves a user finds them from that user.
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "platform/child_process.hpp"
#include "platform/session_user.hpp"

namespace tsr::platform {

using DesktopUser = SessionUser;

// Fails when a variable names no user who can be served: then nothing may
// be started "as the desktop user" in root's place.
tsr::Result<DesktopUser> desktop_user();

// True when starting something as `user` needs a change of user.
bool needs_user_drop(const DesktopUser& user);

// The program started for the desktop user: through setpriv with their
// groups, HOME, XDG_RUNTIME_DIR and session bus when a drop is needed.
tsr::Result<FollowedChild> spawn_as_desktop_user(const ChildSpec& child);

}  // namespace tsr::platform
