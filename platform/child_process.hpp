#pragma once
// A program followed, not owned: started through `spawn` (process.hpp), held
// by its pidfd for waiting and signalling so a waited-for id is never reused
// by mistake, and left running when the handle goes.
#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "platform/process.hpp"

namespace tsr::platform {

struct ChildSpec {
    std::filesystem::path program;
    std::vector<std::string> args;  // after the program name
    // The whole environment; the caller's when absent.
    std::optional<std::vector<std::string>> environment;
    // Descriptors for standard output and error; -1 inherits the caller's.
    int stdout_fd = -1;
    int stderr_fd = -1;
};

class FollowedChild {
  public:
    FollowedChild() = default;
    FollowedChild(FollowedChild&& other) noexcept = default;
    FollowedChild& operator=(FollowedChild&& other) noexcept;
    FollowedChild(const FollowedChild&) = delete;
    FollowedChild& operator=(const FollowedChild&) = delete;
    ~FollowedChild();

    pid_t pid() const { return child_ ? child_->pid() : -1; }
    // Readable once the program has ended; -1 once reaped or released.
    int pidfd() const { return child_ ? child_->pidfd() : -1; }
    // The exit code once ended (128 + the signal for a killed program);
    // nullopt while it runs.
    std::optional<int> try_wait();
    tsr::Result<int> wait();
    // Leaves the program running; it is no longer followed.
    void release();

  private:
    friend tsr::Result<FollowedChild> spawn_child(const ChildSpec& child);
    std::optional<Child> child_;
};

// A ChildSpec as the one child starter's options: standard input and every
// inheritable descriptor the caller's, signals at their defaults.
SpawnOptions spawn_options_for(const ChildSpec& child);

// "posix_spawn: <reason>" when the program cannot be started.
tsr::Result<FollowedChild> spawn_child(const ChildSpec& child);

// Signals a process by id through a pidfd opened first; false when it is gone
// or may not be signalled.
bool signal_process(pid_t pid, int signal);
// Waits until the process has ended or the time is up; true when it ended.
bool wait_process_gone(pid_t pid, std::chrono::milliseconds limit);

}  // namespace tsr::platform
