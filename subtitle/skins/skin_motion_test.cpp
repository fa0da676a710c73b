/*
 * Checks the skins' motion functions at chosen clocks and phases, mostly through tables of cases
 * whose expected values follow from the keyframes. Times are picked to land on keys, on window
 * edges or half way between keys, where the eased value is known without repeating the easing
 * formula. The two look-ahead functions are tested against the drawing functions they predict: the
 * picture must hold until the returned clock and differ just after or at it.
 */
#include "subtitle/skins/skin_motion.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <optional>

namespace tsr {
namespace {

TEST(SkinMotion, KeyframeTracks) {
    // Uneven values make a wrong segment show. Half way through the first one InOut gives the
    // plain middle, 15, while Out is already ahead at 16.846; -1 and 2 must hold the end values.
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
    // Divide a time by 4 and drop the whole turns to get its key: 3.12 s is 0.78, 3.48 s is 0.87,
    // and 7.12 s is 0.78 again one turn later.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.t);
        const BadgePose pose = badge_pose(c.t);
        EXPECT_NEAR(pose.angle, c.angle, 1e-3);
        EXPECT_NEAR(pose.offset, c.offset, 1e-3);
    }
    // The star peaks at phase 0.83, between two of the badge's keys, so it needs a time of its
    // own.
    EXPECT_NEAR(badge_pose(3.32f).star_scale, 1.12f, 1e-3);
    EXPECT_NEAR(badge_pose(3.32f).star_angle, 15, 1e-3);
    EXPECT_NEAR(badge_pose(0).star_scale, 1, 1e-6);
}

TEST(SkinMotion, TheBadgeRestsUntilItsHopAndThePoseHoldsTillThen) {
    // Exact comparison is right here: during the hold both keys of a segment are equal, so the
    // interpolation adds zero and gives the same bits at each phase.
    auto same = [](const BadgePose& a, const BadgePose& b) {
        return a.angle == b.angle && a.offset == b.offset && a.star_scale == b.star_scale &&
               a.star_angle == b.star_angle;
    };
    const struct {
        float t;
        std::optional<float> until;
    } cases[] = {{0, 2.8f}, {1.5f, 2.8f}, {2.79f, 2.8f}, {2.81f, std::nullopt}, {3.5f, std::nullopt},
                 {3.99f, std::nullopt}, {4.5f, 6.8f}, {40.2f, 42.8f}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.t);
        const std::optional<float> until = badge_resting_until(c.t);
        // An assertion that stops the test, since both optionals are read below once one is known
        // to hold a value.
        ASSERT_EQ(until.has_value(), c.until.has_value());
        if (!until) continue;
        EXPECT_NEAR(*until, *c.until, 1e-4);
        // The margins differ on purpose: 1 ms before the end nothing may have moved, while 20 ms
        // after it the easing has had time to leave the held value.
        EXPECT_TRUE(same(badge_pose(c.t), badge_pose(*until - 0.001f))) << "still at rest just before";
        EXPECT_FALSE(same(badge_pose(c.t), badge_pose(*until + 0.02f))) << "moved a frame after";
    }
}

TEST(SkinMotion, SignalBarsRiseAndFallOutOfStep) {
    // The clock is well away from zero, to show that it plays no part when animations are off.
    const auto rest = signal_bar_half_heights(12.3f, true);
    for (float h : rest) EXPECT_FLOAT_EQ(h, 2.925f);

    const auto start = signal_bar_half_heights(0, false);
    EXPECT_NEAR(start[0], 2.925f, 1e-4) << "the first bar starts at its lowest";
    // At clock 0 the bars stand at 0, 0.17, 0.34, 0.51 and 0.68 of the way up, all still rising,
    // so each must be higher than the one before.
    for (std::size_t i = 1; i < 5; ++i) EXPECT_GT(start[i], start[i - 1]) << "later bars are ahead";

    const auto top = signal_bar_half_heights(1.6f, false);
    EXPECT_NEAR(top[0], 6.5f, 1e-4) << "full 13-DIP bar after 1.6 s";
    EXPECT_NEAR(signal_bar_half_heights(3.2f, false)[0], 2.925f, 1e-4) << "and down again after 3.2 s";
    // The last bar is 1.08 s ahead and passed its own peak at 0.52 s.
    EXPECT_LT(top[4], top[0]) << "the last bar already on its way down";
}

TEST(SkinMotion, ClockRunsOnlyWithAnimations) {
    using namespace std::chrono_literals;
    // An origin other than zero catches a clock that reads the frame's time without subtracting
    // it.
    const std::chrono::steady_clock::time_point origin{100s};
    EXPECT_FLOAT_EQ(skin_clock(origin, origin + 1500ms, true), 1.5f);
    EXPECT_FLOAT_EQ(skin_clock(origin, origin + 1500ms, false), 0) << "animations off hold the first frame";
    EXPECT_FLOAT_EQ(skin_clock(origin, origin - 1s, true), 0) << "never before the origin";
    // Days later the seconds still count on.
    EXPECT_NEAR(skin_clock(origin, origin + 259200s + 250ms, true), 259200.25f, 0.05f);
}

TEST(SkinMotion, GlitchWindowsIncludeTheirStartOnly) {
    const GlitchJolt none{}, left{-2, 2}, back{0, -2}, right{1, 1};
    // The rows sit on every edge at which either effect changes, plus one just below the first. At
    // 0.89 and 0.91 only the slices change, at 0.90 and 0.92 only the jolt.
    const struct {
        float f;
        GlitchJolt jolt;
        GlitchSlice red, cyan;
    } cases[] = {
        {0, none, {-1, 0, 0, 0}, {1, 0, 0, 0}},
        {0.8699f, none, {-1, 0, 0, 0}, {1, 0, 0, 0}},
        {0.87f, left, {-5, 1, 0.08f, 0.55f}, {5, -1, 0.50f, 0.18f}},
        {0.89f, left, {3, 0, 0.58f, 0.10f}, {-3, 1, 0.12f, 0.60f}},
        {0.90f, back, {3, 0, 0.58f, 0.10f}, {-3, 1, 0.12f, 0.60f}},
        {0.91f, back, {-3, -1, 0.28f, 0.38f}, {4, 0, 0.35f, 0.30f}},
        {0.92f, right, {-3, -1, 0.28f, 0.38f}, {4, 0, 0.35f, 0.30f}},
        {0.94f, none, {-1, 0, 0, 0}, {1, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.f);
        // The functions return constants unchanged, so exact equality is wanted.
        EXPECT_EQ(glitch_jolt(c.f), c.jolt);
        EXPECT_EQ(glitch_split(c.f), (GlitchSplit{c.red, c.cyan}));
    }
}

TEST(SkinMotion, AuroraBreathes) {
    EXPECT_FLOAT_EQ(aurora_pulse(0, 0.8f, false), 0.8f) << "animations off: full strength, not the bottom";
    EXPECT_FLOAT_EQ(aurora_pulse(37, 0.8f, false), 0.8f);
    EXPECT_FLOAT_EQ(aurora_pulse(0, 1, true), 0);
    EXPECT_NEAR(aurora_pulse(6, 0.25f, true), 0.25f, 1e-5) << "the top after 6 s";
    EXPECT_NEAR(aurora_pulse(12, 0.25f, true), 0, 1e-5) << "and down after 12 s";
    // At 3 s the wave is half way up and the easing gives 0.5, so the pulse is 0.3625.
    EXPECT_NEAR(aurora_pulse(3, 1, true), 0.5f * (0.45f + 0.55f * 0.5f), 1e-4);
    EXPECT_NEAR(aurora_pulse(9, 1, true), aurora_pulse(3, 1, true), 1e-4) << "the way down mirrors the way up";
}

TEST(SkinMotion, AuroraRestsUntilItsNextStepAndHoldsItsStepTillThen) {
    const struct {
        float t, e;
    } cases[] = {
        {0, 1},        // the bottom, where the breath starts slowly
        {3, 1},        // the steepest part of the way up
        {5.99f, 1},    // the top step is held over the turn
        {6, 1},        // the turn itself
        {9.3f, 1},     // on the way down
        {11.999f, 1},  // just before the bottom
        {4.2f, 0.25f}, // a faint breath, with longer steps
        {1000.37f, 1}, // late, where the clock's float is coarse
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.t << " e " << c.e);
        // Each case compares the steps before the wake with the step at its own clock.
        const float held = aurora_pulse_step(c.t, c.e, true);
        const float until = aurora_resting_until(c.t, c.e);
        // A wake not later than the clock would let a caller waiting on it spin.
        ASSERT_GT(until, c.t);
        EXPECT_NE(aurora_pulse_step(until, c.e, true), held) << "a new step when it wakes";
        // Nothing changes before, and the wake is at most a millisecond late.
        const float last = until - 1e-3f;
        // Up to 201 evenly spaced samples from the clock to 1 ms before the wake; when the wake is
        // closer than that there is nothing to sample.
        for (int i = 0; i <= 200 && last > c.t; ++i)
            ASSERT_EQ(aurora_pulse_step(c.t + (last - c.t) * static_cast<float>(i) / 200, c.e, true), held) << i;
    }
    // A breath too faint to leave its step wakes once per turn at most.
    EXPECT_FLOAT_EQ(aurora_resting_until(1, 0), 6);
    // With e = 0 no step ever differs, so the answer is the next multiple of 6 s.
    EXPECT_FLOAT_EQ(aurora_resting_until(7, 0), 12);
}

TEST(SkinMotion, JellyWobbleKeyframes) {
    const struct {
        float p;
        CornerRadii radii;
        float sx, sy;
    } cases[] = {
        {0, {24, 20, 26, 18}, 1, 1},
        {0.25f, {18, 26, 20, 24}, 0.994f, 1.004f},  // the segment's end belongs to it
        {0.5f, {26, 18, 24, 22}, 1.004f, 0.99f},
        {0.75f, {20, 24, 18, 26}, 0.996f, 1},
        {0.125f, {21, 23, 23, 21}, 0.997f, 1.002f},  // half way, eased to the middle
    };
    // Radii and scales share their quarter-cycle keys, so one phase checks both. At 0.125 the top
    // left radius is midway between 24 and 18.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.p);
        const JellyPose pose = jelly_pose(c.p);
        EXPECT_NEAR(pose.radii.top_left, c.radii.top_left, 1e-3);
        EXPECT_NEAR(pose.radii.top_right, c.radii.top_right, 1e-3);
        EXPECT_NEAR(pose.radii.bottom_right, c.radii.bottom_right, 1e-3);
        EXPECT_NEAR(pose.radii.bottom_left, c.radii.bottom_left, 1e-3);
        EXPECT_NEAR(pose.sx, c.sx, 1e-5);
        EXPECT_NEAR(pose.sy, c.sy, 1e-5);
    }
    // Just short of the cycle's end the radii must have nearly reached the last row, which equals
    // the first.
    const JellyPose late = jelly_pose(0.9999f);
    EXPECT_NEAR(late.radii.top_left, 24, 1e-2) << "back at the first keyframe";
}

TEST(SkinMotion, RadarBlipsFlashThenFade) {
    // Times are the phase formula turned round: phase * 4.2 - 3.1, plus one turn of 4.2 and 0.55
    // for each index. A radius of -1 marks a case whose exact size is not checked.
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
        if (c.radius > 0) {
            EXPECT_NEAR(b.radius, c.radius, 1e-3);
        }
        // The scale keys run from 0.4 to 1.2, so 2.5 times them stays within 1 and 3 even for a
        // dark blip.
        EXPECT_GE(b.radius, 1 - 1e-4);
        EXPECT_LE(b.radius, 3 + 1e-4);
    }
}

}  // namespace
}  // namespace tsr
