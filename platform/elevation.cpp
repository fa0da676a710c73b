#include "platform/elevation.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>

extern char** environ;

namespace tsr::platform {

bool is_user_an_admin() {
    if (const char* o = std::getenv("TESSARIN_TEST_ADMIN")) {
        std::string_view v = o;
        if (v == "0") return false;
        if (v == "1") return true;
    }
    return ::geteuid() == 0;
}

std::vector<std::string> sound_server_environment(const std::function<const char*(const char*)>& lookup) {
    std::vector<std::string> out;
    auto set = [&](const char* name) -> const char* {
        const char* v = lookup(name);
        return v && *v ? v : nullptr;
    };
    if (const char* server = set("PULSE_SERVER"))
        out.push_back(std::string("PULSE_SERVER=") + server);
    else if (const char* run = set("XDG_RUNTIME_DIR"))
        out.push_back(std::string("PULSE_SERVER=unix:") + run + "/pulse/native");
    if (const char* cookie = set("PULSE_COOKIE"))
        out.push_back(std::string("PULSE_COOKIE=") + cookie);
    else if (const char* home = set("HOME"))
        out.push_back(std::string("PULSE_COOKIE=") + home + "/.config/pulse/cookie");
    return out;
}

std::vector<std::string> session_environment(const std::function<const char*(const char*)>& lookup) {
    std::vector<std::string> out;
    for (const char* name : {"DISPLAY", "XAUTHORITY", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS"})
        if (const char* v = lookup(name); v && *v) out.push_back(std::string(name) + "=" + v);
    // The administrator's copy plays and records through this user's sound server.
    for (auto& pair : sound_server_environment(lookup)) out.push_back(std::move(pair));
    return out;
}

bool run_elevated(const std::filesystem::path& program, const std::vector<std::string>& args) {
    // pkexec runs its program in a fresh environment: `env` puts this
    // user's session back (display, runtime folder, session bus, sound
    // server), each variable one argument, never through a shell. Who the
    // user is, the elevated copy learns from pkexec itself (PKEXEC_UID).
    std::vector<std::string> argv{"pkexec", "/usr/bin/env"};
    for (auto& pair : session_environment([](const char* name) { return std::getenv(name); }))
        argv.push_back(std::move(pair));
    argv.push_back(program.string());
    argv.insert(argv.end(), args.begin(), args.end());

    std::vector<char*> raw;
    raw.reserve(argv.size() + 1);
    for (auto& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);

    pid_t pid = 0;
    if (::posix_spawnp(&pid, "pkexec", nullptr, nullptr, raw.data(), environ) != 0) return false;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return false;
    }
    if (!WIFEXITED(status)) return false;
    int code = WEXITSTATUS(status);
    return code != 126 && code != 127;
}

}  // namespace tsr::platform
