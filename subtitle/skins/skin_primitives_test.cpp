#include "subtitle/skins/skin_primitives.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <set>

#include "subtitle/skins/skin_decorations.hpp"
#include "subtitle/skins/skin_test_support.hpp"

namespace tsr {
namespace {

using platform::CanvasOp;
using platform::PathSegment;
using platform::RectF;
using skin_testing::channel_gap;
using skin_testing::SkinFrame;

TEST(SkinPrimitives, OutlineCacheKeepsFirstInFirstOut) {
    SkinCaches caches;
    const SharedPath first = build_rounded_path(caches, {0, 0, 100, 40}, CornerRadii::all(8));
    EXPECT_EQ(build_rounded_path(caches, {0, 0, 100, 40}, CornerRadii::all(8)), first) << "the same object again";
    const SharedPath second = build_rounded_path(caches, {0, 0, 100, 41}, {});
    for (int i = 2; i < 256; ++i) build_rounded_path(caches, {0, 0, 100, static_cast<float>(40 + i)}, {});
    EXPECT_EQ(caches.path_geometries.size(), 256u);
    // A hit does not renew the oldest entry: the 257th outline still evicts it.
    EXPECT_EQ(build_rounded_path(caches, {0, 0, 100, 40}, CornerRadii::all(8)), first);
    build_rounded_path(caches, {0, 0, 100, 1000}, {});
    EXPECT_EQ(caches.path_geometries.size(), 256u);
    EXPECT_EQ(build_rounded_path(caches, {0, 0, 100, 41}, {}), second) << "the second one stays";
    const SharedPath again = build_rounded_path(caches, {0, 0, 100, 40}, CornerRadii::all(8));
    EXPECT_NE(again, first) << "evicted and built anew";
    EXPECT_EQ(*again, *first);
    EXPECT_NE(build_rounded_path(caches, {0, 0, 100, 41}, {}), second) << "now the oldest went";
}

TEST(SkinPrimitives, OutlineKeysCompareByRawBytes) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const struct {
        const char* what;
        CornerRadii a, b;
        bool cut_a, cut_b;
        bool same;
    } cases[] = {
        {"1.0 and 1.0000001 differ", CornerRadii::all(1.0f), CornerRadii::all(1.0000001f), false, false, false},
        {"0.0 and -0.0 differ", CornerRadii::all(0.0f), CornerRadii::all(-0.0f), false, false, false},
        {"the cut-corners flag is part of the key", CornerRadii::all(5), CornerRadii::all(5), false, true, false},
        {"unclamped radii are the key", CornerRadii::all(20), CornerRadii::all(30), false, false, false},
        {"a NaN key finds itself", CornerRadii::all(nan), CornerRadii::all(nan), false, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SkinCaches caches;
        const RectF rect{0, 0, 100, 40};
        const SharedPath a = build_rounded_path(caches, rect, c.a, c.cut_a);
        const SharedPath b = build_rounded_path(caches, rect, c.b, c.cut_b);
        EXPECT_EQ(a == b, c.same);
        EXPECT_EQ(caches.path_geometries.size(), c.same ? 1u : 2u);
    }
}

TEST(SkinPrimitives, OutlineShapes) {
    SkinCaches caches;
    // Cut corners: straight lines between the tangent points, clockwise.
    const SharedPath cut = build_rounded_path(caches, {0, 0, 100, 40}, {12, 0, 12, 0}, true);
    const std::vector<std::pair<float, float>> points = {{12, 0},  {100, 0}, {100, 0},  {100, 28}, {88, 40},
                                                         {0, 40},  {0, 40},  {0, 12},   {12, 0}};
    ASSERT_EQ(cut->segments.size(), points.size() + 1);
    for (std::size_t i = 0; i < points.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(cut->segments[i].kind, i == 0 ? PathSegment::Kind::Move : PathSegment::Kind::Line);
        EXPECT_FLOAT_EQ(cut->segments[i].x1, points[i].first);
        EXPECT_FLOAT_EQ(cut->segments[i].y1, points[i].second);
    }
    EXPECT_EQ(cut->segments.back().kind, PathSegment::Kind::Close);

    // Round corners: clamped to 20 on a 100 × 40 card, quarter-circle Beziers.
    const SharedPath pill = build_rounded_path(caches, {0, 0, 100, 40}, CornerRadii::all(30));
    EXPECT_EQ(pill->bounds(), (RectF{0, 0, 100, 40}));
    const PathSegment& corner = pill->segments[2];
    ASSERT_EQ(corner.kind, PathSegment::Kind::Curve);
    EXPECT_FLOAT_EQ(corner.x1, 80 + 0.5522848f * 20);
    EXPECT_FLOAT_EQ(corner.y1, 0);
    EXPECT_FLOAT_EQ(corner.x3, 100);
    EXPECT_FLOAT_EQ(corner.y3, 20);
}

TEST(SkinPrimitives, StrokesLieInsideTheRectangle) {
    SkinFrame f;
    ASSERT_TRUE(fill_stroke_rounded_rect(f.fc, {10, 10, 110, 50}, CornerRadii::all(6), {1, 0, 0, 0.5f},
                                         {0, 0, 1, 1}, 4));
    const auto ops = f.drawn();
    ASSERT_EQ(ops.size(), 2u);
    EXPECT_EQ(ops[0].kind, CanvasOp::Kind::FillPath);
    EXPECT_EQ(ops[0].rect, (RectF{10, 10, 110, 50}));
    EXPECT_FLOAT_EQ(ops[0].colour.a, 0.5f);
    EXPECT_EQ(ops[1].kind, CanvasOp::Kind::StrokePath);
    EXPECT_EQ(ops[1].rect, (RectF{12, 12, 108, 48})) << "shrunk by half the width";
    EXPECT_FLOAT_EQ(ops[1].line_width, 4);
    // The radii shrink with it: the first corner starts 4 DIP in.
    EXPECT_FLOAT_EQ(ops[1].path.segments[0].x1, 12 + 4);
}

TEST(SkinPrimitives, HardShadowIsTheMovedShapeOutsideTheCard) {
    SkinFrame f;
    const RectF card{32, 32, 232, 82};
    ASSERT_TRUE(draw_drop_shadow(f.fc, card, CornerRadii::all(3), 4, 4, 0, {0.5f, 0.4f, 0.3f, 1}));
    const auto ops = f.drawn();
    ASSERT_EQ(ops.size(), 3u);
    EXPECT_EQ(ops[0].kind, CanvasOp::Kind::PushLayer);
    EXPECT_EQ(ops[0].rect, (RectF{36, 36, 236, 86}));
    EXPECT_EQ(ops[0].cut_out.bounds(), card) << "the card's own area stays clear";
    EXPECT_EQ(ops[1].kind, CanvasOp::Kind::FillPath);
    EXPECT_EQ(ops[1].rect, (RectF{36, 36, 236, 86}));
    EXPECT_EQ(ops[2].kind, CanvasOp::Kind::PopLayer);

    // No offset, no blur: the clip is the card less itself.
    SkinFrame g;
    ASSERT_TRUE(draw_drop_shadow(g.fc, card, CornerRadii::all(3), 0, 0, 0, {0, 0, 0, 1}));
    EXPECT_EQ(g.drawn()[0].path, g.drawn()[0].cut_out);
}

TEST(SkinPrimitives, SoftShadowStrokesGaussianRings) {
    SkinFrame f;
    const RectF card{32, 32, 232, 72};
    ASSERT_TRUE(draw_drop_shadow(f.fc, card, CornerRadii::all(12), 0, 2, 8, {0, 0, 0, 0.5f}));
    const auto ops = f.drawn();
    ASSERT_EQ(ops.size(), 26u);
    EXPECT_EQ(ops.front().kind, CanvasOp::Kind::PushLayer);
    EXPECT_EQ(ops.front().rect, (RectF{14, 14, 250, 90})) << "grown by twice the blur plus the offset";
    EXPECT_EQ(ops.back().kind, CanvasOp::Kind::PopLayer);
    // The first ring lies 11.5 DIP inside the moved shape, the last 11.5 outside.
    EXPECT_EQ(ops[1].rect, (RectF{43.5f, 45.5f, 220.5f, 62.5f}));
    EXPECT_EQ(ops[24].rect, (RectF{20.5f, 22.5f, 243.5f, 85.5f}));
    EXPECT_NEAR(ops[13].colour.a, 0.5 * 0.45, 0.003) << "the ring just outside the edge";
    EXPECT_FLOAT_EQ(ops[13].line_width, 1.05f);

    // The clip is cached: a second shadow builds no new outline.
    SkinCaches& caches = skin_caches(f.fc);
    const std::size_t outlines = caches.path_geometries.size();
    ASSERT_TRUE(draw_drop_shadow(f.fc, card, CornerRadii::all(12), 0, 2, 8, {0, 0, 0, 0.5f}));
    EXPECT_EQ(caches.path_geometries.size(), outlines);
    EXPECT_EQ(caches.shadow_clips.size(), 1u);
}

TEST(SkinPrimitives, InnerGlowRings) {
    SkinFrame f;
    ASSERT_TRUE(draw_inner_glow(f.fc, {0, 0, 100, 40}, CornerRadii::all(11), 0, {1, 1, 1, 1}));
    EXPECT_TRUE(f.drawn().empty());
    ASSERT_TRUE(draw_inner_glow(f.fc, {0, 0, 100, 40}, CornerRadii::all(11), 1, {1, 1, 1, 0.5f}));
    const auto ops = f.drawn();
    ASSERT_EQ(ops.size(), 1u);
    EXPECT_NEAR(ops[0].colour.a, 0.5 * 0.1587, 0.001);
    EXPECT_EQ(ops[0].rect, (RectF{0.5f, 0.5f, 99.5f, 39.5f}));
}

TEST(SkinPrimitives, KeptPicturesArePaintedOnceAndCopiedPixelForPixel) {
    SkinFrame f;
    f.fc.keep_pictures = true;
    int painted = 0;
    auto paint = [&]() -> DrawResult {
        ++painted;
        return f.fc.target->fill_rect({10, 10, 110, 50}, {1, 0, 0, 1});
    };
    ASSERT_TRUE(draw_kept_picture(f.fc, "card", {0.5f, 0.5f, 120, 60}, std::nullopt, paint));
    ASSERT_TRUE(draw_kept_picture(f.fc, "card", {0.5f, 0.5f, 120, 60}, std::nullopt, paint));
    EXPECT_EQ(painted, 1);
    auto ops = f.drawn();
    ASSERT_EQ(ops.size(), 2u);
    for (const auto& op : ops) {
        EXPECT_EQ(op.kind, CanvasOp::Kind::DrawCanvasPart);
        EXPECT_EQ(op.rect, (RectF{0, 0, 120, 60})) << "the bounds grown to whole pixels";
        EXPECT_EQ(op.from, (RectF{0, 0, 120, 60}));
    }
    // The painting went into the picture, moved with it.
    const KeptPicture* kept = skin_caches(f.fc).pictures.find("card@0x0p+0,0x0p+0/96");
    ASSERT_TRUE(kept);
    const auto& picture = static_cast<const platform::RecordingCanvas&>(*kept->target);
    ASSERT_EQ(picture.ops.size(), 2u);
    EXPECT_EQ(picture.ops[1].kind, CanvasOp::Kind::FillRect);

    // Another key paints again; a hole is left out of the copy, at 144 DPI
    // on whole device pixels.
    platform::RecordingCanvas hidpi(144, 300, 150);
    f.fc.target = &hidpi;
    ASSERT_TRUE(draw_kept_picture(f.fc, "ring", {0, 0, 100, 60}, RectF{10.2f, 10.2f, 89.9f, 49.9f}, paint));
    EXPECT_EQ(painted, 2);
    std::vector<RectF> parts;
    for (const auto& op : hidpi.ops) parts.push_back(op.rect);
    const float px = 96.0f / 144;  // one device pixel in DIP
    ASSERT_EQ(parts.size(), 4u);
    EXPECT_FLOAT_EQ(parts[0].bottom, 16 * px) << "the hole's top at the next whole pixel";
    EXPECT_FLOAT_EQ(parts[1].top, 74 * px) << "its bottom at the pixel before";
    EXPECT_FLOAT_EQ(parts[2].right, 16 * px);
    EXPECT_FLOAT_EQ(parts[3].left, 134 * px);

    // Off, rotated or scaled: painted straight onto the frame.
    for (const platform::Transform t : {platform::Transform{}, rotation_about(5, 50, 30)}) {
        SkinFrame g;
        g.fc.keep_pictures = t != platform::Transform{};
        g.canvas.set_transform(t);
        ASSERT_TRUE(draw_kept_picture(g.fc, "card", {0, 0, 120, 60}, std::nullopt,
                                      [&] { return g.fc.target->fill_rect({10, 10, 110, 50}, {1, 0, 0, 1}); }));
        ASSERT_EQ(g.drawn().size(), 1u);
        EXPECT_EQ(g.drawn()[0].kind, CanvasOp::Kind::FillRect);
    }
}

// Kept gradients of a card that grows, fades, moves or changes DPI, asked
// for in turn through one cache: each is the picture made for its own
// gradient, never one kept for another, and one asked for again is reused.
TEST(SkinPrimitives, AKeptGradientIsReusedOnlyForItsOwnGradient) {
    struct Case {
        RectF rect;
        float dpi, opacity, angle, dy;
        bool blue;
    };
    const Case cases[] = {
        {{32, 32, 688, 192}, 96, 0.85f, 160, 0, false},
        {{32, 32, 688, 211}, 96, 0.85f, 160, 0, false},     // a line taller
        {{32, 32, 688, 192.25f}, 96, 0.85f, 160, 0, false},  // on the same pixels, a quarter DIP taller
        {{32, 32, 688, 192}, 96, 0.6f, 160, 0, false},      // fading
        {{32, 32, 688, 192}, 96, 0.85f, 160, 1.5f, false},  // moved
        {{32, 32, 688, 192}, 96, 0.85f, 110, 0, false},     // turned
        {{32, 32, 688, 192}, 96, 0.85f, 160, 0, true},      // another colour
        {{32, 32, 688, 192}, 144, 0.85f, 160, 0, false},    // another DPI
    };
    auto stops = [](const Case& c) {
        return std::vector<platform::GradientStop>{{0, {0.97f, 0.88f, 1, c.opacity}},
                                                   {1, {c.blue ? 0.2f : 0.84f, 0.94f, 1, c.opacity}}};
    };
    struct Got {
        std::vector<std::uint32_t> pixels;
        std::uint32_t width = 0, height = 0;
        std::int32_t left = 0, top = 0;
        bool operator==(const Got&) const = default;
    };
    subtitle::FontSlots fonts;
    TextLayoutCache cache;
    auto shared = std::make_shared<SkinCaches>();
    auto kept = [&](const Case& c, const std::shared_ptr<SkinCaches>& caches) -> Got {
        auto canvas = platform::make_cairo_canvas(static_cast<std::uint32_t>(720 * c.dpi / 96),
                                                  static_cast<std::uint32_t>(240 * c.dpi / 96), c.dpi);
        EXPECT_TRUE(canvas);
        if (!canvas) return {};
        FrameCanvas fc{canvas->get(), TextContext{**canvas, fonts, cache}, nullptr};
        fc.keep_pictures = true;
        fc.skin_caches = caches;
        (*canvas)->set_transform(translation(0, c.dy));
        auto g = kept_gradient(fc, c.rect, c.angle, stops(c));
        EXPECT_TRUE(g && *g);
        if (!g || !*g) return {};
        const GradientPixels& p = **g;
        return {{p.pixels, p.pixels + std::size_t{p.width} * p.height}, p.width, p.height, p.left, p.top};
    };
    std::vector<Got> own;
    for (const Case& c : cases) own.push_back(kept(c, std::make_shared<SkinCaches>()));
    for (std::size_t i = 0; i < own.size(); ++i)
        for (std::size_t j = 0; j < i; ++j) EXPECT_NE(own[i], own[j]) << "cases " << j << " and " << i;
    for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(kept(cases[i], shared), own[i]) << "case " << i;
    // Asked for again: the same pictures, none made anew.
    const std::size_t made = shared->pictures.size();
    for (std::size_t i : {1u, 0u, 7u}) EXPECT_EQ(kept(cases[i], shared), own[i]) << "case " << i << " again";
    EXPECT_EQ(shared->pictures.size(), made);
}

// A kept gradient's pixels are worked out but for the rim a card's edges
// cut through: each within a level of what the canvas paints for the same
// gradient at the same place, nearly all the same, on cards on and off whole
// pixels, moved, turned, fading, with a stop between the ends and at
// several DPIs.
TEST(SkinPrimitives, AKeptGradientLooksAsTheCanvasPaintsIt) {
    struct Case {
        RectF rect;
        float dpi, opacity, angle, dx, dy;
    };
    const Case cases[] = {
        {{32, 32, 688, 192}, 96, 1, 160, 0, 0},          {{31.4f, 40.7f, 650.2f, 701.3f}, 96, 0.85f, 160, 0, 0},
        {{33.1f, 29.5f, 600.6f, 180.2f}, 144, 0.55f, 160, 0, 0}, {{20.3f, 24.9f, 500, 170}, 120, 1, 160, 1.5f, 0.25f},
        {{32, 32, 688, 400}, 96, 0.3f, 110, 0, 0},       {{40, 10, 300, 900}, 96, 1, 0, 0, 0},
        {{10, 12, 500, 60}, 144, 1, 90, 0, 2.5f},        {{32, 32, 688, 900}, 144, 0.9f, 200, 0, 0},
    };
    subtitle::FontSlots fonts;
    TextLayoutCache cache;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.dpi) + " DPI, card at " + std::to_string(c.rect.left) + "," +
                     std::to_string(c.rect.top) + " to " + std::to_string(c.rect.bottom) + ", angle " +
                     std::to_string(c.angle));
        const std::vector<platform::GradientStop> stops{{0, {0.97f, 0.88f, 1, c.opacity}},
                                                        {0.4f, {0.3f, 0.6f, 0.9f, c.opacity * 0.8f}},
                                                        {1, {0.84f, 0.94f, 1, c.opacity}}};
        const auto w = static_cast<std::uint32_t>(720 * c.dpi / 96), h = static_cast<std::uint32_t>(940 * c.dpi / 96);
        auto frame = platform::make_cairo_canvas(w, h, c.dpi);
        auto painted = platform::make_cairo_canvas(w, h, c.dpi);
        ASSERT_TRUE(frame && painted);
        FrameCanvas fc{frame->get(), TextContext{**frame, fonts, cache}, nullptr};
        fc.keep_pictures = true;
        (*frame)->set_transform(translation(c.dx, c.dy));
        auto g = kept_gradient(fc, c.rect, c.angle, stops);
        ASSERT_TRUE(g && *g);
        const GradientPixels& p = **g;
        FrameCanvas by_canvas{painted->get(), TextContext{**painted, fonts, cache}, nullptr};
        (*painted)->clear({0, 0, 0, 0});
        (*painted)->set_transform(translation(c.dx, c.dy));
        ASSERT_TRUE(fill_linear_gradient(by_canvas, c.rect, c.angle, stops));
        std::size_t apart = 0, seen = 0;
        int most = 0;
        for (std::uint32_t y = 0; y < p.height; ++y)
            for (std::uint32_t x = 0; x < p.width; ++x) {
                const std::uint32_t want = (*painted)->pixel(static_cast<std::uint32_t>(p.left) + x,
                                                             static_cast<std::uint32_t>(p.top) + y);
                const int off = channel_gap(want, p.pixels[std::size_t{y} * p.width + x]);
                apart += off > 0;
                seen += want >> 24 != 0;
                most = std::max(most, off);
            }
        EXPECT_GT(seen, std::size_t{p.width} * p.height / 2) << "the gradient was painted";
        // Off a level at the odd pixel, where a 16.16 point rounds the other way.
        EXPECT_LE(most, 1);
        EXPECT_LT(apart, std::size_t{p.width} * p.height / 500) << apart << " pixels differ";
    }
}

// A gradient put straight into the target's pixels within boxes inside its
// card is, pixel for pixel, what the canvas fills there from the same kept
// gradient onto a clear frame: cards on and off whole pixels, a moved frame,
// a clip already on the frame, several DPIs. Boxes off whole pixels are
// left to the canvas, with nothing drawn.
TEST(SkinPrimitives, AGradientPutInPlaceIsWhatTheCanvasFills) {
    struct Case {
        RectF rect;
        float dpi, dx, dy;
        std::vector<RectF> boxes, clip;  // the clip already on the frame; empty: none
        bool in_place = true;
    };
    const Case cases[] = {
        {{32, 32, 688, 400}, 96, 0, 0, {{40, 40, 680, 390}}, {}},
        {{31.4f, 40.7f, 650.2f, 401.3f},
         96, 0, 0,
         {{36, 48, 640, 60}, {36, 60, 44, 390}, {630, 60, 640, 390}, {36, 380, 640, 390}},
         {}},
        {{33.1f, 29.5f, 600.6f, 380.2f}, 144, 0, 0, {{40, 36, 590, 370}}, {{0, 100, 720, 140}, {300, 0, 340, 480}}},
        {{20.3f, 24.9f, 500, 370}, 120, 4, -8, {{28, 32, 488, 360}}, {}},
        {{32, 32, 688, 400}, 96, 0, 0, {{40.5f, 40, 680, 390}}, {}, false},
    };
    const std::vector<platform::GradientStop> stops{{0, {0.97f, 0.88f, 1, 0.85f}}, {1, {0.2f, 0.94f, 1, 0.85f}}};
    subtitle::FontSlots fonts;
    TextLayoutCache cache;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.dpi) + " DPI, card at " + std::to_string(c.rect.left) + "," +
                     std::to_string(c.rect.top) + ", " + std::to_string(c.boxes.size()) + " boxes");
        const auto w = static_cast<std::uint32_t>(720 * c.dpi / 96), h = static_cast<std::uint32_t>(480 * c.dpi / 96);
        std::vector<std::uint32_t> pictures[2];
        for (const bool in_place : {false, true}) {
            auto canvas = platform::make_cairo_canvas(w, h, c.dpi);
            ASSERT_TRUE(canvas);
            FrameCanvas fc{canvas->get(), TextContext{**canvas, fonts, cache}, nullptr};
            fc.keep_pictures = true;
            (*canvas)->clear({0, 0, 0, 0});
            (*canvas)->set_transform(translation(c.dx, c.dy));
            if (!c.clip.empty()) (*canvas)->push_clip_rects(c.clip);
            if (in_place) {
                const auto put = put_gradient_in_place(fc, c.rect, 160, stops, c.boxes);
                ASSERT_TRUE(put);
                EXPECT_EQ(*put, c.in_place);
            } else if (c.in_place) {
                platform::CanvasPath box;
                box.move_to(c.rect.left, c.rect.top);
                box.line_to(c.rect.right, c.rect.top);
                box.line_to(c.rect.right, c.rect.bottom);
                box.line_to(c.rect.left, c.rect.bottom);
                box.close();
                (*canvas)->push_clip_rects(c.boxes);
                ASSERT_TRUE(fill_path_with_gradient(fc, box, c.rect, 160, stops));
                (*canvas)->pop_clip();
            }
            if (!c.clip.empty()) (*canvas)->pop_clip();
            for (std::uint32_t y = 0; y < h; ++y)
                for (std::uint32_t x = 0; x < w; ++x) pictures[in_place].push_back((*canvas)->pixel(x, y));
        }
        const auto painted = std::ranges::count_if(pictures[0], [](std::uint32_t p) { return p != 0; });
        if (c.in_place) {
            EXPECT_GT(painted, 1000) << "the canvas filled the boxes";
        }
        std::size_t differ = 0, first = 0;
        for (std::size_t i = 0; i < pictures[0].size(); ++i)
            if (pictures[0][i] != pictures[1][i] && differ++ == 0) first = i;
        EXPECT_EQ(differ, 0u) << "first at " << first % w << "," << first / w;
    }
}

TEST(SkinPrimitives, AKeptSoftShadowLooksLikeOnePaintedOnTheFrame) {
    auto direct = platform::make_cairo_canvas(300, 150, 144);
    auto copied = platform::make_cairo_canvas(300, 150, 144);
    ASSERT_TRUE(direct && copied);
    subtitle::FontSlots fonts;
    TextLayoutCache cache;
    const RectF card{31.3f, 30.8f, 170.6f, 80.2f};
    auto draw = [&](platform::Canvas& canvas, bool keep) {
        FrameCanvas fc{&canvas, TextContext{canvas, fonts, cache}, nullptr};
        fc.keep_pictures = keep;
        canvas.set_transform(translation(1.5f, 0));
        for (int frame = 0; frame < 2; ++frame) {
            canvas.clear({0, 0, 0, 0});
            ASSERT_TRUE(draw_kept_picture(fc, "shadow", inflate(card, 40), inflate(card, -12), [&] {
                return draw_drop_shadow(fc, card, CornerRadii::all(12), 0, 6, 14, {0.2f, 0.1f, 0.3f, 0.4f});
            }));
        }
    };
    draw(**direct, false);
    draw(**copied, true);
    for (std::uint32_t y = 0; y < 150; ++y)
        for (std::uint32_t x = 0; x < 300; ++x)
            ASSERT_EQ((*copied)->pixel(x, y), (*direct)->pixel(x, y)) << x << "," << y;
}

// A turning fill drawn in parts that leave columns out between them on the
// same rows, or in another order, puts in each part the pixels a fill of
// the whole box puts there: the shape's soft edges and the turn's colours.
TEST(SkinPrimitives, TurningPixelsInPartsAreThoseOfTheWhole) {
    subtitle::FontSlots fonts;
    TextLayoutCache cache;
    const RectF box{10, 8, 290, 120};
    const RectF shape{12.4f, 9.7f, 287.3f, 118.6f};
    const RectF left{10, 8, 30, 120}, right{260, 8, 290, 120}, top{30, 8, 260, 20}, middle{30, 20, 260, 120};
    const struct {
        std::vector<std::vector<RectF>> calls;  // the parts of each call, drawn one frame after another
        float turn, opacity;
    } cases[] = {{{{left, right}, {top}}, 0.1f, 1}, {{{right}, {left, top}}, 0.7f, 0.4f}, {{{top, left}, {right, middle}}, 0.35f, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE("turn " + std::to_string(c.turn));
        auto whole = platform::make_cairo_canvas(300, 130, 96);
        auto parted = platform::make_cairo_canvas(300, 130, 96);
        ASSERT_TRUE(whole && parted);
        auto fill = [&](platform::Canvas& canvas, TurningPixels& kept, std::span<const RectF> parts) {
            FrameCanvas fc{&canvas, TextContext{canvas, fonts, cache}, nullptr};
            fc.keep_pictures = true;
            return fill_turning_pixels(fc, kept, "box", box, 150, 64,
                                       [&] { return fc.target->fill_rect(shape, {1, 1, 1, 1}); }, 0, parts, c.turn,
                                       c.opacity);
        };
        TurningPixels whole_kept, parted_kept;
        const RectF all[] = {box};
        ASSERT_TRUE(fill(**whole, whole_kept, all));
        std::vector<RectF> drawn;
        for (const auto& parts : c.calls) {
            (*parted)->clear({0, 0, 0, 0});
            ASSERT_TRUE(fill(**parted, parted_kept, parts));
            drawn = parts;
        }
        // The last call's parts hold what the whole fill holds there, and
        // nothing is drawn outside them.
        std::size_t inked = 0;
        for (std::uint32_t y = 0; y < 130; ++y)
            for (std::uint32_t x = 0; x < 300; ++x) {
                const bool in = std::ranges::any_of(drawn, [&](const RectF& r) {
                    return x >= r.left && x < r.right && y >= r.top && y < r.bottom;
                });
                const std::uint32_t expected = in ? (*whole)->pixel(x, y) : 0;
                ASSERT_EQ((*parted)->pixel(x, y), expected) << x << "," << y;
                inked += expected != 0;
            }
        EXPECT_GT(inked, 1000u);
    }
}

// A round shadow blended from the kept radii about its own, scaled to its
// alpha, over a backdrop: the plain way's pixels within a level or two.
TEST(SkinPrimitives, ARoundShadowFromKeptRadiiLooksLikeOnePaintedForItsOwn) {
    subtitle::FontSlots fonts;
    TextLayoutCache cache;
    const struct {
        float radius, alpha, dpi;
    } cases[] = {{1.0f, 1.0f, 96},  {2.37f, 0.5f, 96}, {2.5f, 0.2f, 96},  {1.13f, 0.83f, 96},
                 {3.0f, 0.35f, 144}, {1.71f, 0.62f, 144}, {2.94f, 0.05f, 120}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.radius) + " at alpha " + std::to_string(c.alpha) + ", dpi " +
                     std::to_string(c.dpi));
        const std::uint32_t side = static_cast<std::uint32_t>(std::ceil(40 * c.dpi / 96));
        std::vector<std::uint32_t> pictures[2];
        for (const bool keep : {false, true}) {
            auto canvas = platform::make_cairo_canvas(side, side, c.dpi);
            ASSERT_TRUE(canvas);
            FrameCanvas fc{canvas->get(), TextContext{**canvas, fonts, cache}, nullptr};
            fc.keep_pictures = keep;
            (*canvas)->set_transform(translation(0.4f, -0.3f));
            // The second frame draws from pictures the first kept, at another radius.
            for (const float radius : {c.radius + 0.3f, c.radius}) {
                (*canvas)->clear({0.1f, 0.2f, 0.15f, 0.9f});
                const Rgba red{1, 0.38f, 0.43f, c.alpha};
                ASSERT_TRUE(draw_round_shadow(fc, 19.6f, 20.3f, radius, 6, red));
            }
            for (std::uint32_t y = 0; y < side; ++y)
                for (std::uint32_t x = 0; x < side; ++x) pictures[keep].push_back((*canvas)->pixel(x, y));
        }
        std::size_t apart = 0, shaded = 0;
        for (std::size_t i = 0; i < pictures[0].size(); ++i) {
            const int most = channel_gap(pictures[0][i], pictures[1][i]);
            if (most > 2) ++apart;
            if (pictures[0][i] != pictures[0][0]) ++shaded;
        }
        EXPECT_GT(shaded, 100u) << "the shadow was drawn";
        EXPECT_LE(apart, pictures[0].size() / 500) << apart << " pixels differ";
    }
}

// A round shadow and its dot put on the frame in one, over a backdrop: the
// shadow drawn and the dot then filled by the canvas, to the level.
TEST(SkinPrimitives, ARoundShadowWithItsDotIsTheTwoDrawnInTurn) {
    subtitle::FontSlots fonts;
    TextLayoutCache cache;
    const struct {
        float radius, alpha, dpi, cx, cy;
    } cases[] = {{1.0f, 1.0f, 96, 19.6f, 20.3f},   {2.37f, 0.5f, 96, 20.13f, 19.5f}, {3.0f, 1.0f, 96, 20, 20},
                 {1.71f, 0.62f, 144, 19.6f, 20.3f}, {2.94f, 0.3f, 120, 20.41f, 19.77f}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.radius) + " at alpha " + std::to_string(c.alpha) + ", dpi " +
                     std::to_string(c.dpi));
        const std::uint32_t side = static_cast<std::uint32_t>(std::ceil(40 * c.dpi / 96));
        std::vector<std::uint32_t> pictures[2];
        for (const bool together : {false, true}) {
            auto canvas = platform::make_cairo_canvas(side, side, c.dpi);
            ASSERT_TRUE(canvas);
            FrameCanvas fc{canvas->get(), TextContext{**canvas, fonts, cache}, nullptr};
            fc.keep_pictures = true;
            (*canvas)->set_transform(translation(0.4f, -0.3f));
            (*canvas)->clear({0.1f, 0.2f, 0.15f, 0.9f});
            const Rgba red{1, 0.38f, 0.43f, c.alpha};
            if (together) {
                ASSERT_TRUE(draw_round_shadow(fc, c.cx, c.cy, c.radius, 6, red, red));
            } else {
                ASSERT_TRUE(draw_round_shadow(fc, c.cx, c.cy, c.radius, 6, red));
                ASSERT_TRUE(fill_rounded_rect(
                    fc, {c.cx - c.radius, c.cy - c.radius, c.cx + c.radius, c.cy + c.radius}, c.radius, red));
            }
            for (std::uint32_t y = 0; y < side; ++y)
                for (std::uint32_t x = 0; x < side; ++x) pictures[together].push_back((*canvas)->pixel(x, y));
        }
        int most = 0;
        std::size_t dotted = 0;
        for (std::size_t i = 0; i < pictures[0].size(); ++i) {
            most = std::max(most, channel_gap(pictures[0][i], pictures[1][i]));
            if (channel_gap(pictures[0][i], pictures[0][0]) > 40) ++dotted;
        }
        EXPECT_GT(dotted, 2u) << "the dot was drawn";
        EXPECT_LE(most, 1);
    }
}

// A round shadow whose centre lies at the same place in another pixel (a
// blip on a taller card) is drawn from the pictures kept for the first, its
// pixels the first's moved by whole pixels; a centre elsewhere in its pixel
// has pictures of its own.
TEST(SkinPrimitives, ARoundShadowMovedByWholePixelsReusesItsPictures) {
    subtitle::FontSlots fonts;
    TextLayoutCache cache;
    const struct {
        float dpi, dx, dy;
        bool reused;
    } cases[] = {{96, 0, 17, true},
                 {96, -23, 9, true},
                 {144, 0, 16 * 96.0f / 144, true},
                 {96, 0, 17.4f, false},
                 {144, 0, 17, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.dpi) + " DPI, moved " + std::to_string(c.dx) + "," + std::to_string(c.dy));
        auto canvas = platform::make_cairo_canvas(120, 120, c.dpi);
        ASSERT_TRUE(canvas);
        FrameCanvas fc{canvas->get(), TextContext{**canvas, fonts, cache}, nullptr};
        fc.keep_pictures = true;
        (*canvas)->set_transform(translation(0.4f, -0.3f));
        const Rgba red{1, 0.38f, 0.43f, 0.7f};
        std::vector<std::uint32_t> pictures[2];
        std::size_t kept[2] = {};
        for (int k = 0; k < 2; ++k) {
            (*canvas)->clear({0, 0, 0, 0});
            ASSERT_TRUE(draw_round_shadow(fc, 40.3f + k * c.dx, 30.71f + k * c.dy, 2.37f, 6, red));
            kept[k] = skin_caches(fc).round_shadows.size();
            // The pixels round the centre, from its own pixel.
            const double s = c.dpi / 96.0;
            const auto px = static_cast<std::int32_t>(std::floor((40.3 + k * c.dx + 0.4) * s)),
                       py = static_cast<std::int32_t>(std::floor((30.71 + k * c.dy - 0.3) * s));
            for (std::int32_t y = py - 16; y <= py + 16; ++y)
                for (std::int32_t x = px - 16; x <= px + 16; ++x)
                    pictures[k].push_back((*canvas)->pixel(static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y)));
        }
        EXPECT_EQ(kept[1] == kept[0], c.reused) << kept[0] << " then " << kept[1] << " pictures kept";
        if (c.reused) {
            EXPECT_TRUE(pictures[0] == pictures[1]) << "the same pixels, moved";
        }
        EXPECT_GT(std::ranges::count_if(pictures[0], [](std::uint32_t p) { return p >> 24; }), 200);
    }
}

// A soft shadow or glow for a card grown or shrunk is made from the one
// painted for its first height: every pixel must be as painted for its own.
TEST(SkinPrimitives, ASoftPaintingForANewHeightIsAsPaintedForIt) {
    subtitle::FontSlots fonts;
    TextLayoutCache cache;
    const struct {
        const char* what;
        float dpi;
        CornerRadii radii;
        float dx, dy, blur;
        bool glow;
    } cases[] = {
        {"a shadow below", 96, CornerRadii::all(12), 0, 7, 25, false},
        {"a halo moved aside", 96, CornerRadii::all(14), -5, 2, 22, false},
        {"square corners", 96, CornerRadii::all(2), 0, 6, 20, false},
        {"at 150 %", 144, CornerRadii{12, 18, 6, 12}, 0, -3, 13, false},
        {"a glow", 96, CornerRadii::all(11), 0, 0, 18, true},
        {"a glow at 150 %", 144, CornerRadii::all(14), 0, 0, 24, true},
    };
    // Taller, shorter, by half a pixel, and back to a height seen before.
    const float bottoms[] = {150, 231, 121, 170.5f, 304, 150};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto kept = platform::make_cairo_canvas(c.dpi == 96 ? 400 : 600, c.dpi == 96 ? 400 : 600, c.dpi);
        ASSERT_TRUE(kept);
        FrameCanvas fc{kept->get(), TextContext{**kept, fonts, cache}, nullptr};
        fc.keep_pictures = true;
        std::size_t stretched = 0;
        for (const float bottom : bottoms) {
            SCOPED_TRACE(bottom);
            const RectF card{40.5f, 44, 300, bottom};
            auto paint = [&](FrameCanvas& on) {
                return c.glow ? draw_inner_glow(on, card, c.radii, c.blur, {0.5f, 0.9f, 0.85f, 0.6f})
                              : draw_drop_shadow(on, card, c.radii, c.dx, c.dy, c.blur, {0.2f, 0.1f, 0.3f, 0.45f});
            };
            (*kept)->set_transform(translation(2, 1));
            (*kept)->clear({0, 0, 0, 0});
            ASSERT_TRUE(paint(fc));
            stretched = std::max(stretched, skin_caches(fc).stretched.size());
            auto painted = platform::make_cairo_canvas((*kept)->pixel_width(), (*kept)->pixel_height(), c.dpi);
            ASSERT_TRUE(painted);
            FrameCanvas plain{painted->get(), TextContext{**painted, fonts, cache}, nullptr};
            (*painted)->set_transform(translation(2, 1));
            (*painted)->clear({0, 0, 0, 0});
            ASSERT_TRUE(paint(plain));
            std::size_t apart = 0;
            for (std::uint32_t y = 0; y < (*kept)->pixel_height(); ++y)
                for (std::uint32_t x = 0; x < (*kept)->pixel_width(); ++x)
                    apart += (*kept)->pixel(x, y) != (*painted)->pixel(x, y);
            EXPECT_EQ(apart, 0u);
        }
        // One painting per pixel phase of the bottom, not one per height.
        std::set<float> phases;
        for (const float bottom : bottoms) {
            const float px = (bottom + 1) * c.dpi / 96;
            phases.insert(px - std::floor(px));
        }
        EXPECT_EQ(stretched, phases.size());
    }
}

// A turning texture worked out over a kept picture and put with it gives
// the pixels of the picture put and the texture drawn over it, frame after
// frame as the texture turns away from where it was, through a clip, at
// less than full strength, and over faces of more colours than the blends
// kept for the commonest, close together along a row.
TEST(SkinPrimitives, ATextureWorkedOutOverAKeptPictureIsTheTwoDrawnInTurn) {
    const struct {
        float dpi, dx, opacity;
        int shades = 1;
        float spacing = 18;
    } cases[] = {{96, 0, 1},         {144, 0, 1},         {96, 3, 1},          {96, 0, 0.65f},
                 {144, 0, 0.3f},     {96, 0, 1, 7, 5},    {144, 0, 0.65f, 9, 3}, {96, 3, 1, 6, 11}};
    const RectF card{20, 14, 260, 130};
    const float cx = 70, cy = (card.top + card.bottom) / 2;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.dpi) + " DPI, moved " + std::to_string(c.dx) + ", at " +
                     std::to_string(c.opacity) + ", " + std::to_string(c.shades) + " line shades " +
                     std::to_string(c.spacing) + " apart");
        subtitle::FontSlots fonts;
        TextLayoutCache cache;
        auto apart = platform::make_cairo_canvas(300, 150, c.dpi);
        auto together = platform::make_cairo_canvas(300, 150, c.dpi);
        ASSERT_TRUE(apart && together);
        FrameCanvas a{apart->get(), TextContext{**apart, fonts, cache}, nullptr};
        FrameCanvas b{together->get(), TextContext{**together, fonts, cache}, nullptr};
        for (FrameCanvas* fc : {&a, &b}) {
            fc->keep_pictures = true;
            fc->target->set_transform({1, 0, 0, 1, c.dx, 0});
        }
        // A translucent rounded face with lines across it: not one colour.
        auto face = [&c](FrameCanvas& fc, const RectF& r) {
            return [&fc, &c, r]() -> DrawResult {
                if (auto d = fc.target->fill_rect(r, {0.04f, 0.11f, 0.13f, 0.9f}, 9); !d) return d;
                int n = 0;
                for (float x = r.left + 1; x < r.right; x += c.spacing, ++n) {
                    const float alpha = 0.06f + 0.05f * static_cast<float>(n % c.shades);
                    if (auto d = fc.target->fill_rect({x, r.top, x + 1, r.bottom}, {0.4f, 0.9f, 0.8f, alpha}); !d)
                        return d;
                }
                return DrawResult{};
            };
        };
        const SharedPath disc = build_rounded_path(skin_caches(a), card, CornerRadii::all(9));
        for (const float turn : {0.1f, 0.13f, 0.55f, 0.9f}) {
            SCOPED_TRACE("turn " + std::to_string(turn));
            const std::vector<RectF> parts = radar_trail_bands(cx, cy, 0.9f * card.width(), turn, card, 4);
            const RectF clip[] = {{card.left, card.top, card.right, 60}, {card.left, 76, 200, card.bottom}};
            for (FrameCanvas* fc : {&a, &b}) {
                fc->target->clear({0, 0, 0, 0});
                fc->target->push_clip_rects(clip);
            }
            ASSERT_TRUE(draw_kept_picture(a, "face", inflate(card, 1), std::nullopt, face(a, card), 1, true));
            ASSERT_TRUE(fill_turning_pixels(a, skin_caches(a).radar_trail, "card", card, cx, cy,
                                            [&] { return a.target->fill_path(*disc, {1, 1, 1, 1}); }, 1, parts, turn,
                                            c.opacity));
            auto under = kept_picture(b, "face", inflate(card, 1), face(b, card));
            ASSERT_TRUE(under) << under.error();
            ASSERT_TRUE(fill_turning_pixels(b, skin_caches(b).radar_trail, "card", card, cx, cy,
                                            [&] { return b.target->fill_path(*disc, {1, 1, 1, 1}); }, 1, parts, turn,
                                            c.opacity, *under));
            std::size_t differ = 0, inked = 0;
            for (FrameCanvas* fc : {&a, &b}) fc->target->pop_clip();
            for (std::uint32_t y = 0; y < (*apart)->pixel_height(); ++y)
                for (std::uint32_t x = 0; x < (*apart)->pixel_width(); ++x) {
                    differ += (*apart)->pixel(x, y) != (*together)->pixel(x, y);
                    inked += (*apart)->pixel(x, y) != 0;
                }
            EXPECT_EQ(differ, 0u);
            EXPECT_GT(inked, 1000u);
        }
    }
}

// A picture's pixels at each of the 256 opacities a byte holds over
// another's, worked out row by row (eight at a time with the rest, and one
// by one; into a row of their own and over the lower pixels themselves),
// are to the byte what the canvas leaves copying the one at that opacity
// over a put of the other.
TEST(SkinPrimitives, PixelsOverAtAnOpacityAreTheCanvasCopyAtIt) {
    // Clear, opaque, faint and half pixels, their channels anywhere up to
    // their alpha; rows of 21, which eight at a time leaves five over.
    constexpr std::uint32_t kWide = 21, kRows = 6;
    const std::uint32_t alphas[] = {0, 255, 1, 128, 77, 200, 3, 254, 255, 16, 255};
    auto pixels = [&](std::uint32_t seed) {
        std::vector<std::uint32_t> out;
        for (std::uint32_t i = 0; i < kWide * kRows; ++i) {
            const std::uint32_t a = alphas[(i * 7 + seed) % std::size(alphas)];
            std::uint32_t v = a << 24;
            for (std::uint32_t c = 0; c < 3; ++c) v |= ((i * 37 + c * 91 + seed * 13) % (a + 1)) << (8 * c);
            out.push_back(v);
        }
        return out;
    };
    std::vector<std::uint32_t> top = pixels(1);
    const std::vector<std::uint32_t> below = pixels(4);
    // Runs of clear and of opaque pixels above, as kept pictures hold.
    for (std::uint32_t x = 0; x < 16; ++x) {
        top[3 * kWide + x] = 0;
        top[4 * kWide + x] |= 0xFF000000u;
    }
    auto picture_of = [&](const std::vector<std::uint32_t>& px) {
        auto made = platform::make_cairo_canvas(kWide, kRows, 96);
        EXPECT_TRUE(made);
        auto lent = (*made)->lend_pixels();
        EXPECT_TRUE(lent);
        for (std::uint32_t y = 0; y < kRows; ++y)
            std::memcpy(lent->data + static_cast<std::ptrdiff_t>(y) * lent->stride, px.data() + y * kWide, kWide * 4);
        (*made)->pixels_written();
        return std::move(*made);
    };
    const auto top_picture = picture_of(top), below_picture = picture_of(below);
    auto frame = platform::make_cairo_canvas(kWide, kRows, 96);
    ASSERT_TRUE(frame);
    const RectF whole{0, 0, kWide, kRows};
    std::size_t blended = 0;
    for (std::uint32_t k = 0; k < 256; ++k) {
        SCOPED_TRACE("opacity " + std::to_string(k) + "/255");
        (*frame)->clear({0, 0, 0, 0});
        ASSERT_TRUE((*frame)->put_canvas_part(*below_picture, whole, whole));
        ASSERT_TRUE((*frame)->draw_canvas_part(*top_picture, whole, whole, static_cast<float>(k) / 255));
        for (const bool wide : {true, false}) {
            SCOPED_TRACE(wide ? "eight at a time" : "one by one");
            for (std::uint32_t y = 0; y < kRows; ++y) {
                const std::uint32_t* t = top.data() + y * kWide;
                std::vector<std::uint32_t> out(kWide), over(below.begin() + y * kWide, below.begin() + (y + 1) * kWide);
                over_at_row(t, below.data() + y * kWide, k, out.data(), kWide, wide);
                // A short run at an odd place, over the lower pixels.
                over_at_row(t, over.data(), k, over.data(), 13, wide);
                over_at_row(t + 13, over.data() + 13, k, over.data() + 13, kWide - 13, wide);
                for (std::uint32_t x = 0; x < kWide; ++x) {
                    ASSERT_EQ(out[x], (*frame)->pixel(x, y)) << "at " << x << "," << y;
                    ASSERT_EQ(over[x], out[x]) << "over itself at " << x << "," << y;
                    blended += out[x] != below[y * kWide + x] && out[x] != t[x];
                }
            }
        }
    }
    EXPECT_GT(blended, 10'000u) << "most pixels are a blend of both";
}

TEST(SkinPrimitives, SmallLabelAndSkinText) {
    SkinFrame f;
    ASSERT_TRUE(draw_small_label(f.fc, "", 10, 20, {{1, 1, 1, 1}, {0, 0, 0, 1}, 6}));
    auto ops = f.drawn();
    ASSERT_EQ(ops.size(), 2u);
    EXPECT_EQ(ops[0].kind, CanvasOp::Kind::FillRect);
    EXPECT_FLOAT_EQ(ops[0].rect.width(), 12) << "twice the padding";
    EXPECT_FLOAT_EQ(ops[0].rect.height(), ops[1].rect.height() + 4);
    EXPECT_FLOAT_EQ(ops[0].radius, 3);

    SkinFrame g;
    ASSERT_TRUE(draw_small_label(g.fc, "TEAM", 10, 20, {{1, 1, 1, 1}, {0, 0, 0, 1}, 7}));
    ops = g.drawn();
    ASSERT_EQ(ops.size(), 2u);
    EXPECT_EQ(ops[1].text, "TEAM");
    EXPECT_FLOAT_EQ(ops[1].rect.left, 17);
    EXPECT_FLOAT_EQ(ops[1].rect.top, 22);
    EXPECT_FLOAT_EQ(ops[0].rect.right, 10 + ops[1].rect.width() + 14);

    // Spacing is part of the cache key; the same text and spacing is laid out once.
    SkinFrame h;
    ASSERT_TRUE(layout_skin_text(h.fc, "收到", 12, 900, 0));
    ASSERT_TRUE(layout_skin_text(h.fc, "收到", 12, 900, 1));
    ASSERT_TRUE(layout_skin_text(h.fc, "收到", 12, 900, 0));
    EXPECT_EQ(h.cache.size(), 2u);

    h.fonts.default_font.reset();
    auto missing = layout_skin_text(h.fc, "新的", 12, 900, 0);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), kNoDefaultFontMessage);
}

}  // namespace
}  // namespace tsr
