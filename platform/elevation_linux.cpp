#include "platform/elevation.hpp"

#include <unistd.h>

#include <cstdlib>
#include <string_view>

#include "platform/process.hpp"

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

namespace {

// pkexec runs its program in a fresh environment: `env` puts this user's
// session back (display, runtime folder, session bus, sound server), each
// variable one argument, never through a shell. Who the user is, the
// elevated copy learns from pkexec itself (PKEXEC_UID).
std::vector<std::string> pkexec_command(const std::filesystem::path& program, const std::vector<std::string>& args) {
    std::vector<std::string> argv{"pkexec", "/usr/bin/env"};
    for (auto& pair : session_environment([](const char* name) { return std::getenv(name); }))
        argv.push_back(std::move(pair));
    argv.push_back(program.string());
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

}  // namespace

bool start_elevated(const std::filesystem::path& program, const std::vector<std::string>& args) {
    return launch_detached(pkexec_command(program, args)).has_value();
}

bool run_elevated(const std::filesystem::path& program, const std::vector<std::string>& args) {
    SpawnOptions o;
    o.argv = pkexec_command(program, args);
    o.in = Stdio::inherit();
    auto child = spawn(o);
    if (!child) return false;
    auto status = child->wait();
    if (!status || !status->code) return false;
    return *status->code != 126 && *status->code != 127;
}

}  // namespace tsr::platform
