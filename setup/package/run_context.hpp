#pragma once
// What a package or uninstaller run works with besides its files: the
// registry, the folders, the clock, how programs are started, how the run
// shows lines and asks questions, and the restart. Tests pass their own.
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "platform/child_process.hpp"
#include "platform/clock.hpp"
#include "platform/registry.hpp"

namespace tsr::package {

struct Folders {
    std::filesystem::path program_files;
    std::filesystem::path program_data;
    std::filesystem::path applications;    // Start-menu programs
    // The desktop user's, reached with that user's rights (files.hpp): what
    // the package writes there is the user's.
    std::filesystem::path public_desktop;
    std::filesystem::path temp;
};

// From the known folders; an empty path where one cannot be found.
Folders system_folders();

enum class FileErrorAnswer { Abort, Retry, Ignore };

// The face of a run: a console for silent runs, the wizard's pages otherwise.
class RunHost {
  public:
    virtual ~RunHost() = default;
    virtual void detail(std::string_view line) = 0;
    // How far the files are, 0 to 1; only a window shows it.
    virtual void progress(double) {}
    // The running-program question (OK/Cancel); true for OK.
    virtual bool confirm(std::string_view message) = 0;
    // An error the run stops with.
    virtual void error(std::string_view message) = 0;
    virtual FileErrorAnswer file_error(std::string_view message) = 0;
};

using Spawner = std::function<tsr::Result<platform::FollowedChild>(const platform::ChildSpec&)>;

struct RunContext {
    platform::Registry* registry = nullptr;
    Folders folders;
    const platform::Clock* clock = &platform::system_clock();
    std::function<void(std::chrono::milliseconds)> sleep;
    Spawner spawn;          // with the run's own rights
    Spawner spawn_as_user;  // for the desktop user
    std::function<void()> reboot;
    std::filesystem::path self;       // the running package or uninstaller file
    std::uint64_t self_image_size = 0;  // its program image, before any payload
};

// The real services: the system registry is created by the caller.
RunContext system_run_context(platform::Registry& registry);

}  // namespace tsr::package
