#include "common/result.hpp"
#include "platform/child_process.hpp"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace tsr::platform {

namespace {

int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

int decode_status(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return 255;
}

}  // namespace

FollowedChild::FollowedChild(FollowedChild&& o) noexcept : pid_(o.pid_), pidfd_(o.pidfd_), code_(o.code_) {
    o.pid_ = -1;
    o.pidfd_ = -1;
}

FollowedChild& FollowedChild::operator=(FollowedChild&& o) noexcept {
    if (this != &o) {
        if (pidfd_ >= 0) ::close(pidfd_);
        pid_ = o.pid_;
        pidfd_ = o.pidfd_;
        code_ = o.code_;
        o.pid_ = -1;
        o.pidfd_ = -1;
    }
    return *this;
}

FollowedChild::~FollowedChild() {
    if (pidfd_ >= 0) ::close(pidfd_);
}

void FollowedChild::release() {
    if (pidfd_ >= 0) ::close(pidfd_);
    pidfd_ = -1;
    pid_ = -1;
}

std::optional<int> FollowedChild::try_wait() {
    if (code_ || pid_ < 0) return code_;
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) code_ = decode_status(status);
    return code_;
}

tsr::Result<int> FollowedChild::wait() {
    if (code_) return *code_;
    if (pid_ < 0) return std::unexpected(std::string("waitpid: no child"));
    int status = 0;
    for (;;) {
        pid_t r = ::waitpid(pid_, &status, 0);
        if (r == pid_) break;
        if (r < 0 && errno == EINTR) continue;
        return std::unexpected(std::string("waitpid: ") + std::strerror(errno));
    }
    code_ = decode_status(status);
    return *code_;
}

tsr::Result<FollowedChild> spawn_child(const ChildSpec& spec) {
    std::vector<std::string> argv_text;
    argv_text.push_back(spec.program.string());
    argv_text.insert(argv_text.end(), spec.args.begin(), spec.args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text;
    std::vector<char*> envp;
    if (spec.environment) {
        env_text = *spec.environment;
        for (auto& e : env_text) envp.push_back(e.data());
        envp.push_back(nullptr);
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (spec.stdout_fd >= 0) posix_spawn_file_actions_adddup2(&actions, spec.stdout_fd, STDOUT_FILENO);
    if (spec.stderr_fd >= 0) posix_spawn_file_actions_adddup2(&actions, spec.stderr_fd, STDERR_FILENO);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // The child starts with default signal handling, whatever the caller ignores.
    sigset_t all;
    sigfillset(&all);
    posix_spawnattr_setsigdefault(&attr, &all);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), spec.environment ? envp.data() : environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return std::unexpected(std::string("posix_spawn: ") + std::strerror(rc));
    FollowedChild c;
    c.pid_ = pid;
    c.pidfd_ = pidfd_open(pid);
    return c;
}

bool signal_process(pid_t pid, int signal) {
    int fd = pidfd_open(pid);
    if (fd < 0) return false;
    bool ok = ::syscall(SYS_pidfd_send_signal, fd, signal, nullptr, 0) == 0;
    ::close(fd);
    return ok;
}

bool wait_process_gone(pid_t pid, std::chrono::milliseconds limit) {
    int fd = pidfd_open(pid);
    if (fd < 0) return errno == ESRCH;
    pollfd p{fd, POLLIN, 0};
    int r;
    do {
        r = ::poll(&p, 1, static_cast<int>(limit.count()));
    } while (r < 0 && errno == EINTR);
    ::close(fd);
    return r > 0;
}

}  // namespace tsr::platform
