/*
 * Finds processes through a ProcessSource, keeps those whose program has a family name and lies
 * directly in a given folder, and can kill them. The search filters by the short comm name first,
 * then opens a pidfd and only after that reads the program's path, so signals go through the pidfd
 * and not the pid. Stopping uses two searches, one to collect and one to confirm that nothing is
 * left; an error in either makes it report false.
 */
#include "common/result.hpp"
#include "runtime/install_processes.hpp"

#include <csignal>
#include <cstdio>
#include <cstring>

#include "platform/process.hpp"
#include "platform/process_table.hpp"

namespace tsr {

namespace fs = std::filesystem;

namespace {

// Folds only A to Z, so the locale has no say and other bytes must match exactly.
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
    // Each name is cut like comm, so "tessarin-subtitle" is compared as "tessarin-subtit".
    // "tessarin-clientx" passes here too, and family_name later rejects it by its full file name.
    for (auto name : kClientFamily)
        if (ascii_iequal(comm, name.substr(0, std::min<std::size_t>(name.size(), 15)))) return true;
    return false;
}

bool family_name(std::string_view name) {
    for (auto n : kClientFamily)
        if (ascii_iequal(name, n)) return true;
    return false;
}

}  // namespace

std::string process_error_text(int e) {
    char buf[32];
    std::snprintf(buf, sizeof buf, " (0x%08X)", static_cast<unsigned>(e));
    return std::string(std::strerror(e)) + buf;
}

// Both sides of the search's folder comparison go through here, so a link or a trailing slash does
// not make one folder look like two.
std::string normalize_process_path(const fs::path& dir) {
    auto real = platform::resolved_path(dir);
    return real ? real->string() : dir.string();
}

const ProcessSource& system_process_source() {
    static const ProcessSource source{
        []() -> tsr::Result<std::vector<ProcessSource::Entry>, int> {
            auto running = TSR_TRY(platform::running_processes());
            std::vector<ProcessSource::Entry> out;
            for (auto& p : running) out.push_back({p.pid, std::move(p.comm)});
            return out;
        },
        [](pid_t pid) { return platform::open_process(pid); },
        [](pid_t pid) { return platform::process_image(pid); },
        [](int pidfd, int sig) { return platform::signal_process_fd(pidfd, sig); },
        [](int pidfd, int timeout_ms) { return platform::process_fd_ended(pidfd, timeout_ms); },
    };
    return source;
}

// A candidate that has ended is skipped, but one that cannot be judged fails the whole search, so
// an empty list means none was found rather than some passed over.
tsr::Result<std::vector<FamilyProcess>> find_install_processes(const fs::path& dir, bool terminate,
                                                                              const ProcessSource& source) {
    const std::string target = normalize_process_path(dir);
    auto listed = source.list();
    if (!listed) return std::unexpected(process_error_text(listed.error()));
    std::vector<FamilyProcess> found;
    for (const auto& entry : *listed) {
        if (entry.pid == platform::current_process_id() || !family_candidate(entry.comm)) continue;
        auto pidfd = source.open(entry.pid);
        if (!pidfd) {
            if (pidfd.error() == ESRCH) continue;  // ended since the walk saw it
            return std::unexpected(std::string(kCannotInspectClient));
        }
        auto image = source.image(entry.pid);
        if (!image) {
            const int e = image.error();
            // A process may exit between the open and this read and leave some other errno, so the
            // pidfd is asked before the error is taken as real.
            if (e == ENOENT || e == ESRCH || source.ended(pidfd->get(), 0)) continue;
            // Another user's process: its program cannot be looked at.
            if (e == EACCES || e == EPERM) return std::unexpected(std::string(kCannotInspectClient));
            return std::unexpected(std::string(kCannotLocateClient));
        }
        // Linux adds this ten-character suffix once the program file is unlinked; left on, the
        // file name would match no family name.
        if (image->ends_with(" (deleted)")) image->resize(image->size() - 10);
        const fs::path p(*image);
        if (!family_name(p.filename().string()) || !p.has_parent_path()) continue;
        if (normalize_process_path(p.parent_path()) != target) continue;
        if (terminate) {
            // Signal 0 delivers nothing and only checks permission, so a process that may not be
            // signalled fails the search before any has been killed.
            if (int e = source.signal(pidfd->get(), 0); e != 0) {
                if (e == ESRCH) continue;
                return std::unexpected(process_error_text(e));
            }
        }
        found.push_back({entry.pid, std::move(*pidfd)});
    }
    return found;
}

tsr::Result<bool> install_processes_running(const fs::path& dir, const ProcessSource& source) {
    auto found = TSR_TRY(find_install_processes(dir, false, source));
    return !found.empty();
}

bool stop_install_processes(const fs::path& dir, std::chrono::milliseconds each, const ProcessSource& source) {
    auto found = find_install_processes(dir, true, source);
    if (!found) return false;
    for (auto& p : *found) {
        if (source.ended(p.pidfd.get(), 0)) continue;
        if (int e = source.signal(p.pidfd.get(), SIGKILL); e != 0 && e != ESRCH) return false;
    }
    // All were signalled before the first wait, so they end side by side. The limit is per
    // process: three processes at 3000 ms can take up to 9 seconds.
    for (auto& p : *found)
        if (!source.ended(p.pidfd.get(), static_cast<int>(each.count()))) return false;
    // Catches a process started after the first search.
    auto again = install_processes_running(dir, source);
    return again && !*again;
}

}  // namespace tsr
