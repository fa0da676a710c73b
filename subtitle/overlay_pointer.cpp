/*
 * Turns pointer positions into setup frame zones and cursor shapes, and drag distances into
 * overlay sizes. The functions keep no state, so a result depends on the arguments alone. For a
 * drag, dx must therefore be the whole distance from where width and scale were taken, not the
 * last step.
 */
#include "subtitle/overlay_pointer.hpp"

#include <algorithm>
#include <cmath>

#include "common/subtitle_design.hpp"

namespace tsr {

std::uint16_t hit_test_setup_frame(std::optional<platform::PixelPoint> point, std::uint8_t mode,
                                   const DipRect& f, std::uint32_t dpi) {
    if (!point) return kZoneUnknown;
    if (mode == kInteractMove) return kZoneMove;
    // The frame is in DIPs, so pixels are scaled down first: at 144 dpi, pixel 300 becomes 200. A
    // dpi below 96 counts as 96.
    const float scale = static_cast<float>(std::max(dpi, 96u)) / 96.0f;
    const float x = static_cast<float>(point->x) / scale, y = static_cast<float>(point->y) / scale;
    constexpr float m = 10;
    const bool in_x = f.left - m <= x && x <= f.right + m;
    const bool in_y = f.top - m <= y && y <= f.bottom + m;
    const bool near_l = std::abs(x - f.left) <= m && in_y;
    const bool near_r = std::abs(x - f.right) <= m && in_y;
    const bool near_t = std::abs(y - f.top) <= m && in_x;
    const bool near_b = std::abs(y - f.bottom) <= m;
    // On a frame at most 20 DIPs high a point can be near both top and bottom; the top corners
    // then win. Top and bottom edges away from a corner only move.
    if (near_b) {
        if (near_l) return near_t && in_x ? kZoneTopLeft : in_x ? kZoneBottomLeft : kZoneLeft;
        if (near_t) return near_r ? kZoneTopRight : kZoneMove;
        if (near_r) return in_x ? kZoneBottomRight : kZoneRight;
        return kZoneMove;
    }
    if (near_l) return near_t ? kZoneTopLeft : kZoneLeft;
    if (near_t) return near_r ? kZoneTopRight : kZoneMove;
    if (near_r) return kZoneRight;
    return kZoneMove;
}

platform::PointerCursor zone_cursor(std::uint16_t zone) {
    using platform::PointerCursor;
    switch (zone) {
        case kZoneTopLeft:
        case kZoneBottomRight: return PointerCursor::SizeNwse;
        case kZoneBottomLeft:
        case kZoneTopRight: return PointerCursor::SizeNesw;
        case kZoneLeft:
        case kZoneRight: return PointerCursor::SizeWe;
        default: return PointerCursor::Move;
    }
}

namespace {
std::uint32_t round_u32(double v) {
    // Written as a negation so that NaN also gives 0; converting NaN or an out-of-range value to
    // an integer is undefined.
    if (!(v > 0)) return 0;
    return v >= 4294967295.0 ? 4294967295u : static_cast<std::uint32_t>(std::round(v));
}
}  // namespace

DragSize drag_setup_geometry(std::uint32_t width, std::uint32_t scale, float dx, bool left_edge, bool corner) {
    // Pulling the left edge leftwards widens the overlay, so a dx of -30 adds 30.
    if (left_edge) dx = -dx;
    const double w = width, s = scale;
    if (!corner) return {std::clamp(round_u32(w + dx), kOverlayMinWidth, kOverlayMaxWidth), scale};
    // A NaN bound (a zero start) takes its first term.
    auto max_first = [](double a, double b) { return std::isnan(a) || std::isnan(b) ? a : std::max(a, b); };
    auto min_first = [](double a, double b) { return std::isnan(a) || std::isnan(b) ? a : std::min(a, b); };
    // The bounds always include 1, so a drag of zero length keeps the factor at 1.
    const double lower = std::min(max_first(kOverlayMinWidth / w, kOverlayMinScale / s), 1.0);
    const double upper = std::max(min_first(kOverlayMaxWidth / w, kOverlayMaxScale / s), 1.0);
    // Width 400 with dx 100 gives 1.25, which takes a scale of 100 to 125 if the limits allow.
    // Limiting the shared factor, not each result, keeps the two in proportion.
    const double factor = std::clamp((dx + w) / w, lower, std::max(lower, upper));
    return {std::clamp(round_u32(w * factor), kOverlayMinWidth, kOverlayMaxWidth),
            std::clamp(round_u32(factor * s), kOverlayMinScale, kOverlayMaxScale)};
}

}  // namespace tsr
