#pragma once
// The installer's fallback window as a display-free state machine: fed by
// the window's clicks, a clock tick with the install child's state and the
// growing "install.jsonl", and the answers of the installer it calls back.
// The owner does what each answer asks and draws `view()`.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/brand_window.hpp"

namespace tsr {

inline constexpr std::string_view kSetupJsonFile = "setup.json";
inline constexpr std::string_view kInstallEventsFile = "install.jsonl";
inline constexpr std::string_view kSetupUpdateArgsVariable = "TESSARIN_SETUP_UPDATE_ARGS";

// What the host writes into "setup.json".
struct SetupInfoFile {
    std::string app_exe;
    bool auto_update = false;
    std::string install_dir;
    bool running = false;
    std::string version;
};

// Compact, keys in order, no line end.
std::string setup_json_text(const SetupInfoFile& info);
// nullopt when it is not a JSON object; "autoUpdate" other than true is false.
std::optional<SetupInfoFile> parse_setup_json(std::string_view text);

// The folder rule of the change button: a pick named "tessarin-translator"
// (ASCII case ignored) stays, any other gets it appended.
std::string install_folder_for_pick(std::string_view picked);

struct SetupView {
    std::string heading = "继续安装岚音桥";
    std::string description = "先装好软件，运行环境可稍后修复。";
    std::string folder;
    std::string note = "个人设置和登录信息会保留。";
    std::string install_text = "立即安装";
    bool install_enabled = true;
    bool change_visible = true;
    bool change_enabled = true;
    bool repair_visible = false;
    bool repair_enabled = true;
};

class SetupWindowModel {
  public:
    enum class Ask {
        Nothing,
        RefreshRuntime,  // run the host with "--webview2-status", answer runtime_status
        ConfirmClose,    // ask the user, answer confirmed
        RunCloseClient,  // run "--native-close-running", answer close_result
        StartInstall,    // start install_arguments() with its output to "install.jsonl", answer install_started
        StartRepair,     // start "--repair-webview2", not waited for
        Close,
    };

    SetupWindowModel(SetupInfoFile info, std::string update_args);

    Ask shown();
    Ask activated() { return Ask::RefreshRuntime; }
    // meetsTarget, or nullopt when the status call failed.
    void runtime_status(std::optional<bool> meets_target);
    Ask press_install();
    Ask confirmed(bool ok);
    Ask close_result(int exit_code);
    void install_started(bool ok);
    void folder_picked(std::optional<std::string> picked);
    Ask press_repair() { return Ask::StartRepair; }
    // One tick: whether the child had ended before the file was read, and
    // the file's content (nullopt when it could not be read).
    Ask tick(bool child_ended, std::optional<std::string_view> events);
    bool close_allowed() const { return !installing_; }

    // "--native-install", the folder without trailing "/", then in update
    // mode the updater flags, split as a command line.
    std::vector<std::string> install_arguments() const;

    const SetupView& view() const { return view_; }
    bool update_mode() const { return update_mode_; }
    bool installing() const { return installing_; }
    bool completed() const { return completed_; }

  private:
    Ask start_install();
    void enable_after_install();

    SetupInfoFile info_;
    std::string update_args_;
    bool update_mode_ = false;
    bool running_ = false;
    bool installing_ = false;
    bool completed_ = false;
    std::size_t lines_read_ = 0;
    SetupView view_;
};

// The fallback window's look: the brand window's view of the model.
platform::BrandView setup_brand_view(const SetupView& view);

}  // namespace tsr
