/*
 * Drives the repair window by connecting the display-free model to the real clock, files,
 * processes and brand window. Window events and ticks go into the model, act carries out the Ask
 * that comes back, and the changed view is then drawn or the window closed. The worker is a
 * separate process, reached through two files in the tool folder: it writes the events file, and
 * the window writes the detach file to say it has stopped waiting. When the window is gone, the
 * folder is removed here or left to a worker still running.
 */
#include "runtime/repair_window.hpp"

#include <csignal>
#include <fstream>
#include <sstream>

#include "platform/desktop_shell.hpp"
#include "platform/files.hpp"
#include "platform/known_folders.hpp"
#include "platform/process.hpp"
#include "runtime/runtime_status.hpp"
#include "runtime/runtime_tool.hpp"

namespace tsr {

namespace fs = std::filesystem;

// The text column starts at 274 and is 268 wide, ending at 542. The secondary button ends there
// too, as 438 + 104 = 542.
platform::BrandView repair_brand_view(const RepairView& v) {
    platform::BrandView b;
    // The result layout moves the texts up and hides phase, bar and detail.
    const bool r = v.result_layout;
    b.labels.push_back({v.heading, 274, r ? 120 : 100, 268, 30, 22, true, "#22272b"});
    b.labels.push_back({v.description, 274, r ? 159 : 139, 268, 36});
    if (!r) {
        b.labels.push_back({v.phase, 274, 185, 268, 26, 13, true, "#2f7385"});
        b.progress = platform::BrandProgress{274, 217, 268, 10, v.fraction};
        b.labels.push_back({v.detail, 274, 237, 268, 24, 12});
    }
    b.labels.push_back({v.note, 274, r ? 194 : 271, 268, 28, 12});
    // In the result layout the buttons end at 235 + 44 = 279, which leaves room for the manual
    // button below them at 290. In the progress layout that button sits in the secondary button's
    // column.
    const int buttons_top = r ? 235 : 313;
    if (v.action_visible) b.buttons.push_back({"action", v.action, 274, buttons_top, 150, 44, true});
    if (v.secondary_visible) b.buttons.push_back({"secondary", v.secondary, 438, buttons_top, 104, 44, false});
    if (v.manual_visible)
        b.buttons.push_back({"manual", "手动下载", r ? 274 : 438, r ? 290 : 323, 104, 24, false, true, true});
    return b;
}

std::optional<bool> host_meets_target(const fs::path& host) {
    platform::SpawnOptions o;
    o.argv = {host.string(), "--webview2-status"};
    o.out = platform::Stdio::pipe();
    auto child = platform::spawn(o);
    if (!child) return std::nullopt;
    auto ended = child->wait_for(std::chrono::milliseconds(2000));
    // Covers both a wait that failed and a host still running after the time limit. The second
    // wait collects the killed process.
    if (!ended || !*ended) {
        (void)child->signal(SIGKILL);
        (void)child->wait_for(std::chrono::milliseconds(1000));
        return std::nullopt;
    }
    if (!(*ended)->success()) return std::nullopt;
    std::string out;
    char buf[4096];
    while (true) {
        ssize_t n = ::read(child->stdout_pipe().get(), buf, sizeof buf);
        // End of output and a read error both end the loop; the parser then decides whether the
        // text gathered is a status.
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    auto status = runtime_status_from_text(out);
    if (!status) return std::nullopt;
    return status->meets_target;
}

namespace {

class RepairWindow {
  public:
    // The options are held by reference and must outlive this object. Times count from
    // construction on a steady clock, so changing the system time does not disturb the wait
    // limits.
    explicit RepairWindow(const RepairWindowOptions& o) : o_(o), model_(o.mode), start_(std::chrono::steady_clock::now()) {}

    int run() {
        platform::BrandWindow::Handlers h;
        h.shown = [this] { act(model_.shown(now())); };
        // The text read here lives until act returns, which keeps the view passed to tick valid.
        h.tick = [this] { act(model_.tick(read_tool_file(o_.directory / kRuntimeEventsFile), worker_running(), now())); };
        // The ids must match those given to the buttons in repair_brand_view.
        h.clicked = [this](const std::string& id) {
            if (id == "action") act(model_.press_action(worker_running(), now()));
            else if (id == "secondary") act(model_.press_secondary());
            else if (id == "manual") (void)platform::shell_open(o_.manual_download_url, "");
        };
        // Closing is allowed even during an installation, because leave_folder leaves a running
        // worker alone.
        h.close_requested = [] { return true; };
        window_ = platform::open_brand_window("岚音桥 · 运行环境", (o_.directory / kRuntimeIconFile).string(), 250, h);
        if (!window_) return 1;
        window_->show(repair_brand_view(model_.view()));
        window_->run();
        window_.reset();
        leave_folder();
        return 0;
    }

  private:
    double now() const { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count(); }

    // A failed query counts as not running, the same as an exited worker.
    bool worker_running() {
        if (!worker_) return false;
        auto ended = worker_->try_wait();
        return ended && !*ended;
    }

    // The Ask is carried out before closing is looked at, since a model that closes can still ask
    // for something: mode "install" detaches and closes in one step.
    void act(RepairWindowModel::Ask ask) {
        switch (ask) {
            case RepairWindowModel::Ask::Nothing:
                break;
            case RepairWindowModel::Ask::StartWorker:
                start_worker();
                break;
            case RepairWindowModel::Ask::Detach:
                (void)write_stop_waiting(o_.directory / kRuntimeDetachFile);
                break;
            case RepairWindowModel::Ask::RunHostStatus:
                // The answer can lead to a further Ask. The inner call also does the drawing or
                // closing, hence the return.
                act(model_.host_status(host_meets_target(o_.host)));
                return;
            case RepairWindowModel::Ask::StartHost:
                (void)platform::launch_detached({o_.host.string()});
                break;
        }
        if (model_.closing()) {
            if (window_) window_->close();
            return;
        }
        if (window_) window_->show(repair_brand_view(model_.view()));
    }

    // Leftovers must go before the spawn: an old "finished" line would be taken for this attempt's
    // result, and an old detach file would make the new worker give up.
    void start_worker() {
        (void)platform::remove_file(o_.directory / kRuntimeEventsFile);
        (void)platform::remove_file(o_.directory / kRuntimeDetachFile);
        platform::SpawnOptions s;
        s.argv = {o_.self.string(), "--worker", "--directory", o_.directory.string()};
        auto child = platform::spawn(s);
        if (!child) {
            // Changes the view, which act draws after this returns.
            model_.worker_failed();
            return;
        }
        worker_.emplace(std::move(*child));
    }

    // A worker still at work keeps the folder and removes it itself; the
    // window never ends it.
    void leave_folder() {
        // The detach file is also what permits the worker to remove the folder at its end; without
        // it the worker would leave the folder behind.
        if (worker_running()) {
            (void)write_stop_waiting(o_.directory / kRuntimeDetachFile);
            worker_->release();
            worker_.reset();
            return;
        }
        if (auto temp = platform::known_folder(platform::KnownFolder::Temp))
            (void)remove_runtime_tool_dir(o_.directory, *temp);
    }

    const RepairWindowOptions& o_;
    RepairWindowModel model_;
    std::chrono::steady_clock::time_point start_;
    std::unique_ptr<platform::BrandWindow> window_;
    std::optional<platform::Child> worker_;
};

}  // namespace

int run_repair_window(const RepairWindowOptions& options) { return RepairWindow(options).run(); }

}  // namespace tsr
