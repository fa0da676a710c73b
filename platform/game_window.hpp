#pragma once
// The foreground game window as chat capture needs it: which window is in
// front, whose program it is, where it lies against its monitor, and the
// pixels of one part of it. Physical pixels of the virtual screen.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "platform/window_surface.hpp"

namespace tsr::platform {

using GameWindowId = std::uint64_t;

// One grab of a window part: the window's size at the moment of the grab and
// the part's pixels as red, green, blue rows from the top, unpadded.
struct WindowGrab {
    PixelSize window_size;
    std::vector<std::uint8_t> rgb;
};

class GameWindows {
  public:
    virtual ~GameWindows() = default;
    // The window in front; nullopt when there is none.
    virtual std::optional<GameWindowId> foreground_window() = 0;
    virtual bool is_minimised(GameWindowId window) = 0;
    virtual bool is_visible(GameWindowId window) = 0;
    // The file name of the owning program's image.
    virtual tsr::Result<std::string> image_name(GameWindowId window) = 0;
    // The drawable area without decorations.
    virtual tsr::Result<PixelSize> client_size(GameWindowId window) = 0;
    // The window with its frame, on the virtual screen.
    virtual tsr::Result<PixelRect> window_rect(GameWindowId window) = 0;
    // The whole monitor the window lies on.
    virtual tsr::Result<PixelRect> monitor_rect(GameWindowId window) = 0;
    // The size a capture of the window would have now.
    virtual tsr::Result<PixelSize> capture_size(GameWindowId window) = 0;
    // The part `area` of the window's client area (inside its size).
    virtual tsr::Result<WindowGrab> grab(GameWindowId window, PixelRect area) = 0;
};

// The monitor sharing the most area with `rect`, else the one nearest to it
// (ties to the first); nullopt only for an empty list.
std::optional<std::size_t> monitor_for_rect(const std::vector<PixelRect>& monitors, PixelRect rect);

// Loader programs that run a Windows program as their own process: the
// program's name is then its first argument.
bool is_windows_loader_name(std::string_view file_name);
// The part after the last "\" or "/" (the whole text when there is none).
std::string_view last_path_part(std::string_view path);

// The X display's focused window through the window manager's hints.
tsr::Result<std::unique_ptr<GameWindows>> open_x11_game_windows(const char* display_name = nullptr);

}  // namespace tsr::platform
