#pragma once
// The runtime tool folder and the repair window's host side: a private
// folder in the Temp folder holding what the repair window needs, the
// window started from it, and how the host follows it. Once the window has
// started, the host never removes the folder: the window or its worker do,
// whichever ends last.
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "platform/clock.hpp"

namespace tsr {

inline constexpr std::string_view kRuntimeToolPrefix = "tessarin-runtime-";
inline constexpr std::string_view kRuntimeIconFile = "app_icon.png";
inline constexpr std::string_view kRepairProgramName = "tessarin-runtime-repair";

// A folder owned by its holder: removed when the holder lets go, unless it
// was released for good first.
class RuntimeToolDir {
  public:
    explicit RuntimeToolDir(std::filesystem::path path) : path_(std::move(path)) {}
    RuntimeToolDir(RuntimeToolDir&& o) noexcept : path_(std::move(o.path_)) { o.path_.clear(); }
    RuntimeToolDir& operator=(RuntimeToolDir&&) = delete;
    ~RuntimeToolDir();
    const std::filesystem::path& path() const { return path_; }
    // From now on somebody else removes it.
    std::filesystem::path release();

  private:
    std::filesystem::path path_;
};

// mkdtemp "tessarin-runtime-XXXXXX" in the Temp known folder, 0700, with the
// application icon written in.
tsr::Result<RuntimeToolDir> prepare_runtime_tool_dir(std::string_view icon_png);

// Writes "stop waiting" into the folder's "detach" file.
tsr::Result<void> write_stop_waiting(const std::filesystem::path& detach_file);

// Removes the folder with its files, but only a folder directly in `temp`
// whose name begins with "tessarin-runtime-".
bool remove_runtime_tool_dir(const std::filesystem::path& dir, const std::filesystem::path& temp);

// What the host gives the window.
struct RuntimeWindowHost {
    std::string icon_png;
    std::function<std::optional<std::filesystem::path>()> host_executable;
    // The repair program to start for a folder: beside the host (the
    // client), or written into the folder (the installer).
    std::function<tsr::Result<std::filesystem::path>(const std::filesystem::path& dir)> window_program;
    // Mode "install": the clock and the pause between polls.
    const platform::Clock* clock = nullptr;
    std::function<void(std::chrono::milliseconds)> sleep;
    // After SIGTERM, how long the window has to close before SIGKILL.
    std::chrono::milliseconds term_grace{2000};
};

// The repair program beside the running program.
tsr::Result<std::filesystem::path> repair_program_beside(
    const std::optional<std::filesystem::path>& host);

tsr::Result<void> run_runtime_window(std::string_view mode, const RuntimeWindowHost& host);

}  // namespace tsr
