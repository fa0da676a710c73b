#pragma once
// The moving parts of the skins as plain functions of the animation clock:
// eased keyframe tracks, the sticker badge's wiggle and the signal meter's
// bars.
#include <array>
#include <span>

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

}  // namespace tsr
