#include "runtime/install_processes.hpp"

#include <dirent.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>


namespace tsr {

namespace fs = std::filesystem;

namespace {

int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int pidfd_signal(int fd, int sig) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0)); }

// A pidfd is readable once its process has ended.
bool ended(int pidfd, int timeout_ms) {
    pollfd p{pidfd, POLLIN, 0};
    int r;
    do r = ::poll(&p, 1, timeout_ms);
    while (r < 0 && errno == EINTR);
    return r > 0;
}

bool ascii_iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// /proc/PID/comm holds the first 15 bytes of the program's name: the
// candidates for a closer look.
bool family_candidate(std::string_view comm) {
    for (auto name : kClientFamily)
        if (ascii_iequal(comm, name.substr(0, std::min<std::size_t>(name.size(), 15)))) return true;
    return false;
}

bool family_name(std::string_view name) {
    for (auto n : kClientFamily)
        if (ascii_iequal(name, n)) return true;
    return false;
}

std::string read_comm(const std::string& pid) {
    std::ifstream in("/proc/" + pid + "/comm");
    std::string s;
    std::getline(in, s);
    return s;
}

}  // namespace

std::string process_error_text(int e) {
    char buf[32];
    std::snprintf(buf, sizeof buf, " (0x%08X)", static_cast<unsigned>(e));
    return std::string(std::strerror(e)) + buf;
}

std::string normalize_process_path(const fs::path& dir) {
    std::error_code ec;
    fs::path real = fs::canonical(dir, ec);
    return ec ? dir.string() : real.string();
}

std::expected<std::vector<FamilyProcess>, std::string> find_install_processes(const fs::path& dir, bool terminate) {
    const std::string target = normalize_process_path(dir);
    DIR* proc = ::opendir("/proc");
    if (!proc) return std::unexpected(process_error_text(errno));
    std::vector<FamilyProcess> found;
    std::string error;
    while (dirent* e = ::readdir(proc)) {
        std::string pid_text = e->d_name;
        if (pid_text.empty() || pid_text.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t pid = static_cast<pid_t>(std::strtol(pid_text.c_str(), nullptr, 10));
        if (pid == ::getpid() || !family_candidate(read_comm(pid_text))) continue;
        int fd = pidfd_open(pid);
        if (fd < 0) {
            if (errno == ESRCH) continue;  // ended since the walk saw it
            error = std::string(kCannotInspectClient);
            break;
        }
        platform::UniqueFd pidfd(fd);
        char buf[4096];
        ssize_t n = ::readlink(("/proc/" + pid_text + "/exe").c_str(), buf, sizeof buf - 1);
        if (n < 0) {
            if (errno == ENOENT || errno == ESRCH || ended(pidfd.get(), 0)) continue;
            error = errno == EACCES || errno == EPERM ? std::string(kCannotInspectClient) : std::string(kCannotLocateClient);
            break;
        }
        std::string image(buf, static_cast<std::size_t>(n));
        if (image.ends_with(" (deleted)")) image.resize(image.size() - 10);
        const fs::path p(image);
        if (!family_name(p.filename().string()) || !p.has_parent_path()) continue;
        if (normalize_process_path(p.parent_path()) != target) continue;
        if (terminate && pidfd_signal(pidfd.get(), 0) != 0) {
            if (errno == ESRCH) continue;
            error = process_error_text(errno);
            break;
        }
        found.push_back({pid, std::move(pidfd)});
    }
    ::closedir(proc);
    if (!error.empty()) return std::unexpected(error);
    return found;
}

std::expected<bool, std::string> install_processes_running(const fs::path& dir) {
    auto found = find_install_processes(dir, false);
    if (!found) return std::unexpected(found.error());
    return !found->empty();
}

bool stop_install_processes(const fs::path& dir, std::chrono::milliseconds each) {
    auto found = find_install_processes(dir, true);
    if (!found) return false;
    for (auto& p : *found) {
        if (ended(p.pidfd.get(), 0)) continue;
        if (pidfd_signal(p.pidfd.get(), SIGKILL) != 0 && errno != ESRCH) return false;
    }
    for (auto& p : *found)
        if (!ended(p.pidfd.get(), static_cast<int>(each.count()))) return false;
    auto again = install_processes_running(dir);
    return again && !*again;
}

}  // namespace tsr
