#include <csignal>

#include "setup/setup_main.hpp"

int main() {
    std::signal(SIGPIPE, SIG_IGN);
    return tsr::setup::setup_main();
}
