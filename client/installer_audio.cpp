#include "client/installer_audio.hpp"

#include <cstdio>

#include "common/process_end.hpp"
#include "platform/process.hpp"

namespace tsr {

bool run_audio_setup_mode() {
    auto args = platform::process_arguments();
    if (args.size() < 2) return false;
    if (args[1] == "--setup-tessarin-audio") {
        std::fprintf(stderr, "tessarin-client: the virtual audio driver set-up is not available in this build\n");
        end_process(ExitCode::Failure);
    }
    if (args[1] == "--setup-vb-cable") {
        std::fprintf(stderr, "tessarin-client: the virtual cable set-up is not available in this build\n");
        return true;
    }
    return false;
}

}  // namespace tsr
