/*
 * Ends the processes that run a given program file, after asking unless the run is unattended, and
 * reports through the RunHost when that fails. The message helpers put the product name into the
 * texts shown on the way.
 */
#include "setup/package/running.hpp"

#include <chrono>
#include <csignal>

#include "platform/child_process.hpp"
#include "platform/process_table.hpp"
#include "setup/package/names.hpp"

namespace tsr::package {

namespace fs = std::filesystem;

std::vector<pid_t> processes_running(const fs::path& file) { return platform::processes_running_program(file); }

std::string replace_text(std::string_view text, std::string_view search, std::string_view replacement) {
    // An empty search text would match without advancing and loop forever.
    if (search.empty()) return std::string(text);
    std::string out;
    std::size_t start = 0;
    for (;;) {
        std::size_t at = text.find(search, start);
        if (at == std::string_view::npos) break;
        out.append(text.substr(start, at - start));
        out.append(replacement);
        // Continues behind the match in the source text, so a replacement that contains the search
        // text is not replaced again.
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
    // One deadline for all: every process was signalled first, so ten of them share 3 seconds
    // instead of taking 30. Once it has passed, the remaining time is clamped to zero and each
    // process still gets a check.
    const auto deadline = steady_clock::now() + seconds(3);
    bool all_gone = true;
    for (pid_t p : pids) {
        auto left = duration_cast<milliseconds>(deadline - steady_clock::now());
        if (platform::wait_process_gone(p, std::max(left, milliseconds(0)))) continue;
        platform::signal_process(p, SIGKILL);
        // After SIGKILL each process has its own 2 seconds.
        if (!platform::wait_process_gone(p, seconds(2))) all_gone = false;
    }
    // A process we could not see the end of, or one that came back under the
    // same file, counts as not stopped.
    if (all_gone && processes_running(file).empty()) return true;
    host.error(running_message(silent ? text::kRunningA : text::kRunningC, display_name));
    return false;
}

}  // namespace tsr::package
