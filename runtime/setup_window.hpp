#pragma once
// The installer's fallback window in tessarin-runtime-repair: the model of
// setup_window_model in the brand window, calling the installer back for
// every action.
#include <filesystem>
#include <string>

namespace tsr {

struct SetupWindowOptions {
    std::filesystem::path host;       // the installer
    std::filesystem::path directory;  // holds "setup.json", gets "install.jsonl"
    std::string update_args;          // TESSARIN_SETUP_UPDATE_ARGS
};

// 0 once the window has closed; 1 when it could not be shown (no display,
// no readable "setup.json").
int run_setup_window(const SetupWindowOptions& options);

}  // namespace tsr
