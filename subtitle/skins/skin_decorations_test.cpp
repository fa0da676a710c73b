/*
 * Checks the caption cards' decorations in two ways. The badge, meter, ornament and radar sweep
 * tests draw through a SkinFrame and read back the list of canvas calls, so they pin order,
 * colours, rectangles and transforms without looking at pixels. The radar trail tests paint on a
 * Cairo canvas and look at pixels instead: against the bands radar_trail_bands returns, or against
 * the same card drawn with no earlier card before it. There the canvas is cleared before each
 * turn, since leftover ink would count as part of the next picture.
 */
#include "subtitle/skins/skin_decorations.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "subtitle/skins/skin_test_support.hpp"

namespace tsr {
namespace skin_decorations_test {

using platform::CanvasOp;
using platform::RectF;
using platform::Transform;
using skin_testing::SkinFrame;
using skin_testing::summary;

const RectF kCard{32, 32, 368, 118};

// The short-circuit lowers skip only on a call of the wanted kind, so skip counts matches rather
// than list positions: FillPath with skip 1 gives the second FillPath, however many other calls
// lie between.
const CanvasOp& first_of(const std::vector<CanvasOp>& ops, CanvasOp::Kind kind, std::size_t skip = 0) {
    for (const CanvasOp& op : ops)
        if (op.kind == kind && skip-- == 0) return op;
    // Static, because a reference is returned and the fallback has to outlive the call.
    static const CanvasOp none{};
    ADD_FAILURE() << "no such call";
    return none;
}
// The answer points into ops, so a temporary list would leave it dangling.
const CanvasOp& first_of(std::vector<CanvasOp>&&, CanvasOp::Kind, std::size_t = 0) = delete;

// The summary folds equal neighbours into one entry, such as the four white DrawText calls, so its
// positions match those in ops only up to the first fold. The badge's body is ops[4]: two pushes,
// the path inside the inner layer and that layer's pop come before it.
TEST(SkinDecorations, BadgeAndStarInOrderFadedAsAWhole) {
    SkinFrame f;
    const Transform outer{1, 0, 0, 1, 5, 7};
    f.canvas.set_transform(outer);
    ASSERT_TRUE(draw_nice_badge(f.fc, kCard, 0, 0.25f));
    const auto ops = f.drawn();
    EXPECT_EQ(summary(ops), (std::vector<std::string>{"PushLayer", "PushLayer", "FillPath #72576c 56", "PopLayer",
                                                      "FillPath #fff3b0 255", "StrokePath #fffaf0 255",
                                                      "DrawText #67404e 255", "DrawText #ffffff x4",
                                                      "DrawText #a370ac 255", "PopLayer"}));
    EXPECT_FLOAT_EQ(ops[0].opacity, 0.25f) << "the effect strength fades the layer, not each element";
    // "NICE!" is 27.5 DIP wide here: 12 DIP of padding each side, the right
    // edge 12 DIP inside the card's.
    EXPECT_EQ(ops[4].rect, (RectF{304.5f, 17, 356, 43.3f}));
    // Resting at 7 degrees about its centre, inside the outer transform.
    const Transform& t = ops[4].transform;
    EXPECT_NEAR(t.yx, std::sin(7 * 3.14159265 / 180), 1e-5);
    // (330.25, 30.15) is the middle of the rectangle above. Turning about that point does not move
    // it, so only the outer shift of 5 and 7 shows, giving 335.25 and 37.15.
    EXPECT_NEAR(t.map_x(330.25f, 30.15f), 335.25f, 1e-3);
    EXPECT_NEAR(t.map_y(330.25f, 30.15f), 37.15f, 1e-3);
    EXPECT_EQ(f.canvas.transform(), outer) << "restored";
}

TEST(SkinDecorations, BadgeSwingsAndHopsAndKeepsItsRightEdge) {
    SkinFrame f;
    ASSERT_TRUE(draw_nice_badge(f.fc, kCard, 3.12f, 1));
    const auto ops = f.drawn();
    const CanvasOp& badge = first_of(ops, CanvasOp::Kind::FillPath, 1);
    // The centre is the pivot, so the swing cannot move it and a change in its mapped height is
    // the hop alone.
    const float cx = (badge.rect.left + badge.rect.right) / 2, cy = (badge.rect.top + badge.rect.bottom) / 2;
    EXPECT_NEAR(badge.transform.yx, std::sin(-5 * 3.14159265 / 180), 1e-4);
    EXPECT_NEAR(badge.transform.map_y(cx, cy), cy - 2, 0.01) << "2 DIP up";
    // The star grows about its own centre at the same moment of the cycle.
    SkinFrame g;
    ASSERT_TRUE(draw_nice_badge(g.fc, kCard, 3.32f, 1));
    const auto grown = g.drawn();
    const CanvasOp& star = first_of(grown, CanvasOp::Kind::DrawText, 5);
    // The length of the matrix's first column is the scale whatever the rotation, so the star's
    // angle does not matter here.
    EXPECT_NEAR(std::hypot(star.transform.xx, star.transform.yx), 1.12f, 1e-4);

    SkinFrame wide;
    ASSERT_TRUE(draw_nice_badge(wide.fc, {32, 32, 500, 118}, 0, 1));
    const auto wide_ops = wide.drawn();
    EXPECT_FLOAT_EQ(first_of(wide_ops, CanvasOp::Kind::FillPath, 1).rect.right, 488);
}

// Bar 0 is measured with the meter off, at 1.6 and at 3.2. The last height equals the first, so by
// 3.2 the bar is back at 5.85 DIP, 45 % of the 13 it has at 1.6.
TEST(SkinDecorations, SignalMeterBars) {
    const struct {
        float t;
        bool off;
        float bar0_height;
    } cases[] = {{0, true, 5.85f}, {1.6f, false, 13}, {3.2f, false, 5.85f}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.t);
        SkinFrame f;
        ASSERT_TRUE(draw_signal_meter(f.fc, 32, 368, c.t, c.off, 0.5f));
        const auto ops = f.drawn();
        // The five bars fold into one entry here but are five calls, ops[3] to ops[7].
        ASSERT_EQ(summary(ops), (std::vector<std::string>{"PushLayer", "FillPath #203e47 255",
                                                          "StrokePath #8debd9 255", "FillRect #b2f3e8 x5",
                                                          "PopLayer"}));
        EXPECT_FLOAT_EQ(ops[0].opacity, 0.5f);
        EXPECT_EQ(ops[1].rect, (RectF{311, 20, 356, 43}));
        // 3-DIP bars on a 6-DIP pitch, centred in the chip.
        const RectF bar0 = ops[3].rect;
        // Five bars span 4 × 6 + 3 = 27 DIP. Centred on the chip's middle at 333.5 they start at
        // 333.5 - 13.5 = 320.
        EXPECT_FLOAT_EQ(bar0.left, 320);
        EXPECT_FLOAT_EQ(ops[4].rect.left, 326);
        EXPECT_NEAR(bar0.height(), c.bar0_height, 1e-4);
        EXPECT_NEAR((bar0.top + bar0.bottom) / 2, 31.5f, 1e-4);
    }
}

// Three ornaments share one frame, so their calls sit at fixed positions: 0 to 2 the edge bar, 3
// the stitches, 4 the tape. The outer transform is set just before the tape, which has to combine
// with it and then put it back.
TEST(SkinDecorations, EdgeBarAndPaperOrnaments) {
    SkinFrame f;
    const SharedPath outline = build_rounded_path(skin_caches(f.fc), kCard, CornerRadii::all(12));
    ASSERT_TRUE(draw_edge_bar(f.fc, *outline, 32, 32, 118));
    ASSERT_TRUE(draw_stitched_outline(f.fc, kCard));
    const Transform outer{1, 0, 0, 1, 3, 0};
    f.canvas.set_transform(outer);
    const RectF strip{168, 23, 232, 41};
    ASSERT_TRUE(draw_tape_strip(f.fc, strip));
    const auto ops = f.drawn();
    EXPECT_EQ(summary(ops), (std::vector<std::string>{"PushLayer", "FillRect #8eebd9 255", "PopLayer",
                                                      "StrokeDashed #b7a782 255", "FillRect #bacebb 173"}));
    EXPECT_EQ(ops[0].path, *outline) << "the bar follows the card's corners";
    EXPECT_EQ(ops[1].rect, (RectF{32, 32, 35, 118}));
    EXPECT_EQ(ops[3].rect, (RectF{32.5f, 32.5f, 367.5f, 117.5f}));
    EXPECT_EQ(ops[3].dashes, (std::vector<float>{3, 3}));
    EXPECT_FLOAT_EQ(ops[3].line_width, 1);
    // The tape turned 4 degrees anticlockwise about its centre.
    EXPECT_NEAR(ops[4].transform.yx, std::sin(-4 * 3.14159265 / 180), 1e-5);
    EXPECT_NEAR(ops[4].transform.map_x(200, 32), 203, 1e-3);
    EXPECT_NEAR(ops[4].transform.map_y(200, 32), 32, 1e-3);
    EXPECT_EQ(f.canvas.transform(), outer);
}

// The trail's bands hold every pixel its texture leaves unclear, whichever
// way the wedge points, on a short card and a tall one, in bands of a few
// rows and of many, with the narrower margins of a trail worked out too.
TEST(SkinDecorations, RadarTrailBandsHoldTheWholeWedge) {
    subtitle::FontSlots fonts;
    TextLayoutCache cache;
    const struct {
        RectF card;
        float band;
        bool worked_out = false;
    } cases[] = {{{32, 32, 688, 128}, 16},       {{32, 32, 688, 431}, 16},       {{32, 32, 688, 431}, 4},
                 {{40, 30, 300, 200}, 7},        {{32, 32, 688, 128}, 16, true}, {{32, 32, 688, 431}, 4, true},
                 {{40.5f, 30.25f, 300, 200}, 7, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.card.bottom) + " tall card, bands of " + std::to_string(c.band) +
                     (c.worked_out ? ", worked out" : ""));
        auto canvas = platform::make_cairo_canvas(720, 480, 96);
        ASSERT_TRUE(canvas);
        FrameCanvas fc{canvas->get(), TextContext{**canvas, fonts, cache}, nullptr};
        fc.keep_pictures = true;
        const float w = c.card.width() - 2, cx = c.card.left + 1 + 0.18f * w, cy = (c.card.top + c.card.bottom) / 2;
        // The fill is given the whole card instead of the bands, so that ink outside the bands
        // would appear and be caught.
        const RectF whole[] = {c.card};
        std::size_t inked = 0, banded = 0;
        for (int k = 0; k < 48; ++k) {
            // The 0.003 keeps the turn off exact multiples of 1/48, so the wedge never points
            // precisely along an axis.
            const float turn = static_cast<float>(k) / 48 + 0.003f;
            (*canvas)->clear({0, 0, 0, 0});
            ASSERT_TRUE(fill_turning_pixels(fc, skin_caches(fc).radar_trail, "card", c.card, cx, cy,
                                            [&] { return fc.target->fill_rect(c.card, {1, 1, 1, 1}); }, 1, whole, turn,
                                            1));
            const std::vector<RectF> bands = radar_trail_bands(cx, cy, 0.9f * w, turn, c.card, c.band, c.worked_out);
            for (const RectF& b : bands) {
                EXPECT_TRUE(b.left >= c.card.left && b.top >= c.card.top && b.right <= c.card.right &&
                            b.bottom <= c.card.bottom);
                // Areas in square DIP can be set against pixel counts because this canvas runs at
                // 96 DPI, one pixel to a DIP.
                banded += static_cast<std::size_t>(b.width() * b.height());
            }
            for (std::uint32_t y = 0; y < 480; ++y)
                for (std::uint32_t x = 0; x < 720; ++x) {
                    if (!((*canvas)->pixel(x, y) >> 24)) continue;
                    ++inked;
                    // A pixel is held when its unit square overlaps a band even in part, as bands
                    // may end between pixels.
                    const bool held = std::ranges::any_of(bands, [&](const RectF& b) {
                        return x + 1 > b.left && x < b.right && y + 1 > b.top && y < b.bottom;
                    });
                    ASSERT_TRUE(held) << "pixel " << x << "," << y << " at turn " << turn;
                }
        }
        // Both totals run over the 48 turns. Without this floor a blank picture would give the
        // loop above nothing to check.
        EXPECT_GT(inked, 1000u) << "the wedge was drawn";
        EXPECT_LT(banded, 2 * inked) << "the bands are not much wider than the wedge";
    }
}

// A taller card's trail keeps the directions worked out on the shorter one
// when its centre lies at the same place in its pixel, and those of the
// card before when the centre comes back to its place there: its pixels are
// those of a trail worked out afresh, at 1 and 1.5 device pixels a DIP.
TEST(SkinDecorations, ATallerCardsTrailIsAsOneWorkedOutAfresh) {
    subtitle::FontSlots fonts;
    TextLayoutCache cache;
    // What matters is where the centre falls within a device pixel, and it moves by half the
    // growth. At 96 DPI, 26 DIP moves it 13 whole pixels and 25 moves it 12.5; at 144 DPI, 28
    // gives 21 and 29 gives 21.75. Growing by 25 then 27 brings it back to its first place; 29
    // twice ends at a third place, 43.5 pixels on.
    const struct {
        float dpi, grown, then = 0;
    } cases[] = {{96, 26}, {96, 25}, {144, 28}, {144, 29}, {96, 25, 27}, {144, 29, 29}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.dpi) + " DPI, grown by " + std::to_string(c.grown) + " then " +
                     std::to_string(c.then));
        const RectF first{32, 32, 688, 160}, between{32, 32, 688, 160 + c.grown},
            taller{32, 32, 688, 160 + c.grown + c.then};
        const float w = first.width() - 2, cx = first.left + 1 + 0.18f * w;
        std::vector<std::uint32_t> pictures[2];
        for (const bool grown : {false, true}) {
            auto canvas = platform::make_cairo_canvas(720, 240, c.dpi);
            ASSERT_TRUE(canvas);
            FrameCanvas fc{canvas->get(), TextContext{**canvas, fonts, cache}, nullptr};
            fc.keep_pictures = true;
            std::vector<RectF> cards{taller};
            if (grown) cards = c.then > 0 ? std::vector<RectF>{first, between, taller} : std::vector<RectF>{first, taller};
            // The canvas is cleared for each turn, so the picture read afterwards is the last card
            // at turn 0.8. The earlier cards and turns matter through what they leave in the
            // cache.
            for (const RectF& card : cards)
                for (const float turn : {0.1f, 0.3f, 0.55f, 0.8f}) {
                    (*canvas)->clear({0, 0, 0, 0});
                    const RectF whole[] = {card};
                    ASSERT_TRUE(fill_turning_pixels(fc, skin_caches(fc).radar_trail, "card", card, cx,
                                                    (card.top + card.bottom) / 2,
                                                    [&] { return fc.target->fill_rect(card, {1, 1, 1, 1}); }, 1, whole,
                                                    turn, 1));
                }
            for (std::uint32_t y = 0; y < (*canvas)->pixel_height(); ++y)
                for (std::uint32_t x = 0; x < (*canvas)->pixel_width(); ++x) pictures[grown].push_back((*canvas)->pixel(x, y));
        }
        EXPECT_TRUE(pictures[0] == pictures[1]);
        // Two blank pictures would be equal as well, so the wedge must have left ink.
        EXPECT_GT(std::ranges::count_if(pictures[0], [](std::uint32_t p) { return p >> 24; }), 5000);
    }
}

// A card grown or shrunk at the bottom: its face and its trail's cover take
// the last card's rows above both bottoms' corners and work out only the
// rest, and its pixels are those of a face and trail drawn afresh for it.
TEST(SkinDecorations, ACardsTrailAfterAnotherHeightIsAsOneDrawnAfresh) {
    subtitle::FontSlots fonts;
    TextLayoutCache cache;
    const struct {
        float dpi, grown;
    } cases[] = {{96, 26}, {120, 25}, {144, 29}, {144, -21}, {96, -0.5f}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.dpi) + " DPI, grown by " + std::to_string(c.grown));
        const RectF first{32, 32, 688, 160}, next{32, 32, 688, 160 + c.grown};
        const float w = first.width() - 2, cx = first.left + 1 + 0.18f * w;
        const double s = c.dpi / 96.0;
        std::vector<std::uint32_t> pictures[2];
        std::int32_t rows_taken = 0;
        for (const bool after : {false, true}) {
            auto canvas = platform::make_cairo_canvas(static_cast<std::uint32_t>(std::ceil(720 * s)),
                                                      static_cast<std::uint32_t>(std::ceil(200 * s)), c.dpi);
            ASSERT_TRUE(canvas);
            FrameCanvas fc{canvas->get(), TextContext{**canvas, fonts, cache}, nullptr};
            fc.keep_pictures = true;
            // Keys carry the card's bottom, so the two heights are kept apart and the second card
            // can name the first one's pictures.
            auto name = [](const char* what, const RectF& card) { return what + std::to_string(card.bottom); };
            const std::vector<RectF> cards = after ? std::vector<RectF>{first, next} : std::vector<RectF>{next};
            for (std::size_t i = 0; i < cards.size(); ++i) {
                const RectF& card = cards[i];
                const SharedPath outline = build_rounded_path(skin_caches(fc), card, CornerRadii::all(6));
                // The 8 DIP clear the 6-DIP corners of the higher bottom. From 160 to 186 the rows
                // above 152 are alike; from 160 to 139 those above 131.
                const float alike = i > 0 ? std::min(cards[i - 1].bottom, card.bottom) - 8 : 0;
                const std::string face_key = name("face", card), was_face = i > 0 ? name("face", cards[i - 1]) : "";
                const std::string trail_key = name("trail", card), was_trail = i > 0 ? name("trail", cards[i - 1]) : "";
                auto under = kept_picture(
                    fc, face_key, inflate(card, 1),
                    [&]() -> DrawResult {
                        if (auto d = fc.target->fill_path(*outline, {0.04f, 0.11f, 0.13f, 0.9f}); !d) return d;
                        fc.target->push_layer({outline.get(), nullptr}, 1);
                        DrawResult d = draw_radar_grid(fc, card);
                        // The pop runs whether or not the grid was drawn, which keeps pushes and
                        // pops even. Its result counts only if the grid succeeded, so the first
                        // error is the one returned.
                        if (auto popped = fc.target->pop_layer(); d) d = popped;
                        return d;
                    },
                    was_face, alike);
                ASSERT_TRUE(under) << under.error();
                if (i > 0) rows_taken = (*under)->alike_rows;
                for (const float turn : {0.1f, 0.3f, 0.55f, 0.8f}) {
                    (*canvas)->clear({0, 0, 0, 0});
                    const float cy = (card.top + card.bottom) / 2;
                    const std::vector<RectF> parts = radar_trail_bands(cx, cy, 0.9f * w, turn, card, 4);
                    ASSERT_TRUE(fill_turning_pixels(
                        fc, skin_caches(fc).radar_trail, trail_key, card, cx, cy,
                        [&] { return fc.target->fill_path(*outline, {1, 1, 1, 1}); }, 1, parts, turn, 0.8f, *under,
                        was_trail, alike));
                }
            }
            for (std::uint32_t y = 0; y < (*canvas)->pixel_height(); ++y)
                for (std::uint32_t x = 0; x < (*canvas)->pixel_width(); ++x)
                    pictures[after].push_back((*canvas)->pixel(x, y));
        }
        // Without this the pictures could be equal merely because both faces were drawn in full.
        // In the 144 DPI shrinking case, rows from 31 to 131 DIP make about 150 device rows.
        EXPECT_GT(rows_taken, 100) << "the face took the last one's rows";
        EXPECT_TRUE(pictures[0] == pictures[1]);
        EXPECT_GT(std::ranges::count_if(pictures[0], [](std::uint32_t p) { return p >> 24; }), 5000);
    }
}

TEST(SkinDecorations, RadarGridWedgeAndBlips) {
    // A card 37 DIP wide has vertical grid lines at L + 1 and L + 19 only.
    SkinFrame f;
    const RectF narrow{32, 32, 69, 118};
    const SharedPath outline = build_rounded_path(skin_caches(f.fc), narrow, CornerRadii::all(12));
    ASSERT_TRUE(draw_radar_sweep(f.fc, *outline, narrow, 0, 0.75f, true));
    const auto ops = f.drawn();
    // With rows spaced 18 DIP like the columns, 33, 51, 69, 87 and 105 lie above the bottom at
    // 118. Five rows and two columns make the seven FillRects, ops[1] to ops[7].
    ASSERT_EQ(summary(ops), (std::vector<std::string>{"PushLayer", "FillRect #6ff0d0 x7", "PushClip", "FillImage",
                                                      "PopClip", "StrokePath #6ff0d0 20", "StrokePath #8ff0d2 170",
                                                      "PopLayer"}))
        << "no blips with animations off";
    EXPECT_EQ(ops[1].rect, (RectF{33, 32, 34, 118}));
    EXPECT_EQ(ops[2].rect, (RectF{51, 32, 52, 118}));
    EXPECT_EQ(ops[3].rect, (RectF{32, 33, 69, 34}));
    // The wedge: the teal trail at the effect strength, 1.8 w across, centred
    // 18 % in, pointing straight up at t = 0.
    const CanvasOp& wedge = first_of(ops, CanvasOp::Kind::FillImage);
    EXPECT_FLOAT_EQ(wedge.opacity, 0.75f);
    // Compares addresses: the call has to use the shared texture itself, not a copy.
    EXPECT_EQ(wedge.image.pixels, conic_texture(1).data());
    const float w = 35, cx = 33 + 0.18f * w, cy = 75;
    EXPECT_NEAR(wedge.placement.map_x(512, 512), cx, 1e-3);
    EXPECT_NEAR(wedge.placement.map_y(512, 512), cy, 1e-3);
    // Row 0 of the texture lies 0.9 × 35 = 31.5 above the centre, at 43.5, so the texture's top
    // points up the card.
    EXPECT_NEAR(wedge.placement.map_y(512, 0), cy - 0.9f * w, 1e-3);
    EXPECT_NEAR(wedge.rect.width(), 1.8f * w, 1e-3);

    // Half a turn later the texture's top points down; the blips still
    // showing are drawn.
    SkinFrame g;
    ASSERT_TRUE(draw_radar_sweep(g.fc, *outline, narrow, 2.1f, 1, false));
    const auto moving = g.drawn();
    const CanvasOp& turned = first_of(moving, CanvasOp::Kind::FillImage);
    // The same texture point has moved to 75 + 31.5 = 106.5.
    EXPECT_NEAR(turned.placement.map_y(512, 0), cy + 0.9f * w, 1e-2);
    std::size_t dots = 0;
    for (const CanvasOp& op : moving)
        if (op.kind == CanvasOp::Kind::FillRect && skin_testing::colour_of(op) == "#ff606d") ++dots;
    EXPECT_EQ(dots, 2u) << "the third has faded out at this time and is not drawn";
    EXPECT_EQ(moving.back().kind, CanvasOp::Kind::PopLayer);
}

}  // namespace
}  // namespace tsr
