/*
 * Turns a scale percent into rounded card sizes with lower bounds, and grows row heights into
 * spare room round by round. scale_metrics gets its numbers through round_metric, and
 * is_me_anchor_source compares what fold_source returns; distribute_extra_height works alone, and
 * nothing here keeps state.
 */
#include "subtitle/scale_metrics.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "common/text.hpp"


namespace tsr {

float round_metric(float value) {
    const float floor = std::floor(value);
    const float fraction = value - floor;
    if (std::fabs(fraction - 0.5f) <= 0.000001f) return std::fmod(floor, 2.0f) == 0.0f ? floor : floor + 1.0f;
    return std::round(value);
}

ScaleMetrics scale_metrics(std::uint32_t percent) {
    const float factor = static_cast<float>(std::clamp<std::uint32_t>(percent, 85, 130)) / 100.0f;
    // Rounds first and applies the lower bound after: at 85 percent the label width is 28.9, which
    // rounds to 29 and is lifted to 30.
    auto at_least = [&](float base, float least) { return std::max(round_metric(base * factor), least); };
    return ScaleMetrics{factor,          at_least(14, 10), at_least(10, 8), at_least(6, 4),
                        at_least(34, 30), at_least(14, 10)};
}

std::vector<float> distribute_extra_height(std::span<const float> wanted, std::span<const float> current,
                                           float target) {
    const std::size_t n = std::min(wanted.size(), current.size());
    std::vector<float> heights(current.begin(), current.begin() + static_cast<std::ptrdiff_t>(n));
    float sum = 0;
    for (float h : heights) sum += h;
    float spare = std::max(target - sum, 0.0f);
    // A row that needs less than its share leaves height over, so the rest is shared again. Wanted
    // 50 and 30, current 20 and 20, target 70: shares of 15 give 35 and 30, then the 5 left give
    // 40 and 30.
    while (spare > 0.01f) {
        std::size_t growing = 0;
        for (std::size_t i = 0; i < n; ++i)
            if (wanted[i] - heights[i] > 0.01f) ++growing;
        if (growing == 0) break;
        const float share = spare / static_cast<float>(growing);
        for (std::size_t i = 0; i < n; ++i) {
            const float grow = std::min(std::max(wanted[i] - heights[i], 0.0f), share);
            heights[i] += grow;
            spare -= grow;
        }
    }
    return heights;
}

std::string fold_source(std::string_view source) {
    std::string folded(trim_unicode_white_space(source));
    for (char& c : folded)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return folded;
}

bool is_me_anchor_source(std::string_view source) {
    const std::string folded = fold_source(source);
    return folded == "me_anchor" || folded.starts_with("me_anchor.");
}

}  // namespace tsr
