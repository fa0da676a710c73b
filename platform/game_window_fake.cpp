/*
 * Answers from the settings in w_ instead of a display, ignoring the window id.
 */
#include "common/result.hpp"
#include "platform/game_window_fake.hpp"

namespace tsr::platform {

tsr::Result<PixelSize> FakeGameWindows::capture_size(GameWindowId) {
    if (w_.capture) return *w_.capture;
    return w_.client;
}

tsr::Result<WindowGrab> FakeGameWindows::grab(GameWindowId, PixelRect area) {
    // Counted before the error check, so failed grabs count too.
    ++grabs_;
    if (w_.grab_error) return std::unexpected(*w_.grab_error);
    WindowGrab g;
    g.window_size = w_.grabbed_size.value_or(w_.client.value_or(PixelSize{}));
    g.rgb.reserve(std::size_t(area.width()) * std::size_t(area.height()) * 3);
    for (std::int32_t y = area.top; y < area.bottom; ++y)
        for (std::int32_t x = area.left; x < area.right; ++x) {
            // Without a pixel function the picture is black.
            const auto c = w_.pixel ? w_.pixel(x, y) : std::array<std::uint8_t, 3>{0, 0, 0};
            g.rgb.insert(g.rgb.end(), c.begin(), c.end());
        }
    // Runs once the grab is complete, so what it changes in w_ shows only in later calls.
    if (w_.after_grab) w_.after_grab(w_);
    return g;
}

}  // namespace tsr::platform
