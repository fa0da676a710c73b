#include <csignal>

#include "client/entry.hpp"
#include "platform/webview_shell.hpp"

int main() {
    // Process-wide settings first, while this is the only thread.
    tsr::platform::prepare_desktop_process();
    std::signal(SIGPIPE, SIG_IGN);
    tsr::client_main();
    return 0;
}
