#include <csignal>
#include <cstdio>

#include "client/diagnostics.hpp"
#include "client/runtime_config.hpp"

int main() {
    std::signal(SIGPIPE, SIG_IGN);
    const auto config = tsr::load_runtime_config(tsr::kEditionNormal);
    tsr::init_diagnostics(config.storage_id);
    std::fprintf(stderr, "tessarin-client: the application shell is not available in this build yet\n");
    return 1;
}
