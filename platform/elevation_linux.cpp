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

bool run_elevated(const std::filesystem::path& program, const std::vector<std::string>& args) {
    // pkexec runs its program in a fresh environment: `env` puts the display
    // back so the elevated copy can open its windows.
    std::vector<std::string> argv{"pkexec", "/usr/bin/env"};
    for (const char* name : {"DISPLAY", "XAUTHORITY", "WAYLAND_DISPLAY"})
        if (const char* v = std::getenv(name)) argv.push_back(std::string(name) + "=" + v);
    argv.push_back(program.string());
    argv.insert(argv.end(), args.begin(), args.end());

    SpawnOptions o;
    o.argv = std::move(argv);
    o.in = Stdio::inherit();
    auto child = spawn(o);
    if (!child) return false;
    auto status = child->wait();
    if (!status || !status->code) return false;
    return *status->code != 126 && *status->code != 127;
}

}  // namespace tsr::platform
