#pragma once
// The screen as the windows around the caption need it: the monitors with
// their work areas and scale factor, and where the pointer is. Physical
// pixels of the virtual screen throughout.
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "platform/window_surface.hpp"

namespace tsr::platform {

struct MonitorArea {
    PixelRect bounds;     // the whole monitor
    PixelRect work_area;  // without panels and docks; the monitor itself when none are known
    double scale = 1.0;   // device pixels per logical pixel
    bool operator==(const MonitorArea&) const = default;
};

class DesktopScreen {
  public:
    virtual ~DesktopScreen() = default;
    // In the system's order. Safe to call from several threads.
    virtual tsr::Result<std::vector<MonitorArea>> monitors() = 0;
    // Nullopt when the pointer cannot be read.
    virtual std::optional<PixelPoint> pointer() = 0;
};

// The monitor that holds the point, else the one nearest to it (ties to the
// first); nullopt only for an empty list.
std::optional<std::size_t> nearest_monitor(const std::vector<MonitorArea>& monitors, PixelPoint point);

// The X display's monitors (XRandR), their work areas (_NET_WORKAREA, cut to
// each monitor) and the toolkit's one scale for every monitor (GDK_SCALE).
tsr::Result<std::unique_ptr<DesktopScreen>> open_x11_desktop_screen(const char* display_name = nullptr);

}  // namespace tsr::platform
