#include "subtitle/skins/skin_animated.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <algorithm>
#include <map>
#include <cstdlib>
#include <filesystem>

#include "common/testing/subtitle_samples.hpp"
#include "subtitle/skins/skin_backgrounds.hpp"
#include "subtitle/skins/skin_motion.hpp"
#include "subtitle/skins/skin_primitives.hpp"
#include "subtitle/subtitle_fonts.hpp"
#include "subtitle/skins/skin_test_support.hpp"

namespace tsr {
namespace {

using namespace std::chrono_literals;
using platform::CanvasOp;
using platform::RecordingCanvas;
using platform::RectF;
using platform::Transform;
using skin_testing::channel_gap;
using skin_testing::SkinFrame;
using skin_testing::summary;
using skin_testing::operator+;

constexpr std::string_view kMoving[] = {"stickerpop", "aurora", "signal", "glitch", "prism", "jelly", "sweep", "comet"};
const RectF kCard{32, 32, 368, 118};  // a 400 × 150 frame

// A frame of `theme` at clock t (animations on unless t is absent).
struct MovingFrame : SkinFrame {
    SubtitleDesign design = testing::sample_design();
    explicit MovingFrame(std::string_view theme, std::optional<float> t = std::nullopt) {
        design.theme = std::string(theme);
        design.opacity = 80;
        design.effect_strength = 0.75f;
        fc.clock_origin = std::chrono::steady_clock::time_point{1000s};
        at(t);
    }
    void at(std::optional<float> t) {
        fc.animations = t.has_value();
        fc.frame_instant = fc.clock_origin + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                 std::chrono::duration<double>(t.value_or(7.77f)));
    }
    DrawResult draw() { return draw_animated_background(fc, design, kCard); }
    RecordingCanvas& picture(std::unique_ptr<platform::Canvas>& slot) { return dynamic_cast<RecordingCanvas&>(*slot); }
    RecordingCanvas& jelly() { return picture(skin_caches(fc).jelly_target); }
    // Everything drawn, offscreen pictures first.
    std::vector<CanvasOp> all_drawn() {
        std::vector<CanvasOp> out;
        SkinCaches& c = skin_caches(fc);
        for (auto* slot : {&c.jelly_target, &c.aurora_shadow.target, &c.aurora_halo.target})
            if (*slot) out.insert(out.end(), picture(*slot).ops.begin(), picture(*slot).ops.end());
        for (const auto& op : drawn()) out.push_back(op);
        return out;
    }
};

TEST(SkinAnimated, MovingCardsAtTheFirstFrame) {
    // Opacity 80 (faces at 204/255), effect 0.75, animations off.
    const std::vector<std::string> hard_badge = {"PushLayer",
                                                 "PushLayer",
                                                 "FillPath #72576c 56",
                                                 "PopLayer",
                                                 "FillPath #fff3b0 255",
                                                 "StrokePath #fffaf0 255",
                                                 "DrawText #67404e 255",
                                                 "DrawText #ffffff x4",
                                                 "DrawText #a370ac 255",
                                                 "PopLayer"};
    const std::map<std::string_view, std::vector<std::string>> want = {
        {"stickerpop", std::vector<std::string>{"PushLayer", "FillPath #c599b4 77", "PopLayer", "FillPath #fff2f8 204",
                                                "StrokePath #c592b1 255"} +
                           hard_badge},
        // The shadow and the breathing halo come from kept pictures.
        {"aurora",
         {"DrawCanvasPart", "DrawCanvasPart", "FillPath #12262e 204", "StrokePath #98dce4 84", "PushLayer",
          "FillGradient #b4f6f0 191", "PopLayer"}},
        {"signal",
         {"FillPath #0f242b 204", "StrokePath #83d7d5 105", "PushLayer", "FillRect #8eebd9 255", "PopLayer",
          "PushLayer", "FillPath #203e47 255", "StrokePath #8debd9 255", "FillRect #b2f3e8 x5", "PopLayer"}},
        {"glitch",
         {"FillPath #14151d 204", "StrokePath #ffffff 28", "PushLayer", "FillGradient #000000 0", "PopLayer",
          "PushClip", "StrokePath #ff606d 194", "PopClip", "PushClip", "StrokePath #74e5ff 194", "PopClip"}},
        {"prism",
         {"PushLayer", "StrokePath #5752a3 x66", "PopLayer", "FillPath #1a1c31 204", "StrokePath #b5b5fa 85",
          "StrokePath #9791ea x24", "PushLayer", "FillImage", "PopLayer"}},
        {"jelly", {"DrawCanvasPart"}},
        // 19 columns and 5 rows of grid, no blips while animations are off.
        // The grid in a layer of its own under the trail, which is drawn in
        // its wedge's box only.
        {"sweep",
         {"FillPath #091d21 204", "PushLayer", "FillRect #6ff0d0 x24", "PopLayer", "PushLayer", "PushClip",
          "FillImage", "PopClip", "StrokePath #6ff0d0 20", "StrokePath #8ff0d2 170", "PopLayer",
          "StrokePath #6ff0d0 77", "StrokePath #8ff0d2 x8"}},
        // The face, the halo's 17 rings and the white edge; then eight cyan
        // glow strokes per comet round the first comet's core.
        {"comet",
         {"FillPath #111324 204", "StrokePath #74e5ff x17", "StrokePath #ffffff 38", "StrokePath #74e5ff x17",
          "StrokePath #ff606d 220"}},
    };
    for (std::string_view theme : kMoving) {
        SCOPED_TRACE(theme);
        MovingFrame f(theme);
        ASSERT_TRUE(f.draw());
        EXPECT_EQ(summary(f.drawn()), want.at(theme));
        EXPECT_EQ(f.canvas.transform(), Transform{});
    }
    // The offscreen pictures of jelly and aurora.
    MovingFrame jelly("jelly");
    ASSERT_TRUE(jelly.draw());
    EXPECT_EQ(
        summary(jelly.jelly().ops),
        // The highlights in the body, one band along the bottom and one along
        // the top, each clipped to its band.
        (std::vector<std::string>{"PushClip", "Clear #000000 0", "PopClip", "PushLayer", "FillGradient #d6f0ff 204", "PopLayer", "PushClip",
                                  "PushLayer", "PushLayer", "FillPath #c9b3e6 153", "PopLayer", "PopLayer", "PopClip",
                                  "PushClip", "PushLayer", "PushLayer", "FillPath #ffffff 176", "PopLayer",
                                  "FillRect #ffffff 150", "PopLayer", "PopClip", "StrokePath #fffafe 255"}));
    MovingFrame aurora("aurora");
    ASSERT_TRUE(aurora.draw());
    EXPECT_EQ(summary(aurora.picture(skin_caches(aurora.fc).aurora_shadow.target).ops),
              (std::vector<std::string>{"Clear #000000 0", "PushLayer", "StrokePath #7e94e7 x46", "PopLayer"}));
    EXPECT_EQ(summary(aurora.picture(skin_caches(aurora.fc).aurora_halo.target).ops),
              (std::vector<std::string>{"Clear #000000 0", "PushLayer", "StrokePath #7eafe7 x66", "PopLayer",
                                        "PushLayer", "StrokePath #baa8ef x72", "PopLayer"}));
    // Later frames only copy them, the halo at its breath.
    aurora.at(3.0f);
    aurora.canvas.ops.clear();
    ASSERT_TRUE(aurora.draw());
    EXPECT_EQ(summary(aurora.picture(skin_caches(aurora.fc).aurora_halo.target).ops).size(), 7u);
    EXPECT_NEAR(aurora.drawn()[1].opacity, aurora_pulse(3, 0.75f, true), 0.5f / 255);
}

TEST(SkinAnimated, OpacityReachesFacesOnlyAndEffectStrengthTheEffects) {
    auto alphas = [](std::string_view theme, std::uint32_t opacity, float effect) {
        MovingFrame f(theme);
        f.design.opacity = opacity;
        f.design.effect_strength = effect;
        EXPECT_TRUE(f.draw());
        std::vector<float> out;
        for (const CanvasOp& op : f.all_drawn()) {
            out.push_back(op.colour.a);
            out.push_back(op.opacity);
            for (const auto& stop : op.gradient.stops) out.push_back(stop.colour.a);
        }
        return out;
    };
    for (std::string_view theme : kMoving) {
        SCOPED_TRACE(theme);
        const auto faint = alphas(theme, 1, 0.75f), full = alphas(theme, 100, 0.75f);
        ASSERT_EQ(faint.size(), full.size());
        int faces = 0;
        for (std::size_t i = 0; i < faint.size(); ++i) {
            if (faint[i] == full[i]) continue;
            ++faces;
            EXPECT_FLOAT_EQ(faint[i], 0.01f);
            EXPECT_FLOAT_EQ(full[i], 1.0f);
        }
        EXPECT_GE(faces, 1) << "the face follows the opacity";
        EXPECT_NE(alphas(theme, 80, 0.25f), alphas(theme, 80, 1.0f)) << "the effects follow the strength";
    }
    // Effect 0.25: brackets at 0.625, glitch outlines at 0.4875, the aurora's halo at 0.25.
    MovingFrame sweep("sweep"), glitch("glitch"), aurora("aurora"), prism("prism");
    for (MovingFrame* f : {&sweep, &glitch, &aurora, &prism}) {
        f->design.effect_strength = 0.25f;
        ASSERT_TRUE(f->draw());
    }
    EXPECT_FLOAT_EQ(sweep.drawn().back().colour.a, 0.625f);
    EXPECT_FLOAT_EQ(glitch.drawn()[6].colour.a, 0.4875f);
    EXPECT_NEAR(aurora.drawn()[1].opacity, 0.25f, 0.5f / 255) << "the halo, on a screen's step";
    EXPECT_FLOAT_EQ(prism.drawn()[prism.drawn().size() - 2].opacity, 0.25f);
}

TEST(SkinAnimated, MotionFollowsTheClockOnlyWithAnimations) {
    for (std::string_view theme : kMoving) {
        SCOPED_TRACE(theme);
        MovingFrame still(theme), still_later(theme);
        still_later.at(std::nullopt);
        still_later.fc.frame_instant += 2900ms;
        ASSERT_TRUE(still.draw());
        ASSERT_TRUE(still_later.draw());
        EXPECT_EQ(still.all_drawn().size(), still_later.all_drawn().size());
        EXPECT_EQ(summary(still.all_drawn()), summary(still_later.all_drawn()));
        auto placed = [](const std::vector<CanvasOp>& ops) {
            std::vector<float> out;
            for (const CanvasOp& op : ops)
                out.insert(out.end(), {op.rect.left, op.rect.top, op.rect.right, op.transform.xy, op.transform.yx,
                                       op.placement.xy, op.opacity, op.colour.a});
            return out;
        };
        EXPECT_EQ(placed(still.all_drawn()), placed(still_later.all_drawn())) << "one picture while off";

        MovingFrame early(theme, 1.0f), late(theme, 3.3f);
        ASSERT_TRUE(early.draw());
        ASSERT_TRUE(late.draw());
        EXPECT_NE(placed(early.all_drawn()), placed(late.all_drawn())) << "moving while on";
    }
}

TEST(SkinAnimated, GlitchJoltsTheCardButNotItsOutline) {
    MovingFrame f("glitch", 0.87f * 4.6f + 0.001f);
    const Transform outer{1, 0, 0, 1, 3, 4};
    f.canvas.set_transform(outer);
    ASSERT_TRUE(f.draw());
    const auto ops = f.drawn();
    // The face: skewed by -2 degrees about the card's middle, shifted 2 DIP.
    const Transform& face = ops[0].transform;
    const float k = std::tan(-2 * 0.017453292f), cy = (kCard.top + kCard.bottom) / 2;
    EXPECT_NEAR(face.xy, k, 1e-6);
    EXPECT_NEAR(face.map_x(100, cy), 100 + 2 + 3, 1e-3);
    EXPECT_NEAR(face.map_x(100, cy + 10), 100 + 2 + 3 + 10 * k, 1e-3);
    // The split outline is upright, in slices: red cut 8 % from the top and 55 % from the bottom.
    EXPECT_EQ(ops[5].kind, CanvasOp::Kind::PushClip);
    EXPECT_EQ(ops[6].transform, outer);
    const float h = kCard.height();
    EXPECT_NEAR(ops[5].rect.left, kCard.left - 5 - 2, 1e-4);
    EXPECT_NEAR(ops[5].rect.top, kCard.top + 1 + 0.08f * h, 1e-4);
    EXPECT_NEAR(ops[5].rect.bottom, kCard.bottom + 1 - 0.55f * h, 1e-4);
    EXPECT_EQ(f.canvas.transform(), outer) << "restored";
    EXPECT_FLOAT_EQ(ops[6].line_width, 1) << "1.5 DIP snapped to whole pixels at 96 DPI";

    // At 144 DPI 1.5 DIP is 2.25 pixels, drawn 2 pixels wide.
    RecordingCanvas canvas(144, 600, 225);
    MovingFrame g("glitch");
    g.fc.target = &canvas;
    ASSERT_TRUE(g.draw());
    EXPECT_NEAR(canvas.ops[6].line_width, 2 * 96 / 144.0f, 1e-5);
}

TEST(SkinAnimated, CometsStartAtTheTopLeftWithAnimationsOff) {
    // The plain way strokes each trail nine times, after the face.
    auto trails = [](const std::vector<CanvasOp>& drawn) {
        std::vector<CanvasOp> out;
        for (const CanvasOp& op : drawn)
            if (op.kind == CanvasOp::Kind::StrokePath && op.stroke_style.round_caps) out.push_back(op);
        return out;
    };
    MovingFrame f("comet");
    ASSERT_TRUE(f.draw());
    const auto ops = trails(f.drawn());
    ASSERT_EQ(ops.size(), 18u);
    EXPECT_EQ(f.drawn().size(), 19u + 18u) << "face, 17 rings and edge, then the trails";
    for (std::size_t i : {0u, 8u, 9u, 17u}) {
        SCOPED_TRACE(i);
        const auto& start = ops[i].path.segments.front();
        EXPECT_NEAR(start.x1, kCard.left + 14, 1e-3);
        EXPECT_NEAR(start.y1, kCard.top + 1, 1e-3);
        EXPECT_TRUE(ops[i].stroke_style.round_caps && ops[i].stroke_style.round_joins);
    }
    EXPECT_EQ(ops[0].path.segments.back().kind, platform::PathSegment::Kind::Line) << "an open trail";
    EXPECT_FLOAT_EQ(ops[0].line_width, 16 + 2.2f);
    EXPECT_FLOAT_EQ(ops[8].line_width, 2.2f);
    EXPECT_FLOAT_EQ(ops[17].line_width, 1.5f);
    // Along the top both trails are one straight line, the first comet's
    // longer than the second's.
    EXPECT_EQ(ops[8].path.segments.size(), 2u);
    EXPECT_EQ(ops[17].path.segments.size(), 2u);
    EXPECT_GT(ops[8].path.segments.back().x1, ops[17].path.segments.back().x1 + 20);

    // As the render loop draws: the face one copy, then each comet's glow
    // as one image round its trail and its core stroked over it.
    MovingFrame kept("comet");
    kept.fc.keep_pictures = true;
    ASSERT_TRUE(kept.draw());
    const auto loop = kept.drawn();
    EXPECT_EQ(summary(loop), (std::vector<std::string>{"DrawCanvasPart", "FillImage", "StrokePath #74e5ff 220",
                                                       "FillImage", "StrokePath #ff606d 220"}));
    ASSERT_EQ(loop.size(), 5u);
    for (std::size_t i : {2u, 4u}) {
        SCOPED_TRACE(i);
        EXPECT_EQ(loop[i].path, ops[i == 2 ? 8 : 17].path) << "the same core";
        // The glow's image reaches half a pixel past the widest ring that
        // lets a level through (the sixth at this effect), on whole pixels.
        const RectF& glow = loop[i - 1].rect;
        const RectF line = loop[i].path.bounds();
        const float reach = (12 + loop[i].line_width) / 2 + 0.5f;
        EXPECT_LE(glow.left, line.left - reach);
        EXPECT_LE(glow.top, line.top - reach);
        EXPECT_GE(glow.right, line.right + reach);
        EXPECT_GT(glow.left, line.left - reach - 1);
        EXPECT_LT(glow.right, line.right + reach + 1);
        EXPECT_EQ(glow.left, std::floor(glow.left));
    }

    // With animations on the second comet runs half a lap ahead.
    MovingFrame on("comet", 0.0f);
    ASSERT_TRUE(on.draw());
    const auto ahead = trails(on.drawn())[17].path.segments.front();
    EXPECT_NEAR(ahead.x1, kCard.right - 14, 1e-3);
    EXPECT_NEAR(ahead.y1, kCard.bottom - 1, 1e-3);
    // Half a lap apart the glows keep apart: one image for both, then the
    // cores.
    MovingFrame apart("comet", 0.0f);
    apart.fc.keep_pictures = true;
    ASSERT_TRUE(apart.draw());
    EXPECT_EQ(summary(apart.drawn()), (std::vector<std::string>{"DrawCanvasPart", "FillImage", "StrokePath #74e5ff 220",
                                                                "StrokePath #ff606d 220"}));
}

TEST(SkinAnimated, CometFaceIsKeptPerCardAndOpacity) {
    MovingFrame f("comet", 0.5f);
    f.fc.keep_pictures = true;
    ASSERT_TRUE(f.draw());
    KeptPictures& kept = skin_caches(f.fc).pictures;
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(f.drawn().front().kind, CanvasOp::Kind::DrawCanvasPart);
    const std::string key = "comet:0x1p+5,0x1p+5,0x1.7p+8,0x1.d8p+6:0x1.99999ap-1@0x0p+0,0x0p+0/96";
    const KeptPicture* face = kept.find(key);
    ASSERT_TRUE(face);
    const std::size_t painted = static_cast<const RecordingCanvas&>(*face->target).ops.size();
    EXPECT_EQ(summary(static_cast<const RecordingCanvas&>(*face->target).ops),
              (std::vector<std::string>{"Clear #000000 0", "FillPath #111324 204", "FillImage", "StrokePath #ffffff 38"}))
        << "clear, face, the halo's rings as one image, edge";
    EXPECT_EQ(face->target->pixel_width(), 336u + 18) << "the rings reach 8 DIP past the card";

    // Later frames copy it; another opacity or card size paints another.
    f.at(1.5f);
    ASSERT_TRUE(f.draw());
    EXPECT_EQ(kept.size(), 1u);
    EXPECT_EQ(static_cast<const RecordingCanvas&>(*kept.find(key)->target).ops.size(), painted) << "not redrawn";
    f.design.opacity = 60;
    ASSERT_TRUE(f.draw());
    EXPECT_EQ(kept.size(), 2u);
    ASSERT_TRUE(draw_animated_background(f.fc, f.design, {32, 32, 468, 168}));
    EXPECT_EQ(kept.size(), 3u);
    EXPECT_EQ(f.drawn().back().kind, CanvasOp::Kind::StrokePath);

    // A failed picture is tried again on the next frame.
    MovingFrame g("comet");
    g.fc.keep_pictures = true;
    g.canvas.fail_next_make = "创建图层失败 (0x8007000E)";
    auto failed = g.draw();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "创建图层失败 (0x8007000E)");
    EXPECT_TRUE(g.drawn().empty());
    ASSERT_TRUE(g.draw());
    EXPECT_EQ(skin_caches(g.fc).pictures.size(), 1u);
}

TEST(SkinAnimated, JellyWobblesThroughItsOwnPicture) {
    MovingFrame f("jelly", 0.25f * 5.2f);
    ASSERT_TRUE(f.draw());
    platform::Canvas* picture = skin_caches(f.fc).jelly_target.get();
    ASSERT_NE(picture, nullptr);
    EXPECT_EQ(picture->pixel_width(), f.canvas.pixel_width()) << "the frame canvas's size";
    const CanvasOp copy = f.drawn().front();
    EXPECT_EQ(copy.rect, inflate(kCard, 1)) << "the card and a pixel round it: nothing else is painted";
    EXPECT_EQ(copy.from, copy.rect);
    // Squashed 0.994 × 1.004 about the card's centre.
    const float cx = 200, cy = 75;
    EXPECT_NEAR(copy.transform.xx, 0.994f, 1e-5);
    EXPECT_NEAR(copy.transform.yy, 1.004f, 1e-5);
    EXPECT_NEAR(copy.transform.map_x(cx, cy), cx, 1e-3);
    EXPECT_NEAR(copy.transform.map_y(cx, cy), cy, 1e-3);
    // The body's corners at the second keyframe; the rim at width 3.
    const auto& body = f.jelly().ops[3];
    EXPECT_EQ(body.kind, CanvasOp::Kind::PushLayer);
    EXPECT_NEAR(body.path.segments.front().x1, kCard.left + 18, 1e-3);
    EXPECT_FLOAT_EQ(f.jelly().ops.back().line_width, 3);

    f.at(0.5f * 5.2f);
    ASSERT_TRUE(f.draw());
    EXPECT_EQ(skin_caches(f.fc).jelly_target.get(), picture) << "kept from frame to frame";
    EXPECT_TRUE(std::ranges::any_of(f.jelly().ops, [](const CanvasOp& op) { return op.kind == CanvasOp::Kind::Clear; }));

    // An odd pixel size at 144 DPI keeps its picture from frame to frame too.
    RecordingCanvas odd(144, 601, 225);
    MovingFrame h("jelly", 0.1f);
    h.fc.target = &odd;
    ASSERT_TRUE(h.draw());
    platform::Canvas* kept = skin_caches(h.fc).jelly_target.get();
    EXPECT_EQ(kept->pixel_width(), 601u);
    h.at(0.2f);
    ASSERT_TRUE(h.draw());
    EXPECT_EQ(skin_caches(h.fc).jelly_target.get(), kept);

    MovingFrame g("jelly");
    g.canvas.fail_next_make = "创建位图失败 (0x8007000E)";
    auto failed = g.draw();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "创建位图失败 (0x8007000E)");
    EXPECT_EQ(g.fc.target, &g.canvas);
    ASSERT_TRUE(g.draw());
}

TEST(SkinAnimated, PrismBorderTurnsOnceEveryNineSeconds) {
    for (const float t : {0.0f, 2.25f}) {
        SCOPED_TRACE(t);
        MovingFrame f("prism", t);
        ASSERT_TRUE(f.draw());
        const auto ops = f.drawn();
        ASSERT_GE(ops.size(), 3u);
        // The 2-DIP band inside the card's edge, painted with the ring.
        const CanvasOp& band = ops[ops.size() - 3];
        ASSERT_EQ(band.kind, CanvasOp::Kind::PushLayer);
        EXPECT_EQ(band.rect, kCard);
        EXPECT_EQ(band.cut_out.bounds(), (RectF{34, 34, 366, 116}));
        const CanvasOp& border = ops[ops.size() - 2];
        ASSERT_EQ(border.kind, CanvasOp::Kind::FillImage);
        // The texture's middle on the card's centre, 1.5 × 336 DIP wide.
        const Transform& p = border.placement;
        EXPECT_NEAR(p.map_x(512, 512), 200, 1e-2);
        EXPECT_NEAR(p.map_y(512, 512), 75, 1e-2);
        const float side = 1.5f * 336 / 1024, turn = t / 9 * 6.2831853f;
        EXPECT_NEAR(p.xx, side * std::cos(turn), 1e-4);
        EXPECT_NEAR(p.yx, side * std::sin(turn), 1e-4) << "clockwise on screen";
    }
}

TEST(SkinAnimated, FailuresPopLayersAndRestoreTransforms) {
    // The badge's text fails inside its layer and its tilt.
    MovingFrame f("stickerpop", 3.12f);
    f.canvas.fail_next_draw = "绘制失败 (0x80004005)";
    auto failed = f.draw();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "绘制失败 (0x80004005)");
    int depth = 0;
    for (const CanvasOp& op : f.drawn()) {
        if (op.kind == CanvasOp::Kind::PushLayer) ++depth;
        if (op.kind == CanvasOp::Kind::PopLayer) --depth;
    }
    EXPECT_EQ(depth, 0);
    EXPECT_EQ(f.canvas.transform(), Transform{});
}

TEST(SkinAnimated, OtherThemesDrawNothing) {
    for (std::string_view theme : {"gummy", "neon", "Comet", "comet ", ""}) {
        MovingFrame f(theme);
        ASSERT_TRUE(f.draw());
        EXPECT_TRUE(f.drawn().empty()) << theme;
    }
}

TEST(SkinAnimated, PaperPhotoCoversItsBoxAndIsDecodedOnce) {
    SkinFrame f;
    SubtitleDesign d = testing::sample_design();
    d.theme = "paper";
    f.canvas.fail_next_make = "图像解码失败 (0x88982F50)";
    auto failed = draw_skin_background(f.fc, d, 400, 150);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "图像解码失败 (0x88982F50)");
    EXPECT_EQ(f.canvas.transform(), Transform{});

    f.canvas.ops.clear();
    ASSERT_TRUE(draw_skin_background(f.fc, d, 400, 150)) << "decoded on the next frame";
    const platform::Canvas* photo = skin_caches(f.fc).sticker_photo.get();
    ASSERT_NE(photo, nullptr);
    EXPECT_EQ(photo->pixel_width(), photo->pixel_height()) << "a square picture";
    const auto ops = f.drawn();
    const auto drawn = std::find_if(ops.begin(), ops.end(),
                                    [](const CanvasOp& op) { return op.kind == CanvasOp::Kind::DrawCanvasPart; });
    ASSERT_NE(drawn, ops.end());
    // 47 × 39 DIP of photo in a 57 × 49 sticker: the square cropped top and bottom.
    EXPECT_NEAR(drawn->rect.width(), 47, 1e-4);
    EXPECT_NEAR(drawn->rect.height(), 39, 1e-4);
    const float side = photo->dip_width(), kept = side * 39 / 47;
    EXPECT_NEAR(drawn->from.left, 0, 1e-3);
    EXPECT_NEAR(drawn->from.right, side, 1e-3);
    EXPECT_NEAR(drawn->from.top, (side - kept) / 2, 1e-2);
    EXPECT_NEAR(drawn->from.bottom, (side + kept) / 2, 1e-2);
    EXPECT_NEAR(drawn->transform.yx, std::sin(-7 * 0.017453292f), 1e-5) << "tilted with its sticker";
    // Masked to the box's rounded outline.
    EXPECT_EQ((drawn - 1)->kind, CanvasOp::Kind::PushLayer);
    EXPECT_EQ((drawn - 1)->rect, drawn->rect);

    ASSERT_TRUE(draw_skin_background(f.fc, d, 400, 150));
    EXPECT_EQ(skin_caches(f.fc).sticker_photo.get(), photo) << "kept for later frames";
}

// On the real canvas at 144 DPI the moving cards and the paper card paint
// their faces (the test's text layouts are not the canvas's, so the
// lettered badge stays out).
TEST(SkinAnimated, CardsOnTheImageCanvas) {
    for (std::string_view theme : {"aurora", "signal", "glitch", "prism", "jelly", "sweep", "comet", "paper"}) {
        SCOPED_TRACE(theme);
        auto canvas = platform::make_cairo_canvas(600, 225, 144);
        ASSERT_TRUE(canvas) << canvas.error();
        (*canvas)->clear({0, 0, 0, 0});
        MovingFrame f(theme, 1.0f);
        f.fc.target = canvas->get();
        f.design.opacity = 100;
        ASSERT_TRUE(draw_skin_background(f.fc, f.design, 400, 150));
        EXPECT_EQ((*canvas)->pixel(300, 112) >> 24, 0xFFu) << "an opaque face at the card's centre";
        EXPECT_EQ((*canvas)->pixel(2, 2), 0u) << "nothing in the frame's corner";
        EXPECT_EQ(f.fc.target, canvas->get());
    }
    // The rotating border carries the ring's pastel colours.
    auto canvas = platform::make_cairo_canvas(400, 150, 96);
    ASSERT_TRUE(canvas);
    (*canvas)->clear({0, 0, 0, 0});
    SkinFrame f;
    f.fc.target = canvas->get();
    ASSERT_TRUE(draw_rotating_border(f.fc, kCard, 0, 1));
    const std::uint32_t top = (*canvas)->pixel(200, 33);
    EXPECT_GT(top >> 24, 0x80u);
    EXPECT_GT(top & 0xFF, 0xB0u) << "blue-ish straight above the centre";
    EXPECT_EQ((*canvas)->pixel(200, 75), 0u) << "the border only";
}

}  // namespace
}  // namespace tsr

namespace tsr {
namespace {

// Of the pixels that differ between two pictures `w` wide, how many there
// are and how many lie outside every one of `changes`.
std::pair<std::size_t, std::size_t> changes_missed(const std::vector<std::uint32_t>& a,
                                                   const std::vector<std::uint32_t>& b, std::uint32_t w,
                                                   std::uint32_t h, const std::vector<RectF>& changes) {
    std::size_t differ = 0, outside = 0;
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
            if (a[y * w + x] == b[y * w + x]) continue;
            ++differ;
            const bool held = std::ranges::any_of(changes, [&](const RectF& r) {
                return x + 0.5f > r.left && x + 0.5f < r.right && y + 0.5f > r.top && y + 0.5f < r.bottom;
            });
            outside += !held;
        }
    return {differ, outside};
}

// The moving themes drawn on real pixels, the plain way and as the render
// loop draws them (kept pictures, worked-out trail, gradient from pixels,
// blips' shadows blended from kept radii, one rising through half alpha):
// the two pictures agree but for the odd edge pixel of a texture's texel,
// or of the sticker badge over its hard shadow, filled without a cut-out.
TEST(SkinAnimated, TheRenderLoopsShortcutsLookLikeThePlainWay) {
    subtitle::FontSlots fonts;
    // The sticker badge's text needs the fonts the build ships.
    subtitle::FontSlots shipped;
    const char* build = std::getenv("TSR_BUILD_DIR");
    ASSERT_TRUE(build) << "TSR_BUILD_DIR is not set";
    const subtitle::FontEnvironment env{
        .resource_dir = [&]() -> subtitle::FontDirResult { return std::filesystem::path(build) / "subtitle"; },
        .clear_layout_cache = [] {}};
    ASSERT_TRUE(subtitle::load_startup_fonts(shipped, env));
    TextLayoutCache cache;
    const struct {
        const char* theme;
        float t;
        float dpi = 96;
        RectF card{32, 32, 688, 192};
    } cases[] = {{"sweep", 0.3f}, {"sweep", 1.9f}, {"sweep", 3.4f}, {"jelly", 0.7f}, {"jelly", 3.1f},
                  {"jelly", 1.9f, 144}, {"prism", 1.2f}, {"prism", 6.5f}, {"aurora", 0.4f}, {"aurora", 2.9f},
                  {"signal", 0.9f}, {"comet", 2.2f}, {"sweep", 1.18f}, {"sweep", 2.6f}, {"comet", 1.0f},
                  {"comet", 3.1f, 144}, {"comet", 0.7f, 120}, {"glitch", 1.5f}, {"glitch", 0.2f}, {"glitch", 3.6f},
                  {"glitch", 4.05f}, {"glitch", 1.5f, 144},
                  // At rest, then through the badge's wiggle.
                  {"stickerpop", 1.0f}, {"stickerpop", 3.0f}, {"stickerpop", 3.2f}, {"stickerpop", 3.45f},
                  {"stickerpop", 3.7f},
                  // So tall that the radar's disc leaves the card's corners out.
                  {"sweep", 1.1f, 96, {32, 32, 688, 640}}, {"sweep", 1.9f, 144, {32, 32, 688, 511}},
                  {"sweep", 1.0f, 96, {32, 32, 352, 432}}, {"sweep", 1.9f, 120, {32, 32, 352, 432}},
                  // Tall, where the squash moves the edges furthest.
                  {"jelly", 2.6f, 96, {32, 32, 688, 900}}, {"jelly", 1.3f, 144, {32, 32, 688, 700}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.theme) + " at " + std::to_string(c.t) + " and " + std::to_string(c.dpi) +
                     " DPI, card to " + std::to_string(c.card.right) + "," + std::to_string(c.card.bottom));
        std::vector<std::uint32_t> pictures[2];
        for (const bool keep : {false, true}) {
            // Whole pixels of the frame are not whole DIP at 144 DPI.
            const auto w = static_cast<std::uint32_t>((c.card.right + 32) * c.dpi / 96),
                       h = static_cast<std::uint32_t>((c.card.bottom + 32) * c.dpi / 96);
            auto canvas = platform::make_cairo_canvas(w, h, c.dpi);
            ASSERT_TRUE(canvas);
            const bool badge = std::string_view(c.theme) == "stickerpop";
            FrameCanvas fc{canvas->get(), TextContext{**canvas, badge ? shipped : fonts, cache}, nullptr};
            fc.keep_pictures = keep;
            fc.clock_origin = std::chrono::steady_clock::time_point{1000s};
            SubtitleDesign d = testing::sample_design();
            d.theme = c.theme;
            d.effect_strength = 0.8f;
            // Twice: the second frame draws from what the first kept.
            for (int frame = 0; frame < 2; ++frame) {
                fc.frame_instant = fc.clock_origin + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                         std::chrono::duration<double>(c.t + 0.016 * frame));
                (*canvas)->clear({0, 0, 0, 0});
                ASSERT_TRUE(draw_animated_background(fc, d, c.card));
            }
            for (std::uint32_t y = 0; y < h; ++y)
                for (std::uint32_t x = 0; x < w; ++x) pictures[keep].push_back((*canvas)->pixel(x, y));
        }
        std::size_t apart = 0, visible = 0;
        for (std::size_t i = 0; i < pictures[0].size(); ++i) {
            const int most = channel_gap(pictures[0][i], pictures[1][i]);
            if (most > 2) ++apart;
            if (pictures[0][i] >> 24) ++visible;
        }
        EXPECT_GT(visible, 50'000u) << "the card was drawn";
        EXPECT_LT(apart, pictures[0].size() / 500) << apart << " pixels differ";
    }
}

// As the render loop draws, the radar's trail is worked out pixel by pixel
// and its changes hug the wedges of both frames: every pixel that differs
// from the frame before lies in them, a frame apart or further, across the
// turn's start, while a blip flashes, and on a card so tall that the disc
// leaves its corners out.
TEST(SkinAnimated, SweepChangesHoldBothFramesTrailsAndBlips) {
    subtitle::FontSlots fonts;
    TextLayoutCache cache;
    const struct {
        float t0, t1;
        RectF card{32, 32, 688, 400};
    } cases[] = {{0.9f, 0.914f},  {2.3f, 2.314f},  {4.19f, 4.204f},         {1.0f, 1.4f},
                 {3.2f, 3.216f},  {0.35f, 0.364f}, {1.7f, 1.714f, {32, 32, 688, 640}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.t0) + " to " + std::to_string(c.t1) + ", card to " +
                     std::to_string(c.card.bottom));
        const auto h = static_cast<std::uint32_t>(c.card.bottom + 32);
        std::vector<std::uint32_t> pictures[2];
        auto canvas = platform::make_cairo_canvas(720, h, 96);
        ASSERT_TRUE(canvas);
        FrameCanvas fc{canvas->get(), TextContext{**canvas, fonts, cache}, nullptr};
        fc.keep_pictures = true;
        fc.clock_origin = std::chrono::steady_clock::time_point{1000s};
        SubtitleDesign d = testing::sample_design();
        d.theme = "sweep";
        for (int i = 0; i < 2; ++i) {
            fc.frame_instant = fc.clock_origin + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                     std::chrono::duration<double>(i == 0 ? c.t0 : c.t1));
            (*canvas)->clear({0, 0, 0, 0});
            ASSERT_TRUE(draw_animated_background(fc, d, c.card));
            for (std::uint32_t y = 0; y < h; ++y)
                for (std::uint32_t x = 0; x < 720; ++x) pictures[i].push_back((*canvas)->pixel(x, y));
        }
        const auto changes = animated_changes(fc, d, c.card, c.t0, c.t1);
        ASSERT_TRUE(changes);
        const auto [differ, outside] = changes_missed(pictures[0], pictures[1], 720, h, *changes);
        EXPECT_GT(differ, 1000u) << "the trail turned";
        EXPECT_EQ(outside, 0u);
    }
}

// As the render loop draws, a jelly frame copies its edges only as far as
// its own squash reaches: every pixel that differs from the frame before lies
// in the changes, whether the squash grows, shrinks or passes nought between.
TEST(SkinAnimated, JellyChangesHoldBothFramesSquashedEdges) {
    subtitle::FontSlots fonts;
    TextLayoutCache cache;
    const RectF card{32, 32, 688, 400};
    const struct {
        float t0, t1;
    } cases[] = {{0.05f, 0.066f}, {1.2f, 1.216f}, {2.5f, 2.516f}, {3.85f, 3.866f}, {5.1f, 5.3f}, {0.7f, 1.9f}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.t0) + " to " + std::to_string(c.t1));
        std::vector<std::uint32_t> pictures[2];
        auto canvas = platform::make_cairo_canvas(720, 432, 96);
        ASSERT_TRUE(canvas);
        FrameCanvas fc{canvas->get(), TextContext{**canvas, fonts, cache}, nullptr};
        fc.keep_pictures = true;
        fc.clock_origin = std::chrono::steady_clock::time_point{1000s};
        SubtitleDesign d = testing::sample_design();
        d.theme = "jelly";
        for (int i = 0; i < 2; ++i) {
            fc.frame_instant = fc.clock_origin + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                     std::chrono::duration<double>(i == 0 ? c.t0 : c.t1));
            (*canvas)->clear({0, 0, 0, 0});
            ASSERT_TRUE(draw_animated_background(fc, d, card));
            for (std::uint32_t y = 0; y < 432; ++y)
                for (std::uint32_t x = 0; x < 720; ++x) pictures[i].push_back((*canvas)->pixel(x, y));
        }
        const auto changes = animated_changes(fc, d, card, c.t0, c.t1);
        ASSERT_TRUE(changes);
        const auto [differ, outside] = changes_missed(pictures[0], pictures[1], 720, 432, *changes);
        EXPECT_GT(differ, 100u) << "the card wobbled";
        EXPECT_EQ(outside, 0u);
    }
}

// Every pixel of the canvas after the animated background alone is drawn
// on it, cleared, at t seconds on fc's clock; none when drawing fails.
std::vector<std::uint32_t> background_pixels(FrameCanvas& fc, platform::Canvas& canvas, const SubtitleDesign& d,
                                             const RectF& card, float t) {
    fc.frame_instant = fc.clock_origin +
                       std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(t));
    canvas.clear({0, 0, 0, 0});
    std::vector<std::uint32_t> out;
    if (!draw_animated_background(fc, d, card)) return out;
    for (std::uint32_t y = 0; y < canvas.pixel_height(); ++y)
        for (std::uint32_t x = 0; x < canvas.pixel_width(); ++x) out.push_back(canvas.pixel(x, y));
    return out;
}

// Aurora written straight into the frame's pixels where the frame lends
// them (its glow, and its kept face and rim copied there) is to the byte the
// canvas's copies: the put shadow, the halo over it at the breath, the face
// and the rim at the breath. The same frames drawn under a clip off the
// pixel grid, which the frame does not lend through, agree in every row the
// clip leaves whole.
TEST(SkinAnimated, AuroraWrittenInPlaceIsTheCopiesItStandsFor) {
    subtitle::FontSlots fonts;
    TextLayoutCache cache;
    const struct {
        float dpi, bottom, t;
    } cases[] = {{96, 192, 0.4f}, {96, 457, 2.9f}, {96, 330, 6.0f}, {144, 192, 2.9f}, {144, 457, 0.4f},
                 {120, 330, 4.1f}, {192, 330, 2.9f}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.dpi) + " DPI, card to " + std::to_string(c.bottom) + " at " +
                     std::to_string(c.t));
        const RectF card{32, 32, 688, c.bottom};
        const float wide = 720, tall = c.bottom + 32;
        const auto w = static_cast<std::uint32_t>(wide * c.dpi / 96), h = static_cast<std::uint32_t>(tall * c.dpi / 96);
        SubtitleDesign d = testing::sample_design();
        d.theme = "aurora";
        d.effect_strength = 0.9f;
        std::vector<std::uint32_t> pictures[2];
        for (const bool off_grid : {false, true}) {
            auto canvas = platform::make_cairo_canvas(w, h, c.dpi);
            ASSERT_TRUE(canvas);
            FrameCanvas fc{canvas->get(), TextContext{**canvas, fonts, cache}, nullptr};
            fc.keep_pictures = true;
            fc.clock_origin = std::chrono::steady_clock::time_point{1000s};
            // Half the frame's last row left out.
            if (off_grid) (*canvas)->push_clip({0, 0, wide, (static_cast<float>(h) - 0.5f) * 96 / c.dpi});
            EXPECT_EQ((*canvas)->lend_pixels().has_value(), !off_grid);
            // The second frame copies what the first kept.
            background_pixels(fc, **canvas, d, card, c.t);
            pictures[off_grid] = background_pixels(fc, **canvas, d, card, c.t + 0.016f);
            ASSERT_EQ(pictures[off_grid].size(), std::size_t{w} * h);
        }
        const std::size_t whole_rows = h - 1;
        std::size_t differ = 0, glow = 0;
        for (std::size_t i = 0; i < whole_rows * w; ++i) {
            differ += pictures[0][i] != pictures[1][i];
            glow += (pictures[0][i] >> 24) != 0 && (pictures[0][i] >> 24) < 200;
        }
        EXPECT_EQ(differ, 0u);
        EXPECT_GT(glow, 20'000u) << "the glow was drawn";
    }
}

// Aurora's soft shadows kept as the render loop draws, for a card that grows
// and shrinks at the bottom (its pictures drawn again only below the rows
// that stay alike), look exactly as those drawn afresh for each size; and
// the run of alike rows put down the card's sides as the pictures copied
// whole.
TEST(SkinAnimated, AuroraGrowingAndShrinkingLooksAsDrawnAfresh) {
    subtitle::FontSlots fonts;
    TextLayoutCache cache;
    for (const float dpi : {96.0f, 144.0f}) {
        const float bottoms[] = {192, 330, 457, 262, 118, 700, 701.5f, 460};
        const auto w = static_cast<std::uint32_t>(720 * dpi / 96), h = static_cast<std::uint32_t>(740 * dpi / 96);
        auto canvas = platform::make_cairo_canvas(w, h, dpi);
        ASSERT_TRUE(canvas);
        FrameCanvas kept{canvas->get(), TextContext{**canvas, fonts, cache}, nullptr};
        kept.keep_pictures = true;
        kept.clock_origin = std::chrono::steady_clock::time_point{1000s};
        SubtitleDesign d = testing::sample_design();
        d.theme = "aurora";
        float t = 2.9f;
        std::size_t by_runs = 0;
        for (const float bottom : bottoms) {
            SCOPED_TRACE(std::to_string(dpi) + " DPI, card to " + std::to_string(bottom));
            const RectF card{32, 32, 688, bottom};
            t += 0.12f;
            FrameCanvas afresh{canvas->get(), TextContext{**canvas, fonts, cache}, nullptr};
            afresh.keep_pictures = true;
            afresh.clock_origin = kept.clock_origin;
            auto draw = [&](FrameCanvas& fc) { return background_pixels(fc, **canvas, d, card, t); };
            const std::vector<std::uint32_t> grown = draw(kept), fresh = draw(afresh);
            SkinLayerCache& shadow = skin_caches(afresh).aurora_shadow;
            by_runs += shadow.alike_bottom - shadow.alike_top > 64;
            shadow.alike_top = shadow.alike_bottom = 0;
            const std::vector<std::uint32_t> copied = draw(afresh);
            ASSERT_EQ(grown.size(), std::size_t{w} * h);
            EXPECT_TRUE(grown == fresh) << "grown";
            EXPECT_TRUE(fresh == copied) << "by runs";
        }
        EXPECT_GE(by_runs, 6u) << "the taller cards went by runs";
    }
}

// Sweep's face for a card grown or shrunk at the bottom (its rows above
// both bottoms taken from the last face, only the rest painted), under the
// trail and blips as the render loop draws them, looks exactly as a face
// painted afresh for each size; so does one whose card moved, painted whole.
TEST(SkinAnimated, SweepGrowingAndShrinkingLooksAsDrawnAfresh) {
    subtitle::FontSlots fonts;
    TextLayoutCache cache;
    for (const float dpi : {96.0f, 144.0f, 120.0f}) {
        const RectF cards[] = {{32, 32, 688, 192}, {32, 32, 688, 330},   {32, 32, 688, 457.5f}, {32, 32, 688, 262},
                               {32, 32, 688, 118}, {32, 32, 688, 700},   {32, 32, 688, 701.5f}, {32, 40, 688, 460},
                               {32, 40, 688, 520}};
        const auto w = static_cast<std::uint32_t>(720 * dpi / 96), h = static_cast<std::uint32_t>(740 * dpi / 96);
        auto canvas = platform::make_cairo_canvas(w, h, dpi);
        ASSERT_TRUE(canvas);
        FrameCanvas kept{canvas->get(), TextContext{**canvas, fonts, cache}, nullptr};
        kept.keep_pictures = true;
        kept.clock_origin = std::chrono::steady_clock::time_point{1000s};
        SubtitleDesign d = testing::sample_design();
        d.theme = "sweep";
        float t = 1.3f;
        for (const RectF& card : cards) {
            SCOPED_TRACE(std::to_string(dpi) + " DPI, card " + std::to_string(card.top) + " to " +
                         std::to_string(card.bottom));
            t += 0.55f;
            FrameCanvas afresh{canvas->get(), TextContext{**canvas, fonts, cache}, nullptr};
            afresh.keep_pictures = true;
            afresh.clock_origin = kept.clock_origin;
            auto draw = [&](FrameCanvas& fc) { return background_pixels(fc, **canvas, d, card, t); };
            const std::vector<std::uint32_t> grown = draw(kept), fresh = draw(afresh);
            ASSERT_EQ(grown.size(), std::size_t{w} * h);
            EXPECT_TRUE(grown == fresh);
            EXPECT_EQ(skin_caches(kept).radar_face.card, card);
        }
    }
}

// Aurora drawn again only in a frame's damage (the breath's changes, a row
// of text inside the card, a row across card and glow, a corner of the
// glow alone) over the frame before looks exactly as the frame drawn whole:
// the parts skipped lie outside the damage and the face put inside the card
// lands on clear pixels only.
TEST(SkinAnimated, AuroraDrawnInItsDamageLooksAsDrawnWhole) {
    subtitle::FontSlots fonts;
    TextLayoutCache cache;
    const struct {
        float t0, t1;
        std::vector<RectF> also;
        bool breath = true;
    } cases[] = {{2.9f, 2.95f, {}},
                 {2.9f, 2.9f, {{40, 120, 680, 150}}, false},
                 {2.9f, 2.95f, {{40, 120, 680, 150}}},
                 {2.9f, 2.9f, {{0, 200, 720, 230}}, false},
                 {2.9f, 2.9f, {{0, 0, 30, 30}}, false},
                 {2.9f, 2.9f, {{690, 380, 720, 432}}, false}};
    for (const float dpi : {96.0f, 144.0f}) {
        const RectF card{32, 32, 688, 400};
        const auto w = static_cast<std::uint32_t>(720 * dpi / 96), h = static_cast<std::uint32_t>(432 * dpi / 96);
        for (const auto& c : cases) {
            SCOPED_TRACE(std::to_string(dpi) + " DPI, " + std::to_string(c.t0) + " to " + std::to_string(c.t1) +
                         " and " + std::to_string(c.also.size()) + " more parts");
            SubtitleDesign d = testing::sample_design();
            d.theme = "aurora";
            std::vector<std::uint32_t> pictures[2];
            for (const bool by_damage : {false, true}) {
                auto canvas = platform::make_cairo_canvas(w, h, dpi);
                ASSERT_TRUE(canvas);
                FrameCanvas fc{canvas->get(), TextContext{**canvas, fonts, cache}, nullptr};
                fc.keep_pictures = true;
                fc.clock_origin = std::chrono::steady_clock::time_point{1000s};
                auto at = [&](float t) {
                    fc.frame_instant = fc.clock_origin + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                             std::chrono::duration<double>(t));
                };
                at(c.t0);
                (*canvas)->clear({0, 0, 0, 0});
                ASSERT_TRUE(draw_animated_background(fc, d, card));
                at(c.t1);
                if (by_damage) {
                    auto parts = animated_changes(fc, d, card, c.t0, c.t1);
                    ASSERT_TRUE(parts);
                    ASSERT_EQ(parts->empty(), !c.breath);
                    parts->insert(parts->end(), c.also.begin(), c.also.end());
                    std::vector<DipRect> damage;
                    DipRect box = {parts->front().left, parts->front().top, parts->front().right,
                                   parts->front().bottom};
                    for (const RectF& r : *parts) {
                        damage.push_back({r.left, r.top, r.right, r.bottom});
                        box = {std::min(box.left, r.left), std::min(box.top, r.top), std::max(box.right, r.right),
                               std::max(box.bottom, r.bottom)};
                    }
                    fc.damage = damage;
                    fc.redraw_part = FrameCanvas::RedrawPart{canvas->get(), box};
                    (*canvas)->push_clip_rects(*parts);
                }
                (*canvas)->clear({0, 0, 0, 0});
                ASSERT_TRUE(draw_animated_background(fc, d, card));
                if (by_damage) (*canvas)->pop_clip();
                for (std::uint32_t y = 0; y < h; ++y)
                    for (std::uint32_t x = 0; x < w; ++x) pictures[by_damage].push_back((*canvas)->pixel(x, y));
            }
            std::size_t apart = 0;
            for (std::size_t i = 0; i < pictures[0].size(); ++i) apart += pictures[0][i] != pictures[1][i];
            EXPECT_EQ(apart, 0u);
        }
    }
}

// Between its breaks the glitch changes where its scan band was and is:
// one box while the two places meet, two when a skipped second sets them
// apart, and the whole frame across a jolt. Every pixel that differs lies
// in a box.
TEST(SkinAnimated, GlitchChangesHoldTheScanBandsTwoPlaces) {
    subtitle::FontSlots fonts;
    TextLayoutCache cache;
    const RectF card{32, 32, 688, 192};
    const struct {
        float t0, t1;
        std::optional<std::size_t> boxes;
    } cases[] = {{1.0f, 1.1f, 1}, {2.5f, 2.6f, 1}, {1.0f, 2.0f, 2}, {3.98f, 4.05f, std::nullopt}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.t0) + " to " + std::to_string(c.t1));
        std::vector<std::uint32_t> pictures[2];
        auto canvas = platform::make_cairo_canvas(720, 224, 96);
        ASSERT_TRUE(canvas);
        FrameCanvas fc{canvas->get(), TextContext{**canvas, fonts, cache}, nullptr};
        fc.keep_pictures = true;
        fc.clock_origin = std::chrono::steady_clock::time_point{1000s};
        SubtitleDesign d = testing::sample_design();
        d.theme = "glitch";
        for (int i = 0; i < 2; ++i) {
            fc.frame_instant = fc.clock_origin + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                     std::chrono::duration<double>(i == 0 ? c.t0 : c.t1));
            (*canvas)->clear({0, 0, 0, 0});
            ASSERT_TRUE(draw_animated_background(fc, d, card));
            for (std::uint32_t y = 0; y < 224; ++y)
                for (std::uint32_t x = 0; x < 720; ++x) pictures[i].push_back((*canvas)->pixel(x, y));
        }
        const auto changes = animated_changes(fc, d, card, c.t0, c.t1);
        ASSERT_EQ(changes.has_value(), c.boxes.has_value());
        if (!changes) continue;
        EXPECT_EQ(changes->size(), *c.boxes);
        const auto [differ, outside] = changes_missed(pictures[0], pictures[1], 720, 224, *changes);
        EXPECT_GT(differ, 1000u) << "the band moved";
        EXPECT_EQ(outside, 0u);
    }
}

// The jelly picture is cleared round the card only: a card that shrinks,
// moves or grows draws as on a fresh picture. So does a card drawn again in
// a new pose, whose straight edges the picture keeps.
TEST(SkinAnimated, JellyOnAKeptPictureEqualsAFreshOne) {
    subtitle::FontSlots fonts;
    TextLayoutCache cache;
    const RectF cards[] = {{32, 32, 688, 192}, {32, 32, 688, 192}, {32, 32, 688, 120}, {60, 50, 500, 150},
                           {60, 50, 500, 150}, {60, 50, 500, 150}, {32, 20, 688, 200}};
    auto frame = [&](FrameCanvas& fc, platform::Canvas& canvas, const RectF& card, float t) {
        fc.frame_instant = fc.clock_origin + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                 std::chrono::duration<double>(t));
        canvas.clear({0, 0, 0, 0});
        SubtitleDesign d = testing::sample_design();
        d.theme = "jelly";
        EXPECT_TRUE(draw_animated_background(fc, d, card));
        std::vector<std::uint32_t> pixels;
        for (std::uint32_t y = 0; y < 224; ++y)
            for (std::uint32_t x = 0; x < 720; ++x) pixels.push_back(canvas.pixel(x, y));
        return pixels;
    };
    auto kept_canvas = platform::make_cairo_canvas(720, 224, 96);
    ASSERT_TRUE(kept_canvas);
    FrameCanvas kept{kept_canvas->get(), TextContext{**kept_canvas, fonts, cache}, nullptr};
    kept.keep_pictures = true;
    kept.clock_origin = std::chrono::steady_clock::time_point{1000s};
    for (std::size_t i = 0; i < std::size(cards); ++i) {
        SCOPED_TRACE(i);
        const float t = 1.3f + 0.4f * static_cast<float>(i);
        const auto by_kept = frame(kept, **kept_canvas, cards[i], t);
        auto fresh_canvas = platform::make_cairo_canvas(720, 224, 96);
        ASSERT_TRUE(fresh_canvas);
        FrameCanvas fresh{fresh_canvas->get(), TextContext{**fresh_canvas, fonts, cache}, nullptr};
        fresh.keep_pictures = true;
        fresh.clock_origin = kept.clock_origin;
        EXPECT_TRUE(by_kept == frame(fresh, **fresh_canvas, cards[i], t));
    }
}

// As the render loop draws, jelly's posed boxes are worked out and written
// into its picture's pixels; a picture the canvas paints (one that is not on
// pixels of its own) must come out the same, over a cycle, at several DPIs
// and opacities, on cards placed off whole pixels.
TEST(SkinAnimated, JellysWorkedOutCornersLookAsTheCanvasPaintsThem) {
    subtitle::FontSlots fonts;
    TextLayoutCache cache;
    const struct {
        float dpi;
        RectF card;
        unsigned opacity;  // %
    } cases[] = {{96, {32, 32, 688, 192}, 100},       {96, {31.4f, 40.7f, 650.2f, 201.3f}, 100},
                 {144, {32, 32, 688, 192}, 100},      {144, {33.1f, 29.5f, 600.6f, 180.2f}, 55},
                 {120, {20.3f, 24.9f, 500, 170}, 100}, {96, {32, 32, 688, 192}, 30}};
    for (const auto& c : cases) {
        const auto w = static_cast<std::uint32_t>(720 * c.dpi / 96), h = static_cast<std::uint32_t>(224 * c.dpi / 96);
        std::vector<std::uint32_t> pictures[2];
        for (const bool in_place : {false, true}) {
            auto canvas = platform::make_cairo_canvas(w, h, c.dpi);
            ASSERT_TRUE(canvas);
            FrameCanvas fc{canvas->get(), TextContext{**canvas, fonts, cache}, nullptr};
            fc.keep_pictures = true;
            fc.clock_origin = std::chrono::steady_clock::time_point{1000s};
            if (!in_place) {
                // A picture of the frame's kind made ahead: painted by the canvas.
                auto picture = (*canvas)->make_similar((*canvas)->dip_width(), (*canvas)->dip_height());
                ASSERT_TRUE(picture);
                skin_caches(fc).jelly_target = std::move(*picture);
            }
            SubtitleDesign d = testing::sample_design();
            d.theme = "jelly";
            d.effect_strength = 0.7f;
            d.opacity = c.opacity;
            // New poses on the kept straight edges, all through the cycle.
            for (int frame = 0; frame < 14; ++frame) {
                fc.frame_instant = fc.clock_origin + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                         std::chrono::duration<double>(0.05 + 0.37 * frame));
                (*canvas)->clear({0, 0, 0, 0});
                ASSERT_TRUE(draw_animated_background(fc, d, c.card));
                for (std::uint32_t y = 0; y < h; ++y)
                    for (std::uint32_t x = 0; x < w; ++x) pictures[in_place].push_back((*canvas)->pixel(x, y));
            }
            EXPECT_EQ(skin_caches(fc).jelly_pixels != nullptr, in_place);
        }
        SCOPED_TRACE(std::to_string(c.dpi) + " DPI, card at " + std::to_string(c.card.left));
        std::size_t apart = 0;
        int most = 0;
        for (std::size_t i = 0; i < pictures[0].size(); ++i) {
            const int off = channel_gap(pictures[0][i], pictures[1][i]);
            if (off > 0) ++apart;
            most = std::max(most, off);
        }
        // Rounded as the canvas rounds, but for a level at the odd edge pixel.
        EXPECT_LE(most, 1);
        EXPECT_LT(apart, pictures[0].size() / 5000) << apart << " pixels differ";
    }
}

}  // namespace
}  // namespace tsr
