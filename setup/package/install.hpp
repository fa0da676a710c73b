#pragma once
// The package's run: start-up, the runtime section, the install section and
// the success step. The visible wizard and the silent run share them; only
// their RunHost differs.
#include <filesystem>
#include <optional>
#include <string>

#include "setup/package/options.hpp"
#include "setup/package/payload.hpp"
#include "setup/package/run_context.hpp"

namespace tsr::package {

// The folder without "/D=": Program Files + "tessarin-translator", replaced by
// the recorded folder when there is one. "/D=" stays whatever is recorded.
std::filesystem::path resolve_install_dir(const PackageOptions& options, platform::Registry& registry,
                                          const Folders& folders);

// With no recorded folder, a folder directly below Program Files or
// ProgramData gets "tessarin-translator" as its last part.
std::filesystem::path normalize_install_dir(const std::filesystem::path& dir, platform::Registry& registry,
                                            const Folders& folders);

// "tessarin-translator" appended to a folder picked in the wizard unless it
// already ends with that name.
std::filesystem::path picked_install_dir(const std::filesystem::path& picked);

struct SectionResult {
    int exit_code = 0;        // kExitOk to go on
    bool reboot_required = false;
    bool ended() const { return exit_code != 0; }
};

struct InstallRun {
    const PackageOptions& options;
    std::filesystem::path install_dir;
    PayloadRef payload;
    RunContext& ctx;
    RunHost& host;
    bool msi_found = false;  // the wizard's maintenance page found an older MSI installation
};

void run_runtime_section(InstallRun& run);
SectionResult run_install_section(InstallRun& run);
// "/R" after a passive or silent run: the client for the desktop user with
// the "/ARGS" arguments.
void run_success_step(InstallRun& run);

// The audio step alone: the own driver when its package lies in the folder,
// else the cable's mode, polled for at most 45 s on the run's clock.
SectionResult run_audio_setup(const std::filesystem::path& install_dir, RunContext& ctx, RunHost& host);

// The clean-up of the desktop user's own shortcuts, run as that user.
void run_user_desktop_cleanup(const std::filesystem::path& public_shortcut, RunContext& ctx, RunHost& host);

// Stages the program image under ProgramData's migration folder as `name`
// for a run as the desktop user; empty on failure.
std::filesystem::path stage_user_program(std::string_view name, RunContext& ctx);
std::filesystem::path migration_folder(const Folders& folders);

// The whole silent or passive package run without pages; the exit code.
int run_package_unattended(const PackageOptions& options, const PayloadRef& payload, RunContext& ctx, RunHost& host);

}  // namespace tsr::package
