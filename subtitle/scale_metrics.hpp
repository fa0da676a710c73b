#pragma once
// Sizes the caption card derives from its scale percent, the routine that
// shares spare height among rows, and the test for the user's anchor source.
// Shared by the lanes, the fixed canvas and the drawing code.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tsr {

struct ScaleMetrics {
    float factor = 1.0f;
    float padding_x = 14;
    float padding_y = 10;
    float spacing = 6;
    float label_width = 34;
    float corner_radius = 14;
};

// Rounds to the nearest whole number in 32-bit arithmetic; a fraction within
// 0.000001 of one half is a tie and goes to the even neighbour.
float round_metric(float value);

// The percent is clamped to 85..130 first.
ScaleMetrics scale_metrics(std::uint32_t percent);

// Grows each current height towards its wanted one, sharing what is left of
// `target` in equal shares; pairs beyond the shorter list are ignored.
std::vector<float> distribute_extra_height(std::span<const float> wanted, std::span<const float> current,
                                           float target);

// An event's source as the lanes compare it: trimmed, ASCII letters lower-cased.
std::string fold_source(std::string_view source);

// True for "me_anchor" and "me_anchor.<anything>", folded.
bool is_me_anchor_source(std::string_view source);

}  // namespace tsr
