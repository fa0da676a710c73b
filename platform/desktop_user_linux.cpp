/*
 * Determines who the desktop user is and starts programs as that user. The served user comes
 * first, then the password entry of the real user. When the process already runs as that user the
 * child is started as given; otherwise its environment is rewritten and its command line is
 * wrapped in setpriv.
 */
#include "common/result.hpp"
#include "platform/desktop_user.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/elevated_libraries.hpp"

extern char** environ;

namespace tsr::platform {

tsr::Result<DesktopUser> desktop_user() {
    const auto& served = served_user_decision();
    TSR_CHECK(served);
    if (*served) return **served;
    const passwd* pw = ::getpwuid(::getuid());
    if (!pw) return std::unexpected("no such user: " + std::to_string(::getuid()));
    return DesktopUser{pw->pw_uid, pw->pw_gid, pw->pw_name ? pw->pw_name : "", pw->pw_dir ? pw->pw_dir : ""};
}

// The effective uid counts, not the real one: with real uid 1000 and effective uid 0, a desktop
// user of 1000 still needs the drop.
bool needs_user_drop(const DesktopUser& user) { return ::geteuid() != user.uid; }

tsr::Result<FollowedChild> spawn_as_desktop_user(const ChildSpec& child) {
    auto user = TSR_TRY(desktop_user());
    if (!needs_user_drop(user)) return spawn_child(child);

    std::vector<std::string> env;
    const std::string runtime_dir = "/run/user/" + std::to_string(user.uid);
    // The = belongs to each prefix, so HOME= does not catch a variable such as HOMEPAGE. The XDG
    // folders and the two UID variables are dropped without a new value, which lets programs
    // derive the folders from the new HOME.
    auto replaced = [](std::string_view entry) {
        for (std::string_view name : {"HOME=", "USER=", "LOGNAME=", "XDG_RUNTIME_DIR=", "DBUS_SESSION_BUS_ADDRESS=",
                                      "XDG_CONFIG_HOME=", "XDG_DATA_HOME=", "XDG_CACHE_HOME=", "PKEXEC_UID=",
                                      "SUDO_UID="})
            if (entry.starts_with(name)) return true;
        return false;
    };
    const std::vector<std::string> base = given_environment(child.environment ? *child.environment : [] {
        std::vector<std::string> e;
        for (char** p = environ; *p; ++p) e.emplace_back(*p);
        return e;
    }());
    for (const auto& e : base)
        if (!replaced(e)) env.push_back(e);
    env.push_back("HOME=" + user.home.string());
    env.push_back("USER=" + user.name);
    env.push_back("LOGNAME=" + user.name);
    env.push_back("XDG_RUNTIME_DIR=" + runtime_dir);
    env.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + runtime_dir + "/bus");

    ChildSpec dropped = child;
    dropped.program = "/usr/bin/setpriv";
    // The -- ends setpriv's own options, so a child argument that starts with a dash reaches the
    // program.
    dropped.args = {"--reuid=" + std::to_string(user.uid), "--regid=" + std::to_string(user.gid), "--init-groups",
                    "--", child.program.string()};
    dropped.args.insert(dropped.args.end(), child.args.begin(), child.args.end());
    dropped.environment = std::move(env);
    return spawn_child(dropped);
}

}  // namespace tsr::platform
