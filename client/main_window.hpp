#pragma once
// The client's own frameless main window: the rounded area of it that shows,
// which the page grows step by step until it covers the window ("settled"),
// the minimum content size the page asks for, and the visibility reports.
//
// The geometry is plain arithmetic on pixels, kept apart from the window
// system so that it can be checked on its own.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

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

struct PixelSize {
    std::int32_t width = 0;
    std::int32_t height = 0;
    bool operator==(const PixelSize&) const = default;
};

struct PixelPoint {
    std::int32_t x = 0;
    std::int32_t y = 0;
};

// Right and bottom are exclusive.
struct PixelRect {
    std::int32_t left = 0;
    std::int32_t top = 0;
    std::int32_t right = 0;
    std::int32_t bottom = 0;
    std::int32_t width() const { return right - left; }
    std::int32_t height() const { return bottom - top; }
    bool operator==(const PixelRect&) const = default;
};

// (dip × dpi + 48) / 96, the nearest pixel with halves up; a DPI below 97
// counts as 96; clamped to the largest signed 32-bit value.
std::int32_t dip_to_pixels(std::uint32_t dip, std::uint32_t dpi);

// The reveal size a page may ask for: the window must be "main" and each
// side 1..65535 DIP.
std::expected<void, std::string> check_reveal_request(std::string_view window, std::uint32_t width_dip,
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
std::expected<std::uint32_t, std::string> min_content_size_value(bool enabled, std::uint32_t width_dip,
                                                                 std::uint32_t height_dip);

// The minimum tracking size once a minimum content size is set: the frame
// (window size minus client size, at least 0) plus the content minimum in
// pixels, never below what the window already asks for.
PixelSize min_tracking_size(PixelSize current, PixelSize window, PixelSize client, std::uint32_t min_content_value,
                            std::uint32_t dpi);

}  // namespace tsr
