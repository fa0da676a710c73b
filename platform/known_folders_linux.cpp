#include "platform/known_folders.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/session_user.hpp"

namespace tsr::platform {

namespace {

std::optional<std::filesystem::path> absolute_env(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !*v) return std::nullopt;
    std::filesystem::path p(v);
    if (!p.is_absolute()) return std::nullopt;
    return p;
}

// When serving a user, this process's HOME and XDG variables are root's (or
// pkexec cleared them): the user's folders follow from the user's home.
std::optional<std::filesystem::path> user_env(const char* name) {
    if (served_user()) return std::nullopt;
    return absolute_env(name);
}

std::optional<std::filesystem::path> home() {
    if (const auto& user = served_user()) return user->home;
    if (auto h = absolute_env("HOME")) return h;
    if (passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && *pw->pw_dir) return std::filesystem::path(pw->pw_dir);
    return std::nullopt;
}

std::optional<std::filesystem::path> under_home(const char* rel) {
    auto h = home();
    if (!h) return std::nullopt;
    return *h / rel;
}

}  // namespace

std::optional<std::filesystem::path> known_folder(KnownFolder folder) {
    switch (folder) {
        case KnownFolder::LocalAppData:
            if (auto o = absolute_env("TESSARIN_LOCALAPPDATA")) return o;
            if (auto x = user_env("XDG_DATA_HOME")) return x;
            return under_home(".local/share");
        case KnownFolder::RoamingAppData:
            if (auto o = absolute_env("TESSARIN_ROAMINGAPPDATA")) return o;
            if (auto x = user_env("XDG_CONFIG_HOME")) return x;
            return under_home(".config");
        case KnownFolder::ProgramData:
            if (auto o = absolute_env("TESSARIN_PROGRAMDATA")) return o;
            return std::filesystem::path("/var/lib");
        case KnownFolder::Temp:
            if (auto o = absolute_env("TESSARIN_TEMP")) return o;
            if (auto t = user_env("TMPDIR")) return t;
            return std::filesystem::path("/tmp");
        case KnownFolder::Desktop:
            if (auto o = absolute_env("TESSARIN_DESKTOP")) return o;
            return under_home("Desktop");
        case KnownFolder::Downloads:
            if (auto o = absolute_env("TESSARIN_DOWNLOADS")) return o;
            return under_home("Downloads");
        case KnownFolder::ProgramFiles:
            if (auto o = absolute_env("TESSARIN_PROGRAMFILES")) return o;
            return std::filesystem::path("/opt");
        case KnownFolder::StartMenuPrograms:
            if (auto o = absolute_env("TESSARIN_APPLICATIONS")) return o;
            return std::filesystem::path("/usr/local/share/applications");
        case KnownFolder::PublicDesktop:
            if (auto o = absolute_env("TESSARIN_PUBLIC_DESKTOP")) return o;
            return known_folder(KnownFolder::Desktop);
    }
    return std::nullopt;
}

}  // namespace tsr::platform
