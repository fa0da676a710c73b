/*
 * Lists processes from /proc, opens and signals them through pidfds, and finds those that run a
 * given program. processes_running_program builds on the listing and compares each process's exe
 * link with the wanted file, first by device and inode, then by path. Processes may end at any
 * moment between these steps, so a failed look at one of them counts as no match and does not stop
 * the search.
 */
#include "common/result.hpp"
#include "platform/process_table.hpp"

#include <dirent.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/files.hpp"

namespace tsr::platform {

namespace {

// Empty when the name cannot be read, for instance because the process ended after it was listed;
// the process stays in the list.
std::string read_comm(const std::string& pid) {
    auto text = read_file("/proc/" + pid + "/comm", 256);
    if (!text) return {};
    std::string s = std::move(*text);
    if (auto nl = s.find('\n'); nl != std::string::npos) s.resize(nl);
    return s;
}

}  // namespace

tsr::Result<std::vector<RunningProcess>, int> running_processes() {
    DIR* proc = ::opendir("/proc");
    if (!proc) return std::unexpected(errno);
    std::vector<RunningProcess> out;
    while (dirent* e = ::readdir(proc)) {
        std::string pid_text = e->d_name;
        // Only names made of digits are processes; /proc also holds entries such as "self" and
        // "meminfo".
        if (pid_text.empty() || pid_text.find_first_not_of("0123456789") != std::string::npos) continue;
        out.push_back({static_cast<pid_t>(std::strtol(pid_text.c_str(), nullptr, 10)), read_comm(pid_text)});
    }
    ::closedir(proc);
    return out;
}

// The pidfd stands for whichever process has the id at this call and stays with that one, even if
// the id is later reused.
tsr::Result<UniqueFd, int> open_process(pid_t pid) {
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) return std::unexpected(errno);
    return UniqueFd(fd);
}

tsr::Result<std::string, int> process_image(pid_t pid) {
    char buf[4096];
    // readlink writes no closing nul, so the returned length sets the string's end. Another user's
    // process may fail with EACCES.
    const ssize_t n = ::readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), buf, sizeof buf - 1);
    if (n < 0) return std::unexpected(errno);
    return std::string(buf, static_cast<std::size_t>(n));
}

int signal_process_fd(int pidfd, int signal) {
    return ::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0) == 0 ? 0 : errno;
}

// A pidfd is readable once its process has ended.
bool process_fd_ended(int pidfd, int timeout_ms) {
    pollfd p{pidfd, POLLIN, 0};
    int r;
    do r = ::poll(&p, 1, timeout_ms);
    while (r < 0 && errno == EINTR);
    // 0 is a timeout and a negative value a failure; both read as not ended.
    return r > 0;
}

std::vector<pid_t> processes_running_program(const std::filesystem::path& file) {
    std::vector<pid_t> pids;
    // The name itself, never followed: a link planted at the program's name
    // must not make another program (what it points at) the one stopped.
    struct stat want {};
    // Without a regular file at the name, only the comparison by path is left, which still finds
    // programs whose file was deleted.
    const bool have_inode = ::lstat(file.c_str(), &want) == 0 && S_ISREG(want.st_mode);
    // Tidied as text alone, with no links resolved: "/opt/a/../b" becomes "/opt/b".
    const std::string path = file.lexically_normal().string();
    auto running = running_processes();
    // A failed listing looks the same to the caller as no process found.
    if (!running) return pids;
    for (const auto& p : *running) {
        if (p.pid == ::getpid()) continue;
        const std::string exe = "/proc/" + std::to_string(p.pid) + "/exe";
        struct stat st {};
        // stat through the exe link reaches the running file even after a rename. Both numbers are
        // needed, as inode numbers repeat between file systems.
        bool match = have_inode && ::stat(exe.c_str(), &st) == 0 && st.st_dev == want.st_dev && st.st_ino == want.st_ino;
        if (!match) {
            auto target = process_image(p.pid);
            // After a file is replaced, processes of the old one have another inode, and their
            // link reads like "/opt/b (deleted)"; the path still finds them.
            match = target && (*target == path || *target == path + " (deleted)");
        }
        if (match) pids.push_back(p.pid);
    }
    return pids;
}

std::optional<std::filesystem::path> resolved_path(const std::filesystem::path& path) {
    std::error_code ec;
    // canonical needs the whole path to exist, so a missing file gives nullopt, as does a loop of
    // links.
    auto real = std::filesystem::canonical(path, ec);
    if (ec) return std::nullopt;
    return real;
}

}  // namespace tsr::platform
