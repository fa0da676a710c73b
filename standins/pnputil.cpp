// Stand-in for Windows' driver-store tool, shipped as pnputil beside the
// client. It takes the one form the client uses:
//   pnputil /add-driver "<inf>" /install
// and installs the INF's driver on the device of its hardware id, creating
// the device when there is none. Exit codes as pnputil's: 0, or 1 with the
// reason on the error output.
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/driver_store.hpp"
#include "platform/registry.hpp"

int main(int argc, char** argv) {
    if (argc != 4 || std::strcmp(argv[1], "/add-driver") != 0 || std::strcmp(argv[3], "/install") != 0) {
        std::fprintf(stderr, "usage: pnputil /add-driver <inf> /install\n");
        return 1;
    }
    auto reg = tsr::platform::make_system_registry();
    auto done = tsr::platform::audio::add_and_install_driver(*reg, argv[2]);
    if (!done) {
        std::fprintf(stderr, "pnputil: %s\n", done.error().c_str());
        return 1;
    }
    std::printf("Driver package added and installed.\n");
    return 0;
}
