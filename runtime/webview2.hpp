#pragma once
// The web runtime's command-line flags, the error dialog of the runtime
// module, and the repair window's entry.
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "runtime/runtime_status.hpp"
#include "runtime/runtime_tool.hpp"

namespace tsr {

inline constexpr std::string_view kRuntimeStatusFlag = "--webview2-status";
inline constexpr std::string_view kEnsureRuntimeFlag = "--ensure-webview2";
inline constexpr std::string_view kRepairRuntimeFlag = "--repair-webview2";

enum class RuntimeCliFlag { Status, Ensure, Repair };

// Whole, case-sensitive arguments after the program name; the status flag
// wins over ensure, ensure over repair.
std::optional<RuntimeCliFlag> runtime_cli_flag(std::span<const std::string> args);

bool has_argument(std::span<const std::string> args, std::string_view flag);

// The one status line: compact JSON and a line feed.
std::string runtime_status_line(const RuntimeStatus& status);

// Repair window modes.
inline constexpr std::string_view kRuntimeWindowStartup = "startup";
inline constexpr std::string_view kRuntimeWindowRepair = "repair";
inline constexpr std::string_view kRuntimeWindowInstall = "install";

// Modal error box titled "岚音桥 · 运行环境".
void show_runtime_error(std::string_view text);

// read_runtime_status; the install window when the target is not met; any
// failure of the window is dropped.
void ensure_webview2_runtime(const RuntimeVersionSources& sources, const RuntimeWindowHost& host);

// Runs the flag that `runtime_cli_flag` picks, if any; true when it ran one.
// Writing the status line to standard output must succeed or the process ends.
bool handle_runtime_cli(std::span<const std::string> args, const RuntimeVersionSources& sources,
                        const RuntimeWindowHost& host);

}  // namespace tsr
