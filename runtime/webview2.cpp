/*
 * Handles the web runtime's flags on the command line: runtime_cli_flag picks one, and
 * handle_runtime_cli prints the status line or opens the install or repair window. Callers pass in
 * the version sources and the window host, and nothing is kept between calls.
 */
#include "runtime/webview2.hpp"

#include <cstdio>

#include "platform/dialogs.hpp"

namespace tsr {

// Starts at 1 because the first argument is the program name; an empty span gives false.
bool has_argument(std::span<const std::string> args, std::string_view flag) {
    for (std::size_t i = 1; i < args.size(); ++i)
        if (args[i] == flag) return true;
    return false;
}

std::optional<RuntimeCliFlag> runtime_cli_flag(std::span<const std::string> args) {
    if (has_argument(args, kRuntimeStatusFlag)) return RuntimeCliFlag::Status;
    if (has_argument(args, kEnsureRuntimeFlag)) return RuntimeCliFlag::Ensure;
    if (has_argument(args, kRepairRuntimeFlag)) return RuntimeCliFlag::Repair;
    return std::nullopt;
}

std::string runtime_status_line(const RuntimeStatus& status) { return runtime_status_text(status) + "\n"; }

void show_runtime_error(std::string_view text) { platform::show_error_box("岚音桥 · 运行环境", text); }

// The window's failure is dropped, so a return does not mean the target is met.
void ensure_webview2_runtime(const RuntimeVersionSources& sources, const RuntimeWindowHost& host) {
    if (read_runtime_status(sources).meets_target) return;
    (void)run_runtime_window(kRuntimeWindowInstall, host);
}

// True means that a flag was handled, not that its work succeeded: a failed repair shows an error
// box and still returns true.
bool handle_runtime_cli(std::span<const std::string> args, const RuntimeVersionSources& sources,
                        const RuntimeWindowHost& host) {
    auto flag = runtime_cli_flag(args);
    if (!flag) return false;
    switch (*flag) {
        // The braces keep the string's scope inside this case, since later labels may not jump
        // past its initialisation.
        case RuntimeCliFlag::Status: {
            // A caller that closed the output or its pipe does not want the
            // line: it is dropped, and the mode still ends well.
            std::string line = runtime_status_line(read_runtime_status(sources));
            (void)std::fwrite(line.data(), 1, line.size(), stdout);
            (void)std::fflush(stdout);
            break;
        }
        case RuntimeCliFlag::Ensure:
            ensure_webview2_runtime(sources, host);
            break;
        case RuntimeCliFlag::Repair:
            if (auto r = run_runtime_window(kRuntimeWindowRepair, host); !r) show_runtime_error(r.error());
            break;
    }
    return true;
}

}  // namespace tsr
