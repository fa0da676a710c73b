#include <csignal>

#include "platform/process.hpp"
#include "setup/package/app.hpp"

int main() {
    std::signal(SIGPIPE, SIG_IGN);
    auto args = tsr::platform::process_arguments();
    return tsr::package::package_main(args);
}
