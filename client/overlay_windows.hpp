#pragma once
// The windows around the caption (history panel, setup masks, live tools)
// as the overlay drives them: web-view windows by label in physical pixels,
// the monitors, the pointer and the two keys the overlay polls. The shell
// version runs every window operation on the window thread and waits for
// it; tests use an in-memory one.
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_fwd.hpp"
#include "common/result.hpp"
#include "platform/desktop_screen.hpp"
#include "platform/keyboard.hpp"
#include "platform/webview_shell.hpp"

namespace tsr {

using WindowResult = tsr::Result<void>;

class OverlayWindows {
  public:
    virtual ~OverlayWindows() = default;

    virtual tsr::Result<std::vector<platform::MonitorArea>> monitors() = 0;
    virtual std::optional<platform::PixelPoint> pointer() = 0;
    virtual bool left_button_down() = 0;
    virtual bool escape_down() = 0;

    virtual bool exists(std::string_view label) = 0;
    // Created hidden whatever the config says; shown with `show`.
    virtual WindowResult create(const platform::WindowConfig& config) = 0;
    virtual WindowResult show(std::string_view label) = 0;
    virtual WindowResult hide(std::string_view label) = 0;
    virtual WindowResult destroy(std::string_view label) = 0;
    virtual WindowResult move(std::string_view label, platform::PixelPoint to) = 0;
    virtual WindowResult resize(std::string_view label, platform::PixelSize size) = 0;
    virtual tsr::Result<platform::PixelSize> inner_size(std::string_view label) = 0;
    virtual tsr::Result<double> scale_factor(std::string_view label) = 0;
    virtual tsr::Result<bool> visible(std::string_view label) = 0;
    virtual WindowResult set_ignore_cursor(std::string_view label, bool ignore) = 0;
    // A page event, its payload's keys in the order given; an unknown window
    // drops it.
    virtual WindowResult emit(std::string_view label, std::string_view event, ordered_json payload) = 0;
    // Runs a job on the window thread later.
    virtual void post(std::function<void()> job) = 0;
};

// A connection opened when first needed and opened again after a failed
// open, but no more often than `retry_after`: a display that was not there
// when the client started, or went away for a moment, is not lost for the
// rest of the run. Safe from any thread.
template <class T>
class ReopenedOnDemand {
  public:
    using Clock = std::chrono::steady_clock;
    using Open = std::function<std::shared_ptr<T>()>;
    explicit ReopenedOnDemand(Open open, std::chrono::milliseconds retry_after = std::chrono::milliseconds{500},
                              std::function<Clock::time_point()> now = [] { return Clock::now(); })
        : open_(std::move(open)), retry_after_(retry_after), now_(std::move(now)) {}

    // None while it cannot be opened.
    std::shared_ptr<T> get() {
        std::lock_guard lock(mu_);
        if (opened_ || !open_) return opened_;
        const auto now = now_();
        if (last_try_ && now - *last_try_ < retry_after_) return nullptr;
        last_try_ = now;
        opened_ = open_();
        return opened_;
    }

  private:
    std::mutex mu_;
    Open open_;
    std::chrono::milliseconds retry_after_;
    std::function<Clock::time_point()> now_;
    std::optional<Clock::time_point> last_try_;
    std::shared_ptr<T> opened_;
};

// Windows of the shell, monitors and pointer of the screen, keys of the
// keyboard state. While the screen or the keys cannot be opened (no
// display), monitors fail, the pointer is unknown and no key is down; each
// is opened again on a later use.
std::unique_ptr<OverlayWindows> make_shell_overlay_windows(
    platform::Shell& shell, std::function<std::shared_ptr<platform::DesktopScreen>()> open_screen,
    std::function<std::shared_ptr<platform::KeyboardState>()> open_keys);

}  // namespace tsr
