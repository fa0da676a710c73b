#pragma once
// The overlay window as the render loop drives it: besides placement, the
// pointer (its messages, a grab, cursors), presenting a finished picture, the
// system's notifications, and the loop's clock and sleep. The X11 backend
// polls its connection, a wake-up descriptor and a timer; the fake display
// keeps a scripted clock, scripted input and the recorded presents.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "platform/overlay_window.hpp"

namespace tsr::platform {

enum class PointerCursor : std::uint8_t { Arrow, Move, SizeNwse, SizeNesw, SizeWe };

struct OverlayInput {
    enum class Kind : std::uint8_t {
        ButtonDown,       // button 1, at the pointer's screen position
        ButtonUp,
        Motion,
        GrabLost,         // the pointer grab ended without our release
        Configured,       // the window moved or changed size
        Exposed,          // part of the shown picture was lost
        CloseAsked,       // another program asked the window to close
        Destroyed,        // the window is gone
        DisplayChanged,   // the monitors changed
        DpiChanged,       // a new Xft.dpi
        SettingsChanged,  // a desktop setting changed
    };
    Kind kind = Kind::Motion;
    PixelPoint at{};  // screen pixels, for the pointer kinds
    bool operator==(const OverlayInput&) const = default;
};

using OverlayClock = std::chrono::steady_clock;
using Waker = std::function<tsr::Result<void>()>;

class OverlayDisplay : public OverlayWindow {
  public:
    // Pointer input passes through to the windows below when on.
    virtual WindowResult set_click_through(bool on) = 0;
    virtual bool click_through() const = 0;
    // Puts the picture into the window at its top left; with `changed`, only
    // those parts of it (frame pixels), the window keeping the rest of the
    // picture it was last given. False: the last picture is still being put
    // on screen, nothing was done.
    virtual tsr::Result<bool> present(const Canvas& frame, const std::optional<std::vector<PixelRect>>& changed) = 0;
    tsr::Result<bool> present(const Canvas& frame) { return present(frame, std::nullopt); }
    // A canvas for the pictures presented: where the display shares memory
    // with its server, the very pixels the window is sent from, so that a
    // present copies nothing. Its pixels change only once wait_presented
    // says the last present has been taken.
    virtual tsr::Result<std::unique_ptr<Canvas>> make_frame_canvas(std::uint32_t width_px, std::uint32_t height_px,
                                                                   float dpi) = 0;
    // Waits until the picture last presented has been taken from its
    // canvas, a frame's time at most.
    virtual WindowResult wait_presented() = 0;
    // The next message without waiting; none when there is none. An error
    // means the display is gone.
    virtual tsr::Result<std::optional<OverlayInput>> next_input() = 0;
    // Every pointer message goes to the window until released.
    virtual WindowResult grab_pointer(PointerCursor cursor) = 0;
    virtual void release_pointer() = 0;
    virtual std::optional<PixelPoint> cursor_position() const = 0;
    virtual void set_cursor(PointerCursor cursor) = 0;
    // Records the DPI the fixed-height canvas is drawn at; none removes it.
    virtual WindowResult set_fixed_canvas_dpi(std::optional<std::uint32_t> dpi) = 0;
    // What the compositor blurs behind the window, in window pixels (KWin's
    // _KDE_NET_WM_BLUR_BEHIND_REGION); an empty region removes it.
    virtual WindowResult set_blur_behind(std::span<const PixelRect> region) = 0;
    // The desktop's client-area animation setting (on when nobody says).
    virtual bool animations_enabled() const = 0;

    // The loop's clock, and its sleep until a message, a wake-up or the
    // deadline, whichever comes first.
    virtual OverlayClock::time_point now() const = 0;
    virtual WindowResult wait(std::optional<OverlayClock::time_point> deadline) = 0;
    // Wakes the wait from any thread, also after the display is gone.
    virtual Waker waker() = 0;
};

// Opens the display named by DISPLAY. Each failing step names itself.
tsr::Result<std::unique_ptr<OverlayDisplay>> open_overlay_display();

// In memory: the window of FakeOverlayWindow, a clock that moves only when
// the loop sleeps towards a deadline (or a test moves it), scripted input and
// the presents it was given. The loop runs on its own thread in tests.
class FakeOverlayDisplay final : public OverlayDisplay {
  public:
    FakeOverlayDisplay();

    // ---- OverlayWindow, kept in `window` ----
    tsr::Result<PixelRect> window_rect() const override;
    WindowResult set_window_pos(std::optional<PixelPoint> origin, std::optional<PixelSize> size,
                                bool raise) override;
    WindowResult show(bool visible) override;
    WindowResult raise() override;
    WindowResult set_input_region(PixelSize size) override;
    std::uint32_t dpi() const override;
    std::optional<OverlayMonitor> monitor_at(PixelPoint point) const override;
    std::optional<OverlayMonitor> monitor_of_window() const override;

    WindowResult set_click_through(bool on) override;
    bool click_through() const override;
    using OverlayDisplay::present;
    tsr::Result<bool> present(const Canvas& frame, const std::optional<std::vector<PixelRect>>& changed) override;
    tsr::Result<std::unique_ptr<Canvas>> make_frame_canvas(std::uint32_t width_px, std::uint32_t height_px,
                                                           float dpi) override;
    WindowResult wait_presented() override { return {}; }
    tsr::Result<std::optional<OverlayInput>> next_input() override;
    WindowResult grab_pointer(PointerCursor cursor) override;
    void release_pointer() override;
    std::optional<PixelPoint> cursor_position() const override;
    void set_cursor(PointerCursor cursor) override;
    WindowResult set_fixed_canvas_dpi(std::optional<std::uint32_t> dpi) override;
    WindowResult set_blur_behind(std::span<const PixelRect> region) override;
    bool animations_enabled() const override;
    OverlayClock::time_point now() const override;
    WindowResult wait(std::optional<OverlayClock::time_point> deadline) override;
    Waker waker() override;

    // ---- The test's side; safe from another thread ----
    struct Presented {
        std::uint32_t width = 0;
        std::uint32_t height = 0;
        OverlayClock::time_point at{};
        std::optional<std::vector<PixelRect>> changed;  // none: the whole picture
    };
    struct Seen {
        FakeOverlayWindow window;
        bool click_through = true;
        bool grabbed = false;
        PointerCursor cursor = PointerCursor::Arrow;
        std::optional<std::uint32_t> fixed_dpi;
        std::vector<PixelRect> blur_behind;
        int blur_sets = 0;
        std::vector<Presented> presents;
        int turns = 0;  // sleeps the loop took
        int grabs = 0;
        bool animations = true;
        // Presents answered "still drawing" before the next one goes through.
        int busy_presents = 0;
        // With `keep_frames`, the last presented picture, row by row.
        bool keep_frames = false;
        std::vector<std::uint32_t> last_frame;
        std::optional<std::string> fail_next_input;
    };
    // Runs `f` on the shared record under the lock.
    template <class F>
    auto with(F&& f) {
        std::lock_guard lock(mu_);
        return f(seen_);
    }
    // Queues messages and wakes the loop. The pointer kinds also move the
    // pointer there.
    void push(OverlayInput input);
    // Moves the clock and wakes the loop.
    void advance(OverlayClock::duration d);
    // Waits until the loop sleeps with nothing due on the clock: no deadline
    // or one still ahead, nothing queued. False after `limit` of real time.
    bool wait_until_idle(std::chrono::milliseconds limit = std::chrono::milliseconds(5000));

  private:
    bool idle_locked() const;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    Seen seen_;
    std::deque<OverlayInput> inputs_;
    OverlayClock::time_point clock_;
    PixelPoint pointer_{};
    bool woken_ = false;
    bool sleeping_ = false;
    std::optional<OverlayClock::time_point> sleep_deadline_;
};

}  // namespace tsr::platform
