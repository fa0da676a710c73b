/*
 * Turns a clock in seconds, or a phase within a cycle, into the poses and strengths a skin is
 * drawn with, keeping no state between calls. The periodic functions first fold the clock into a
 * phase, then either read constant keyframe tables through one shared interpolator or shape a
 * triangle wave. Two functions look ahead instead and tell how long the badge or the stepped
 * aurora stays as it is; their answers hold only while they work from the same phase and tables as
 * the drawing functions.
 */
#include "subtitle/skins/skin_motion.hpp"

#include <algorithm>
#include <cmath>

#include "subtitle/skins/skin_maths.hpp"

namespace tsr {

float keyframe_value(std::span<const Keyframe> track, float p, Easing easing) {
    if (track.empty()) return 0;
    if (track.size() == 1) return track.front().value;
    // The search ends at the last segment, so a p past the track still finds two keys. A p on a
    // key takes the segment ending there: 0.7 on the badge's angle is the end of the first one.
    std::size_t end = 1;
    while (end + 1 < track.size() && !(track[end].progress >= p)) ++end;
    const Keyframe& a = track[end - 1];
    const Keyframe& b = track[end];
    // The clamp holds the end values outside the track. Keys must rise in progress, as in all the
    // tables here, or this could divide by zero.
    const float f = std::clamp((p - a.progress) / (b.progress - a.progress), 0.0f, 1.0f);
    const float eased = easing == Easing::InOut ? ease_in_out(f) : ease_out(f);
    return a.value + (b.value - a.value) * eased;
}

float fractional_part(float x) { return x - std::trunc(x); }

namespace {

// All four tables hold their first value until 0.7 and return to it at 1, so the badge rests for
// 2.8 s of its 4 s and the next turn starts without a jump.
constexpr Keyframe kBadgeAngle[] = {{0, 7}, {0.7f, 7}, {0.78f, -5}, {0.87f, 10}, {0.94f, 4}, {1, 7}};
constexpr Keyframe kBadgeOffset[] = {{0, 0}, {0.7f, 0}, {0.78f, -2}, {0.87f, 0}, {1, 0}};
constexpr Keyframe kStarScale[] = {{0, 1}, {0.7f, 1}, {0.83f, 1.12f}, {1, 1}};
constexpr Keyframe kStarAngle[] = {{0, 0}, {0.7f, 0}, {0.83f, 15}, {1, 0}};

// How far into its turn a track holds its first value.
float held_until(std::span<const Keyframe> track) {
    std::size_t k = 1;
    while (k < track.size() && track[k].value == track.front().value) ++k;
    // A track that never leaves its first value holds for the whole turn.
    return k < track.size() ? track[k - 1].progress : 1;
}

}  // namespace

std::optional<float> badge_resting_until(float t) {
    const float rest = std::min({held_until(kBadgeAngle), held_until(kBadgeOffset), held_until(kStarScale),
                                 held_until(kStarAngle)});
    const float g = fractional_part(t / 4);
    if (!(g < rest)) return std::nullopt;
    // At t = 4.5 the phase is 0.125, so the rest ends (0.7 - 0.125) * 4 = 2.3 s later, at 6.8.
    return t + (rest - g) * 4;
}

BadgePose badge_pose(float t) {
    const float g = fractional_part(t / 4);
    return {keyframe_value(kBadgeAngle, g, Easing::InOut), keyframe_value(kBadgeOffset, g, Easing::InOut),
            keyframe_value(kStarScale, g, Easing::InOut), keyframe_value(kStarAngle, g, Easing::InOut)};
}

RadarBlip radar_blip(int index, float t) {
    static constexpr Keyframe kAlpha[] = {{0, 0}, {0.06f, 1}, {0.4f, 0.35f}, {0.7f, 0}, {1, 0}};
    static constexpr Keyframe kScale[] = {{0, 0.4f}, {0.06f, 1.2f}, {0.4f, 1}, {1, 0.4f}};
    float p = std::fmod((t + 3.1f - 0.55f * static_cast<float>(index)) / 4.2f, 1.0f);
    // fmod keeps the sign of a clock still before a blip's first turn: a phase of -0.05 becomes
    // 0.95.
    if (p < 0) p += 1;
    return {keyframe_value(kAlpha, p, Easing::Out), 2.5f * keyframe_value(kScale, p, Easing::Out)};
}

std::array<float, 5> signal_bar_half_heights(float t, bool animation_off) {
    std::array<float, 5> h{};
    for (int i = 0; i < 5; ++i) {
        if (animation_off) {
            // The moving bars' lowest height, 0.45 * 13 / 2.
            h[static_cast<std::size_t>(i)] = 2.925f;
            continue;
        }
        const float x = (0.27f * static_cast<float>(i) + t) / 1.6f;
        float m = std::fmod(x, 2.0f);
        if (m < 0) m += 2;
        // The wave rises for 1.6 s and falls for 1.6 s: m = 1.675 folds back to p = 0.325.
        const float p = std::clamp(m <= 1 ? m : 2 - m, 0.0f, 1.0f);
        h[static_cast<std::size_t>(i)] = (0.55f * ease_in_out(p) + 0.45f) * 13 / 2;
    }
    return h;
}

float skin_clock(std::chrono::steady_clock::time_point origin, std::chrono::steady_clock::time_point frame,
                 bool animations) {
    if (!animations || frame <= origin) return 0;
    const auto since = frame - origin;
    // Seconds and remainder become floats apart and meet only in the sum.
    const auto whole = std::chrono::duration_cast<std::chrono::seconds>(since);
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - whole);
    return static_cast<float>(whole.count()) + static_cast<float>(nanos.count()) / 1e9f;
}

GlitchJolt glitch_jolt(float f) {
    if (f >= 0.87f && f < 0.90f) return {-2, 2};
    if (f >= 0.90f && f < 0.92f) return {0, -2};
    if (f >= 0.92f && f < 0.94f) return {1, 1};
    return {};
}

GlitchSplit glitch_split(float f) {
    // These windows change at 0.89 and 0.91, the jolt's at 0.90 and 0.92, so the two effects
    // overlap unevenly within the same 0.87 to 0.94.
    if (f >= 0.87f && f < 0.89f) return {{-5, 1, 0.08f, 0.55f}, {5, -1, 0.50f, 0.18f}};
    if (f >= 0.89f && f < 0.91f) return {{3, 0, 0.58f, 0.10f}, {-3, 1, 0.12f, 0.60f}};
    if (f >= 0.91f && f < 0.94f) return {{-3, -1, 0.28f, 0.38f}, {4, 0, 0.35f, 0.30f}};
    return {{-1, 0, 0, 0}, {1, 0, 0, 0}};
}

float aurora_pulse(float t, float e, bool animations) {
    if (!animations) return e;
    float u = std::fmod(t / 6, 2.0f);
    if (u < 0) u += 2;
    const float x = std::clamp(u <= 1 ? u : 2 - u, 0.0f, 1.0f);
    // The factor x takes the pulse down to 0 at the bottom; half way up it is e * 0.5 * 0.725.
    return e * x * (0.45f + 0.55f * ease_in_out(x));
}

float aurora_pulse_step(float t, float e, bool animations) {
    return std::round(aurora_pulse(t, e, animations) * 255) / 255;
}

float aurora_resting_until(float t, float e) {
    const float held = aurora_pulse_step(t, e, true);
    auto changed = [&](float at) { return aurora_pulse_step(at, e, true) != held; };
    // The breath runs one way through each 6-s half, so a step left within
    // a half is not met again in it and the first change can be halved for.
    float lo = t, hi = (std::floor(t / 6) + 1) * 6;
    // Most steps last a few frames: a short span is halved in fewer turns.
    const float soon = t + 1.0f / 16;
    // Only a probe before the turn counts, as beyond it the pulse runs the other way.
    if (soon < hi && changed(soon)) {
        hi = soon;
    } else if (!changed(hi)) {
        // Held over the turn of the breath: the change is on the way back.
        lo = hi;
        // The far end is now the opposite extreme of the breath, and the way there is
        // one-directional again.
        hi += 6;
        // Too faint ever to leave its step: looked at again at the next turn.
        if (!changed(hi)) return lo;
    }
    // Throughout, lo still shows the held step and hi a different one.
    while (hi - lo > 1e-4f) {
        const float mid = lo + (hi - lo) / 2;
        // From 1024 s on, neighbouring floats lie more than 1e-4 apart; without this the loop
        // would never end.
        if (!(mid > lo && mid < hi)) break;
        (changed(mid) ? hi : lo) = mid;
    }
    // Past the change by more than the clock's float rounding, so that the
    // clock read on waking is past it too.
    return hi + std::max(2e-4f, 4 * (std::nextafter(hi, 2 * hi + 1) - hi));
}

namespace {

// The fifth row repeats the first, which closes the cycle.
constexpr std::array<CornerRadii, 5> kJellyRadii = {{{24, 20, 26, 18},
                                                     {18, 26, 20, 24},
                                                     {26, 18, 24, 22},
                                                     {20, 24, 18, 26},
                                                     {24, 20, 26, 18}}};
constexpr Keyframe kJellyScaleX[] = {{0, 1}, {0.25f, 0.994f}, {0.5f, 1.004f}, {0.75f, 0.996f}, {1, 1}};
constexpr Keyframe kJellyScaleY[] = {{0, 1}, {0.25f, 1.004f}, {0.5f, 0.99f}, {0.75f, 1}, {1, 1}};

}  // namespace

JellyPose jelly_pose(float p) {
    const float q = 4 * p;
    // Stopping at 3 keeps the row after it inside the table.
    const int i = std::clamp(static_cast<int>(std::floor(q)), 0, 3);
    const float k = ease_in_out(std::clamp(fractional_part(q), 0.0f, 1.0f));
    const CornerRadii& a = kJellyRadii[static_cast<std::size_t>(i)];
    const CornerRadii& b = kJellyRadii[static_cast<std::size_t>(i) + 1];
    auto mix = [k](float from, float to) { return from + (to - from) * k; };
    return {{mix(a.top_left, b.top_left), mix(a.top_right, b.top_right), mix(a.bottom_right, b.bottom_right),
             mix(a.bottom_left, b.bottom_left)},
            keyframe_value(kJellyScaleX, p, Easing::InOut),
            keyframe_value(kJellyScaleY, p, Easing::InOut)};
}

JellySquash jelly_most_squash() {
    auto most = [](std::span<const Keyframe> track) {
        float m = 0;
        // Gives 0.006 across and 0.01 down for the present keys.
        for (const Keyframe& k : track) m = std::max(m, std::abs(k.value - 1));
        return m;
    };
    return {most(kJellyScaleX), most(kJellyScaleY)};
}

}  // namespace tsr
