/*
 * Picks the monitor for a point by the smallest squared distance to its bounds, which is 0 inside,
 * so containment needs no separate test.
 */
#include "platform/desktop_screen.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>

namespace tsr::platform {

namespace {
// Squared distance from a point to a rectangle whose right and bottom edges are outside.
std::int64_t distance2(const PixelRect& r, PixelPoint p) {
    auto axis = [](std::int64_t v, std::int64_t lo, std::int64_t hi) -> std::int64_t {
        if (v < lo) return lo - v;
        // The last coordinate inside is hi - 1: with hi 1920, 1919 gives 0 and 1920 gives 1.
        if (v >= hi) return v - (hi - 1);
        return 0;
    };
    const std::int64_t dx = axis(p.x, r.left, r.right), dy = axis(p.y, r.top, r.bottom);
    return dx * dx + dy * dy;
}
}  // namespace

std::optional<std::size_t> nearest_monitor(const std::vector<MonitorArea>& monitors, PixelPoint point) {
    std::optional<std::size_t> best;
    std::int64_t best_d = std::numeric_limits<std::int64_t>::max();
    for (std::size_t i = 0; i < monitors.size(); ++i) {
        const std::int64_t d = distance2(monitors[i].bounds, point);
        // Strictly less, so the first of equally near monitors stays.
        if (d < best_d) {
            best_d = d;
            best = i;
        }
    }
    return best;
}

}  // namespace tsr::platform
