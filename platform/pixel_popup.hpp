#pragma once
// A small topmost window that shows a premultiplied ARGB pixel square and
// lets every press through: never focused, never managed by the window
// manager, no input area. And a repeating timer on the window thread's main
// context to animate it.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "common/result.hpp"
#include "platform/window_surface.hpp"

namespace tsr::platform {

class PixelPopup {
  public:
    virtual ~PixelPopup() = default;
    // Shows `pixels` (width × height of the popup, top row first,
    // premultiplied 0xAARRGGBB).
    virtual tsr::Result<void> present(std::span<const std::uint32_t> pixels) = 0;
};

// Opens the popup at `rect` on the X display (null: $DISPLAY), mapped at once.
tsr::Result<std::unique_ptr<PixelPopup>> open_x11_pixel_popup(PixelRect rect,
                                                                             const char* display_name = nullptr);

// Calls `tick` every `period` on the thread that runs the default GLib main
// context until the handle goes. The handle must be dropped on that thread.
class WindowTimer {
  public:
    virtual ~WindowTimer() = default;
};
tsr::Result<std::unique_ptr<WindowTimer>> start_window_timer(std::chrono::milliseconds period,
                                                                           std::function<void()> tick);

}  // namespace tsr::platform
