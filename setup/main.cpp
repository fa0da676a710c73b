#include <csignal>

#include "platform/standard_streams.hpp"
#include "setup/setup_main.hpp"

int main() {
    tsr::platform::reserve_standard_streams();
    std::signal(SIGPIPE, SIG_IGN);
    return tsr::setup::setup_main();
}
