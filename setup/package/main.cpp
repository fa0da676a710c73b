#include <csignal>

#include "platform/elevated_libraries.hpp"
#include "platform/process.hpp"
#include "setup/package/app.hpp"

int main() {
    // Root for a desktop user (the wizard, the uninstaller): its libraries
    // take nothing of the user's.
    tsr::platform::prepare_elevated_program();
    std::signal(SIGPIPE, SIG_IGN);
    auto args = tsr::platform::process_arguments();
    return tsr::package::package_main(args);
}
