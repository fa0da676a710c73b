#include "subtitle/skins/skin_motion.hpp"

#include <algorithm>
#include <cmath>

#include "subtitle/skins/skin_maths.hpp"

namespace tsr {

float keyframe_value(std::span<const Keyframe> track, float p, Easing easing) {
    if (track.empty()) return 0;
    if (track.size() == 1) return track.front().value;
    std::size_t end = 1;
    while (end + 1 < track.size() && !(track[end].progress >= p)) ++end;
    const Keyframe& a = track[end - 1];
    const Keyframe& b = track[end];
    const float f = std::clamp((p - a.progress) / (b.progress - a.progress), 0.0f, 1.0f);
    const float eased = easing == Easing::InOut ? ease_in_out(f) : ease_out(f);
    return a.value + (b.value - a.value) * eased;
}

float fractional_part(float x) { return x - std::trunc(x); }

namespace {

constexpr Keyframe kBadgeAngle[] = {{0, 7}, {0.7f, 7}, {0.78f, -5}, {0.87f, 10}, {0.94f, 4}, {1, 7}};
constexpr Keyframe kBadgeOffset[] = {{0, 0}, {0.7f, 0}, {0.78f, -2}, {0.87f, 0}, {1, 0}};
constexpr Keyframe kStarScale[] = {{0, 1}, {0.7f, 1}, {0.83f, 1.12f}, {1, 1}};
constexpr Keyframe kStarAngle[] = {{0, 0}, {0.7f, 0}, {0.83f, 15}, {1, 0}};

}  // namespace

BadgePose badge_pose(float t) {
    const float g = fractional_part(t / 4);
    return {keyframe_value(kBadgeAngle, g, Easing::InOut), keyframe_value(kBadgeOffset, g, Easing::InOut),
            keyframe_value(kStarScale, g, Easing::InOut), keyframe_value(kStarAngle, g, Easing::InOut)};
}

RadarBlip radar_blip(int index, float t) {
    static constexpr Keyframe kAlpha[] = {{0, 0}, {0.06f, 1}, {0.4f, 0.35f}, {0.7f, 0}, {1, 0}};
    static constexpr Keyframe kScale[] = {{0, 0.4f}, {0.06f, 1.2f}, {0.4f, 1}, {1, 0.4f}};
    float p = std::fmod((t + 3.1f - 0.55f * static_cast<float>(index)) / 4.2f, 1.0f);
    if (p < 0) p += 1;
    return {keyframe_value(kAlpha, p, Easing::Out), 2.5f * keyframe_value(kScale, p, Easing::Out)};
}

std::array<float, 5> signal_bar_half_heights(float t, bool animation_off) {
    std::array<float, 5> h{};
    for (int i = 0; i < 5; ++i) {
        if (animation_off) {
            h[static_cast<std::size_t>(i)] = 2.925f;
            continue;
        }
        const float x = (0.27f * static_cast<float>(i) + t) / 1.6f;
        float m = std::fmod(x, 2.0f);
        if (m < 0) m += 2;
        const float p = std::clamp(m <= 1 ? m : 2 - m, 0.0f, 1.0f);
        h[static_cast<std::size_t>(i)] = (0.55f * ease_in_out(p) + 0.45f) * 13 / 2;
    }
    return h;
}

}  // namespace tsr
