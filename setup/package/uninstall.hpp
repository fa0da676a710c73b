#pragma once
// The uninstaller's steps: the status file, the running programs, the
// installed files and folders, the shortcuts, the registry, and, when asked,
// the user's data.
#include <filesystem>

#include "setup/package/options.hpp"
#include "setup/package/payload.hpp"
#include "setup/package/run_context.hpp"

namespace tsr::package {

struct UninstallRun {
    const UninstallOptions& options;
    std::filesystem::path install_dir;
    Manifest manifest;
    bool remove_user_data = false;  // the "删除应用程序数据" box
    RunContext& ctx;
    RunHost& host;
};

// The folder an uninstaller works on: "_?=" when given, else its own.
std::filesystem::path uninstall_dir(const UninstallOptions& options, const std::filesystem::path& self);

// 0 removed; 2 aborted by a running program, or an installed file or
// folder that could not be removed (the uninstall entry then stays).
int run_uninstall_steps(UninstallRun& run);

}  // namespace tsr::package
