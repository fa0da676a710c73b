// The cable's flows on this machine.
#include <thread>

#include "client/audio.hpp"
#include "client/vb_cable/cable_system.hpp"
#include "client/vb_cable/guards.hpp"
#include "platform/known_folders.hpp"
#include "platform/process.hpp"

namespace tsr::vb_cable {

namespace {

// Serves both as the folder name under the local application data and as the cable system's app
// identifier, so changing it moves the place where existing data is looked for.
constexpr const char* kIdentifier = "games.tessarin.client";

}  // namespace

// Keeps a pointer to the registry, which must therefore outlive the returned system and its
// copies.
CableSystem machine_cable(platform::Registry& registry) {
    CableSystem s;
    s.registry = &registry;
    s.audio = &pa::system_host();
    s.list_inputs = [] { return list_input_devices(); };
    // Looked up again at each call, unlike the paths below, which are fixed when the system is
    // built.
    s.local_data = []() -> std::optional<std::filesystem::path> {
        auto base = platform::known_folder(platform::KnownFolder::LocalAppData);
        if (!base) return std::nullopt;
        return *base / kIdentifier;
    };
    s.program_path = platform::current_executable_path();
    // The package lies beside the program, as the installation puts it.
    if (s.program_path && s.program_path->has_parent_path()) s.resource_dir = s.program_path->parent_path();
    s.staging_root = platform::known_folder(platform::KnownFolder::ProgramData);
    // Without a roaming folder the autostart folder is left unset, and construction goes on.
    if (auto roaming = platform::known_folder(platform::KnownFolder::RoamingAppData)) s.autostart_dir = *roaming / "autostart";
    s.app_identifier = kIdentifier;
    s.unix_ms = [] { return platform::unix_time_ms(); };
    s.boot_marker = [] { return platform::current_boot_marker(); };
    s.acquire_mutex = [] { return platform::acquire_audio_install_mutex(); };
    s.setup_running = [] { return is_vb_cable_setup_running(); };
    s.run_elevated = [](const std::filesystem::path& program, const std::string& parameters,
                        const std::filesystem::path& folder, bool show) {
        return platform::run_elevated_watched(program, parameters, folder, show);
    };
    s.poll = [](std::uint32_t pid, std::optional<std::uint64_t> started) {
        return platform::poll_installer_process(pid, started);
    };
    s.reboot = [] { return platform::run_reboot_command(); };
    s.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
    // Steady time is offered beside the wall clock because unix_ms can jump when the system time
    // is changed.
    s.steady_now = [] { return std::chrono::steady_clock::now(); };
    return s;
}

// Both statics are built on the first call. The registry is declared first because the cable
// system points to it; statics are destroyed in reverse order, so it also outlives its user at
// exit.
CableSystem& system_cable() {
    static std::unique_ptr<platform::Registry> registry = platform::make_system_registry();
    static CableSystem s = machine_cable(*registry);
    return s;
}

}  // namespace tsr::vb_cable
