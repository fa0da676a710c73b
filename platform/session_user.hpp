#pragma once
// The desktop user this process works for. An unelevated process works for
// itself. A copy that pkexec started as root on a user's behalf works for the
// user pkexec names in PKEXEC_UID: that user's folders, session bus and
// single-instance slot, not root's. Nothing else names the user: a variable
// the caller could set freely is no proof of who asked for the elevation.
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "common/result.hpp"

namespace tsr::platform {

struct SessionUser {
    uid_t uid = 0;
    gid_t gid = 0;
    std::string name;
    std::filesystem::path home;
};

// The user a root process serves; nullopt when the process is not root, or
// PKEXEC_UID is missing, malformed, 0 or names no user. Read once.
const std::optional<SessionUser>& served_user();

// The rule behind served_user, for a given effective user id and value of
// PKEXEC_UID (null when unset).
std::optional<SessionUser> served_user_for(uid_t euid, const char* pkexec_uid);

// The uid whose folders, bus and instance this process uses: the served
// user's, else its own effective uid.
uid_t session_uid();

// True when a user is served and `path` lies, by its spelling, in the user's
// places (in_user_places, files.hpp).
bool in_user_folders(const std::filesystem::path& path);

// The file layer (files.hpp) takes this itself for every path in the user's
// places; code outside platform/ never needs it.
// While it lives, the calling thread reaches files with the served user's
// file-system identity (fsuid, fsgid and groups) when `where` lies in the
// user's folders. The kernel then applies the user's own rights: a link or a
// folder the user planted leads nowhere the user could not write anyway, and
// what the thread creates belongs to the user without a chown. Nothing
// changes when no user is served, for places outside the user's folders, or
// inside another such scope on the same thread. Never hold one across a
// suspension point: the identity belongs to the thread, not to the task.
class UserFileAccess {
  public:
    enum class Anywhere { Yes };
    explicit UserFileAccess(const std::filesystem::path& where);
    // For places the user owns that are not among the user's folders (the
    // private runtime folder).
    explicit UserFileAccess(Anywhere);
    ~UserFileAccess();
    UserFileAccess(const UserFileAccess&) = delete;
    UserFileAccess& operator=(const UserFileAccess&) = delete;

    // Set when the user's identity could not be taken; the caller must then
    // leave the files alone.
    const std::optional<std::string>& error() const { return error_; }

  private:
    void enter();
    bool active_ = false;
    std::vector<gid_t> saved_groups_;
    gid_t saved_fsgid_ = 0;
    std::optional<std::string> error_;
};

// Connects this process to the served user's session bus (from
// DBUS_SESSION_BUS_ADDRESS, else the user's bus socket in XDG_RUNTIME_DIR,
// which then becomes the address) as that user and keeps the connection as the
// process's session bus, so the Secret Service and every other session-bus
// client reach the user's own bus. Does nothing when no user is served. Call
// it first thing, before other threads run.
tsr::Result<void> join_user_session_bus();

// Starts `argv` (looked up on PATH) as the served user, with the user's
// groups, home and the given environment; when no user is served it starts
// it as this process. The child's id, or an error text.
tsr::Result<pid_t> spawn_as_session_user(const std::vector<std::string>& argv,
                                                        const std::vector<std::string>& env);

}  // namespace tsr::platform
