/*
 * Computes a card's rounded shape as a stack of pixel rectangles and passes it to a setter when it
 * differs from the shape last accepted. The update first builds the wanted region, empty for a
 * hidden card, then compares it with the stored one. FrostedBackdrop carries that stored region
 * from frame to frame, so the same object has to be passed in each time.
 */
#include "common/result.hpp"
#include "subtitle/frosted_backdrop.hpp"

#include <algorithm>
#include <cmath>

namespace tsr {

namespace {

std::int32_t px(double v) {
    const double r = std::round(v);
    return static_cast<std::int32_t>(std::clamp(r, -2147483648.0, 2147483647.0));
}

}  // namespace

std::vector<platform::PixelRect> backdrop_region(float width, float height, float margin, float dpi, float offset) {
    const double s = std::max(dpi, 96.0f) / 96.0;
    // The rounded size is added to the rounded left and top, so moving the card by `offset` cannot
    // change its pixel size.
    const std::int32_t left = px(margin * s), top = px((offset + margin) * s);
    const std::int32_t right = left + px((width - 2 * margin) * s), bottom = top + px((height - 2 * margin) * s);
    if (right <= left || bottom <= top) return {};
    const std::int32_t radius = std::min({px(12 * s), (right - left) / 2, (bottom - top) / 2});
    // Each pixel row of a corner is as wide as the circle is at its middle;
    // rows of the same width are one rectangle.
    std::vector<std::pair<std::int32_t, std::int32_t>> bands;  // inset, rows
    for (std::int32_t j = 0; j < radius; ++j) {
        // With radius 12 and j = 0, dy is 11.5 and the half-chord 3.43, so the inset is 8.57,
        // rounded to 9.
        const double dy = radius - j - 0.5;
        const std::int32_t inset = px(radius - std::sqrt(static_cast<double>(radius) * radius - dy * dy));
        if (!bands.empty() && bands.back().first == inset) ++bands.back().second;
        else bands.push_back({inset, 1});
    }
    std::vector<platform::PixelRect> region;
    std::int32_t y = top;
    for (const auto& [inset, rows] : bands) {
        region.push_back({left + inset, y, right - inset, y + rows});
        y += rows;
    }
    region.push_back({left, top + radius, right, bottom - radius});
    y = bottom - radius;
    for (auto it = bands.rbegin(); it != bands.rend(); ++it) {
        region.push_back({left + it->first, y, right - it->first, y + it->second});
        y += it->second;
    }
    return region;
}

tsr::Result<void> update_frosted_backdrop(FrostedBackdrop& backdrop, const BlurRegionSetter& set_region,
                                                         bool visible, float width, float height, float margin,
                                                         float dpi, float offset) {
    if (!backdrop.created && !visible) return {};
    std::vector<platform::PixelRect> wanted;
    if (visible) wanted = backdrop_region(width, height, margin, dpi, offset);
    // Hidden frames after the removal stop here too, since both regions are then empty.
    if (backdrop.created && wanted == backdrop.region) return {};
    const std::string_view prefix = backdrop.created ? "更新磨砂背景失败：" : "创建磨砂背景失败：";
    if (!set_region) return std::unexpected(std::string(prefix) + "窗口不可用");
    TSR_TRY_PREFIXED(prefix, set_region(wanted));
    // Recorded after the setter succeeded, so a failed call is tried again on the next frame.
    backdrop.created = true;
    backdrop.region = std::move(wanted);
    return {};
}

}  // namespace tsr
