/*
 * Plain calculations on rectangles and names, with no call to the window system. monitor_for_rect
 * looks for the largest shared area first and falls back to the smallest gap only when no monitor
 * overlaps the window.
 */
#include "platform/game_window.hpp"

#include <algorithm>
#include <array>
#include <limits>

namespace tsr::platform {

namespace {

std::int64_t overlap(PixelRect a, PixelRect b) {
    // Widened to 64 bits before subtracting, so far-apart coordinates cannot overflow.
    const std::int64_t w = std::int64_t(std::min(a.right, b.right)) - std::max(a.left, b.left);
    const std::int64_t h = std::int64_t(std::min(a.bottom, b.bottom)) - std::max(a.top, b.top);
    // Both sides must be positive: for rectangles apart in both directions, two negative lengths
    // would multiply to a positive area.
    return w > 0 && h > 0 ? w * h : 0;
}

// Squared gap between two rectangles; 0 when they touch or overlap.
std::int64_t gap(PixelRect a, PixelRect b) {
    // With a.right at 1920 and b.left at 2000, dx is 80; level with each other, the two are 6400
    // apart.
    const std::int64_t dx = std::max<std::int64_t>({0, std::int64_t(b.left) - a.right, std::int64_t(a.left) - b.right});
    const std::int64_t dy = std::max<std::int64_t>({0, std::int64_t(b.top) - a.bottom, std::int64_t(a.top) - b.bottom});
    return dx * dx + dy * dy;
}

}  // namespace

std::optional<std::size_t> monitor_for_rect(const std::vector<PixelRect>& monitors, PixelRect rect) {
    if (monitors.empty()) return std::nullopt;
    std::size_t best = 0;
    std::int64_t best_area = 0;
    for (std::size_t i = 0; i < monitors.size(); ++i) {
        const std::int64_t a = overlap(monitors[i], rect);
        // Strictly greater, so the first of equal monitors stays.
        if (a > best_area) best = i, best_area = a;
    }
    if (best_area > 0) return best;
    std::int64_t best_gap = std::numeric_limits<std::int64_t>::max();
    for (std::size_t i = 0; i < monitors.size(); ++i) {
        const std::int64_t g = gap(monitors[i], rect);
        if (g < best_gap) best = i, best_gap = g;
    }
    return best;
}

bool is_windows_loader_name(std::string_view file_name) {
    static constexpr std::array<std::string_view, 4> kLoaders{"wine", "wine64", "wine-preloader", "wine64-preloader"};
    return std::find(kLoaders.begin(), kLoaders.end(), file_name) != kLoaders.end();
}

std::string_view last_path_part(std::string_view path) {
    // "C:\Games\a.exe" gives "a.exe"; a path ending in a separator gives an empty name.
    const std::size_t cut = path.find_last_of("\\/");
    return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

}  // namespace tsr::platform
