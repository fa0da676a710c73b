/*
 * Checks the skins' arithmetic against values worked out by hand or taken from the standard
 * library, mostly as tables of cases named with SCOPED_TRACE. Edge cases sit beside the ordinary
 * ones: NaN, negative and zero sizes, an inverted rectangle, and positions before the start or
 * past the end. Tolerances follow the method under test, since the curves are solved by bisection
 * and the arcs use rounded constants.
 */
#include "subtitle/skins/skin_maths.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tsr {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

TEST(SkinMaths, ErfcApproximationFollowsTheFunction) {
    for (float x : {0.0f, 0.25f, 0.5f, 1.0f, 2.0f, 3.5f}) {
        SCOPED_TRACE(x);
        EXPECT_NEAR(erfc_approx(x), std::erfc(static_cast<double>(x)), 1e-6);
    }
}

TEST(SkinMaths, ClampRadii) {
    // The limit is 20 in the first three cases, half of the 40-DIP side, and 15 for the width of
    // 30. These halves are exact in a float, so the results can be compared for equality.
    const struct {
        const char* what;
        platform::RectF rect;
        CornerRadii asked, got;
    } cases[] = {
        {"larger than half the shorter side: pill ends", {0, 0, 100, 40}, CornerRadii::all(30), CornerRadii::all(20)},
        {"negative radii are square", {0, 0, 100, 40}, {-4, 5, -0.5f, 8}, {0, 5, 0, 8}},
        {"each corner on its own", {10, 10, 50, 110}, {25, 3, 19, 40}, {20, 3, 19, 20}},
        {"an inverted rectangle allows none", {50, 0, 0, 40}, CornerRadii::all(6), CornerRadii::all(0)},
        {"height NaN falls back to the width", {0, 0, 30, kNaN}, CornerRadii::all(40), CornerRadii::all(15)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(clamp_radii(c.rect, c.asked), c.got);
    }
}

TEST(SkinMaths, ShadowRingsSpanThreeDeviationsEachSide) {
    // A blur of 8 has a deviation of 4, so 12 rings lie on each side of the edge. rings[11] and
    // rings[12] are the pair at -0.5 and 0.5.
    const auto rings = shadow_rings(8, 200, 40);
    ASSERT_EQ(rings.size(), 24u);
    EXPECT_FLOAT_EQ(rings.front().offset, -11.5f);
    EXPECT_FLOAT_EQ(rings.back().offset, 11.5f);
    EXPECT_FLOAT_EQ(rings[12].offset, 0.5f);
    EXPECT_NEAR(rings[12].factor, 0.45, 0.005);
    // Inside the edge the shadow is the complement: symmetric about one half.
    EXPECT_NEAR(rings[11].factor + rings[12].factor, 1.0, 1e-6);
    EXPECT_GT(rings.front().factor, 0.99f);
    EXPECT_LT(rings.back().factor, 0.01f);

    // Rings that would turn the shape inside out are left out.
    const auto thin = shadow_rings(8, 200, 20);
    ASSERT_EQ(thin.size(), 22u);
    EXPECT_FLOAT_EQ(thin.front().offset, -9.5f);

    EXPECT_TRUE(shadow_rings(0, 200, 40).empty());
    EXPECT_TRUE(shadow_rings(kNaN, 200, 40).empty());
}

TEST(SkinMaths, GlowRingsOnePerDipInward) {
    EXPECT_TRUE(glow_rings(0).empty());
    EXPECT_TRUE(glow_rings(-3).empty());
    EXPECT_TRUE(glow_rings(kNaN).empty());
    const auto one = glow_rings(1);
    ASSERT_EQ(one.size(), 1u);
    // The deviation is 0.5 and the sample lies half a DIP in, one deviation from the edge, where
    // the normal tail is 0.1587.
    EXPECT_NEAR(one[0].factor, 0.1587, 0.001);
    const auto three = glow_rings(2.5f);
    ASSERT_EQ(three.size(), 3u);
    EXPECT_FLOAT_EQ(three[2].offset, -2);
    EXPECT_GT(three[0].factor, three[1].factor) << "strongest at the edge";
    // The factor would be one half exactly on the edge, and the first sample is already half a DIP
    // inside.
    EXPECT_LT(three[0].factor, 0.5f);
}

TEST(SkinMaths, GradientLineReachesTheFarCorners) {
    const struct {
        float angle;
        float x0, y0, x1, y1;
    } cases[] = {
        {90, 0, 20, 200, 20},
        {0, 100, 40, 100, 0},
        {180, 100, 0, 100, 40},
        {270, 200, 20, 0, 20},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.angle);
        const GradientLine g = linear_gradient_line({0, 0, 200, 40}, c.angle);
        EXPECT_NEAR(g.x0, c.x0, 1e-3);
        EXPECT_NEAR(g.y0, c.y0, 1e-3);
        EXPECT_NEAR(g.x1, c.x1, 1e-3);
        EXPECT_NEAR(g.y1, c.y1, 1e-3);
    }
    const GradientLine d = linear_gradient_line({0, 0, 200, 40}, 45);
    // The line is as long as both sides projected onto its direction, 141.42 + 28.28 = 169.7.
    EXPECT_NEAR(std::hypot(d.x1 - d.x0, d.y1 - d.y0), 200 * 0.7071 + 40 * 0.7071, 0.01);
    EXPECT_LT(d.x0, d.x1);
    EXPECT_GT(d.y0, d.y1) << "45 degrees runs up and to the right";
}

TEST(SkinMaths, EaseCurves) {
    // ease_in_out is symmetric about the middle, so its values at 0.25 and 0.75 add up to 1;
    // ease_out starts fast and has no such pair.
    const struct {
        float x, in_out, out;
    } cases[] = {
        {0, 0, 0}, {0.1f, 0.0197f, 0.1606f}, {0.25f, 0.1292f, 0.3781f}, {0.5f, 0.5f, 0.6846f},
        {0.75f, 0.8708f, 0.9065f}, {1, 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.x);
        EXPECT_NEAR(ease_in_out(c.x), c.in_out, 2e-4);
        EXPECT_NEAR(ease_out(c.x), c.out, 2e-4);
    }
}

TEST(SkinMaths, EaseTwoSegmentRisesAndFalls) {
    // 0.25 is the middle of the rising half and 0.75 that of the falling half, so both give 0.5.
    const struct {
        float x, y;
    } cases[] = {{0, 0}, {0.25f, 0.5f}, {0.5f, 1}, {0.75f, 0.5f}, {1, 0}, {1.01f, 0}, {7, 0}, {kNaN, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.x);
        EXPECT_NEAR(ease_two_segment(c.x), c.y, 1e-4);
    }
}

TEST(SkinMaths, PointOnRoundedPerimeter) {
    const platform::RectF r{0, 0, 200, 100};
    const float p = rounded_perimeter_length(r);
    EXPECT_NEAR(p, 2 * (200 + 100) - 8 * 13 + 2 * 3.14159265 * 13, 1e-3);
    const float arc = 20.420353f;
    // Halfway along a corner the point lies at 45 degrees, so it is this far from the corner's
    // centre both across and down.
    const float half = 0.70710678f * 13;
    // The straight runs are 200 - 26 = 174 and 100 - 26 = 74. The distances add these and the arcs
    // up in walking order: top, right, bottom, left.
    const struct {
        const char* what;
        float s, x, y;
    } cases[] = {
        {"start", 0, 13, 0},
        {"end of the top edge", 174, 187, 0},
        {"middle of the top-right arc", 174 + arc / 2, 187 + half, 13 - half},
        {"down the right edge", 174 + arc + 10, 200, 23},
        {"middle of the bottom-right arc", 174 + arc + 74 + arc / 2, 187 + half, 87 + half},
        {"along the bottom edge", 174 + 2 * arc + 74 + 4, 183, 100},
        {"up the left edge", 2 * 174 + 3 * arc + 74 + 4, 0, 83},
        {"one whole turn", p, 13, 0},
        {"negative distances wrap back onto the top-left arc", -10, 3.9574f, 3.6602f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const PointF pt = point_on_rounded_perimeter(r, c.s);
        EXPECT_NEAR(pt.x, c.x, 0.01);
        EXPECT_NEAR(pt.y, c.y, 0.01);
    }
}

unsigned channel(std::uint32_t pixel, int shift) { return (pixel >> shift) & 0xFFu; }

TEST(SkinMaths, ConicTexturePixels) {
    // Teal trail: just left of straight up nearly full (92 of 255), just right clear.
    const std::uint32_t left = conic_texture_pixel(1, 511, 0);
    EXPECT_NEAR(channel(left, 24), 92, 1);
    EXPECT_NEAR(channel(left, 16), 0x6f * 92 / 255, 1) << "premultiplied";
    EXPECT_EQ(conic_texture_pixel(1, 512, 0), 0u);
    EXPECT_EQ(conic_texture_pixel(1, 1023, 512), 0u) << "a quarter turn is still clear";

    // Pastel ring: opaque; a quarter turn lies between the first two stops.
    const std::uint32_t east = conic_texture_pixel(0, 1023, 511);
    EXPECT_EQ(channel(east, 24), 255u);
    EXPECT_NEAR(channel(east, 16), 147, 1);
    EXPECT_NEAR(channel(east, 8), 146, 1);
    EXPECT_NEAR(channel(east, 0), 235, 1);
    const std::uint32_t top = conic_texture_pixel(0, 512, 0);
    EXPECT_NEAR(channel(top, 16), 0x84, 1);
    EXPECT_NEAR(channel(top, 8), 0xe4, 1);

    const auto& texture = conic_texture(1);
    ASSERT_EQ(texture.size(), std::size_t{1024} * 1024);
    EXPECT_EQ(texture[511], left);
    // Equal addresses show that a second call returns the same table.
    EXPECT_EQ(&conic_texture(1), &texture) << "built once";
}

}  // namespace
}  // namespace tsr
