/*
 * Stands in for the overlay's window system with a map from label to window state, which a test
 * steers and inspects through public members and accessors. The overlay's window changes write a
 * line to a call log before they touch the map, emitted events go to a second log, and posted jobs
 * queue until run_posted drains them. One mutex guards the map, both logs, the queue and the
 * pointer. The plain public settings are written without it, so they belong in the setup before
 * other threads call in.
 */
#pragma once
// Windows, monitors, pointer and keys in memory, for the overlay's window
// tests. Every call is recorded; posted jobs wait until the test runs them.
#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <set>

#include "client/overlay_windows.hpp"
#include "common/result.hpp"

namespace tsr::testing_support {

class FakeOverlayWindows final : public OverlayWindows {
  public:
    struct Window {
        platform::WindowConfig config;
        // Serves as position and inner size at once; the fake has no frame or title bar around it.
        platform::PixelRect rect;
        bool visible = false;
        bool ignore_cursor = false;
        std::optional<double> scale;  // else the scale of the monitor it lies on
    };

    // ---- the test's side
    std::vector<platform::MonitorArea> screens{
        {{0, 0, 1920, 1080}, {0, 0, 1920, 1080}, 1.0}};
    // Affects monitors() alone: scale_factor reads screens directly and goes on working.
    bool monitors_fail = false;
    std::set<std::string> refuse_create;
    // Called after a window was shown, without the fake's lock.
    std::function<void(const std::string&)> on_show;
    // Atomic because they are read without the mutex, so a test may flip them while another thread
    // polls.
    std::atomic<bool> button{false}, escape{false};
    // How often the key was looked at, so a test can wait for a look.
    std::atomic<int> escape_reads{0};
    void set_pointer(std::optional<platform::PixelPoint> at) {
        std::lock_guard lock(mu_);
        pointer_at_ = at;
    }

    // Holds create, show, hide, destroy, move, resize and cursor calls, failed ones too; queries
    // and post leave no line.
    std::vector<std::string> calls() {
        std::lock_guard lock(mu_);
        return calls_;
    }
    std::vector<std::string> events() {
        std::lock_guard lock(mu_);
        return events_;
    }
    void clear_log() {
        std::lock_guard lock(mu_);
        calls_.clear();
        events_.clear();
    }
    // Returns a copy, so later changes to the window do not show in it.
    std::optional<Window> window(const std::string& label) {
        std::lock_guard lock(mu_);
        auto it = windows_.find(label);
        if (it == windows_.end()) return std::nullopt;
        return it->second;
    }
    std::vector<std::string> labels() {
        std::lock_guard lock(mu_);
        std::vector<std::string> out;
        for (auto& [l, w] : windows_) out.push_back(l);
        return out;
    }
    // Adds or replaces the window directly: nothing is logged and refuse_create is not consulted.
    void set_window(const std::string& label, Window w) {
        std::lock_guard lock(mu_);
        windows_[label] = std::move(w);
    }
    // Runs the posted jobs, also those they post.
    void run_posted() {
        // Jobs are taken one at a time, so one posted by a running job is run in the same pass. A
        // job that always posts itself again would keep this loop from ending.
        while (true) {
            std::function<void()> job;
            {
                std::lock_guard lock(mu_);
                if (posted_.empty()) return;
                job = std::move(posted_.front());
                posted_.pop_front();
            }
            // Called after the lock is released, because a job may call back into the fake and the
            // mutex is not recursive.
            job();
        }
    }

    // ---- OverlayWindows
    tsr::Result<std::vector<platform::MonitorArea>> monitors() override {
        std::lock_guard lock(mu_);
        if (monitors_fail) return std::unexpected(std::string("monitors unavailable"));
        return screens;
    }
    std::optional<platform::PixelPoint> pointer() override {
        std::lock_guard lock(mu_);
        return pointer_at_;
    }
    bool left_button_down() override { return button.load(); }
    bool escape_down() override {
        const bool down = escape.load();
        // Counted after the load, so a counted look already has its value. After setting escape,
        // the first rise may belong to a look that loaded the old value; with one polling thread,
        // the second belongs to a look begun later.
        ++escape_reads;
        return down;
    }
    bool exists(std::string_view label) override {
        std::lock_guard lock(mu_);
        return windows_.contains(std::string(label));
    }
    WindowResult create(const platform::WindowConfig& config) override {
        std::lock_guard lock(mu_);
        // Logged before the checks, so a test also sees attempts that were refused.
        calls_.push_back("create " + config.label);
        if (refuse_create.contains(config.label)) return std::unexpected("cannot create " + config.label);
        if (windows_.contains(config.label)) return std::unexpected("a window labelled " + config.label + " exists");
        Window w;
        w.config = config;
        // A new window starts hidden at 0,0 with the configured size, whatever the monitor layout
        // is.
        w.rect = {0, 0, static_cast<std::int32_t>(config.width), static_cast<std::int32_t>(config.height)};
        windows_[config.label] = w;
        return {};
    }
    WindowResult show(std::string_view label) override {
        auto r = with(label, "show", [](Window& w) { w.visible = true; });
        // By now with() has released the lock and the window is visible, so the callback may query
        // the fake. It is skipped when the label is unknown.
        if (r && on_show) on_show(std::string(label));
        return r;
    }
    WindowResult hide(std::string_view label) override {
        return with(label, "hide", [](Window& w) { w.visible = false; });
    }
    WindowResult destroy(std::string_view label) override {
        std::lock_guard lock(mu_);
        calls_.push_back("destroy " + std::string(label));
        if (!windows_.erase(std::string(label))) return std::unexpected("window not found: " + std::string(label));
        return {};
    }
    WindowResult move(std::string_view label, platform::PixelPoint to) override {
        return with(label, "move " + std::to_string(to.x) + "," + std::to_string(to.y), [&](Window& w) {
            const auto width = w.rect.width(), height = w.rect.height();
            // Keeps the size: a 640 by 100 window moved to 50,20 gets the edges 50, 20, 690 and
            // 120.
            w.rect = {to.x, to.y, to.x + width, to.y + height};
        });
    }
    WindowResult resize(std::string_view label, platform::PixelSize size) override {
        return with(label, "resize " + std::to_string(size.width) + "x" + std::to_string(size.height),
                    [&](Window& w) {
                        // The top left corner stays where it is; only the right and bottom edges
                        // move.
                        w.rect.right = w.rect.left + size.width;
                        w.rect.bottom = w.rect.top + size.height;
                    });
    }
    tsr::Result<platform::PixelSize> inner_size(std::string_view label) override {
        std::lock_guard lock(mu_);
        auto it = windows_.find(std::string(label));
        if (it == windows_.end()) return std::unexpected("window not found: " + std::string(label));
        return platform::PixelSize{it->second.rect.width(), it->second.rect.height()};
    }
    tsr::Result<double> scale_factor(std::string_view label) override {
        std::lock_guard lock(mu_);
        auto it = windows_.find(std::string(label));
        if (it == windows_.end()) return std::unexpected("window not found: " + std::string(label));
        // A scale set on the window wins. Otherwise the top left corner alone picks the monitor,
        // not the larger part of the window, and 1.0 stands in when no monitor is found.
        if (it->second.scale) return *it->second.scale;
        auto i = platform::nearest_monitor(screens, {it->second.rect.left, it->second.rect.top});
        return i ? screens[*i].scale : 1.0;
    }
    tsr::Result<bool> visible(std::string_view label) override {
        std::lock_guard lock(mu_);
        auto it = windows_.find(std::string(label));
        if (it == windows_.end()) return std::unexpected("window not found: " + std::string(label));
        return it->second.visible;
    }
    WindowResult set_ignore_cursor(std::string_view label, bool ignore) override {
        return with(label, ignore ? "ignore-cursor" : "accept-cursor", [&](Window& w) { w.ignore_cursor = ignore; });
    }
    WindowResult emit(std::string_view label, std::string_view event, ordered_json payload) override {
        std::lock_guard lock(mu_);
        // The label is not looked up, so an event to a missing window is recorded and succeeds. An
        // entry reads label, event and JSON payload, parted by spaces.
        events_.push_back(std::string(label) + " " + std::string(event) + " " + payload.dump());
        return {};
    }
    void post(std::function<void()> job) override {
        std::lock_guard lock(mu_);
        posted_.push_back(std::move(job));
    }

  private:
    template <class F>
    WindowResult with(std::string_view label, const std::string& what, F change) {
        std::lock_guard lock(mu_);
        calls_.push_back(what + " " + std::string(label));
        auto it = windows_.find(std::string(label));
        if (it == windows_.end()) return std::unexpected("window not found: " + std::string(label));
        change(it->second);
        return {};
    }

    std::mutex mu_;
    std::optional<platform::PixelPoint> pointer_at_;
    std::map<std::string, Window> windows_;
    std::vector<std::string> calls_, events_;
    std::deque<std::function<void()>> posted_;
};

}  // namespace tsr::testing_support
