#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "platform/process.hpp"

namespace tsr::platform {

namespace {

// The program's path from PATH, looked up before forking.
std::optional<std::string> find_program(const std::string& name) {
    if (name.find('/') != std::string::npos) return name;
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    std::size_t at = 0;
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

}  // namespace

SysResult<void> launch_detached(const std::vector<std::string>& argv) {
    if (argv.empty()) return std::unexpected(SystemError{"execve", EINVAL});
    auto program = find_program(argv[0]);
    if (!program) return std::unexpected(SystemError{"execve", ENOENT});
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    // The grandchild writes its exec errno here; a closed pipe without data
    // means the exec succeeded.
    int fds[2];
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
        if (grandchild > 0) ::_exit(0);
        int null = ::open("/dev/null", O_RDWR);
        if (null >= 0) {
            ::dup2(null, STDIN_FILENO);
            ::dup2(null, STDOUT_FILENO);
        }
        ::execv(program->c_str(), args.data());
        int e = errno;
        (void)!::write(fds[1], &e, sizeof e);
        ::_exit(127);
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
    if (n == sizeof code) return std::unexpected(SystemError{"execve", code});
    return {};
}

}  // namespace tsr::platform
