#pragma once
// A scripted desktop for chat capture: one window in front (or none) with
// every fact and failure set by the test, and pixels drawn by a function.
#include <array>
#include <functional>

#include "common/result.hpp"
#include "platform/game_window.hpp"

namespace tsr::platform {

struct FakeGameWindow {
    std::optional<GameWindowId> foreground = 1;
    bool minimised = false;
    bool visible = true;
    tsr::Result<std::string> image = std::string("VALORANT-Win64-Shipping.exe");
    tsr::Result<PixelSize> client{PixelSize{1920, 1080}};
    tsr::Result<PixelRect> frame{PixelRect{0, 0, 1920, 1080}};
    tsr::Result<PixelRect> monitor{PixelRect{0, 0, 1920, 1080}};
    // Unset: the client size.
    std::optional<tsr::Result<PixelSize>> capture;
    // The window's size at the grab; unset: the client size.
    std::optional<PixelSize> grabbed_size;
    // Colour of a client pixel; unset: black.
    std::function<std::array<std::uint8_t, 3>(std::int32_t x, std::int32_t y)> pixel;
    std::optional<std::string> grab_error;
    // Runs after the grab, before the window is looked at again.
    std::function<void(FakeGameWindow&)> after_grab;
};

class FakeGameWindows final : public GameWindows {
  public:
    explicit FakeGameWindows(FakeGameWindow w = {}) : w_(std::move(w)) {}
    FakeGameWindow& window() { return w_; }
    int grabs() const { return grabs_; }

    std::optional<GameWindowId> foreground_window() override { return w_.foreground; }
    bool is_minimised(GameWindowId) override { return w_.minimised; }
    bool is_visible(GameWindowId) override { return w_.visible; }
    tsr::Result<std::string> image_name(GameWindowId) override { return w_.image; }
    tsr::Result<PixelSize> client_size(GameWindowId) override { return w_.client; }
    tsr::Result<PixelRect> window_rect(GameWindowId) override { return w_.frame; }
    tsr::Result<PixelRect> monitor_rect(GameWindowId) override { return w_.monitor; }
    tsr::Result<PixelSize> capture_size(GameWindowId) override;
    tsr::Result<WindowGrab> grab(GameWindowId window, PixelRect area) override;

  private:
    FakeGameWindow w_;
    int grabs_ = 0;
};

}  // namespace tsr::platform
