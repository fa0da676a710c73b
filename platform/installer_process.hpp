#pragma once
// Set-up programs started elevated and followed only by their process id, so
// the client may close and start again while they run. A detached watcher
// (its own session, no descriptor of the client's kept) starts the program,
// as the administrator directly or through pkexec otherwise, waits for it
// and leaves its exit code in ProgramData/tessarin/processes/<pid>.json.
//
// Also here: the scan for a running program by executable name, the wall
// clock and boot marker, and the restart of the machine.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace tsr::platform {

struct InstallerPoll {
    enum class Kind { Running, Exited, Gone };
    Kind kind = Kind::Gone;
    std::uint32_t exit_code = 0;  // Exited
    bool operator==(const InstallerPoll&) const = default;
};

// A Windows-style parameter text split into arguments: blanks separate,
// double quotes group ("/add-driver \"C:\\a b\\x.inf\" /install").
std::vector<std::string> split_parameters(std::string_view parameters);

// The program's process id (pkexec's when not the administrator), or the
// reason it could not be started. `show` is kept for the program's own use:
// TESSARIN_SHOW_WINDOW=1 or 0 in its environment.
tsr::Result<std::uint32_t> run_elevated_watched(const std::filesystem::path& program,
                                                               std::string_view parameters,
                                                               const std::filesystem::path& working_folder, bool show);

// Running while a live process of that id started no later than 2 s after
// `started_unix_ms` (a later one reused the id); exited with the watcher's
// record of that start; gone otherwise.
tsr::Result<InstallerPoll> poll_installer_process(std::uint32_t pid,
                                                                 std::optional<std::uint64_t> started_unix_ms);

// Whether a process runs whose executable's file name (read from
// /proc/PID/exe, which, unlike comm, is not cut at 15 bytes) equals one of
// `names` ignoring ASCII case. Processes that cannot be read are skipped.
tsr::Result<bool> process_image_running(std::span<const std::string_view> names);

// Unix milliseconds of the wall clock; 0 before 1970.
std::uint64_t unix_time_ms();
// Unix seconds at which this boot began: the wall clock minus the time since
// boot (CLOCK_BOOTTIME); 0 when that would be negative.
std::uint64_t current_boot_marker();

// `systemctl reboot`, or the command in TESSARIN_REBOOT_COMMAND (split like
// parameters), run and waited for: nothing, the start failure, or
// "exit code: N" when it ended with another code than 0.
tsr::Result<void> run_reboot_command();

}  // namespace tsr::platform
