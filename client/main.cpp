#include <csignal>

#include "client/diagnostics.hpp"
#include "client/runtime_config.hpp"
#include "client/shell_host.hpp"

int main() {
    std::signal(SIGPIPE, SIG_IGN);
    const auto config = tsr::load_runtime_config(tsr::kEditionNormal);
    tsr::init_diagnostics(config.storage_id);
    return tsr::run_client_shell(config.storage_id);
}
