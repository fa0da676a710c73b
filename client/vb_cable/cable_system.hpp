#pragma once
// Everything the virtual cable's flows reach outside themselves, gathered in
// one record so that they run the same on the machine and on fakes: the
// registry, the audio endpoints, the input-device list, the application's
// folders, the clock and boot marker, the installation lock, the process
// scan, elevated starts and their polls, and the restart command.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "client/services.hpp"
#include "client/win_audio.hpp"
#include "platform/install_mutex.hpp"
#include "platform/installer_process.hpp"
#include "platform/registry.hpp"

namespace tsr::vb_cable {

using platform::InstallerPoll;

struct CableSystem {
    platform::Registry* registry = nullptr;
    pa::Host* audio = nullptr;
    std::function<Fallible<std::vector<AudioDevice>>()> list_inputs;

    // The application's local data folder (LocalAppData joined with the
    // application identifier); none when it cannot be told.
    std::function<std::optional<std::filesystem::path>()> local_data;
    std::optional<std::filesystem::path> resource_dir;  // the package lies below it
    std::optional<std::filesystem::path> program_path;  // the running client
    std::optional<std::filesystem::path> staging_root;  // ProgramData
    std::optional<std::filesystem::path> autostart_dir;  // RoamingAppData/autostart
    std::string app_identifier;

    std::function<std::uint64_t()> unix_ms;
    std::function<std::uint64_t()> boot_marker;
    std::function<platform::InstallMutexAttempt()> acquire_mutex;
    std::function<Fallible<bool>()> setup_running;
    std::function<Fallible<std::uint32_t>(const std::filesystem::path& program, const std::string& parameters,
                                          const std::filesystem::path& working_folder, bool show)>
        run_elevated;
    std::function<Fallible<InstallerPoll>(std::uint32_t pid, std::optional<std::uint64_t> started_unix_ms)> poll;
    std::function<Fallible<void>()> reboot;
    std::function<void(std::chrono::milliseconds)> sleep;
    std::function<std::chrono::steady_clock::time_point()> steady_now;
};

// The machine's: the system registry and sound server, the known folders,
// the program's own folder as the resource folder.
CableSystem& system_cable();
// The same, read from the environment now, over `registry`.
CableSystem machine_cable(platform::Registry& registry);

}  // namespace tsr::vb_cable
