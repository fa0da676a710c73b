#include <csignal>

#include "client/entry.hpp"

int main() {
    std::signal(SIGPIPE, SIG_IGN);
    tsr::client_main();
    return 0;
}
