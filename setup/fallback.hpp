#pragma once
// The installer's runtime use and its ways without the web window: the
// start-up runtime check, the fallback window, and the classic wizard or a
// silent update when that window cannot be used either.
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "common/result.hpp"
#include "platform/registry.hpp"
#include "runtime/runtime_status.hpp"
#include "runtime/runtime_tool.hpp"
#include "setup/install_run.hpp"

namespace tsr::setup {

inline constexpr std::string_view kSetupVersion = "3.7.0";

struct SetupHost {
    std::shared_ptr<platform::Registry> registry;
    std::filesystem::path self;  // the installer, whose file carries the package
    RuntimeVersionSources runtime_sources;
    RuntimeWindowHost runtime_window;
    InstallEnvironment install;
};

SetupHost system_setup_host();

// A client of the family runs from the recorded folder (or cannot be checked).
bool client_running(const SetupHost& host);
// Stops them; true when none is left.
bool close_running_client(const SetupHost& host);

// The install window when the runtime is older than required, then a fresh
// status: true when there is no runtime at all and the fallback window has
// already run in the web window's place.
bool startup_runtime_check(const SetupHost& host);

// The fallback window in a runtime tool folder with "setup.json"; the
// classic wizard (or the silent update) when it cannot be used.
void run_native_setup_window(const SetupHost& host);

// Update mode: the silent run for the recorded folder. Otherwise the package's
// own visible wizard, started from a fresh private folder and not waited for.
tsr::Result<void> run_fallback_install(const SetupHost& host);

}  // namespace tsr::setup
