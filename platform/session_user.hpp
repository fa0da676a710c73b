#pragma once
// The desktop user this process works for: the one place that decides it,
// for the client, the installer and the package alike. An unelevated process
// works for itself. A root process works for the desktop user who asked for
// it when one is named: TESSARIN_DESKTOP_USER (a name or a uid), else
// PKEXEC_UID (pkexec's caller), else SUDO_UID (sudo's caller); the first of
// them that is set decides. Serving a user only ever narrows what the process
// does in that user's folders to what the user could do there, and whoever
// set the variable for a root process is root already.
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "common/result.hpp"
#include "platform/process.hpp"

namespace tsr::platform {

struct SessionUser {
    uid_t uid = 0;
    gid_t gid = 0;
    std::string name;
    std::filesystem::path home;
};

// The variables that name the desktop user, null when unset.
struct UserNaming {
    const char* desktop_user = nullptr;  // TESSARIN_DESKTOP_USER
    const char* pkexec_uid = nullptr;    // PKEXEC_UID
    const char* sudo_uid = nullptr;      // SUDO_UID
};

// The rule behind served_user, for a given effective user id: nullopt when
// nobody is served (not root, nobody named, or root named); an error text
// when the deciding variable names no user who can be served (malformed, no
// such user, no home folder).
tsr::Result<std::optional<SessionUser>> served_user_for(uid_t euid, const UserNaming& naming);

// served_user_for for this process and its environment, decided once.
const tsr::Result<std::optional<SessionUser>>& served_user_decision();

// The user a root process serves; nullopt when nobody is (see above, an
// error included).
const std::optional<SessionUser>& served_user();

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
// it as this process. The child, or an error text.
tsr::Result<Child> spawn_as_session_user(const std::vector<std::string>& argv,
                                                        const std::vector<std::string>& env);

}  // namespace tsr::platform
