#pragma once
// The caption overlay's window as placement sees it: its rectangle on the
// screen in pixels, moving and sizing it (always on top), showing and hiding
// it, the interactive region, its DPI and the monitors' work areas. The
// overlay display (overlay_display.hpp) implements it on X11; the fake window
// below keeps the same state in memory, with a DPI per monitor, for tests.
#include <cstdint>
#include <expected>
#include <memory>
#include <string_view>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "platform/canvas.hpp"
#include "platform/window_surface.hpp"

namespace tsr::platform {

struct OverlayMonitor {
    PixelRect area;
    PixelRect work;
    std::uint32_t dpi = 96;
    bool operator==(const OverlayMonitor&) const = default;
};

using WindowResult = tsr::Result<void>;

// The first monitor the rectangle overlaps, else the first (primary) one.
inline std::optional<OverlayMonitor> monitor_of_rect(const std::vector<OverlayMonitor>& monitors, const PixelRect& r) {
    for (const auto& m : monitors)
        if (r.left < m.area.right && m.area.left < r.right && r.top < m.area.bottom && m.area.top < r.bottom) return m;
    if (monitors.empty()) return std::nullopt;
    return monitors.front();
}

class OverlayWindow {
  public:
    virtual ~OverlayWindow() = default;
    virtual tsr::Result<PixelRect> window_rect() const = 0;
    // Moves and/or sizes the window; `raise` also puts it above the others.
    virtual WindowResult set_window_pos(std::optional<PixelPoint> origin, std::optional<PixelSize> size,
                                        bool raise) = 0;
    virtual WindowResult show(bool visible) = 0;
    virtual WindowResult raise() = 0;
    // The part of the window that takes pointer input, from its top left.
    virtual WindowResult set_input_region(PixelSize size) = 0;
    // The window's DPI (never below 96).
    virtual std::uint32_t dpi() const = 0;
    // The monitor holding the point; none when no monitor does.
    virtual std::optional<OverlayMonitor> monitor_at(PixelPoint point) const = 0;
    // The monitor of the window, or the primary one when it is on none.
    virtual std::optional<OverlayMonitor> monitor_of_window() const = 0;
};

class FakeOverlayWindow final : public OverlayWindow {
  public:
    tsr::Result<PixelRect> window_rect() const override { return rect; }
    WindowResult set_window_pos(std::optional<PixelPoint> origin, std::optional<PixelSize> size, bool raised) override {
        if (fail_next_move) {
            fail_next_move = false;
            return std::unexpected(std::string("窗口调整失败 (0x80004005)"));
        }
        if (origin) rect = {origin->x, origin->y, origin->x + rect.width(), origin->y + rect.height()};
        if (size) rect = {rect.left, rect.top, rect.left + size->width, rect.top + size->height};
        ++moves;
        if (raised) ++raises;
        return {};
    }
    WindowResult show(bool v) override {
        visible = v;
        return {};
    }
    WindowResult raise() override {
        ++raises;
        return {};
    }
    WindowResult set_input_region(PixelSize size) override {
        region = size;
        ++region_sets;
        return {};
    }
    std::uint32_t dpi() const override {
        // The DPI of the monitor holding the window's centre.
        const PixelPoint centre{(rect.left + rect.right) / 2, (rect.top + rect.bottom) / 2};
        if (auto m = monitor_at(centre)) return m->dpi;
        return monitors.empty() ? 96 : monitors.front().dpi;
    }
    std::optional<OverlayMonitor> monitor_at(PixelPoint p) const override {
        for (const auto& m : monitors)
            if (p.x >= m.area.left && p.x < m.area.right && p.y >= m.area.top && p.y < m.area.bottom) return m;
        return std::nullopt;
    }
    std::optional<OverlayMonitor> monitor_of_window() const override { return monitor_of_rect(monitors, rect); }

    PixelRect rect{0, 0, 1, 1};
    bool visible = false;
    std::optional<PixelSize> region;
    std::vector<OverlayMonitor> monitors;
    int moves = 0;
    int raises = 0;
    int region_sets = 0;
    bool fail_next_move = false;
};

inline constexpr std::string_view kOverlayWindowClass = "TessarinD3D11SubtitleOverlay";
inline constexpr std::string_view kOverlayWindowTitle = "岚音桥字幕源（显卡采集）";

// The image data of a canvas made by make_cairo_canvas: premultiplied
// 0xAARRGGBB rows.
struct CanvasImage {
    const unsigned char* data = nullptr;
    int stride = 0;
    int width = 0;
    int height = 0;
};
tsr::Result<CanvasImage> canvas_image(const Canvas& canvas);

}  // namespace tsr::platform
