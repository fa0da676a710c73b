#pragma once
// The client's own frameless main window: the rounded area of it that shows,
// which the page grows step by step until it covers the window ("settled"),
// the minimum content size the page asks for, and the visibility reports.
//
// The geometry is plain arithmetic on pixels, kept apart from the window
// system so that it can be checked on its own.
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "platform/window_surface.hpp"

namespace tsr {

inline constexpr std::string_view kMainWindowLabel = "main";
inline constexpr std::string_view kSettledRegionProperty = "Tessarin.SettledRoundedRegion";
inline constexpr std::string_view kMainWindowVisibilityEvent = "main-window-visibility-changed";
inline constexpr std::uint32_t kStartRevealWidthDip = 400;
inline constexpr std::uint32_t kStartRevealHeightDip = 580;
inline constexpr std::uint32_t kCornerDip = 48;
inline constexpr std::uint32_t kDefaultDpi = 96;
inline constexpr std::string_view kInvalidRevealSize = "invalid main window reveal size";
inline constexpr std::string_view kInvalidMinimumSize = "invalid main window minimum size";
inline constexpr std::string_view kInvalidWindow = "invalid window";

using platform::PixelPoint;
using platform::PixelRect;
using platform::PixelSize;

// (dip × dpi + 48) / 96, the nearest pixel with halves up; a DPI below 97
// counts as 96; clamped to the largest signed 32-bit value.
std::int32_t dip_to_pixels(std::uint32_t dip, std::uint32_t dpi);

// The reveal size a page may ask for: the window must be "main" and each
// side 1..65535 DIP.
tsr::Result<void> check_reveal_request(std::string_view window, std::uint32_t width_dip,
                                                      std::uint32_t height_dip);

struct RevealPlan {
    PixelSize reveal;  // cut to the client area
    bool settled = false;  // the reveal covers the whole client area
};
RevealPlan plan_reveal(PixelSize client, std::uint32_t width_dip, std::uint32_t height_dip, std::uint32_t dpi);

// The shown area in window coordinates: the reveal centred in the client area.
PixelRect reveal_rect_in_window(PixelRect window_on_screen, PixelPoint client_origin_on_screen, PixelSize client,
                                PixelSize reveal);

// The rounded region: a round rectangle one pixel outside the reveal at the
// top left and two at the bottom right, with a `corner` × `corner` corner
// ellipse, bounded by the reveal. Returned as horizontal bands, top to bottom.
std::vector<PixelRect> rounded_region_bands(PixelRect reveal, std::int32_t corner);

// The process-wide minimum content size: width in the upper 16 bits, height
// in the lower, 0 for none. Enabled sizes must lie in 1..65535.
tsr::Result<std::uint32_t> min_content_size_value(bool enabled, std::uint32_t width_dip,
                                                                 std::uint32_t height_dip);

// The minimum tracking size once a minimum content size is set: the frame
// (window size minus client size, at least 0) plus the content minimum in
// pixels, never below what the window already asks for.
PixelSize min_tracking_size(PixelSize current, PixelSize window, PixelSize client, std::uint32_t min_content_value,
                            std::uint32_t dpi);

// The process-wide minimum content size (0: none), set by the page command
// and enforced on the main window.
std::uint32_t main_window_min_content_size();
void set_main_window_min_content_size(std::uint32_t value);

// The client's hooks on the main window. Everything runs on the window
// thread; one per process, made while the window is prepared at start-up.
class MainWindow {
  public:
    using EmitVisibility = std::function<void(bool visible)>;

    MainWindow(platform::WindowSurface& surface, EmitVisibility emit);
    MainWindow(const MainWindow&) = delete;
    MainWindow& operator=(const MainWindow&) = delete;

    tsr::Result<void> set_window_icon(std::string_view png);
    // Transparency, the frame hook (not opaque) and the visibility hook.
    tsr::Result<void> install_main_window_hooks();
    // `window` is the calling window's label.
    tsr::Result<void> install_min_size_hook(std::string_view window, bool opaque);
    tsr::Result<void> settle_main_window_region(std::string_view window, std::uint32_t width_dip,
                                                               std::uint32_t height_dip);
    tsr::Result<void> apply_rounded_region(const platform::SurfaceFrame& frame, PixelSize reveal,
                                                          bool clear_when_maximised);
    tsr::Result<void> refresh_settled_region();
    // Re-frames the window, re-applies a settled region and re-fits the view.
    tsr::Result<void> settle_main_window_webview(std::string_view window);
    // Applies the process-wide minimum content size to the window.
    void apply_min_content_size();

    bool settled() const { return settled_; }
    bool opaque() const { return opaque_; }

  private:
    void on_change(platform::SurfaceChange change);
    void check_visibility();

    platform::WindowSurface& surface_;
    EmitVisibility emit_;
    bool hooks_ = false;
    bool opaque_ = false;
    bool settled_ = false;  // the rounded region covers the client area and follows it
    bool last_visible_ = false;
    bool last_minimized_ = false;
};

}  // namespace tsr
