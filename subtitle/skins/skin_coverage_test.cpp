/*
 * Tests that hold shape_coverage to the Cairo canvas, level for level. Most build outlines in DIP,
 * paint them white on a canvas clipped to a device-pixel box, and count the pixels whose alpha
 * differs from the worked-out coverage; that count must be 0. Others compare shape_coverage with
 * itself, either two ways of describing one area or a narrow box against a wider one, and the last
 * checks plain covered and uncovered pixels. Since CoverageShape holds a bare pointer, the outline
 * behind it has to stay alive until the call returns.
 */
#include "subtitle/skins/skin_coverage.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "subtitle/skins/skin_primitives.hpp"

namespace tsr {
namespace {

using platform::CanvasPath;
using platform::RectF;

// The path with its last figure turned round, for a non-zero fill of
// `outer` less `inner`.
CanvasPath with_hole(const CanvasPath& outer, const CanvasPath& inner) {
    using K = platform::PathSegment::Kind;
    // Both outlines have to turn the same way for this to cut a hole: where they overlap, the
    // outer's winding and the reversed inner's then add up to 0. Any part of `inner` lying outside
    // `outer` keeps a winding of its own and is filled, so callers keep such parts out of the box
    // they look at.
    CanvasPath out = outer;
    std::vector<std::pair<float, float>> points;
    // These point into inner.segments, which stays untouched because the new figure is appended to
    // the copy. `inner` must be a single figure of at least one segment, as only its first segment
    // is taken for the starting move.
    std::vector<const platform::PathSegment*> segs;
    for (const auto& s : inner.segments)
        if (s.kind != K::Close) segs.push_back(&s);
    // A curve ends at its third point, while a move or a line has only the first.
    auto end = [](const platform::PathSegment& s) {
        return s.kind == K::Curve ? std::pair{s.x3, s.y3} : std::pair{s.x1, s.y1};
    };
    // Starting from the last point keeps the closing edge the same: the original closes from last
    // to first, and the reversed figure closes from first to last.
    out.move_to(end(*segs.back()).first, end(*segs.back()).second);
    // Segment i runs from the end of segment i - 1 to its own end, so going backwards it finishes
    // at the end of segment i - 1. The loop stops before segment 0, the move, whose point is
    // reached as the end of segment 1 reversed.
    for (std::size_t i = segs.size() - 1; i > 0; --i) {
        const auto [x, y] = end(*segs[i - 1]);
        // A reversed cubic has the same shape when its two control points change places.
        if (segs[i]->kind == K::Curve)
            out.curve_to(segs[i]->x2, segs[i]->y2, segs[i]->x1, segs[i]->y1, x, y);
        else
            out.line_to(x, y);
    }
    out.close();
    return out;
}

// The tests demand that `apart` is 0; `worst`, the largest difference in levels, only goes into
// the failure message to tell a rounding slip from a misplaced edge.
struct Differences {
    int apart = 0;  // pixels not the same
    int worst = 0;
};

// The worked-out coverage of `shapes` against the canvas's own fill of `drawn`.
Differences against_canvas(std::span<const CoverageShape> shapes, const CanvasPath& drawn, float dpi,
                           const PixelRect& box) {
    // The canvas starts at device pixel 0,0 and runs 4 pixels past the box, so the box's own
    // coordinates can be used to read pixels back.
    auto canvas = platform::make_cairo_canvas(static_cast<std::uint32_t>(box.right + 4),
                                              static_cast<std::uint32_t>(box.bottom + 4), dpi);
    EXPECT_TRUE(canvas);
    // Clipped to the box, as the pictures painted from it are.
    const float px = 96 / dpi;
    // The canvas takes DIP, so the box is scaled back: at 144 DPI px is 2/3, and a left side at
    // pixel 45 becomes 30 DIP.
    const RectF clip{box.left * px, box.top * px, box.right * px, box.bottom * px};
    (*canvas)->push_clip_rects(std::span<const RectF>(&clip, 1));
    // GoogleTest's ASSERT macros need a function returning void, so a failed fill is only recorded
    // here.
    EXPECT_TRUE((*canvas)->fill_path(drawn, {1, 1, 1, 1}));
    (*canvas)->pop_clip();
    std::vector<std::uint8_t> alpha;
    shape_coverage(shapes, dpi, box, alpha);
    Differences d;
    for (int y = box.top; y < box.bottom; ++y)
        for (int x = box.left; x < box.right; ++x) {
            // With a white, opaque fill the top byte of the pixel is the coverage itself.
            const int canvas_alpha =
                static_cast<int>((*canvas)->pixel(static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y)) >> 24);
            // The coverage is indexed from the box's corner, not the canvas's: in a box {30, 30,
            // 80, 90}, pixel 32,31 is at 1 * 50 + 2 = 52.
            const int mine = alpha[static_cast<std::size_t>((y - box.top) * box.width() + (x - box.left))];
            const int off = std::abs(canvas_alpha - mine);
            d.worst = std::max(d.worst, off);
            if (off > 0) ++d.apart;
        }
    return d;
}

struct Case {
    RectF card;
    CornerRadii radii;
    float dpi;
    PixelRect box;  // device pixels
};

// Each box either holds the whole card or cuts it where its edges are straight and level, since
// slanted edges crossing a side need not match. In the first, the card starts at x = 40 and the
// largest radius is 26, so the corner is done by 66, short of the box's right side at 80.
const Case kCases[] = {
    {{40, 40, 696, 359}, {24, 20, 26, 18}, 96, {30, 30, 80, 90}},
    {{40, 40, 696, 359}, {21.3f, 23.7f, 19.1f, 25.2f}, 96, {650, 300, 710, 370}},
    {{40.25f, 39.6f, 696.4f, 200.1f}, {18.4f, 26, 22.2f, 19.9f}, 96, {28, 28, 720, 210}},
    {{40, 40, 696, 359}, {22.6f, 19.4f, 25.1f, 20.3f}, 144, {45, 45, 110, 120}},
    {{40, 40, 696, 359}, {22.6f, 19.4f, 25.1f, 20.3f}, 144, {990, 480, 1060, 550}},
    {{12.5f, 7.3f, 130.9f, 90.2f}, {4, 9.5f, 13, 0}, 120, {0, 0, 175, 125}},
};

TEST(ShapeCoverage, MatchesTheCanvasFillOfAnOutline) {
    for (const Case& c : kCases) {
        SkinCaches caches;
        const SharedPath path = build_rounded_path(caches, c.card, c.radii);
        // Both ways of working out a lone outline, per sample and edge by edge, have to give the
        // canvas's levels.
        for (const bool simple : {false, true}) {
            const CoverageShape shapes[] = {{path.get(), false, simple}};
            const Differences d = against_canvas(shapes, *path, c.dpi, c.box);
            SCOPED_TRACE("dpi " + std::to_string(c.dpi) + " box " + std::to_string(c.box.left) +
                         (simple ? " summed by edge" : ""));
            EXPECT_EQ(d.apart, 0) << "worst " << d.worst;
        }
    }
}

// What an outline leaves of each pixel, worked out with its cover, is the
// canvas's fill of a rectangle past the box less the outline, to the level.
TEST(ShapeCoverage, WhatAnOutlineLeavesMatchesTheFillOfTheBoxLessIt) {
    for (const Case& c : kCases) {
        SCOPED_TRACE("dpi " + std::to_string(c.dpi) + " box " + std::to_string(c.box.left));
        SkinCaches caches;
        const SharedPath path = build_rounded_path(caches, c.card, c.radii);
        const float px = 96 / c.dpi;
        CanvasPath past;
        // The rectangle goes 2 device pixels past the box on every side, so its own edges leave no
        // partly covered pixels inside the clip. Where the card reaches beyond the rectangle it is
        // filled too, but the clip hides that.
        add_box(past, {(c.box.left - 2) * px, (c.box.top - 2) * px, (c.box.right + 2) * px, (c.box.bottom + 2) * px});
        const CanvasPath drawn = with_hole(past, *path);
        auto canvas = platform::make_cairo_canvas(static_cast<std::uint32_t>(c.box.right + 4),
                                                  static_cast<std::uint32_t>(c.box.bottom + 4), c.dpi);
        ASSERT_TRUE(canvas);
        const RectF clip{c.box.left * px, c.box.top * px, c.box.right * px, c.box.bottom * px};
        (*canvas)->push_clip_rects(std::span<const RectF>(&clip, 1));
        ASSERT_TRUE((*canvas)->fill_path(drawn, {1, 1, 1, 1}));
        (*canvas)->pop_clip();
        std::vector<std::uint8_t> cover, rest;
        const CoverageShape shapes[] = {{path.get(), false, true}};
        shape_coverage(shapes, c.dpi, c.box, cover, &rest);
        // Both are read with the same index below, so the sizes must agree first.
        ASSERT_EQ(rest.size(), cover.size());
        int apart = 0, partial = 0;
        for (int y = c.box.top; y < c.box.bottom; ++y)
            for (int x = c.box.left; x < c.box.right; ++x) {
                const auto i = static_cast<std::size_t>((y - c.box.top) * c.box.width() + (x - c.box.left));
                const auto canvas_alpha = static_cast<std::uint8_t>(
                    (*canvas)->pixel(static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y)) >> 24);
                apart += canvas_alpha != rest[i];
                // Counts edge pixels, as a box that missed the outline would hold only 0 and 255
                // and prove little.
                partial += cover[i] != 0 && cover[i] != 255;
            }
        EXPECT_EQ(apart, 0);
        EXPECT_GT(partial, 10) << "the box holds the outline's edge";
    }
}

TEST(ShapeCoverage, AnOutlineLessAnotherMatchesTheFillOfTheBandBetween) {
    for (const Case& c : kCases) {
        SkinCaches caches;
        const SharedPath outer = build_rounded_path(caches, c.card, c.radii);
        const SharedPath inner = build_rounded_path(caches, inflate(c.card, -3), grow_radii(c.radii, -3));
        const CanvasPath band = with_hole(*outer, *inner);
        // Two outlines are combined sample by sample, so neither is marked simple; the second is
        // `out`, which takes its inside away.
        const CoverageShape shapes[] = {{outer.get()}, {inner.get(), true}};
        const Differences d = against_canvas(shapes, band, c.dpi, c.box);
        SCOPED_TRACE("dpi " + std::to_string(c.dpi) + " box " + std::to_string(c.box.left));
        EXPECT_EQ(d.apart, 0) << "worst " << d.worst;
        // The band as one outline with its hole turned round, summed by edge.
        const CoverageShape as_one[] = {{&band, false, true}};
        const Differences one = against_canvas(as_one, band, c.dpi, c.box);
        EXPECT_EQ(one.apart, 0) << "as one outline, worst " << one.worst;
    }
}

// Straight edges at all slants, a lone curve, and a curve wholly outside
// the box (which the canvas traces as its chord); boxes cut the outlines
// above and below.
TEST(ShapeCoverage, MatchesTheCanvasFillOfPolygonsAndCurves) {
    CanvasPath diamond;
    diamond.move_to(40.3f, 10.2f);
    diamond.line_to(70.7f, 40.1f);
    diamond.line_to(40.1f, 70.6f);
    diamond.line_to(10.4f, 40.3f);
    diamond.close();
    CanvasPath sail;
    sail.move_to(10.3f, 10.2f);
    sail.curve_to(30.5f, 10.4f, 60.1f, 30.3f, 60.2f, 70.4f);
    sail.line_to(10.3f, 70.4f);
    sail.close();
    CanvasPath bulge;
    bulge.move_to(5.5f, 5.25f);
    bulge.line_to(30.5f, 5.25f);
    bulge.curve_to(70.3f, 5.25f, 70.3f, 60.6f, 30.5f, 60.6f);
    bulge.line_to(5.5f, 60.6f);
    bulge.close();
    // At 144 DPI the diamond spans rows 15.3 to 105.9, so the box from 20 to 100 cuts both its
    // tips. The bulge's curve starts at x = 30.5, wholly right of the box ending at 28, and
    // reaches about 60.35, inside the one ending at 80.
    const struct {
        const CanvasPath* path;
        float dpi;
        PixelRect box;
    } cases[] = {{&diamond, 96, {0, 0, 80, 80}},  {&diamond, 144, {10, 20, 110, 100}}, {&sail, 96, {0, 0, 80, 80}},
                 {&sail, 120, {5, 15, 80, 95}},  {&bulge, 96, {0, 0, 28, 70}},      {&bulge, 96, {0, 0, 80, 80}}};
    for (const auto& c : cases)
        for (const bool simple : {false, true}) {
            const CoverageShape shapes[] = {{c.path, false, simple}};
            const Differences d = against_canvas(shapes, *c.path, c.dpi, c.box);
            SCOPED_TRACE("dpi " + std::to_string(c.dpi) + " box " + std::to_string(c.box.left) + "," +
                         std::to_string(c.box.right) + (simple ? " summed by edge" : ""));
            EXPECT_EQ(d.apart, 0) << "worst " << d.worst;
        }
}

// A rounded outline less itself moved a few DIP towards a corner's side
// (down for the top corners, up for the bottom ones): on the corner's box
// the moved one lies inside, so the one outline with it as a hole, summed
// by edge, covers what the two combined per sample do.
TEST(ShapeCoverage, AnOutlineLessItsMovedSelfAsOneOutlineEqualsTheTwoCombined) {
    const struct {
        RectF card;
        float dpi;
    } cards[] = {{{40, 40, 696, 159}, 96}, {{40.25f, 39.6f, 696.4f, 150.1f}, 120}, {{12.5f, 7.3f, 430.9f, 110.2f}, 144}};
    const CornerRadii radii[] = {{24, 20, 26, 18}, {21.3f, 23.7f, 19.1f, 25.2f}, {18, 26, 20, 24}, {25.6f, 18.4f, 22.9f, 20.1f}};
    for (const auto& k : cards)
        for (const CornerRadii& r : radii)
            for (int corner = 0; corner < 4; ++corner) {
                SkinCaches caches;
                // Corners run top left, top right, bottom left, bottom right.
                const bool top = corner < 2, left = corner % 2 == 0;
                const RectF a = inflate(k.card, -3);
                const CornerRadii ra = grow_radii(r, -3);
                const float move = top ? 3 : -5;
                const SharedPath inset = build_rounded_path(caches, a, ra);
                // Only top and bottom move, so the straight sides of both outlines keep exactly
                // the same x and cancel out in the band.
                const SharedPath cut = build_rounded_path(caches, {a.left, a.top + move, a.right, a.bottom + move}, ra);
                const float s = k.dpi / 96;
                const RectF c = k.card;
                const RectF box_dip{left ? c.left - 3 : c.right - 28, top ? c.top - 3 : c.bottom - 36,
                                    left ? c.left + 28 : c.right + 3, top ? c.top + 34 : c.bottom + 3};
                // For the first card's top left corner this gives {37, 37, 68, 74}. The inset ends
                // at y = 156 and the moved copy at 159, so the strip where the copy sticks out is
                // far below the box.
                const PixelRect box{static_cast<int>(std::lround(box_dip.left * s)),
                                    static_cast<int>(std::lround(box_dip.top * s)),
                                    static_cast<int>(std::lround(box_dip.right * s)),
                                    static_cast<int>(std::lround(box_dip.bottom * s))};
                const CoverageShape two[] = {{inset.get()}, {cut.get(), true}};
                const CanvasPath band = with_hole(*inset, *cut);
                const CoverageShape one[] = {{&band, false, true}};
                std::vector<std::uint8_t> combined, summed;
                shape_coverage(two, k.dpi, box, combined);
                shape_coverage(one, k.dpi, box, summed);
                SCOPED_TRACE("dpi " + std::to_string(k.dpi) + " corner " + std::to_string(corner));
                int apart = 0;
                for (std::size_t i = 0; i < combined.size(); ++i) apart += combined[i] != summed[i];
                EXPECT_EQ(apart, 0);
                // Two empty results would also be equal, so something must be covered.
                EXPECT_TRUE(std::ranges::any_of(combined, [](std::uint8_t v) { return v != 0; }));
            }
}

// Edges that reach a box's first or last column are walked with a test per
// sample row, those well inside it without: an outline lying just inside a
// box must come out the same as cut from a wider box's coverage.
TEST(ShapeCoverage, AnOutlineAgainstTheBoxSidesMatchesItCutFromAWiderBox) {
    const struct {
        const char* name;
        float dpi;
        std::vector<std::pair<float, float>> points;  // DIP, a closed polygon
        bool curved;                                 // its second side a curve
    } cases[] = {
        {"steep sides", 96, {{20.3f, 10.2f}, {49.6f, 11.7f}, {46.1f, 40.8f}, {23.9f, 39.4f}}, false},
        {"shallow sides", 96, {{20.2f, 20.1f}, {49.8f, 12.3f}, {49.5f, 16.9f}, {20.6f, 31.7f}}, false},
        {"turned the other way", 96, {{20.4f, 10.6f}, {22.9f, 40.3f}, {48.2f, 39.1f}, {49.7f, 12.2f}}, false},
        {"a curve across columns", 96, {{20.1f, 10.1f}, {49.9f, 10.4f}, {36.6f, 40.9f}, {21.2f, 33.3f}}, true},
        {"at 144 DPI", 144, {{13.5f, 6.9f}, {33.1f, 8.2f}, {30.4f, 27.7f}, {14.2f, 25.6f}}, true},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        CanvasPath path;
        path.move_to(k.points[0].first, k.points[0].second);
        for (std::size_t i = 1; i < k.points.size(); ++i) {
            const auto [x, y] = k.points[i];
            if (k.curved && i == 2) {
                const auto [px, py] = k.points[i - 1];
                path.curve_to(px - 6, py + 9, x + 8, y - 12, x, y);
            } else {
                path.line_to(x, y);
            }
        }
        path.close();
        // The box's sides in the columns of the outline's far points.
        const float s = k.dpi / 96;
        // Starts beyond any coordinate used here, so the first point replaces both.
        float lo = 1e9f, hi = -1e9f;
        for (const auto& [x, y] : k.points) {
            lo = std::min(lo, x * s);
            hi = std::max(hi, x * s);
        }
        // The right side is exclusive, hence the + 1: "steep sides" spans 20.3 to 49.6, giving
        // columns 20 to 49 and a box from 20 to 50.
        const PixelRect tight{static_cast<int>(std::floor(lo)), 0, static_cast<int>(std::floor(hi)) + 1,
                              static_cast<int>(std::ceil(45 * s))};
        const PixelRect wide{tight.left - 6, tight.top, tight.right + 6, tight.bottom};
        const CoverageShape shapes[] = {{&path, false, true}};
        std::vector<std::uint8_t> inside, cut;
        shape_coverage(shapes, k.dpi, tight, inside);
        shape_coverage(shapes, k.dpi, wide, cut);
        int apart = 0, covered = 0;
        for (int y = 0; y < tight.height(); ++y)
            for (int x = 0; x < tight.width(); ++x) {
                const std::uint8_t a = inside[static_cast<std::size_t>(y * tight.width() + x)];
                // The wide box begins 6 columns further left with the same top, so the same pixel
                // is 6 further along its row.
                apart += a != cut[static_cast<std::size_t>(y * wide.width() + x + 6)];
                covered += a != 0;
            }
        EXPECT_EQ(apart, 0);
        // Asks for more than five full rows' worth of touched pixels, 150 for a box 30 wide, so
        // that blank results can't pass.
        EXPECT_GT(covered, tight.width() * 5);
    }
}

TEST(ShapeCoverage, CoversNothingOutsideTheOutlinesAndAllInside) {
    SkinCaches caches;
    const SharedPath path = build_rounded_path(caches, {10, 10, 60, 40}, CornerRadii::all(8));
    const CoverageShape shapes[] = {{path.get()}};
    std::vector<std::uint8_t> alpha;
    shape_coverage(shapes, 96, {0, 0, 70, 50}, alpha);
    ASSERT_EQ(alpha.size(), 70u * 50u);
    EXPECT_EQ(alpha[5 * 70 + 30], 0);    // above
    EXPECT_EQ(alpha[25 * 70 + 65], 0);   // right of it
    EXPECT_EQ(alpha[25 * 70 + 35], 255); // inside
    // The corner's circle is centred at 18,18 with radius 8; this pixel's nearest point, 12,12, is
    // about 8.5 away.
    EXPECT_EQ(alpha[11 * 70 + 11], 0);   // cut off by the corner
    // A box wholly inside sees every pixel covered.
    shape_coverage(shapes, 96, {20, 15, 50, 35}, alpha);
    // No edge of the outline enters this box, so its winding has to come from edges outside it.
    // The vector is reused, and zeros left from the first call would fail here.
    for (std::uint8_t a : alpha) ASSERT_EQ(a, 255);
}

}  // namespace
}  // namespace tsr
