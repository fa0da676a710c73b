#pragma once
// The installer page's commands and the window's close hook. The work is
// the install folder rules, the install run and the runtime module's; what
// is here picks a folder, a thread and a reply.
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "platform/webview_shell.hpp"
#include "setup/fallback.hpp"

namespace tsr::setup {

// What the page reads of the installation, in this order.
struct SetupInfo {
    bool test_build = false;
    std::string version;
    std::string install_dir;
    bool upgrade = false;
    bool running = false;
    bool auto_update = false;
};
ordered_json setup_info_json(const SetupInfo& info);

// The folder picked in the window, for the runs started after the pick.
class ChosenInstallDir {
  public:
    void set(std::filesystem::path dir);
    std::optional<std::filesystem::path> get() const;

  private:
    mutable std::mutex mu_;
    std::optional<std::filesystem::path> dir_;
};

// A pick named "tessarin-translator" (19 bytes, ASCII case ignored) is the
// install folder itself; any other, and a root, gets that name appended.
std::filesystem::path install_dir_for_pick(const std::filesystem::path& picked);

// A folder dialog that does not hold the window thread: `done` gets the
// choice, or nullopt for none, once.
using FolderPicker = std::function<void(const std::string& title, const std::filesystem::path& start,
                                        std::function<void(std::optional<std::filesystem::path>)> done)>;

// Answers from a file, one line per dialog: a folder, or an empty line for a
// cancelled one; a dialog past the last line is cancelled.
FolderPicker scripted_folder_picker(std::filesystem::path script);

struct SetupWindowHost {
    const SetupHost* setup = nullptr;
    ChosenInstallDir* chosen = nullptr;
    FolderPicker pick_folder;
    // Starts a program for the desktop user, not waited for; false when it
    // could not be started.
    std::function<bool(const std::filesystem::path& program, std::vector<std::string> args)> start_as_user;
    std::function<void(std::string_view event, const json& payload)> emit;
    std::function<void(int code)> exit;
    // Work that may wait, off the window thread.
    std::function<void(std::function<void()>)> spawn_task;
    std::filesystem::path public_desktop;
    std::string vendor_site;  // the cable vendor's web site, without a trailing "/"
};

// Each install run gets a thread of its own with this stack.
inline constexpr std::size_t kInstallThreadStack = 2u * 1024u * 1024u;

// The run's target: in update mode the recorded installation, else the
// picked folder when there is one, else the recorded folder.
std::filesystem::path selected_install_dir(const SetupWindowHost& host);

SetupInfo read_setup_info(const SetupWindowHost& host);

// One page call; false when the name is none of the installer's commands.
bool handle_setup_command(const SetupWindowHost& host, platform::PageCall& call);

// A close request is refused while a run holds the install lock.
bool block_close_while_installing(platform::WindowEventKind kind);

}  // namespace tsr::setup
