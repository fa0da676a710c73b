#include "subtitle/skins/skin_motion.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace tsr {
namespace {

TEST(SkinMotion, KeyframeTracks) {
    constexpr Keyframe track[] = {{0, 10}, {0.5f, 20}, {1, 0}};
    const struct {
        float p;
        Easing easing;
        float value;
    } cases[] = {
        {0, Easing::InOut, 10},      {0.25f, Easing::InOut, 15}, {0.5f, Easing::InOut, 20},
        {0.75f, Easing::InOut, 10},  {1, Easing::InOut, 0},      {-1, Easing::InOut, 10},
        {2, Easing::InOut, 0},       {0.25f, Easing::Out, 16.846f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.p);
        EXPECT_NEAR(keyframe_value(track, c.p, c.easing), c.value, 1e-3);
    }
}

TEST(SkinMotion, BadgeWigglesOnceEveryFourSeconds) {
    const struct {
        float t;
        float angle, offset;
    } cases[] = {
        {0, 7, 0},
        {2.8f, 7, 0},       // resting until 70 % of the cycle
        {3.12f, -5, -2},    // the swing's far end and the top of the hop
        {3.48f, 10, 0},
        {4, 7, 0},          // the next cycle
        {7.12f, -5, -2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.t);
        const BadgePose pose = badge_pose(c.t);
        EXPECT_NEAR(pose.angle, c.angle, 1e-3);
        EXPECT_NEAR(pose.offset, c.offset, 1e-3);
    }
    EXPECT_NEAR(badge_pose(3.32f).star_scale, 1.12f, 1e-3);
    EXPECT_NEAR(badge_pose(3.32f).star_angle, 15, 1e-3);
    EXPECT_NEAR(badge_pose(0).star_scale, 1, 1e-6);
}

TEST(SkinMotion, SignalBarsRiseAndFallOutOfStep) {
    const auto rest = signal_bar_half_heights(12.3f, true);
    for (float h : rest) EXPECT_FLOAT_EQ(h, 2.925f);

    const auto start = signal_bar_half_heights(0, false);
    EXPECT_NEAR(start[0], 2.925f, 1e-4) << "the first bar starts at its lowest";
    for (std::size_t i = 1; i < 5; ++i) EXPECT_GT(start[i], start[i - 1]) << "later bars are ahead";

    const auto top = signal_bar_half_heights(1.6f, false);
    EXPECT_NEAR(top[0], 6.5f, 1e-4) << "full 13-DIP bar after 1.6 s";
    EXPECT_NEAR(signal_bar_half_heights(3.2f, false)[0], 2.925f, 1e-4) << "and down again after 3.2 s";
    EXPECT_LT(top[4], top[0]) << "the last bar already on its way down";
}

TEST(SkinMotion, RadarBlipsFlashThenFade) {
    const struct {
        int index;
        float t;
        float alpha, radius;
    } cases[] = {
        {0, 0.68f, 0, -1},                                                 // phase 0.9: dark
        {0, 0.06f * 4.2f - 3.1f + 4.2f, 1, 3},                             // phase 0.06: the flash
        {1, 0.06f * 4.2f - 3.1f + 4.2f + 0.55f, 1, 3},                     // 0.55 s behind
        {2, 0.7f * 4.2f - 3.1f + 4.2f + 1.1f, 0, -1},                      // dark from 70 %
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.index);
        const RadarBlip b = radar_blip(c.index, c.t);
        EXPECT_NEAR(b.alpha, c.alpha, 1e-3);
        if (c.radius > 0) EXPECT_NEAR(b.radius, c.radius, 1e-3);
        EXPECT_GE(b.radius, 1 - 1e-4);
        EXPECT_LE(b.radius, 3 + 1e-4);
    }
}

}  // namespace
}  // namespace tsr
