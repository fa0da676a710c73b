#pragma once
// The machine's running processes as /proc shows them, each reachable by a
// pidfd so that a reused id is never signalled by mistake. Failures are
// errno values, as the callers report them.
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "platform/fd.hpp"

namespace tsr::platform {

struct RunningProcess {
    pid_t pid = -1;
    std::string comm;  // the first 15 bytes of the program's name
};

tsr::Result<std::vector<RunningProcess>, int> running_processes();
// A pidfd of the process.
tsr::Result<UniqueFd, int> open_process(pid_t pid);
// The path of the process's program.
tsr::Result<std::string, int> process_image(pid_t pid);
// 0 or errno.
int signal_process_fd(int pidfd, int signal);
// True once the process has ended, waiting at most `timeout_ms`.
bool process_fd_ended(int pidfd, int timeout_ms);

// The processes (this one aside) running the program in `file`: the same
// file by its device and inode, or by its path (also once it was deleted).
// A link at `file` is not followed, so no process runs it.
std::vector<pid_t> processes_running_program(const std::filesystem::path& file);

// The path with every link resolved; nullopt when it cannot be.
std::optional<std::filesystem::path> resolved_path(const std::filesystem::path& path);

}  // namespace tsr::platform
