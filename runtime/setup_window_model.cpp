/*
 * Keeps the state of the fallback install window and turns what happens to it into answers for the
 * owner to act on. A press of the install button leads, through a question and a close attempt if
 * the client is running, to start_install; from then on tick reads the install child's event lines
 * until a result line or the child's end. The flags installing_, completed_ and running_ decide
 * what a press means, and view_ holds the texts and switches that setup_brand_view lays out. The
 * other functions write and read the setup.json text and apply the folder rule.
 */
#include "runtime/setup_window_model.hpp"

#include "common/command_line.hpp"
#include "common/json.hpp"
#include "runtime/repair_progress.hpp"

namespace tsr {

namespace {

constexpr std::string_view kFolderName = "tessarin-translator";

// Folds A to Z only and compares other bytes as they are, so the result does not depend on the
// locale and UTF-8 names must match exactly.
bool ascii_iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// Stops at one character so that the root "/" survives: "/a//" becomes "/a" and "//" becomes "/".
std::string without_trailing_slashes(std::string s) {
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
}

}  // namespace

std::string setup_json_text(const SetupInfoFile& i) {
    json j;  // members in ascending key order
    j["appExe"] = i.app_exe;
    j["autoUpdate"] = i.auto_update;
    j["installDir"] = i.install_dir;
    j["running"] = i.running;
    j["version"] = i.version;
    return j.dump();
}

// Only text that is not a JSON object fails. A missing member or one of the wrong type becomes an
// empty string or false, so callers must expect an empty install_dir.
std::optional<SetupInfoFile> parse_setup_json(std::string_view text) {
    auto parsed = read_json(text);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const json& j = *parsed;
    SetupInfoFile i;
    auto str = [&](const char* k) { return j.contains(k) && j[k].is_string() ? j[k].get<std::string>() : std::string(); };
    auto yes = [&](const char* k) { return j.contains(k) && j[k].is_boolean() && j[k].get<bool>(); };
    i.app_exe = str("appExe");
    i.auto_update = yes("autoUpdate");
    i.install_dir = str("installDir");
    i.running = yes("running");
    i.version = str("version");
    return i;
}

// Trailing slashes go first, or the last part of "/srv/apps/" would be empty. "/srv/apps" then
// ends in "apps" and gets the folder name appended, while "/srv/apps/Tessarin-Translator/" matches
// and keeps its own spelling.
std::string install_folder_for_pick(std::string_view picked) {
    std::string p = without_trailing_slashes(std::string(picked));
    auto slash = p.rfind('/');
    std::string_view last = slash == std::string::npos ? std::string_view(p) : std::string_view(p).substr(slash + 1);
    if (ascii_iequal(last, kFolderName)) return p;
    // The root already ends in a slash; joining it like other folders would give
    // "//tessarin-translator".
    return p == "/" ? "/" + std::string(kFolderName) : p + "/" + std::string(kFolderName);
}

// The body reads info_, not info, which has been moved from by then. An update stays in the
// recorded folder, so the change button is hidden.
SetupWindowModel::SetupWindowModel(SetupInfoFile info, std::string update_args)
    : info_(std::move(info)), update_args_(std::move(update_args)) {
    update_mode_ = info_.auto_update;
    running_ = info_.running;
    view_.folder = info_.install_dir;
    view_.change_visible = !update_mode_;
}

SetupWindowModel::Ask SetupWindowModel::shown() {
    // The runtime entry first; an update then starts at once.
    return Ask::RefreshRuntime;
}

// A failed status call counts as a target not met, so the repair button is offered in doubt. The
// note changes only after a completed install, to keep progress and error texts in place before
// that.
void SetupWindowModel::runtime_status(std::optional<bool> meets_target) {
    view_.repair_visible = !meets_target || !*meets_target;
    if (completed_ && meets_target && *meets_target) view_.note = "可从桌面打开岚音桥。";
}

// The order of the checks matters: a second click during an install does nothing, and after
// success the same button closes the window. An update skips the question about the running
// client.
SetupWindowModel::Ask SetupWindowModel::press_install() {
    if (installing_) return Ask::Nothing;
    if (completed_) return Ask::Close;
    if (running_ && !update_mode_) return Ask::ConfirmClose;
    return start_install();
}

// A refusal leaves running_ set, so the next press asks again.
SetupWindowModel::Ask SetupWindowModel::confirmed(bool ok) { return ok ? Ask::RunCloseClient : Ask::Nothing; }

// A failed close keeps running_ set, and the next press asks again. Success clears it for good, so
// a retry after a failed install goes straight to start_install.
SetupWindowModel::Ask SetupWindowModel::close_result(int exit_code) {
    if (exit_code != 0) {
        view_.note = "没能关闭岚音桥，请手动退出后重试。";
        return Ask::Nothing;
    }
    running_ = false;
    return start_install();
}

// The state changes before the child exists; install_started(false) takes it back if the start
// fails. The line count returns to 0 because the events of a new run are read from their first
// line.
SetupWindowModel::Ask SetupWindowModel::start_install() {
    installing_ = true;
    lines_read_ = 0;
    view_.install_enabled = false;
    view_.change_enabled = false;
    view_.repair_enabled = false;
    view_.heading = update_mode_ ? "正在更新岚音桥" : "正在安装岚音桥";
    view_.description = "正在准备程序文件，请稍候。";
    view_.note = "请保持窗口打开。";
    return Ask::StartInstall;
}

void SetupWindowModel::enable_after_install() {
    view_.install_enabled = true;
    view_.repair_enabled = true;
    view_.change_enabled = !update_mode_;
}

// Success needs no change, as start_install has already set the state. On failure installing_ must
// be cleared, or close_allowed would stay false and further presses would be ignored.
void SetupWindowModel::install_started(bool ok) {
    if (ok) return;
    installing_ = false;
    enable_after_install();
    view_.note = "无法启动安装程序，请重试。";
}

// No pick leaves the folder and note untouched. The note about moving appears when the resulting
// folder differs from the recorded one by more than trailing slashes.
void SetupWindowModel::folder_picked(std::optional<std::string> picked) {
    if (!picked) return;
    view_.folder = install_folder_for_pick(*picked);
    // This file system tells names apart by case, so the comparison does too.
    if (without_trailing_slashes(view_.folder) != without_trailing_slashes(info_.install_dir))
        view_.note = "将安装到新位置；原位置的程序会移除，个人设置和登录信息保留。";
}

// The update flags follow the folder and are used in update mode only. Quotes group words: /ARGS
// "a b" adds the two arguments /ARGS and a b.
std::vector<std::string> SetupWindowModel::install_arguments() const {
    std::vector<std::string> args{"--native-install", without_trailing_slashes(view_.folder)};
    if (update_mode_)
        for (auto& a : split_command_line(update_args_)) args.push_back(std::move(a));
    return args;
}

// The events text is the whole file each time, and lines_read_ skips what earlier ticks handled.
// Because child_ended was taken before the read, a result line written by an ended child is
// already in the text, so lines are handled before the child's end is judged.
SetupWindowModel::Ask SetupWindowModel::tick(bool child_ended, std::optional<std::string_view> events) {
    if (!installing_) return Ask::Nothing;
    if (!events) {
        view_.note = "正在读取安装状态，请稍候。";
    } else {
        auto lines = complete_lines(*events);
        for (; lines_read_ < lines.size(); ++lines_read_) {
            // A complete line that is no JSON is passed over: only an
            // unfinished last line waits, so a result after it still counts.
            auto line = read_json(lines[lines_read_]);
            if (!line || !line->is_object() || !line->contains("event") || !(*line)["event"].is_string()) continue;
            const std::string event = (*line)["event"].get<std::string>();
            const json payload = line->contains("payload") ? (*line)["payload"] : json(nullptr);
            if (event == "install-audio-step") {
                view_.description = "正在安装声音驱动，请稍候。";
            } else if (event == "install-waiting") {
                view_.description = "安装耗时较长，请等待安装程序完成。";
            } else if (event == "install-done") {
                // The returns below leave the loop without its increment, so the result line is
                // counted here.
                ++lines_read_;
                installing_ = false;
                view_.install_enabled = true;
                view_.repair_enabled = true;
                // A payload that is no object, or has no "ok" equal to true, counts as a failure.
                const bool ok = payload.is_object() && payload.contains("ok") && payload["ok"] == true;
                if (ok) {
                    // Set before the answer is returned, because the runtime_status call that
                    // follows RefreshRuntime looks at it. The change button stays disabled after
                    // success, as start_install left it.
                    completed_ = true;
                    if (update_mode_) return Ask::Close;
                    view_.heading = "软件安装完成";
                    view_.description = "岚音桥已安装到你的电脑。";
                    view_.install_text = "完成";
                    view_.note = "运行环境可现在修复，也可稍后再试。";
                    return Ask::RefreshRuntime;
                }
                view_.heading = "安装没有完成";
                view_.install_text = "重试安装";
                view_.change_enabled = !update_mode_;
                // A string code is shown without JSON quotes and other values in their JSON form,
                // so 3 gives "3". Without a code the note ends after the colon.
                std::string code;
                if (payload.is_object() && payload.contains("code"))
                    code = payload["code"].is_string() ? payload["code"].get<std::string>() : payload["code"].dump();
                view_.note = "请重试安装。错误代码：" + code;
                return Ask::Nothing;
            }
        }
    }
    // Reached when no complete result line was found. An ended child will write no more, so
    // waiting longer cannot help; an unreadable file ends here too.
    if (installing_ && child_ended) {
        installing_ = false;
        enable_after_install();
        view_.heading = "安装没有完成";
        view_.install_text = "重试安装";
        view_.note = "未能确认安装完成，请重试。";
    }
    return Ask::Nothing;
}

// The sums are offsets from the panel's corner at 274, 204, so the folder row moves with the panel
// if both are changed together. Hidden buttons are left out, while disabled ones are still added
// with their flag off.
platform::BrandView setup_brand_view(const SetupView& v) {
    platform::BrandView b;
    b.labels.push_back({v.heading, 274, 120, 268, 30, 22, true, "#22272b"});
    b.labels.push_back({v.description, 274, 159, 268, 40});
    b.panels.push_back({274, 204, 268, 48, "#fffdf9", 12});
    b.labels.push_back({"安装到", 274 + 10, 204 + 15, 43, 24, 12});
    b.text_boxes.push_back({v.folder, 274 + 58, 204 + 15, 143, 23, 12, "#22272b"});
    if (v.change_visible) b.buttons.push_back({"change", "更改", 274 + 207, 204 + 10, 51, 28, false, v.change_enabled});
    b.labels.push_back({v.note, 274, 266, 268, 40, 12});
    b.buttons.push_back({"install", v.install_text, 274, 321, 150, 44, true, v.install_enabled});
    if (v.repair_visible) b.buttons.push_back({"repair", "修复运行环境", 438, 321, 104, 44, false, v.repair_enabled});
    return b;
}

}  // namespace tsr
