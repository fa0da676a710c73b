#include "common/result.hpp"
#include "platform/desktop_user.hpp"

#include <pwd.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <string_view>

extern char** environ;

namespace tsr::platform {

namespace {

std::optional<uid_t> parse_uid(std::string_view text) {
    unsigned long v = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || p != text.data() + text.size() || text.empty()) return std::nullopt;
    return static_cast<uid_t>(v);
}

tsr::Result<DesktopUser> from_passwd(const passwd* pw, const std::string& what) {
    if (!pw) return std::unexpected("no such user: " + what);
    DesktopUser u;
    u.uid = pw->pw_uid;
    u.gid = pw->pw_gid;
    u.name = pw->pw_name ? pw->pw_name : "";
    u.home = pw->pw_dir ? pw->pw_dir : "";
    return u;
}

}  // namespace

tsr::Result<DesktopUser> desktop_user() {
    if (const char* named = std::getenv("TESSARIN_DESKTOP_USER"); named && *named) {
        if (auto uid = parse_uid(named)) return from_passwd(::getpwuid(*uid), named);
        return from_passwd(::getpwnam(named), named);
    }
    for (const char* var : {"PKEXEC_UID", "SUDO_UID"}) {
        if (const char* v = std::getenv(var); v && *v) {
            if (auto uid = parse_uid(v)) return from_passwd(::getpwuid(*uid), v);
        }
    }
    return from_passwd(::getpwuid(::getuid()), std::to_string(::getuid()));
}

bool needs_user_drop(const DesktopUser& user) { return ::geteuid() != user.uid; }

std::optional<std::filesystem::path> desktop_user_folder(KnownFolder folder) {
    auto user = desktop_user();
    if (!user || !needs_user_drop(*user)) return known_folder(folder);
    struct Place {
        KnownFolder folder;
        const char* override_var;
        const char* below_home;
    };
    static constexpr Place kPlaces[] = {
        {KnownFolder::LocalAppData, "TESSARIN_LOCALAPPDATA", ".local/share"},
        {KnownFolder::RoamingAppData, "TESSARIN_ROAMINGAPPDATA", ".config"},
        {KnownFolder::Desktop, "TESSARIN_DESKTOP", "Desktop"},
        {KnownFolder::PublicDesktop, "TESSARIN_PUBLIC_DESKTOP", "Desktop"},
        {KnownFolder::Downloads, "TESSARIN_DOWNLOADS", "Downloads"},
    };
    for (const auto& p : kPlaces) {
        if (p.folder != folder) continue;
        if (const char* o = std::getenv(p.override_var); o && *o == '/') return std::filesystem::path(o);
        if (user->home.empty()) return std::nullopt;
        return user->home / p.below_home;
    }
    // Machine-wide folders are the same for everyone.
    return known_folder(folder);
}

tsr::Result<FollowedChild> spawn_as_desktop_user(const ChildSpec& spec) {
    auto user = desktop_user();
    if (!user) return std::unexpected(user.error());
    if (!needs_user_drop(*user)) return spawn_child(spec);

    std::vector<std::string> env;
    const std::string runtime_dir = "/run/user/" + std::to_string(user->uid);
    auto replaced = [](std::string_view entry) {
        for (std::string_view name : {"HOME=", "USER=", "LOGNAME=", "XDG_RUNTIME_DIR=", "DBUS_SESSION_BUS_ADDRESS=",
                                      "XDG_CONFIG_HOME=", "XDG_DATA_HOME=", "XDG_CACHE_HOME=", "PKEXEC_UID=",
                                      "SUDO_UID="})
            if (entry.starts_with(name)) return true;
        return false;
    };
    const std::vector<std::string> base = spec.environment ? *spec.environment : [] {
        std::vector<std::string> e;
        for (char** p = environ; *p; ++p) e.emplace_back(*p);
        return e;
    }();
    for (const auto& e : base)
        if (!replaced(e)) env.push_back(e);
    env.push_back("HOME=" + user->home.string());
    env.push_back("USER=" + user->name);
    env.push_back("LOGNAME=" + user->name);
    env.push_back("XDG_RUNTIME_DIR=" + runtime_dir);
    env.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + runtime_dir + "/bus");

    ChildSpec dropped = spec;
    dropped.program = "/usr/bin/setpriv";
    dropped.args = {"--reuid=" + std::to_string(user->uid), "--regid=" + std::to_string(user->gid), "--init-groups",
                    "--", spec.program.string()};
    dropped.args.insert(dropped.args.end(), spec.args.begin(), spec.args.end());
    dropped.environment = std::move(env);
    return spawn_child(dropped);
}

}  // namespace tsr::platform
