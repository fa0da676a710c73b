#pragma once
// The client's process entry: which of its modes runs, decided from the
// command line and the process's rights, and the relaunch with administrator
// rights.
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "runtime/runtime_status.hpp"

namespace tsr {

enum class EntryMode {
    PrintRuntimeStatus,  // "--webview2-status" anywhere, before everything else
    AudioSetup,          // a set-up flag as the first argument, before the rights test
    RelaunchElevated,    // not an administrator
    RuntimeFlag,         // "--ensure-webview2" or "--repair-webview2", elevated
    Application,
};

// `args` holds the program name first.
EntryMode choose_entry_mode(std::span<const std::string> args, bool is_admin);
// The same once the set-up modes are out of the way.
EntryMode entry_mode_after_setup(std::span<const std::string> args, bool is_admin);

// The parameter text of the elevated relaunch: the arguments after the
// program name joined by one blank, each quoted only when it is empty or
// holds a blank, a tab or a double quote, with backslashes doubled only where
// they come before a quote.
std::string build_relaunch_parameters(std::span<const std::string> args);

// Reads such a text back into the arguments, by the same rules: this is how
// the elevated copy's argument vector is made from it.
std::vector<std::string> split_relaunch_parameters(std::string_view text);

inline constexpr std::string_view kAppUserModelId = "games.tessarin.client";
inline constexpr std::string_view kNeedAdminText = "岚音桥需要管理员权限才能运行。";
inline constexpr std::string_view kNeedAdminCaption = "岚音桥";
inline constexpr std::string_view kStartFailedPrefix = "软件未能启动：";
inline constexpr std::string_view kWebviewCreateFailure = "failed to create webview";

// Everything the entry calls, so its paths can be followed with fakes.
struct EntryServices {
    std::function<bool()> is_admin;
    std::function<bool()> handle_runtime_cli;
    std::function<bool()> run_audio_setup_mode;
    std::function<std::optional<std::filesystem::path>()> executable_path;
    // Starts the program elevated with the parameter text; false on failure.
    std::function<bool(const std::filesystem::path& program, const std::string& parameters)> run_elevated;
    std::function<void(std::string_view caption, std::string_view text)> error_box;
    std::function<void(std::string_view id)> set_app_user_model_id;
    std::function<RuntimeStatus()> read_runtime_status;
    std::function<tsr::Result<void>(std::string_view mode)> run_runtime_window;
    std::function<void(std::string_view text)> show_runtime_error;
    std::function<tsr::Result<void>()> run_app;
};

void client_main(std::span<const std::string> args, const EntryServices& services);

// The program's entry with the real services; reads the process arguments.
void client_main();

}  // namespace tsr
