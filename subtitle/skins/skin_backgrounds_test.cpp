/*
 * Pins down the cards and the sticker mainly by recording the canvas calls and comparing their
 * short summaries in order. Most tests use a 400 × 150 frame, whose card is 336 × 86 inside the 32
 * DIP margin. They cover the drawing order for the still themes, names that draw nothing, what
 * opacity may change, and the sticker's place, tilt and error path. The last test paints on a real
 * Cairo canvas, since only pixels can show whether the shadow shines through a translucent face.
 */
#include "subtitle/skins/skin_backgrounds.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>

#include "common/testing/subtitle_samples.hpp"
#include "subtitle/skins/skin_test_support.hpp"

namespace tsr {
namespace {

using platform::CanvasOp;
using platform::RectF;
using skin_testing::SkinFrame;
using skin_testing::summary;
using skin_testing::operator+;

// Three calls for the hard shadow, then face, border and text. The sticker test reads the face at
// index 3 and the text at index 5, so a change in this order must be carried over there.
const std::vector<std::string> kSticker = {"PushLayer",        "FillPath #342638 255", "PopLayer",
                                           "FillPath #fff8cc 255", "StrokePath #342638 255", "DrawText #302338 255"};

TEST(SkinBackgrounds, ClassicCardsInOrder) {
    // A 400 × 150 frame at opacity 80: the card is (32, 32, 368, 118) and its face at 204/255.
    const struct {
        const char* theme;
        // A run of like calls is folded into a count: holo's x21 is its scan lines, from y = 113
        // down to 33 in steps of 4.
        std::vector<std::string> calls;
    } cases[] = {
        {"neon",
         {"PushLayer", "StrokePath #54ddc3 x40", "PopLayer", "FillPath #0e242c 204", "StrokePath #7dddcf 255",
          "StrokePath #80e6da x18"}},
        {"cozy",
         std::vector<std::string>{"PushLayer", "FillPath #e5c5c0 255", "PopLayer", "FillPath #ffe8e0 204",
                                  "StrokePath #fffafa 255"} +
             kSticker},
        {"glass",
         {"PushLayer", "StrokePath #657b8b x76", "PopLayer", "FillPath #f1f9fd 204", "StrokePath #ffffff 201"}},
        {"pixel",
         {"PushLayer", "FillPath #817192 255", "PopLayer", "FillPath #332c43 204", "StrokePath #c9b5ed 255",
          "FillRect #c9b5ed 255", "DrawText #3c304f 255"}},
        {"comic",
         std::vector<std::string>{"PushLayer", "FillPath #3c3046 255", "PopLayer", "FillPath #fff9e0 204",
                                  "StrokePath #3c3046 255", "FillRect #ece4d9 255", "DrawText #504955 255"} +
             kSticker},
        {"tactical",
         {"PushLayer", "StrokePath #242336 x60", "PopLayer", "FillPath #24272f 204", "StrokePath #ffffff 37"}},
        {"broadcast",
         {"PushLayer", "StrokePath #242336 x60", "PopLayer", "PushLayer", "FillRect #211d24 204",
          "FillRect #fb827d 255", "PopLayer", "FillRect #ece4d9 255", "DrawText #504955 255"}},
        {"holo",
         {"PushLayer", "FillRect #133443 204", "FillGradient #c0f6ff x21", "StrokePath #86dfed 255", "PopLayer",
          "FillRect #ece4d9 255", "DrawText #504955 255"}},
        {"paper",
         {"PushLayer", "FillPath #d4c8ab 255", "PopLayer", "FillRect #fff7d8 204", "StrokeDashed #b7a782 255",
          "FillRect #bacebb 173", "PushLayer", "FillPath #342638 255", "PopLayer", "FillPath #ffffff 255",
          "StrokePath #342638 255", "PushLayer", "DrawCanvasPart", "PopLayer"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.theme);
        // A fresh frame per theme keeps the recorded calls of one case out of the next.
        SkinFrame f;
        SubtitleDesign d = testing::sample_design();
        d.theme = c.theme;
        d.opacity = 80;
        ASSERT_TRUE(draw_skin_background(f.fc, d, 400, 150));
        const auto ops = f.drawn();
        EXPECT_EQ(summary(ops), c.calls);
        // The face always covers the card rectangle inside the margin.
        const auto face = std::find_if(ops.begin(), ops.end(), [](const CanvasOp& op) {
            // The face is found by its opacity. The product is rounded because 0.8 is not exact in
            // a float; the glass border, at 201, stays distinct from 204.
            return (op.kind == CanvasOp::Kind::FillPath || op.kind == CanvasOp::Kind::FillRect) &&
                   std::lround(op.colour.a * 255) == 204;
        });
        // Must stop the test here, as the next line dereferences the iterator.
        ASSERT_NE(face, ops.end());
        EXPECT_EQ(face->rect, (RectF{32, 32, 368, 118}));
        // Cozy, comic and paper turn the canvas for their sticker; this shows that the turn is
        // undone.
        EXPECT_EQ(f.canvas.transform(), platform::Transform{});
    }
}

// The last two names show that matching is exact, with no folding of case and no trimming. An
// unknown theme counts as success, not as an error.
TEST(SkinBackgrounds, ThemesWithoutACardHereDrawNothing) {
    // Moving themes draw through the animated backgrounds; these have none.
    for (const char* theme : {"gummy", "radio", "typecard", "Neon", "neon "}) {
        SCOPED_TRACE(theme);
        SkinFrame f;
        SubtitleDesign d = testing::sample_design();
        d.theme = theme;
        ASSERT_TRUE(draw_skin_background(f.fc, d, 400, 150));
        EXPECT_TRUE(f.drawn().empty());
    }
}

// Each theme is drawn twice and the two recordings are compared call by call. Exactly one call may
// differ in opacity, so a shadow, border, tag or sticker that began to follow the setting would
// raise the count above one.
TEST(SkinBackgrounds, OpacityReachesCardFacesOnly) {
    for (const char* theme : {"neon", "comic", "broadcast", "glass", "holo", "paper"}) {
        SCOPED_TRACE(theme);
        SubtitleDesign d = testing::sample_design();
        d.theme = theme;
        SkinFrame clear, opaque;
        d.opacity = 40;
        ASSERT_TRUE(draw_skin_background(clear.fc, d, 400, 150));
        d.opacity = 100;
        ASSERT_TRUE(draw_skin_background(opaque.fc, d, 400, 150));
        const auto a = clear.drawn(), b = opaque.drawn();
        // Pairing by index makes sense only when both runs made the same number of calls.
        ASSERT_EQ(a.size(), b.size());
        int faces = 0;
        for (std::size_t i = 0; i < a.size(); ++i) {
            if (a[i].colour.a == b[i].colour.a) continue;
            ++faces;
            EXPECT_FLOAT_EQ(a[i].colour.a, 0.4f);
            EXPECT_FLOAT_EQ(b[i].colour.a, 1.0f);
        }
        EXPECT_EQ(faces, 1) << "only the face changes";
    }
}

TEST(SkinBackgrounds, CaptionStickerHangsTiltedOffTheCorner) {
    SkinFrame f;
    // A plain shift, so that its effect can be told apart from the sticker's own turn.
    const platform::Transform outer{1, 0, 0, 1, 5, 7};
    f.canvas.set_transform(outer);
    ASSERT_TRUE(draw_caption_sticker(f.fc, 32, 118, "收到！"));
    const auto ops = f.drawn();
    ASSERT_EQ(summary(ops), kSticker);
    // Three full-width characters at 12 DIP: content 36 × 15, padding 7.
    const RectF sticker = ops[3].rect;
    // Works out to (23, 102, 77, 135): 54 wide and 33 high, with a 2 DIP border and padding 7 on
    // each side.
    EXPECT_EQ(sticker, (RectF{23, 135 - 15 - 14 - 4, 23 + 36 + 14 + 4, 135}));
    // The 9 is border plus padding, 2 + 7.
    EXPECT_FLOAT_EQ(ops[5].rect.left, 23 + 9);
    EXPECT_FLOAT_EQ(ops[5].rect.top, sticker.top + 9);
    // Turned 7 degrees counter-clockwise about its centre, inside the outer transform.
    const platform::Transform& t = ops[3].transform;
    EXPECT_NEAR(t.yx, std::sin(-7 * 3.14159265 / 180), 1e-5);
    // The centre is the one point the turn leaves in place, so only the outer shift moves it: (50,
    // 118.5) lands on (55, 125.5).
    const float cx = (sticker.left + sticker.right) / 2, cy = (sticker.top + sticker.bottom) / 2;
    EXPECT_NEAR(t.map_x(cx, cy), cx + 5, 1e-3);
    EXPECT_NEAR(t.map_y(cx, cy), cy + 7, 1e-3);
    EXPECT_EQ(f.canvas.transform(), outer) << "restored";

    // A longer caption widens it; it still starts 9 DIP left of the corner.
    SkinFrame g;
    ASSERT_TRUE(draw_caption_sticker(g.fc, 32, 118, "( •̀ ω •́ )✧ and more"));
    EXPECT_FLOAT_EQ(g.drawn()[3].rect.left, 23);
    EXPECT_GT(g.drawn()[3].rect.width(), sticker.width());

    // A failed text draw ends the sticker and still restores the transform.
    SkinFrame h;
    h.canvas.fail_next_draw = "绘制失败 (0x80004005)";
    auto failed = draw_caption_sticker(h.fc, 32, 118, "收到！");
    ASSERT_FALSE(failed);
    // The canvas's message has to come back unchanged.
    EXPECT_EQ(failed.error(), "绘制失败 (0x80004005)");
    EXPECT_EQ(h.canvas.transform(), platform::Transform{});
}

TEST(SkinBackgrounds, TranslucentCardHidesItsOwnShadow) {
    // At 96 DPI one DIP is one pixel, so the coordinates below can be read as DIP.
    auto canvas = platform::make_cairo_canvas(400, 150, 96);
    ASSERT_TRUE(canvas) << canvas.error();
    SkinFrame f;
    f.fc.target = canvas->get();
    (*canvas)->clear({0, 0, 0, 0});
    SubtitleDesign d = testing::sample_design();
    d.theme = "tactical";
    d.opacity = 50;
    ASSERT_TRUE(draw_skin_background(f.fc, d, 400, 150));
    // The face alone at half opacity: #24272f premultiplied by one half.
    const std::uint32_t face = (*canvas)->pixel(200, 75);
    // Half of 255 rounds to 0x80. Shadow under the face would add to this value and darken the
    // colour, which is why the middle of the card is sampled.
    EXPECT_EQ(face >> 24, 0x80u);
    EXPECT_NEAR((face >> 16) & 0xFF, 0x12, 1);
    EXPECT_NEAR((face >> 8) & 0xFF, 0x14, 1);
    EXPECT_NEAR(face & 0xFF, 0x18, 1);
    // Three rows below the card's edge at 118; the shadow is dropped by 6 DIP and blurred by 20,
    // so it must show here.
    EXPECT_NE((*canvas)->pixel(200, 121) >> 24, 0u) << "the soft shadow below the card";
    EXPECT_EQ((*canvas)->pixel(200, 149), 0u) << "faded out within the margin";
}

}  // namespace
}  // namespace tsr
