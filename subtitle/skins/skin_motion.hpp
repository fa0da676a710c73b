#pragma once
// The moving parts of the skins as plain functions of the animation clock:
// eased keyframe tracks, the sticker badge's wiggle, the signal meter's
// bars, the radar's blips, the glitch card's jolts, the aurora's breath and
// the jelly's wobble.
#include <array>
#include <chrono>
#include <optional>
#include <span>

#include "subtitle/skins/skin_maths.hpp"

namespace tsr {

enum class Easing { InOut, Out };

struct Keyframe {
    float progress = 0;
    float value = 0;
};

// The value at progress p: the first segment whose end is at or after p,
// eased between its keys; before the first key the first value, after the
// last the last.
float keyframe_value(std::span<const Keyframe> track, float p, Easing easing);

// x minus its truncation toward zero.
float fractional_part(float x);

// The "NICE!" badge every 4 s: its tilt in degrees and how far it hops
// (negative is up), and the star's scale and tilt.
struct BadgePose {
    float angle = 0;
    float offset = 0;
    float star_scale = 1;
    float star_angle = 0;
};
BadgePose badge_pose(float t);
// When the badge and the star stand still at clock t, as they do for most
// of each turn, the clock at which they next move; else none.
std::optional<float> badge_resting_until(float t);

// Half heights of the five meter bars at clock t: a triangle wave each,
// 0.27 s apart, between 2.925 and 6.5 DIP; all at rest with animations off.
std::array<float, 5> signal_bar_half_heights(float t, bool animation_off);

// One red blip of the radar at clock t: its alpha and radius; each blip
// flashes once every 4.2 s, 0.55 s after the one before.
struct RadarBlip {
    float alpha = 0;
    float radius = 0;
};
RadarBlip radar_blip(int index, float t);

// Seconds since `origin` at `frame`; 0 before it and whenever animations
// are off, so that every frame is then the same picture.
float skin_clock(std::chrono::steady_clock::time_point origin, std::chrono::steady_clock::time_point frame,
                 bool animations);

// The glitch card every 4.6 s at phase f: a short skew-and-shift jolt, and
// the red and cyan outline broken into offset slices (a, b: the parts of
// the height cut from the top and the bottom).
struct GlitchJolt {
    float skew_degrees = 0;
    float shift = 0;
    friend bool operator==(const GlitchJolt&, const GlitchJolt&) = default;
};
GlitchJolt glitch_jolt(float f);
struct GlitchSlice {
    float dx = 0, dy = 0, a = 0, b = 0;
    friend bool operator==(const GlitchSlice&, const GlitchSlice&) = default;
};
struct GlitchSplit {
    GlitchSlice red, cyan;
    friend bool operator==(const GlitchSplit&, const GlitchSplit&) = default;
};
GlitchSplit glitch_split(float f);

// How strongly the aurora's halo shows: from 0.45 e to e and back over 12 s;
// e itself with animations off.
float aurora_pulse(float t, float e, bool animations);
// The pulse on the 8-bit steps a screen shows: two clocks in one step give
// the same picture, so a frame between them need not be drawn.
float aurora_pulse_step(float t, float e, bool animations);
// The clock, a little after t, at which the stepped pulse next differs from
// its step at t (animations on): the frames before it would draw nothing.
float aurora_resting_until(float t, float e);

// The jelly card at phase p of its 5.2-s cycle: corner radii and the
// squash-and-stretch scale.
struct JellyPose {
    CornerRadii radii;
    float sx = 1, sy = 1;
};
JellyPose jelly_pose(float p);
// The most the jelly's scale strays from 1 along each axis over its cycle:
// eased between keys, it never passes them.
struct JellySquash {
    float x = 0, y = 0;
};
JellySquash jelly_most_squash();

}  // namespace tsr
