/*
 * Checks the click ring's arithmetic without a window: frame pixels, square size, accepted scales,
 * timing curve and style parsing. The tests take the built-in style as input, so their expected
 * numbers hold only for its values, which the last test pins against a literal array. Pixel tests
 * render into a plain vector and unpack each premultiplied word.
 */
#include "client/subtitle_click_ring.hpp"
#include "common/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace tsr {
namespace {

struct Argb {
    std::uint32_t a, r, g, b;
};
Argb unpack(std::uint32_t p) { return {p >> 24, (p >> 16) & 255, (p >> 8) & 255, p & 255}; }

// At eased progress 0 the ring spans radii 18 to 20: diameter 40 with a stroke of 2 lying inside
// it. Edges ramp over one pixel, so coverage is full from 18.5 to 19.5 and zero from 20.5 outwards
// and 17.5 inwards.
TEST(ClickRing, FirstFrameAtScaleOneHasTheRingCentredBetweenPixels) {
    const auto& style = click_ring_style();
    const std::int32_t side = click_ring_side(style, 1.0);
    ASSERT_EQ(side, 78);
    // The non-zero fill shows up any pixel the renderer fails to write, clear ones included.
    std::vector<std::uint32_t> px(static_cast<std::size_t>(side * side), 0xdeadbeef);
    render_click_ring_frame(style, 1.0, 0.0, side, px);
    const double c = 38.5;
    int full = 0;
    for (int j = 0; j < side; ++j) {
        for (int i = 0; i < side; ++i) {
            const Argb p = unpack(px[static_cast<std::size_t>(j * side + i)]);
            const double d = std::hypot(i - c, j - c);
            SCOPED_TRACE(::testing::Message() << "pixel " << i << "," << j << " at " << d);
            if (d >= 18.5 && d <= 19.5) {
                ++full;
                // Alpha is 0.8 × 0.9 × 255 = 183.6, so 184. Colours are premultiplied by the same
                // 0.72: red 92 becomes 66.
                EXPECT_EQ(p.a, 184u);
                EXPECT_EQ(p.r, 66u);
                EXPECT_EQ(p.g, 147u);
                EXPECT_EQ(p.b, 173u);
            } else if (d >= 20.5 || d <= 17.5) {
                EXPECT_EQ(p.a, 0u);
                EXPECT_EQ(p.r | p.g | p.b, 0u);
            }
            // Symmetric about 38.5 on both axes.
            EXPECT_EQ(px[static_cast<std::size_t>(j * side + i)], px[static_cast<std::size_t>(j * side + (77 - i))]);
            EXPECT_EQ(px[static_cast<std::size_t>(j * side + i)], px[static_cast<std::size_t>((77 - j) * side + i)]);
        }
    }
    // Keeps the test from passing with an empty band: the area between radii 18.5 and 19.5 is
    // about 119 pixels.
    EXPECT_GT(full, 100);
}

TEST(ClickRing, HalfCoveredEdgesGetHalfTheAlpha) {
    // The ramp of an edge: a pixel exactly 0.5 inside the outer or inner edge.
    const auto& style = click_ring_style();
    const std::int32_t side = 41;  // odd: the centre falls on pixel 20
    std::vector<std::uint32_t> px(static_cast<std::size_t>(side * side));
    render_click_ring_frame(style, 1.0, 0.0, side, px);
    // Distances 18 and 20 lie exactly on the inner and outer edge, where coverage is one half:
    // alpha 184 gives 92.
    for (int i : {20 + 18, 20 - 18, 20 + 20, 20 - 20}) {
        const Argb p = unpack(px[static_cast<std::size_t>(20 * side + i)]);
        EXPECT_EQ(p.a, 92u) << i;
        EXPECT_EQ(p.r, 33u);
        EXPECT_EQ(p.g, 73u);
        EXPECT_EQ(p.b, 86u);
    }
    // At the end the ring has faded out completely.
    render_click_ring_frame(style, 1.0, 1.0, side, px);
    for (auto p : px) ASSERT_EQ(p, 0u);
}

TEST(ClickRing, WindowSizeAndAcceptedScales) {
    const auto& style = click_ring_style();
    // The side is 40 × scale × 1.9 plus 2, so 0.25 gives 19 + 2 = 21.
    EXPECT_EQ(click_ring_side(style, 0.25), 21);
    EXPECT_EQ(click_ring_side(style, 2.0), 154);
    EXPECT_EQ(click_ring_side(style, 8.0), 610);
    for (double ok : {0.25, 1.0, 8.0}) EXPECT_TRUE(click_ring_scale_accepted(ok)) << ok;
    // NaN compares false with everything, so a check that only looks for values too small or too
    // large would let it through.
    for (double bad : {0.24, 8.01, std::nan(""), std::numeric_limits<double>::infinity()})
        EXPECT_FALSE(click_ring_scale_accepted(bad)) << bad;
}

TEST(ClickRing, TimingCurveRisesQuickly) {
    const auto& style = click_ring_style();
    // At curve parameter 0.5 the points give x = 0.3125 and y = 0.8, which fits between the values
    // expected at 0.25 and 0.5.
    EXPECT_NEAR(click_ring_eased(style, 0.1), 0.37, 0.01);
    EXPECT_NEAR(click_ring_eased(style, 0.25), 0.72, 0.01);
    EXPECT_NEAR(click_ring_eased(style, 0.5), 0.93, 0.01);
    EXPECT_NEAR(click_ring_eased(style, 0.0), 0.0, 1e-4);
    EXPECT_NEAR(click_ring_eased(style, 1.0), 1.0, 1e-4);
}

TEST(ClickRing, StyleReadsAsObjectOrArray) {
    const auto& style = click_ring_style();
    EXPECT_EQ(style.diameter, 40);
    EXPECT_EQ(style.duration, 520);
    auto from_array = parse_click_ring_style(json::parse(R"([40,2,[92,205,240],0.8,0.9,1.9,520,[0.2,0.8,0.3,1]])"));
    ASSERT_TRUE(from_array);
    EXPECT_EQ(*from_array, style);
    EXPECT_FALSE(parse_click_ring_style(json::parse(R"({"diameter":40})")));
    // 300 does not fit an 8-bit colour channel and must be refused, not wrapped.
    EXPECT_FALSE(parse_click_ring_style(json::parse(R"([40,2,[92,205,300],0.8,0.9,1.9,520,[0.2,0.8,0.3,1]])")));
    EXPECT_FALSE(parse_click_ring_style(json::parse(R"([40,2])")));
}

}  // namespace
}  // namespace tsr
