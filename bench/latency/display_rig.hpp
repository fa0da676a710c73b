#pragma once
// The latency bench on the X display: the push-to-talk key pressed and
// released through XTEST, and a watcher that notes each instant the subtitle
// overlay's pixels change (told by DAMAGE, checked against the window's
// picture). Instants are CLOCK_MONOTONIC in ns.
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>
#include "common/result.hpp"

namespace tsr::bench {

class KeyPresser {
  public:
    static tsr::Result<std::unique_ptr<KeyPresser>> open(const char* keysym);
    ~KeyPresser();
    // The instant the server had taken the event.
    std::int64_t press();
    std::int64_t release();

  private:
    KeyPresser() = default;
    std::int64_t send(bool down);
    void* dpy_ = nullptr;
    unsigned keycode_ = 0;
};

class OverlayWatcher {
  public:
    // Watches every mapped window of `window_class`, found as they appear.
    static tsr::Result<std::unique_ptr<OverlayWatcher>> start(std::string window_class);
    ~OverlayWatcher();
    // The first change at or after `from`, and whether nothing changed in the
    // `quiet_ns` before it (an earlier animation would blur the figure).
    struct Change {
        std::int64_t at = 0;
        bool quiet_before = false;
    };
    std::optional<Change> first_change_after(std::int64_t from, std::int64_t quiet_ns) const;
    bool watching() const { return watching_.load(); }

  private:
    OverlayWatcher() = default;
    void run();
    std::string class_;
    void* dpy_ = nullptr;
    int wake_[2] = {-1, -1};
    std::thread thread_;
    std::atomic<bool> watching_{false};
    mutable std::mutex mu_;
    std::vector<std::int64_t> changes_;
};

}  // namespace tsr::bench
