#include "setup/package/running.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <system_error>

#include "setup/package/names.hpp"

namespace tsr::package {

namespace fs = std::filesystem;

std::vector<pid_t> processes_running(const fs::path& file) {
    std::vector<pid_t> pids;
    struct stat want {};
    const bool have_inode = ::stat(file.c_str(), &want) == 0;
    const std::string path = file.lexically_normal().string();
    std::error_code ec;
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t pid = static_cast<pid_t>(std::stol(name));
        if (pid == ::getpid()) continue;
        const fs::path exe = it->path() / "exe";
        struct stat st {};
        bool match = have_inode && ::stat(exe.c_str(), &st) == 0 && st.st_dev == want.st_dev && st.st_ino == want.st_ino;
        if (!match) {
            std::error_code lec;
            std::string target = fs::read_symlink(exe, lec).string();
            match = !lec && (target == path || target == path + " (deleted)");
        }
        if (match) pids.push_back(pid);
    }
    return pids;
}

std::string replace_text(std::string_view text, std::string_view search, std::string_view replacement) {
    if (search.empty()) return std::string(text);
    std::string out;
    std::size_t start = 0;
    for (;;) {
        std::size_t at = text.find(search, start);
        if (at == std::string_view::npos) break;
        out.append(text.substr(start, at - start));
        out.append(replacement);
        start = at + search.size();
    }
    out.append(text.substr(start));
    return out;
}

std::string running_message(std::string_view message, std::string_view display_name) {
    return replace_text(message, "{{product_name}}", display_name);
}

bool check_running_program(const fs::path& file, std::string_view display_name, bool silent, bool unattended, RunHost& host) {
    auto pids = processes_running(file);
    if (pids.empty()) return true;
    if (!unattended && !host.confirm(running_message(text::kRunningB, display_name))) {
        host.error(running_message(text::kRunningA, display_name));
        return false;
    }
    using namespace std::chrono;
    for (pid_t p : pids) platform::signal_process(p, SIGTERM);
    const auto deadline = steady_clock::now() + seconds(3);
    bool all_gone = true;
    for (pid_t p : pids) {
        auto left = duration_cast<milliseconds>(deadline - steady_clock::now());
        if (platform::wait_process_gone(p, std::max(left, milliseconds(0)))) continue;
        platform::signal_process(p, SIGKILL);
        if (!platform::wait_process_gone(p, seconds(2))) all_gone = false;
    }
    // A process we could not see the end of, or one that came back under the
    // same file, counts as not stopped.
    if (all_gone && processes_running(file).empty()) return true;
    host.error(running_message(silent ? text::kRunningA : text::kRunningC, display_name));
    return false;
}

}  // namespace tsr::package
