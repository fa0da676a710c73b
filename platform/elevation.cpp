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

bool run_elevated(const std::filesystem::path& program, const std::vector<std::string>& args) {
    // pkexec runs its program in a fresh environment: `env` puts the display
    // back so the elevated copy can open its windows.
    std::vector<std::string> argv{"pkexec", "/usr/bin/env"};
    for (const char* name : {"DISPLAY", "XAUTHORITY", "WAYLAND_DISPLAY"})
        if (const char* v = std::getenv(name)) argv.push_back(std::string(name) + "=" + v);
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
