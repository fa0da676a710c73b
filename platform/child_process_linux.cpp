/*
 * Starts programs and follows them through a Child kept in an optional, where empty means nothing
 * is followed. Starting turns a ChildSpec into SpawnOptions, passes them to spawn and moves the
 * resulting Child into the handle. The two functions that take a bare pid use no handle and open a
 * pidfd of their own for the length of the call.
 */
#include "common/result.hpp"
#include "platform/child_process.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tsr::platform {

namespace {

UniqueFd open_pidfd(pid_t pid) { return UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))); }

// Folds both ways of ending into one number: a plain exit keeps its code, a program killed by
// signal 9 gives 137, and 255 is used when neither is set.
int exit_code(const ExitStatus& s) {
    if (s.code) return *s.code;
    if (s.signal) return 128 + *s.signal;
    return 255;
}

}  // namespace

FollowedChild& FollowedChild::operator=(FollowedChild&& o) noexcept {
    if (this != &o) {
        release();
        child_ = std::move(o.child_);
        // A moved-from optional still counts as filled, so it is emptied here; otherwise o would
        // look as if it still followed a child.
        o.child_.reset();
    }
    return *this;
}

// Followed, not owned: the program runs on.
FollowedChild::~FollowedChild() { release(); }

void FollowedChild::release() {
    if (child_) child_->release();
    child_.reset();
}

std::optional<int> FollowedChild::try_wait() {
    if (!child_) return std::nullopt;
    // A status already held is answered without another wait.
    if (child_->status()) return exit_code(*child_->status());
    auto done = child_->try_wait();
    if (!done || !*done) return std::nullopt;
    return exit_code(**done);
}

tsr::Result<int> FollowedChild::wait() {
    if (!child_) return std::unexpected(std::string("waitpid: no child"));
    if (child_->status()) return exit_code(*child_->status());
    auto done = child_->wait();
    if (!done) return std::unexpected(std::string("waitpid: ") + std::strerror(done.error().code));
    return exit_code(*done);
}

SpawnOptions spawn_options_for(const ChildSpec& child) {
    SpawnOptions o;
    // A bare name is a file in the working folder, never one found in PATH.
    const std::string program = child.program.string();
    // "tool" becomes "./tool", while "bin/tool" and "/usr/bin/tool" pass unchanged.
    o.argv.push_back(program.find('/') == std::string::npos ? "./" + program : program);
    o.argv.insert(o.argv.end(), child.args.begin(), child.args.end());
    o.environment = child.environment;
    o.in = Stdio::inherit();
    o.out = child.stdout_fd >= 0 ? Stdio::descriptor(child.stdout_fd) : Stdio::inherit();
    o.err = child.stderr_fd >= 0 ? Stdio::descriptor(child.stderr_fd) : Stdio::inherit();
    // The child starts with default signal handling, whatever the caller ignores.
    o.default_signals = true;
    o.keep_inheritable = true;
    return o;
}

tsr::Result<FollowedChild> spawn_child(const ChildSpec& child) {
    auto started = spawn(spawn_options_for(child));
    if (!started) return std::unexpected(std::string("posix_spawn: ") + std::strerror(started.error().code));
    FollowedChild c;
    c.child_.emplace(std::move(*started));
    return c;
}

bool signal_process(pid_t pid, int signal) {
    const UniqueFd fd = open_pidfd(pid);
    if (!fd) return false;
    return ::syscall(SYS_pidfd_send_signal, fd.get(), signal, nullptr, 0) == 0;
}

bool wait_process_gone(pid_t pid, std::chrono::milliseconds limit) {
    const UniqueFd fd = open_pidfd(pid);
    // A process that does not exist counts as ended; another failure to open the pidfd gives
    // false, since it does not show that.
    if (!fd) return errno == ESRCH;
    pollfd p{fd.get(), POLLIN, 0};
    int r;
    do {
        r = ::poll(&p, 1, static_cast<int>(limit.count()));
    } while (r < 0 && errno == EINTR);
    // A pidfd turns readable when its process ends, so a positive count means ended and 0 means
    // the time ran out.
    return r > 0;
}

}  // namespace tsr::platform
