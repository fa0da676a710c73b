#include <csignal>

#include "platform/elevated_libraries.hpp"
#include "setup/setup_main.hpp"

int main() {
    // Root for a desktop user: its libraries take nothing of the user's.
    tsr::platform::prepare_elevated_program();
    std::signal(SIGPIPE, SIG_IGN);
    return tsr::setup::setup_main();
}
