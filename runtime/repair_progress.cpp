/*
 * Turns the JSON event lines of an update tool into progress, time-out decisions and the state of
 * a repair window. InstallFollower looks only at the newest line, while RepairWindowModel works
 * through the lines in order and remembers how many it has handled. The model reads no clock or
 * file itself: the caller passes in the time and the text and carries out the Ask it gets back. An
 * attempt goes from begin through repeated ticks to finish, by way of host_status when the tool
 * reports that it is done.
 */
#include "runtime/repair_progress.hpp"

#include <cmath>
#include <cstdio>
#include "common/json.hpp"
#include "platform/files.hpp"

namespace tsr {

namespace {

// Divides by 1024 * 1024, so 1572864 bytes gives "1.5".
std::string one_decimal_mb(double bytes) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f", bytes / 1048576.0);
    return buf;
}

}  // namespace

// Only text that is not a JSON object fails. A missing or mistyped field keeps its default:
// "bytes": -1 is not unsigned and is ignored, while a negative total is accepted, and tick treats
// it as unknown.
std::optional<RuntimeEvent> parse_runtime_event(std::string_view line) {
    auto parsed = read_json(line);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const json& j = *parsed;
    RuntimeEvent e;
    if (auto it = j.find("phase"); it != j.end() && it->is_string()) e.phase = it->get<std::string>();
    if (auto it = j.find("bytes"); it != j.end() && it->is_number_unsigned()) e.bytes = it->get<std::uint64_t>();
    if (auto it = j.find("total"); it != j.end() && it->is_number_integer()) e.total = it->get<std::int64_t>();
    if (auto it = j.find("code"); it != j.end() && it->is_number_integer()) e.code = it->get<std::int64_t>();
    return e;
}

// The closing newline matters: complete_lines does not return a line without it.
std::string runtime_event_line(const RuntimeEvent& e) {
    ordered_json j;
    j["phase"] = e.phase;
    j["bytes"] = e.bytes;
    j["total"] = e.total;
    j["code"] = e.code;
    return j.dump() + "\n";
}

// Empty when the file cannot be read. tick accepts an empty value too and then only checks the
// times.
std::optional<std::string> read_tool_file(const std::filesystem::path& path) {
    // A few lines per phase and a line per downloaded chunk.
    constexpr std::uint64_t kToolFileMax = 16u << 20;
    auto bytes = platform::read_file(path, kToolFileMax);
    if (!bytes) return std::nullopt;
    return std::move(*bytes);
}

// Leaves out a last line without its newline, which may still be half written: "a\nb" gives only
// "a". Empty lines are kept. The views point into content, so its buffer must outlive them.
std::vector<std::string_view> complete_lines(std::string_view content) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    for (auto nl = content.find('\n'); nl != std::string_view::npos; nl = content.find('\n', start)) {
        lines.push_back(content.substr(start, nl - start));
        start = nl + 1;
    }
    return lines;
}

// Gives the phases an order so that a step forward can be told from a repeat. Others, "checking"
// and "finished" among them, rank 0.
int runtime_phase_rank(std::string_view phase) {
    if (phase == "download") return 1;
    if (phase == "verifying") return 2;
    if (phase == "installing") return 3;
    return 0;
}

// Judges by the newest complete line that is not empty; if that one does not parse, nothing
// changes. Progress is a higher rank, or more bytes while no later phase has been seen. With 500
// bytes noted, a download line of 800 restarts the idle time, but reading the same content again
// does not.
void InstallFollower::observe(std::string_view content, double now) {
    auto lines = complete_lines(content);
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        if (it->empty()) continue;
        auto e = parse_runtime_event(*it);
        if (!e) return;
        int rank = runtime_phase_rank(e->phase);
        bool download = e->phase == "download";
        bool progress = rank > rank_ || (download && e->bytes > bytes_ && rank_ <= 1);
        if (progress) {
            last_progress_ = now;
            if (rank > rank_) rank_ = rank;
        }
        if (download && e->bytes > bytes_) bytes_ = e->bytes;
        return;
    }
}

// The 60 is compared with now directly, so now must count from the start of the install. With the
// last progress at 15, it stops at 35.
bool InstallFollower::should_stop(double now) const { return now >= 60.0 || now - last_progress_ >= 20.0; }

// Install mode gives up after 20 idle seconds in any phase. Other modes count idle time only while
// downloading, so a quiet "installing" phase may run until 600 seconds have passed. The total is
// tested first, so Budget wins when both limits are reached.
WaitDecision runtime_wait_decision(std::string_view mode, std::string_view phase, double elapsed, double idle) {
    if (mode == "install") {
        if (elapsed >= 60) return WaitDecision::Budget;
        if (idle >= 20) return WaitDecision::Idle;
        return WaitDecision::Wait;
    }
    if (elapsed >= 600) return WaitDecision::Budget;
    if (phase == "download" && idle >= 20) return WaitDecision::Idle;
    return WaitDecision::Wait;
}

RepairWindowModel::RepairWindowModel(std::string mode) : mode_(std::move(mode)) {
    view_.heading = "正在更新运行环境";
    view_.description = "完成后会自动检查。";
    view_.phase = "正在检查";
    view_.action = "立即修复";
    view_.secondary = "关闭";
    view_.secondary_visible = true;
    view_.manual_visible = true;
}

void RepairWindowModel::result_layout() { view_.result_layout = true; }

// In startup mode nothing runs until the action button is pressed; the other modes start the
// worker at once.
RepairWindowModel::Ask RepairWindowModel::shown(double now) {
    if (mode_ != "startup") return begin(now);
    view_.heading = "修复运行环境";
    view_.description = "修复后，再打开岚音桥。";
    result_layout();
    view_.note = "个人设置会保留。";
    view_.secondary = "稍后再说";
    return Ask::Nothing;
}

// The guard keeps a second press from starting another worker. Every trace of the previous attempt
// is reset, and handled_ returns to the first line, so tick must then be given the new attempt's
// events. last_progress_ counts seconds since started_, so 0 means the start.
RepairWindowModel::Ask RepairWindowModel::begin(double now) {
    if (running_) return Ask::Nothing;
    running_ = true;
    result_ = RepairResult::Pending;
    last_phase_.clear();
    last_bytes_ = 0;
    handled_ = 0;
    started_ = now;
    last_progress_ = 0;
    view_ = RepairView{};
    view_.action = mode_ == "install" ? "跳过更新" : "停止等待";
    view_.secondary = "关闭";
    view_.secondary_visible = false;
    view_.manual_visible = true;
    view_.heading = "正在更新运行环境";
    view_.description = "完成后会自动检查。";
    view_.phase = "正在检查";
    view_.note = mode_ == "install" ? "等待过久会自动跳过。" : "关闭后，系统更新可能仍会继续。";
    return Ask::StartWorker;
}

void RepairWindowModel::worker_failed() { (void)finish("修复工具没能打开，请重试。", false); }

// Install mode closes without showing a result; the other modes show it and offer a retry on
// failure. It overwrites heading, buttons and note, so callers that want different ones set them
// afterwards.
RepairWindowModel::Ask RepairWindowModel::finish(std::string_view message, bool success) {
    running_ = false;
    result_ = success ? RepairResult::Ready : RepairResult::Incomplete;
    if (success) view_.fraction = 1.0;
    if (mode_ == "install") {
        closing_ = true;
        return Ask::Nothing;
    }
    view_.heading = success ? "修复完成" : "暂时没更新好";
    view_.description = std::string(message);
    result_layout();
    view_.action_visible = true;
    view_.action = success ? (mode_ == "startup" ? "打开岚音桥" : "完成") : "重试";
    view_.secondary = "关闭";
    view_.secondary_visible = !success;
    view_.manual_visible = !success;
    view_.note = success ? "重启软件后生效。" : "个人设置会保留。";
    return Ask::Nothing;
}

// Expects the whole event text from its beginning each time, since handled_ is an index into all
// its lines. New lines are applied first, so the time checks below see the latest progress.
RepairWindowModel::Ask RepairWindowModel::tick(std::optional<std::string_view> events, bool worker_running,
                                               double now) {
    if (!running_) return Ask::Nothing;
    const double elapsed = now - started_;
    if (events) {
        auto lines = complete_lines(*events);
        for (; handled_ < lines.size(); ++handled_) {
            auto line = lines[handled_];
            if (line.empty()) continue;
            auto e = parse_runtime_event(line);
            if (!e) {
                // Returning skips the loop's own increment, so the line is counted by hand here
                // and at the other exits.
                ++handled_;
                return finish("暂时无法检查，请稍后再试。", false);
            }
            // Compared with the previous line, not the highest value: after 5000 bytes, a
            // restarted download at 100 is no progress but 200 is. A change to an unknown phase
            // counts too.
            if (e->phase != last_phase_ || e->bytes > last_bytes_) last_progress_ = elapsed;
            last_phase_ = e->phase;
            last_bytes_ = e->bytes;
            const std::string& p = e->phase;
            if (p == "checking") {
                view_.phase = "正在检查";
            } else if (p == "download") {
                view_.phase = "正在下载";
                // Without a positive total there is nothing to divide by, so the fraction stays
                // empty.
                view_.fraction = e->total > 0 ? std::optional<double>(static_cast<double>(e->bytes) /
                                                                      static_cast<double>(e->total))
                                              : std::nullopt;
                view_.detail = "已下载 " + one_decimal_mb(static_cast<double>(e->bytes)) + " MB";
                if (e->total > 0) {
                    // 1572864 of 3145728 bytes adds " / 3.0 MB · 50%".
                    char pct[16];
                    std::snprintf(pct, sizeof pct, "%.0f",
                                  100.0 * static_cast<double>(e->bytes) / static_cast<double>(e->total));
                    view_.detail += " / " + one_decimal_mb(static_cast<double>(e->total)) + " MB · " + pct + "%";
                }
            } else if (p == "verifying") {
                view_.phase = "正在检查下载文件";
                view_.fraction.reset();
            } else if (p == "installing") {
                view_.phase = "正在安装";
                view_.fraction.reset();
            } else if (p == "busy" || p == "signature_failed" || p == "failed") {
                ++handled_;
                if (p == "busy") {
                    finish("请稍后再试。", false);
                    if (mode_ != "install") view_.heading = "更新正在进行";
                    return Ask::Nothing;
                }
                return finish(p == "failed" ? "请稍后再试，或手动下载。" : "下载文件未通过检查，请重试。", false);
            } else if (p == "finished") {
                // The tool's word is not taken as success: the attempt stays running until
                // host_status reports whether the target is met.
                ++handled_;
                return Ask::RunHostStatus;
            }
        }
    }
    const double idle = elapsed - last_progress_;
    if (last_phase_ != "download") view_.detail = "已等待 " + std::to_string(std::lround(elapsed)) + " 秒";
    // The worker may still be updating the system, so after finish has shown the retry button it
    // is hidden again, and Detach is returned.
    if (runtime_wait_decision(mode_, last_phase_, elapsed, idle) != WaitDecision::Wait) {
        finish("等待时间较长，请稍后再试。", false);
        view_.action_visible = false;
        view_.note = "系统更新可能仍在继续。";
        return Ask::Detach;
    }
    // A worker that ended without a final event gets a second of grace for its last lines to be
    // read: with progress at 8.0, 8.5 still waits and 9.2 fails.
    if (!worker_running && idle > 1.0) return finish("请稍后再试。", false);
    return Ask::Nothing;
}

// An empty value means the check itself failed, which gets a different message from a target not
// met.
RepairWindowModel::Ask RepairWindowModel::host_status(std::optional<bool> meets_target) {
    if (!meets_target) return finish("暂时无法检查，请稍后再试。", false);
    if (*meets_target) return finish("运行环境已准备好。", true);
    return finish("还没检测到更新，请稍后再试。", false);
}

// The button's meaning follows the state: it closes the window during an attempt, closes it after
// success, and retries after a failure.
RepairWindowModel::Ask RepairWindowModel::press_action(bool worker_running, double now) {
    if (running_) {
        closing_ = true;
        return Ask::Nothing;
    }
    if (result_ == RepairResult::Ready) {
        closing_ = true;
        return mode_ == "startup" ? Ask::StartHost : Ask::Nothing;
    }
    // A worker that still runs from an earlier attempt keeps the machine's
    // update to itself.
    if (worker_running) return Ask::Nothing;
    return begin(now);
}

// Closes in any state, and after a successful startup repair still asks for the host to be
// started, as press_action does.
RepairWindowModel::Ask RepairWindowModel::press_secondary() {
    closing_ = true;
    return result_ == RepairResult::Ready && mode_ == "startup" ? Ask::StartHost : Ask::Nothing;
}

}  // namespace tsr
