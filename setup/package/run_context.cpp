/*
 * Fills a RunContext with the real system services, so package code reaches folders, sleeping,
 * child processes and the restart through members that can be swapped. Failed lookups leave an
 * empty path or a zero image size, not an error, so users of the context must expect those values.
 */
#include "setup/package/run_context.hpp"

#include <cstdlib>
#include <thread>

#include "platform/desktop_user.hpp"
#include "platform/known_folders.hpp"
#include "platform/process.hpp"
#include "setup/package/trailer.hpp"

namespace tsr::package {

Folders system_folders() {
    using platform::KnownFolder;
    auto get = [](KnownFolder f) { return platform::known_folder(f).value_or(std::filesystem::path()); };
    Folders f;
    f.program_files = get(KnownFolder::ProgramFiles);
    f.program_data = get(KnownFolder::ProgramData);
    f.applications = get(KnownFolder::StartMenuPrograms);
    f.public_desktop = get(KnownFolder::PublicDesktop);
    f.temp = get(KnownFolder::Temp);
    return f;
}

RunContext system_run_context(platform::Registry& registry) {
    RunContext c;
    // Borrowed: the registry must outlive the context.
    c.registry = &registry;
    c.folders = system_folders();
    c.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
    c.spawn = platform::spawn_child;
    c.spawn_as_user = platform::spawn_as_desktop_user;
    c.reboot = [] {
        // The restart the finish page offers; TESSARIN_REBOOT_COMMAND stands in for it in tests.
        const char* cmd = std::getenv("TESSARIN_REBOOT_COMMAND");
        platform::ChildSpec spec;
        // An unset and an empty variable both lead to systemctl.
        if (cmd && *cmd) {
            spec.program = cmd;
        } else {
            spec.program = "/usr/bin/systemctl";
            spec.args = {"reboot"};
        }
        // Waits for the command to end. The callback returns nothing, so neither a failed start
        // nor the exit code reaches the caller.
        if (auto child = platform::spawn_child(spec)) (void)child->wait();
    };
    c.self = platform::current_executable_path().value_or(std::filesystem::path());
    if (auto size = program_image_size(c.self)) c.self_image_size = *size;
    return c;
}

}  // namespace tsr::package
