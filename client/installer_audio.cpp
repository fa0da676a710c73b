#include "client/installer_audio.hpp"

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "common/process_end.hpp"
#include "platform/atomic_file.hpp"
#include "platform/elevation.hpp"
#include "platform/process.hpp"

namespace tsr {

namespace {

// The package waits for this file: it must be written whatever happens, and
// a failed write leaves the exit code as it is.
void write_status(std::string_view word) {
    auto exe = platform::current_executable_path();
    if (!exe) return;
    if (auto w = platform::replace_file_atomically(exe->parent_path() / "audio-setup.status", word, "status.tmp"); !w)
        std::fprintf(stderr, "tessarin-client: %s\n", w.error().c_str());
}

}  // namespace

bool run_audio_setup_mode() {
    auto args = platform::process_arguments();
    if (args.size() < 2) return false;
    if (args[1] == "--setup-tessarin-audio") {
        write_status(platform::is_user_an_admin() ? "failed:own_audio_driver_not_available"
                                                  : "failed:administrator_required");
        end_process(ExitCode::Failure);
    }
    if (args[1] == "--setup-vb-cable") {
        // The cable's set-up flow is not part of this build: the mode reports
        // that it did nothing, which the package takes as the end of its wait.
        write_status("skipped");
        return true;
    }
    return false;
}

}  // namespace tsr
