#include "client/main_window.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tsr {

namespace {

constexpr std::int64_t kMaxI32 = std::numeric_limits<std::int32_t>::max();

std::int32_t saturate(std::int64_t v) { return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, 0, kMaxI32)); }

bool side_ok(std::uint32_t v) { return v >= 1 && v <= 65535; }

// Inset of the corner ellipse's edge from the round rectangle's side, for
// the pixel row whose centre lies `dy` above the ellipse's centre line.
std::int32_t corner_inset(double rx, double ry, double dy) {
    if (dy <= 0 || ry <= 0) return 0;
    if (dy >= ry) return static_cast<std::int32_t>(std::ceil(rx));
    double dx = rx * std::sqrt(1.0 - (dy / ry) * (dy / ry));
    return static_cast<std::int32_t>(std::lround(rx - dx));
}

}  // namespace

std::int32_t dip_to_pixels(std::uint32_t dip, std::uint32_t dpi) {
    if (dpi < 97) dpi = kDefaultDpi;
    std::uint64_t px = (static_cast<std::uint64_t>(dip) * dpi + 48) / 96;
    return px > static_cast<std::uint64_t>(kMaxI32) ? static_cast<std::int32_t>(kMaxI32) : static_cast<std::int32_t>(px);
}

std::expected<void, std::string> check_reveal_request(std::string_view window, std::uint32_t width_dip,
                                                      std::uint32_t height_dip) {
    if (window != kMainWindowLabel || !side_ok(width_dip) || !side_ok(height_dip))
        return std::unexpected(std::string(kInvalidRevealSize));
    return {};
}

RevealPlan plan_reveal(PixelSize client, std::uint32_t width_dip, std::uint32_t height_dip, std::uint32_t dpi) {
    RevealPlan p;
    p.reveal.width = std::min(dip_to_pixels(width_dip, dpi), client.width);
    p.reveal.height = std::min(dip_to_pixels(height_dip, dpi), client.height);
    p.settled = p.reveal == client;
    return p;
}

PixelRect reveal_rect_in_window(PixelRect window_on_screen, PixelPoint client_origin_on_screen, PixelSize client,
                                PixelSize reveal) {
    PixelRect r;
    r.left = client_origin_on_screen.x + (client.width - reveal.width) / 2 - window_on_screen.left;
    r.top = client_origin_on_screen.y + (client.height - reveal.height) / 2 - window_on_screen.top;
    r.right = r.left + reveal.width;
    r.bottom = r.top + reveal.height;
    return r;
}

std::vector<PixelRect> rounded_region_bands(PixelRect reveal, std::int32_t corner) {
    std::vector<PixelRect> bands;
    if (reveal.width() <= 0 || reveal.height() <= 0) return bands;
    // The round rectangle before the bound.
    const PixelRect rr{reveal.left - 1, reveal.top - 1, reveal.right + 2, reveal.bottom + 2};
    const double rx = std::min<double>(corner, rr.width()) / 2.0;
    const double ry = std::min<double>(corner, rr.height()) / 2.0;
    for (std::int32_t y = reveal.top; y < reveal.bottom; ++y) {
        const double centre = y + 0.5;
        const double above = (rr.top + ry) - centre;     // into the top corners
        const double below = centre - (rr.bottom - ry);  // into the bottom corners
        const std::int32_t inset = corner_inset(rx, ry, std::max(above, below));
        const std::int32_t left = std::max(rr.left + inset, reveal.left);
        const std::int32_t right = std::min(rr.right - inset, reveal.right);
        if (left >= right) continue;
        if (!bands.empty() && bands.back().bottom == y && bands.back().left == left && bands.back().right == right)
            bands.back().bottom = y + 1;
        else
            bands.push_back(PixelRect{left, y, right, y + 1});
    }
    return bands;
}

std::expected<std::uint32_t, std::string> min_content_size_value(bool enabled, std::uint32_t width_dip,
                                                                 std::uint32_t height_dip) {
    if (!enabled) return 0u;
    if (!side_ok(width_dip) || !side_ok(height_dip)) return std::unexpected(std::string(kInvalidMinimumSize));
    return width_dip * 65536u + height_dip;
}

PixelSize min_tracking_size(PixelSize current, PixelSize window, PixelSize client, std::uint32_t min_content_value,
                            std::uint32_t dpi) {
    if (min_content_value == 0) return current;
    const std::int64_t frame_w = std::max<std::int64_t>(0, std::int64_t{window.width} - client.width);
    const std::int64_t frame_h = std::max<std::int64_t>(0, std::int64_t{window.height} - client.height);
    const std::int32_t want_w = saturate(frame_w + dip_to_pixels(min_content_value >> 16, dpi));
    const std::int32_t want_h = saturate(frame_h + dip_to_pixels(min_content_value & 0xFFFFu, dpi));
    return PixelSize{std::max(current.width, want_w), std::max(current.height, want_h)};
}

}  // namespace tsr
