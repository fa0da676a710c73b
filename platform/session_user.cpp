#include "common/result.hpp"
#include "platform/session_user.hpp"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gio/gio.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <thread>

#include "platform/elevated_libraries.hpp"


extern char** environ;

namespace tsr::platform {

namespace {

std::string sys_error(std::string_view what) { return std::string(what) + ": " + std::strerror(errno); }

std::optional<uid_t> parse_uid(std::string_view text) {
    unsigned long long value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // uid -1 is "no change" to the kernel, never a user.
    if (ec != std::errc{} || end != text.data() + text.size() ||
        value > static_cast<unsigned long long>(static_cast<uid_t>(-1) - 1))
        return std::nullopt;
    return static_cast<uid_t>(value);
}

}  // namespace

tsr::Result<std::optional<SessionUser>> served_user_for(uid_t euid, const UserNaming& naming) {
    if (euid != 0) return std::nullopt;
    auto set = [](const char* v) { return v && *v; };
    const char* var = nullptr;
    const char* value = nullptr;
    if (set(naming.desktop_user)) {
        var = "TESSARIN_DESKTOP_USER";
        value = naming.desktop_user;
    } else if (set(naming.pkexec_uid)) {
        var = "PKEXEC_UID";
        value = naming.pkexec_uid;
    } else if (set(naming.sudo_uid)) {
        var = "SUDO_UID";
        value = naming.sudo_uid;
    } else {
        return std::nullopt;
    }
    const std::string what = std::string(var) + "=" + value;
    passwd entry{};
    passwd* found = nullptr;
    char buf[4096];
    int failed = 0;
    if (auto uid = parse_uid(value)) {
        failed = ::getpwuid_r(*uid, &entry, buf, sizeof buf, &found);
    } else if (var == std::string_view("TESSARIN_DESKTOP_USER")) {
        failed = ::getpwnam_r(value, &entry, buf, sizeof buf, &found);
    } else {
        return std::unexpected(what + " is not a user id");
    }
    if (failed != 0 || !found) return std::unexpected(what + " names no user");
    if (found->pw_uid == 0) return std::nullopt;
    if (!found->pw_dir || found->pw_dir[0] != '/') return std::unexpected(what + " names a user without a home folder");
    return SessionUser{found->pw_uid, found->pw_gid, found->pw_name ? found->pw_name : "", found->pw_dir};
}

const tsr::Result<std::optional<SessionUser>>& served_user_decision() {
    static const auto decided = served_user_for(
        ::geteuid(), {std::getenv("TESSARIN_DESKTOP_USER"), std::getenv("PKEXEC_UID"), std::getenv("SUDO_UID")});
    return decided;
}

const std::optional<SessionUser>& served_user() {
    static const std::optional<SessionUser> user =
        served_user_decision() ? *served_user_decision() : std::optional<SessionUser>();
    return user;
}

uid_t session_uid() {
    const auto& user = served_user();
    return user ? user->uid : ::geteuid();
}

namespace {

// The served user's groups, the primary one included; read once.
const std::vector<gid_t>& user_groups() {
    static const std::vector<gid_t> groups = [] {
        std::vector<gid_t> out;
        const auto& user = served_user();
        if (!user) return out;
        int count = 32;
        out.resize(static_cast<std::size_t>(count));
        if (::getgrouplist(user->name.c_str(), user->gid, out.data(), &count) < 0) {
            out.resize(static_cast<std::size_t>(count));
            if (::getgrouplist(user->name.c_str(), user->gid, out.data(), &count) < 0) count = 0;
        }
        out.resize(static_cast<std::size_t>(count));
        if (out.empty()) out.push_back(user->gid);
        return out;
    }();
    return groups;
}

thread_local int t_user_file_depth = 0;

// The raw system calls change the calling thread alone; glibc's setgroups
// would change every thread of the process.
long thread_setgroups(const std::vector<gid_t>& groups) {
    return ::syscall(SYS_setgroups, groups.size(), groups.data());
}

}  // namespace

UserFileAccess::UserFileAccess(const std::filesystem::path& where) {
    if (served_user() && in_user_folders(where)) enter();
}

UserFileAccess::UserFileAccess(Anywhere) {
    if (served_user()) enter();
}

void UserFileAccess::enter() {
    if (t_user_file_depth > 0) return;
    const auto& user = served_user();
    const auto& groups = user_groups();
    int n = ::getgroups(0, nullptr);
    if (n >= 0) {
        saved_groups_.resize(static_cast<std::size_t>(n));
        n = ::getgroups(n, saved_groups_.data());
    }
    if (n < 0) {
        error_ = sys_error("cannot read this thread's groups");
        return;
    }
    saved_groups_.resize(static_cast<std::size_t>(n));
    // Groups and group first: a non-zero fsuid drops the rights to change them.
    if (thread_setgroups(groups) != 0) {
        error_ = sys_error("cannot take the user's groups");
        return;
    }
    saved_fsgid_ = static_cast<gid_t>(::syscall(SYS_setfsgid, user->gid));
    ::syscall(SYS_setfsuid, user->uid);
    // These calls report no failure: ask for the values back.
    const auto fsgid = static_cast<gid_t>(::syscall(SYS_setfsgid, static_cast<gid_t>(-1)));
    const auto fsuid = static_cast<uid_t>(::syscall(SYS_setfsuid, static_cast<uid_t>(-1)));
    active_ = true;
    ++t_user_file_depth;
    if (fsuid != user->uid || fsgid != user->gid) error_ = "cannot take the user's identity for files";
}

UserFileAccess::~UserFileAccess() {
    if (!active_) return;
    --t_user_file_depth;
    ::syscall(SYS_setfsuid, 0);
    ::syscall(SYS_setfsgid, saved_fsgid_);
    // A thread left with the user's rights would fail root's work in ways
    // nobody could explain.
    if (thread_setgroups(saved_groups_) != 0 || ::syscall(SYS_setfsuid, static_cast<uid_t>(-1)) != 0) std::abort();
}

namespace {

// Without the user's bus, a library asking for a session bus would start
// one of its own as root (D-Bus's autolaunch), and that bus would start the
// keyring and the accessibility bus as root in the user's runtime folder.
// An address of no known kind fails at once, starting nothing.
void keep_libraries_off_session_buses() { set_for_libraries("DBUS_SESSION_BUS_ADDRESS", std::string("disabled:")); }

}  // namespace

tsr::Result<void> join_user_session_bus() {
    const auto& user = served_user();
    if (!user) return {};
    // The bus's singleton is only weakly held by the library: this keeps it
    // for the life of the process.
    static GDBusConnection* kept = nullptr;
    if (kept) return {};
    // Without a handed-on address the library would try to launch a bus of
    // its own; the user's bus socket in the runtime folder is the one way
    // left.
    if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); !address || !*address) {
        const char* run = std::getenv("XDG_RUNTIME_DIR");
        struct stat st{};
        const std::string socket = run && *run == '/' ? std::string(run) + "/bus" : std::string();
        if (socket.empty() || ::stat(socket.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode) || st.st_uid != user->uid) {
            keep_libraries_off_session_buses();
            return std::unexpected(std::string("no session bus of the user was handed on"));
        }
        ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + socket).c_str(), 1);
    }
    std::string error;
    // The bus takes the caller's credentials from the socket when it
    // connects and checks them again in its handshake, and the user's bus
    // admits only the user. So one short-lived thread becomes the user for
    // the connect and the handshake. The raw system calls change that
    // thread alone (glibc's wrappers would change every thread). The bus's
    // own I/O thread, started here, inherits the user's ids; it only moves
    // bytes on sockets already open.
    std::thread connector([&] {
        if (::syscall(SYS_setresgid, -1, user->gid, -1) != 0 || ::syscall(SYS_setresuid, -1, user->uid, -1) != 0) {
            error = sys_error("cannot take the user's ids to reach the session bus");
            return;
        }
        GError* e = nullptr;
        kept = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &e);
        if (!kept) {
            error = std::string("cannot reach the user's session bus: ") + (e ? e->message : "unknown error");
            if (e) g_error_free(e);
        }
    });
    connector.join();
    if (!error.empty()) {
        keep_libraries_off_session_buses();
        return std::unexpected(error);
    }
    return {};
}

tsr::Result<Child> spawn_as_session_user(const std::vector<std::string>& argv,
                                                        const std::vector<std::string>& env) {
    if (argv.empty()) return std::unexpected(std::string("no program to start"));
    const auto& user = served_user();

    auto named = [](const std::string& e, std::string_view name) {
        return e.size() > name.size() && e.starts_with(name) && e[name.size()] == '=';
    };
    std::vector<std::string> envs = user ? given_environment(env) : env;
    auto has = [&](std::string_view name) {
        for (const auto& e : envs)
            if (named(e, name)) return true;
        return false;
    };
    if (user) {
        // Whatever this root process's own were, the user's program runs in
        // the user's home under the user's name.
        std::erase_if(envs, [&](const std::string& e) {
            return named(e, "HOME") || named(e, "USER") || named(e, "LOGNAME");
        });
        envs.push_back("HOME=" + user->home.string());
        envs.push_back("USER=" + user->name);
        envs.push_back("LOGNAME=" + user->name);
    }
    const char* path_var = std::getenv("PATH");
    const std::string search = path_var && *path_var ? path_var : "/usr/local/bin:/usr/bin:/bin";
    if (!has("PATH")) envs.push_back("PATH=" + search);

    // Looked up here for the error's sake; the start finds the same file.
    std::string program = argv[0];
    if (program.find('/') == std::string::npos) {
        std::string found;
        std::string_view rest = search;
        while (found.empty()) {
            auto colon = rest.find(':');
            std::string dir(rest.substr(0, colon));
            if (!dir.empty()) {
                std::string candidate = dir + "/" + program;
                if (::access(candidate.c_str(), X_OK) == 0) found = candidate;
            }
            if (colon == std::string_view::npos) break;
            rest.remove_prefix(colon + 1);
        }
        if (found.empty()) return std::unexpected(program + " was not found");
        program = found;
    }
    SpawnOptions o;
    o.argv = argv;
    o.environment = std::move(envs);
    o.in = Stdio::inherit();
    o.keep_inheritable = true;
    if (user) o.identity = SpawnOptions::Identity{user->uid, user->gid, user_groups(), user->home};
    auto child = spawn(o);
    if (!child) return std::unexpected("cannot start " + argv[0] + ": " + child.error().text());
    return std::move(*child);
}

}  // namespace tsr::platform
