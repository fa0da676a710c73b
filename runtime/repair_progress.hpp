#pragma once
// The repair tools' shared record: the worker's progress lines in
// "events.jsonl", how the client follows an unattended install, and the
// repair window's logic as a display-free model fed by a clock and the lines.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tsr {

inline constexpr std::string_view kRuntimeEventsFile = "events.jsonl";
inline constexpr std::string_view kRuntimeDetachFile = "detach";
inline constexpr std::string_view kRuntimeDetachText = "stop waiting";

struct RuntimeEvent {
    std::string phase;
    std::uint64_t bytes = 0;
    std::int64_t total = 0;
    std::int64_t code = 0;
};

// One progress line; nullopt when it is not a JSON object. A missing or
// mistyped field reads as empty or 0.
std::optional<RuntimeEvent> parse_runtime_event(std::string_view line);
std::string runtime_event_line(const RuntimeEvent& event);  // compact JSON and "\n"

// A tool folder file read whole, while its writer may still append to it;
// nullopt when it cannot be opened.
std::optional<std::string> read_tool_file(const std::filesystem::path& path);

// The complete lines of the file, in order: the last piece, which may still
// be being written, is never among them. The lines view into content.
std::vector<std::string_view> complete_lines(std::string_view content);

// "download" 1, "verifying" 2, "installing" 3, anything else 0.
int runtime_phase_rank(std::string_view phase);

// How the client follows the window in mode "install": it stops waiting 60 s
// after the start, or 20 s after the last progress (the start when none).
class InstallFollower {
  public:
    // The file's whole content at `now` seconds since the start.
    void observe(std::string_view content, double now);
    bool should_stop(double now) const;
    double last_progress() const { return last_progress_; }

  private:
    int rank_ = 0;
    std::uint64_t bytes_ = 0;
    double last_progress_ = 0;
};

enum class WaitDecision { Wait, Idle, Budget };

// The window's wait policy: mode "install" 60 s in all or 20 s idle; other
// modes 600 s in all, or 20 s idle while downloading.
WaitDecision runtime_wait_decision(std::string_view mode, std::string_view phase, double elapsed, double idle);

enum class RepairResult { Pending, Ready, Incomplete };

// What the window shows; the drawing reads it and nothing else.
struct RepairView {
    bool result_layout = false;  // the result layout hides phase, bar and detail
    std::string heading;
    std::string description;
    std::string phase;
    std::optional<double> fraction;  // nullopt: unknown
    std::string detail;
    std::string note;
    std::string action;
    bool action_visible = true;
    std::string secondary;
    bool secondary_visible = false;
    bool manual_visible = false;
};

// The window's logic. The owner runs the worker, reads the file and the host
// status, and acts on what the model asks for.
class RepairWindowModel {
  public:
    // StartWorker: remove "events.jsonl" and "detach", then start the worker.
    enum class Ask { Nothing, StartWorker, Detach, RunHostStatus, StartHost };

    explicit RepairWindowModel(std::string mode);

    // Shown: "startup" offers the repair; the other modes begin at once.
    Ask shown(double now);
    // The worker could not be started.
    void worker_failed();
    // One 250 ms tick: the events file's content (nullopt when missing),
    // whether the worker still runs, and the clock.
    Ask tick(std::optional<std::string_view> events, bool worker_running, double now);
    // The answer to RunHostStatus: meetsTarget, or nullopt when the check failed.
    Ask host_status(std::optional<bool> meets_target);
    Ask press_action(bool worker_running, double now);
    Ask press_secondary();

    const RepairView& view() const { return view_; }
    bool running() const { return running_; }
    // The window is to close (after acting on the returned Ask).
    bool closing() const { return closing_; }
    RepairResult result() const { return result_; }
    const std::string& mode() const { return mode_; }

  private:
    Ask begin(double now);
    Ask finish(std::string_view message, bool success);
    void result_layout();

    std::string mode_;
    RepairView view_;
    bool running_ = false;
    RepairResult result_ = RepairResult::Pending;
    std::string last_phase_;
    std::uint64_t last_bytes_ = 0;
    std::size_t handled_ = 0;
    double started_ = 0;
    double last_progress_ = 0;
    bool closing_ = false;
};

}  // namespace tsr
