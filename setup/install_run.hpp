#pragma once
// The install run: the package written into a private folder, a previous
// installation elsewhere removed, the package run silently for the target
// folder with progress, the result judged and reported exactly once.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <variant>

#include "common/json_fwd.hpp"
#include "common/result.hpp"
#include "platform/clock.hpp"
#include "platform/registry.hpp"
#include "runtime/private_folder.hpp"
#include "setup/update_flags.hpp"

namespace tsr::setup {

inline constexpr std::string_view kPackageFile = "setup";
inline constexpr std::string_view kUninstallerName = "uninstall";
inline constexpr std::string_view kAudioStatusFile = "audio-setup.status";
inline constexpr std::string_view kInstallDirPrefix = "tessarin-install-";

// Where events go: standard output, the installer window, or nowhere.
using InstallEventSink = std::function<void(std::string_view event, const json& payload)>;

// One event as a line of standard output, written and flushed whole.
std::string install_event_line(std::string_view event, const json& payload);
void emit_json_line(std::string_view event, const json& payload);

// The progress value at `t` seconds, with the installed fraction (NaN when
// unknown, 0 for an update) and whether the audio step has begun.
double install_progress(double t, double size_fraction, bool audio_step);

// "163976602" and the like; any non-digit gives 120,000,000.
std::uint64_t parse_expected_size(std::string_view text);

// The total size of all files below a folder, links counted as themselves.
std::uint64_t installed_bytes(const std::filesystem::path& dir);

using ::tsr::make_private_folder;

// Runs the old uninstaller, then removes what is left of it: 0 or the
// failure code (the uninstaller's, or -3).
int uninstall_previous(const std::filesystem::path& previous);

struct InstallEnvironment {
    platform::Registry* registry = nullptr;
    UpdateFlags flags;
    // Writes the whole package to `out`.
    std::function<tsr::Result<void>(const std::filesystem::path& out)> write_package;
    std::string expected_size_text;
    const platform::Clock* clock = nullptr;
    std::function<void(std::chrono::milliseconds)> sleep;
    std::chrono::milliseconds poll{200};
    std::chrono::milliseconds waiting_after{900000};
    std::chrono::milliseconds update_wait{15000};
    // Whether a client of the family runs from a folder (the process search).
    std::function<tsr::Result<bool>(const std::filesystem::path&)> processes_running;
};

// The process's install lock: one run at a time.
std::atomic<bool>& install_lock();

bool run_install(const std::filesystem::path& target, const InstallEventSink& sink, const InstallEnvironment& env);

}  // namespace tsr::setup
