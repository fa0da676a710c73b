#pragma once
// The user at the desktop, for whom an elevated program works: named by
// TESSARIN_DESKTOP_USER (a name or a uid), else PKEXEC_UID, else SUDO_UID,
// else the real uid. "Running as the desktop user" drops to that user when the
// process is someone else; without a drop the environment passes unchanged.
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "platform/child_process.hpp"
#include "platform/known_folders.hpp"

namespace tsr::platform {

struct DesktopUser {
    uid_t uid = 0;
    gid_t gid = 0;
    std::string name;
    std::filesystem::path home;
};

tsr::Result<DesktopUser> desktop_user();

// True when starting something as `user` needs a change of user.
bool needs_user_drop(const DesktopUser& user);

// A known folder of the desktop user: this process's own when no drop is
// needed; otherwise the TESSARIN_* override, else the place below their home.
std::optional<std::filesystem::path> desktop_user_folder(KnownFolder folder);

// The program started for the desktop user: through setpriv with their
// groups, HOME, XDG_RUNTIME_DIR and session bus when a drop is needed.
tsr::Result<FollowedChild> spawn_as_desktop_user(const ChildSpec& spec);

}  // namespace tsr::platform
