#pragma once
// The repair window of tessarin-runtime-repair: the display-free model of
// repair_progress drawn in the brand window, the worker it starts, the host
// status check, and what it leaves of the tool folder when it closes.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/brand_window.hpp"
#include "runtime/repair_progress.hpp"

namespace tsr {

// The brand window's view of what the model shows, in the progress or the
// result layout.
platform::BrandView repair_brand_view(const RepairView& view);

// Runs the host with "--webview2-status": its meetsTarget, or nullopt when
// it did not answer in 2 s (killed, 1 s more), failed, or printed no status.
std::optional<bool> host_meets_target(const std::filesystem::path& host);

struct RepairWindowOptions {
    std::string mode;
    std::filesystem::path host;
    std::filesystem::path directory;  // the tool folder
    std::filesystem::path self;       // this program, started again as the worker
    std::string manual_download_url;
};

// Shows the window until it closes; 0, or 1 when it could not be shown.
int run_repair_window(const RepairWindowOptions& options);

}  // namespace tsr
