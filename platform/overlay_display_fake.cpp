/*
 * Plays the display in memory so a test can drive a render loop on another thread. The loop's
 * calls and the test's calls meet in one record, a message queue and a clock, all guarded by mu_.
 * The loop sleeps in wait on cv_ until a message, a wake-up or a due deadline; push, advance and
 * the waker change that state and notify. wait_until_idle listens on the same cv_ to learn when
 * the loop has gone back to sleep.
 */
#include "common/result.hpp"
#include "platform/overlay_display.hpp"

namespace tsr::platform {

// The work area ends at 1040, leaving 40 rows for the bar.
FakeOverlayDisplay::FakeOverlayDisplay() {
    // A 1920 × 1080 monitor with the task bar at the bottom.
    seen_.window.monitors = {{{0, 0, 1920, 1080}, {0, 0, 1920, 1040}, 96}};
}

// mu_ is not recursive: a function passed to with must use the record it is given and not call
// back into methods like this one, or it deadlocks.
tsr::Result<PixelRect> FakeOverlayDisplay::window_rect() const {
    std::lock_guard lock(mu_);
    return seen_.window.window_rect();
}
WindowResult FakeOverlayDisplay::set_window_pos(std::optional<PixelPoint> origin, std::optional<PixelSize> size,
                                                bool raise) {
    std::lock_guard lock(mu_);
    auto moved = seen_.window.set_window_pos(origin, size, raise);
    // Queued as a real window reports its own changes. No notify is needed for a loop that makes
    // this call itself: wait checks inputs_ before it sleeps.
    if (moved) inputs_.push_back({OverlayInput::Kind::Configured, {}});
    return moved;
}
WindowResult FakeOverlayDisplay::show(bool visible) {
    std::lock_guard lock(mu_);
    return seen_.window.show(visible);
}
WindowResult FakeOverlayDisplay::raise() {
    std::lock_guard lock(mu_);
    return seen_.window.raise();
}
WindowResult FakeOverlayDisplay::set_input_region(PixelSize size) {
    std::lock_guard lock(mu_);
    return seen_.window.set_input_region(size);
}
std::uint32_t FakeOverlayDisplay::dpi() const {
    std::lock_guard lock(mu_);
    return seen_.window.dpi();
}
std::optional<OverlayMonitor> FakeOverlayDisplay::monitor_at(PixelPoint point) const {
    std::lock_guard lock(mu_);
    return seen_.window.monitor_at(point);
}
std::optional<OverlayMonitor> FakeOverlayDisplay::monitor_of_window() const {
    std::lock_guard lock(mu_);
    return seen_.window.monitor_of_window();
}

WindowResult FakeOverlayDisplay::set_click_through(bool on) {
    std::lock_guard lock(mu_);
    seen_.click_through = on;
    // The grab ends without a GrabLost message, since this is our own release.
    if (on) seen_.grabbed = false;
    return {};
}
bool FakeOverlayDisplay::click_through() const {
    std::lock_guard lock(mu_);
    return seen_.click_through;
}

tsr::Result<std::unique_ptr<Canvas>> FakeOverlayDisplay::make_frame_canvas(std::uint32_t width_px,
                                                                          std::uint32_t height_px, float dpi) {
    return make_cairo_canvas(width_px, height_px, dpi);
}

tsr::Result<bool> FakeOverlayDisplay::present(const Canvas& frame,
                                              const std::optional<std::vector<PixelRect>>& changed) {
    std::lock_guard lock(mu_);
    // With busy_presents at 2, two calls return false and record nothing; the third goes through.
    if (seen_.busy_presents > 0) {
        --seen_.busy_presents;
        return false;
    }
    seen_.presents.push_back({frame.pixel_width(), frame.pixel_height(), clock_, changed});
    if (seen_.keep_frames) {
        const std::uint32_t w = frame.pixel_width(), h = frame.pixel_height();
        // The parts land on the picture the window has, as on a real one.
        const bool parts = changed && seen_.last_frame.size() == static_cast<std::size_t>(w) * h;
        // With no list of parts, or a kept picture of another pixel count, there is nothing to
        // patch: the buffer is cleared and the whole frame copied, even if only parts were named.
        if (!parts) seen_.last_frame.assign(static_cast<std::size_t>(w) * h, 0);
        // Rectangles may reach past the frame: left -5 and right 10 on a width of 8 become 0 and
        // 8. The 64-bit clamp holds both negative values and the full unsigned range.
        const auto clamp = [](std::int32_t v, std::uint32_t hi) {
            return static_cast<std::uint32_t>(std::clamp<std::int64_t>(v, 0, hi));
        };
        const PixelRect all{0, 0, static_cast<std::int32_t>(w), static_cast<std::int32_t>(h)};
        for (const PixelRect& c : parts ? *changed : std::vector<PixelRect>{all})
            for (std::uint32_t y = clamp(c.top, h); y < clamp(c.bottom, h); ++y)
                for (std::uint32_t x = clamp(c.left, w); x < clamp(c.right, w); ++x)
                    seen_.last_frame[static_cast<std::size_t>(y) * w + x] = frame.pixel(x, y);
    }
    return true;
}

tsr::Result<std::optional<OverlayInput>> FakeOverlayDisplay::next_input() {
    std::lock_guard lock(mu_);
    // A scripted failure is reported once and ahead of queued messages, which stay for the next
    // call.
    if (seen_.fail_next_input) {
        auto e = std::move(*seen_.fail_next_input);
        seen_.fail_next_input.reset();
        return std::unexpected(std::move(e));
    }
    if (inputs_.empty()) return std::nullopt;
    OverlayInput in = inputs_.front();
    inputs_.pop_front();
    return in;
}

WindowResult FakeOverlayDisplay::grab_pointer(PointerCursor cursor) {
    std::lock_guard lock(mu_);
    seen_.grabbed = true;
    seen_.cursor = cursor;
    ++seen_.grabs;
    return {};
}
void FakeOverlayDisplay::release_pointer() {
    std::lock_guard lock(mu_);
    seen_.grabbed = false;
}
std::optional<PixelPoint> FakeOverlayDisplay::cursor_position() const {
    std::lock_guard lock(mu_);
    return pointer_;
}
void FakeOverlayDisplay::set_cursor(PointerCursor cursor) {
    std::lock_guard lock(mu_);
    seen_.cursor = cursor;
}
WindowResult FakeOverlayDisplay::set_blur_behind(std::span<const PixelRect> region) {
    std::lock_guard lock(mu_);
    // Copied, because the span only borrows the caller's rectangles.
    seen_.blur_behind.assign(region.begin(), region.end());
    ++seen_.blur_sets;
    return {};
}

WindowResult FakeOverlayDisplay::set_fixed_canvas_dpi(std::optional<std::uint32_t> dpi) {
    std::lock_guard lock(mu_);
    seen_.fixed_dpi = dpi;
    return {};
}
bool FakeOverlayDisplay::animations_enabled() const {
    std::lock_guard lock(mu_);
    return seen_.animations;
}

OverlayClock::time_point FakeOverlayDisplay::now() const {
    std::lock_guard lock(mu_);
    return clock_;
}

// Leaves clock_ alone, as only advance moves it. Messages stay queued for next_input, so a loop
// that waits again without reading them returns at once.
WindowResult FakeOverlayDisplay::wait(std::optional<OverlayClock::time_point> deadline) {
    std::unique_lock lock(mu_);
    ++seen_.turns;
    sleeping_ = true;
    sleep_deadline_ = deadline;
    // sleeping_ and the deadline have changed, which may be what wait_until_idle is waiting for.
    cv_.notify_all();
    // Nothing else happens on the fake screen: a deadline is reached at once
    // unless the test holds the clock (a wake or input always ends the sleep).
    cv_.wait(lock, [&] { return woken_ || !inputs_.empty() || (deadline && clock_ >= *deadline); });
    // Cleared whatever ended the sleep, so several wakes before this point count as one.
    woken_ = false;
    sleeping_ = false;
    cv_.notify_all();
    return {};
}

Waker FakeOverlayDisplay::waker() {
    return [this]() -> tsr::Result<void> {
        std::lock_guard lock(mu_);
        // The flag outlasts the notify: a wake given while the loop is busy makes its next wait
        // return at once.
        woken_ = true;
        cv_.notify_all();
        return {};
    };
}

// The pointer moves when the message is queued, not when it is read, so cursor_position can be
// ahead of next_input.
void FakeOverlayDisplay::push(OverlayInput input) {
    std::lock_guard lock(mu_);
    if (input.kind == OverlayInput::Kind::ButtonDown || input.kind == OverlayInput::Kind::ButtonUp ||
        input.kind == OverlayInput::Kind::Motion)
        pointer_ = input.at;
    inputs_.push_back(input);
    cv_.notify_all();
}

void FakeOverlayDisplay::advance(OverlayClock::duration d) {
    std::lock_guard lock(mu_);
    // With the clock at 0 and a deadline at 16 ms, advancing 10 ms leaves the loop asleep; 6 ms
    // more reaches the deadline and ends the sleep.
    clock_ += d;
    cv_.notify_all();
}

// Call with mu_ held. sleeping_ alone is not enough: after a push it stays true until the loop's
// thread runs, and a test would go on before the message was handled. The deadline test is the
// exact opposite of the one in wait.
bool FakeOverlayDisplay::idle_locked() const {
    return sleeping_ && !woken_ && inputs_.empty() && (!sleep_deadline_ || *sleep_deadline_ > clock_);
}

bool FakeOverlayDisplay::wait_until_idle(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    // The limit runs on real time, not on clock_, so a loop that never settles yields false
    // instead of hanging the test.
    return cv_.wait_for(lock, limit, [&] { return idle_locked(); });
}

}  // namespace tsr::platform
