/*
 * Starts a program that the caller never has to reap and tells it whether the exec worked. launch
 * finds the program and builds its strings first, then forks twice: the middle child exits at
 * once, and the grandchild either becomes the program or stays to wait for it and delete the given
 * file. A close-on-exec pipe leads back to the caller, carrying an errno on failure and
 * end-of-file on success.
 */
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "platform/launch_removing.hpp"

namespace tsr::platform {

namespace {

// The program's path from PATH, looked up before forking.
std::optional<std::string> find_program(const std::string& name) {
    if (name.find('/') != std::string::npos) return name;
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    std::size_t at = 0;
    // An empty entry means the current directory, and <= lets a trailing colon count as one:
    // "/bin:" gives /bin, then at is 5, equal to the size, and "." is tried.
    while (at <= dirs.size()) {
        std::size_t end = dirs.find(':', at);
        if (end == std::string::npos) end = dirs.size();
        std::string dir = dirs.substr(at, end - at);
        std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        at = end + 1;
    }
    return std::nullopt;
}

// After a fork only async-signal-safe calls follow.
void quiet_standard_streams() {
    int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
        ::dup2(null, STDIN_FILENO);
        ::dup2(null, STDOUT_FILENO);
        // If a standard stream was closed, open may itself return 0 to 2; closing that would undo
        // the redirection.
        if (null > STDERR_FILENO) ::close(null);
    }
}

[[noreturn]] void exec_or_report(const std::string& program, std::vector<char*>& args, int report) {
    ::execv(program.c_str(), args.data());
    // Saved first, since write may change errno.
    int e = errno;
    (void)!::write(report, &e, sizeof e);
    ::_exit(127);
}

SysResult<void> launch(const std::vector<std::string>& argv, const std::filesystem::path* remove_after) {
    if (argv.empty()) return std::unexpected(SystemError{"execve", EINVAL});
    auto program = find_program(argv[0]);
    if (!program) return std::unexpected(SystemError{"execve", ENOENT});
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // Built before forking: the watcher may not allocate.
    const std::string folder = remove_after ? remove_after->parent_path().string() : std::string();

    // The grandchild writes its exec errno here; a closed pipe without data
    // means the exec succeeded.
    int fds[2];
    // Close-on-exec lets a successful exec end the pipe; otherwise the program would hold it open
    // and the read below would block for its whole run.
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(last_error("pipe2"));
    const pid_t child = ::fork();
    if (child < 0) {
        auto e = last_error("fork");
        ::close(fds[0]);
        ::close(fds[1]);
        return std::unexpected(e);
    }
    if (child == 0) {
        ::close(fds[0]);
        ::setsid();
        const pid_t grandchild = ::fork();
        if (grandchild < 0) {
            int e = errno;
            (void)!::write(fds[1], &e, sizeof e);
            ::_exit(1);
        }
        // Exiting at once lets the caller's waitpid return and leaves the grandchild to be adopted
        // and reaped elsewhere.
        if (grandchild > 0) ::_exit(0);
        quiet_standard_streams();
        if (!remove_after) exec_or_report(*program, args, fds[1]);
        // The grandchild watches: the program is its child, and once that
        // has ended the copy goes.
        const pid_t run = ::fork();
        if (run < 0) {
            int e = errno;
            (void)!::write(fds[1], &e, sizeof e);
            ::_exit(1);
        }
        if (run == 0) exec_or_report(*program, args, fds[1]);
        ::close(fds[1]);
        // The pipe is closed before this wait, or the caller would block until the program ended.
        // A failed exec ends the wait too, so the file is then removed as well.
        while (::waitpid(run, nullptr, 0) < 0 && errno == EINTR) {
        }
        ::unlink(remove_after->c_str());
        ::rmdir(folder.c_str());
        ::_exit(0);
    }
    ::close(fds[1]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    int code = 0;
    ssize_t n;
    while ((n = ::read(fds[0], &code, sizeof code)) < 0 && errno == EINTR) {
    }
    ::close(fds[0]);
    // A whole int is an errno, such as 13 for EACCES; zero bytes is end-of-file, hence success.
    if (n == sizeof code) return std::unexpected(SystemError{"execve", code});
    return {};
}

}  // namespace

SysResult<void> launch_detached(const std::vector<std::string>& argv) { return launch(argv, nullptr); }

SysResult<void> launch_detached_removing(const std::vector<std::string>& argv, const std::filesystem::path& file) {
    return launch(argv, &file);
}

}  // namespace tsr::platform
