#include <csignal>

#include "client/app_commands.hpp"
#include "client/carried/carried.hpp"
#include "client/entry.hpp"
#include "platform/elevated_libraries.hpp"
#include "platform/webview_shell.hpp"

int main() {
    // Process-wide settings first, while this is the only thread.
    tsr::platform::prepare_desktop_process();
    tsr::platform::prepare_elevated_program();
    std::signal(SIGPIPE, SIG_IGN);
    // The model is carried by this program only, not by the client library.
    tsr::set_session_vad_factory(tsr::carried_vad_factory());
    tsr::client_main();
    return 0;
}
