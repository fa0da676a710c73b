/*
 * Draws shapes, images, gradients and text on small canvases and checks the pixels read back;
 * canvas sizes are in device pixels, while geometry is in DIP, 96 to the inch. Where exact colours
 * are hard to work out by hand, one scene is drawn by two routes and the two pictures are
 * compared. Those tests also check that something was painted, since two blank pictures would
 * agree. Clips and layers are pushed before a draw and popped after it, the layer before the clip.
 * Text is laid out once, and that one layout is then drawn or queried several times. The closing
 * tests check failure messages and the recording canvas without reading pixels.
 */
#include "platform/canvas.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace tsr::platform {
namespace {

// Pixels are 0xAARRGGBB, so the shift leaves the top byte, 0 to 255.
std::uint32_t alpha(std::uint32_t argb) { return argb >> 24; }

// Pixels of the device-pixel box with any ink, and whether all were gray.
struct Ink {
    int pixels = 0;
    // Stays true when the box holds no ink, so a caller has to check the pixel count as well.
    bool gray = true;
};
// The right and bottom edges are exclusive: 0 to 44 reads columns 0 to 43. The canvas must be at
// least that large.
Ink ink_in(const Canvas& c, std::uint32_t x0, std::uint32_t y0, std::uint32_t x1, std::uint32_t y1) {
    Ink ink;
    for (std::uint32_t y = y0; y < y1; ++y)
        for (std::uint32_t x = x0; x < x1; ++x) {
            const std::uint32_t p = c.pixel(x, y);
            // A clear pixel is black in its colour bytes and would pass as gray, so it is left out
            // of both results.
            if (alpha(p) == 0) continue;
            ++ink.pixels;
            // Premultiplying scales the three channels alike, so white text keeps them equal at
            // partial coverage too; coloured fringes would not.
            const auto r = (p >> 16) & 0xFF, g = (p >> 8) & 0xFF, b = p & 0xFF;
            ink.gray = ink.gray && r == g && g == b;
        }
    return ink;
}

TEST(CairoCanvas, PaintsInDipScaledByDpi) {
    // At 192 DPI a DIP is two device pixels, so this canvas is 50 by 50 DIP.
    auto canvas = make_cairo_canvas(100, 100, 192);
    ASSERT_TRUE(canvas) << canvas.error();
    // The first star opens the result, which is valid only after the assertion above; the second
    // follows the pointer it holds.
    auto& c = **canvas;
    c.clear({0, 0, 0, 0});
    // DIP 10 to 20 become device pixels 20 to 39, so 25 and 39 are painted while 19 and 41 are
    // not. Half of 255 rounds to 0x80, in alpha and in the red scaled by it.
    ASSERT_TRUE(c.fill_rect({10, 10, 20, 20}, {1, 0, 0, 0.5f}));
    EXPECT_EQ(c.pixel(25, 25), 0x80800000u);  // premultiplied half red
    EXPECT_EQ(c.pixel(39, 39), 0x80800000u);
    EXPECT_EQ(c.pixel(41, 41), 0u);
    EXPECT_EQ(c.pixel(19, 19), 0u);

    c.clear({0, 0, 0, 0});
    // A radius of 10 DIP is 20 pixels, so the corner's circle is centred on (20, 20). The centre
    // of pixel (0, 0) is about 27.6 pixels away, outside the curve.
    ASSERT_TRUE(c.fill_rect({0, 0, 40, 40}, {1, 1, 1, 1}, 10));
    EXPECT_EQ(c.pixel(0, 0), 0u);  // rounded corner
    EXPECT_EQ(c.pixel(40, 40), 0xFFFFFFFFu);

    c.clear({0, 0, 0, 0});
    // The clip ends at 10 DIP, device column 20. The fill covers the whole canvas, so only the
    // clip can keep column 30 clear.
    c.push_clip({0, 0, 10, 50});
    ASSERT_TRUE(c.fill_rect({0, 0, 50, 50}, {1, 1, 1, 1}));
    c.pop_clip();
    EXPECT_NE(c.pixel(10, 10), 0u);
    EXPECT_EQ(c.pixel(30, 10), 0u);
}

TEST(CairoCanvas, PathsAndMaskedLayers) {
    auto canvas = make_cairo_canvas(100, 100, 192);
    ASSERT_TRUE(canvas) << canvas.error();
    auto& c = **canvas;
    c.clear({0, 0, 0, 0});
    CanvasPath triangle;
    triangle.move_to(0, 0);
    triangle.line_to(40, 0);
    triangle.line_to(0, 40);
    triangle.close();
    // The slanted edge is where x + y is 80 device pixels: (10, 10) adds up to 20 and is inside,
    // (70, 70) to 140 and is outside.
    ASSERT_TRUE(c.fill_path(triangle, {0, 0, 1, 1}));
    EXPECT_EQ(c.pixel(10, 10), 0xFF0000FFu);
    EXPECT_EQ(c.pixel(70, 70), 0u) << "beyond the diagonal";

    // A layer through a 40-DIP square less its inner 20-DIP square, at half
    // opacity, under a moved transform.
    c.clear({0, 0, 0, 0});
    CanvasPath outer, inner;
    for (auto* p : {&outer, &inner}) {
        // The outer square runs from 0 to 40 DIP and the inner from 10 to 30, which leaves a ring
        // 10 DIP wide.
        const float lo = p == &outer ? 0 : 10, hi = p == &outer ? 40 : 30;
        p->move_to(lo, lo);
        p->line_to(hi, lo);
        p->line_to(hi, hi);
        p->line_to(lo, hi);
        p->close();
    }
    // Moving by 5 DIP shifts the ring by 10 pixels: its outer edge runs from 10 to 90 and its hole
    // from 30 to 70. Pixel (5, 5) would be in the ring if the mask had not moved.
    c.set_transform({1, 0, 0, 1, 5, 5});
    c.push_layer({&outer, &inner}, 0.5f);
    // Under the moved transform this covers DIP 0 to 55, more than the canvas, so whatever stays
    // clear was held back by the mask and not by the fill's own edges.
    ASSERT_TRUE(c.fill_rect({-5, -5, 50, 50}, {1, 0, 0, 1}));
    ASSERT_TRUE(c.pop_layer());
    // Popping the layer must leave the transform as it was when the layer was pushed.
    EXPECT_EQ(c.transform(), (Transform{1, 0, 0, 1, 5, 5}));
    // Half of 255 is 127.5, so either rounding is accepted.
    EXPECT_NEAR(alpha(c.pixel(14, 14)), 128, 1) << "inside the ring, half opaque";
    EXPECT_EQ(c.pixel(14, 14) & 0xFFFFu, 0u) << "red only";
    EXPECT_EQ(c.pixel(40, 40), 0u) << "the cut-out stays clear";
    EXPECT_EQ(c.pixel(95, 95), 0u) << "outside the shape";
    EXPECT_EQ(c.pixel(5, 5), 0u) << "the mask moved with the transform";

    // A stroke is centred on the outline.
    c.clear({0, 0, 0, 0});
    // Back to the identity, or the outline's right edge would be at pixel 90 instead of 80 and the
    // columns checked below would not fit.
    c.set_transform({});
    ASSERT_TRUE(c.stroke_path(outer, {1, 1, 1, 1}, 2));
    EXPECT_EQ(c.pixel(40, 20), 0u) << "stroke width is 2 DIP: 78 to 82 device pixels";
    EXPECT_EQ(c.pixel(80, 20), 0xFFFFFFFFu);
    // A pop without a matching push must report failure, so pushes and pops that don't pair up are
    // noticed.
    EXPECT_FALSE(c.pop_layer()) << "no layer pushed";

    // A gradient holds its end colours beyond its line.
    c.clear({0, 0, 0, 0});
    // The line runs upwards from y 40 to y 10 DIP, pixel rows 80 to 20. Row 90 lies before its
    // start and row 5 past its end; row 50 is the middle, where alpha is about 128.
    ASSERT_TRUE(c.fill_rect_gradient({0, 0, 50, 50}, {0, 40, 0, 10, {{0, {1, 1, 1, 0}}, {1, {1, 1, 1, 1}}}}));
    EXPECT_EQ(alpha(c.pixel(10, 90)), 0u) << "below the start";
    EXPECT_NEAR(alpha(c.pixel(10, 50)), 128, 10) << "half way";
    EXPECT_EQ(alpha(c.pixel(10, 5)), 255u) << "above the end";
}

// An image put through a path of whole pixels onto clear pixels is the image
// filled there: at 1 and 1.5 device pixels a DIP, through a clip, and only
// inside the path.
TEST(CairoCanvas, AnImagePutOntoClearPixelsIsTheImageFilledThere) {
    std::vector<std::uint32_t> image(20 * 16);
    for (std::uint32_t i = 0; i < image.size(); ++i) {
        // 37 is odd, so the products run through all 256 alpha values before they repeat, and 320
        // pixels are enough to hold each one.
        const std::uint32_t a = (i * 37) % 256;
        // Each colour is a fraction of alpha that is at most one, as premultiplied pixels require;
        // red takes turns at none, half and all of it.
        image[i] = a << 24 | ((a * (i % 3)) / 2) << 16 | ((a * 5) / 7) << 8 | (a / 3);
    }
    for (const float dpi : {96.0f, 144.0f}) {
        SCOPED_TRACE(std::to_string(dpi) + " DPI");
        // The size of one device pixel in DIP: 1 at 96 DPI and two thirds at 144. Multiplying by
        // it keeps edges on whole pixels at both.
        const float px = 96 / dpi;
        CanvasPath path;
        // In device pixels the boxes are 4 to 14 by 2 to 10, and 16 to 24 by 6 to 18. The second
        // reaches one pixel past the image's right and bottom edges, so both routes must also
        // agree where the path has no image under it.
        for (const RectF& r : {RectF{4 * px, 2 * px, 14 * px, 10 * px}, RectF{16 * px, 6 * px, 24 * px, 18 * px}}) {
            path.move_to(r.left, r.top);
            path.line_to(r.right, r.top);
            path.line_to(r.right, r.bottom);
            path.line_to(r.left, r.bottom);
            path.close();
        }
        // Image pixel (u, v) lands exactly on device pixel (u + 3, v + 1), so no resampling is
        // needed. Device pixel (5, 3) is therefore image pixel (2, 2), at index 42 with alpha 18.
        const Transform placement{px, 0, 0, px, 3 * px, 1 * px};
        std::vector<std::uint32_t> pictures[2];
        // The flag doubles as the index: the filled picture goes to 0 and the put one to 1.
        for (const bool put : {false, true}) {
            auto canvas = make_cairo_canvas(30, 30, dpi);
            ASSERT_TRUE(canvas) << canvas.error();
            auto& c = **canvas;
            c.clear({0, 0, 0, 0});
            // The parts leave device rows 12 and 13 uncovered. Pixel (20, 12) is inside the second
            // box of the path, so only this gap keeps it clear.
            const RectF clips[] = {{0, 0, 30, 12 * px}, {0, 14 * px, 20 * px, 30}};
            c.push_clip_rects(clips);
            ASSERT_TRUE(put ? c.put_path_image(path, {image.data(), 20, 16}, placement)
                            : c.fill_path_image(path, {image.data(), 20, 16}, placement, 1));
            c.pop_clip();
            for (std::uint32_t y = 0; y < c.pixel_height(); ++y)
                for (std::uint32_t x = 0; x < c.pixel_width(); ++x) pictures[put].push_back(c.pixel(x, y));
            EXPECT_EQ(c.pixel(2, 2), 0u) << "outside the path";
            EXPECT_EQ(c.pixel(20, 12), 0u) << "between the clip's parts";
            EXPECT_EQ(c.pixel(5, 3), image[2 * 20 + 2]) << "the image's own pixel";
        }
        EXPECT_TRUE(pictures[0] == pictures[1]);
    }
}

// A part put onto clear pixels is the part drawn there, and nothing beyond
// the box it is put in or the clip in force changes.
TEST(CairoCanvas, APartPutOntoClearPixelsIsThePartDrawnThere) {
    auto source = make_cairo_canvas(40, 40, 96);
    ASSERT_TRUE(source) << source.error();
    (*source)->clear({0, 0, 0, 0});
    // The rounded corners give partly covered pixels on top of the 0.7 alpha, so the comparison
    // takes in antialiased edges and not just flat colour.
    ASSERT_TRUE((*source)->fill_rect({4, 4, 36, 36}, {0.2f, 0.6f, 0.4f, 0.7f}, 9));
    std::vector<std::uint32_t> pictures[2];
    for (const bool put : {false, true}) {
        auto canvas = make_cairo_canvas(60, 60, 96);
        ASSERT_TRUE(canvas) << canvas.error();
        auto& c = **canvas;
        c.clear({0, 0, 0, 0});
        // The band ends at row 10, where the target box starts, so the part still lands on clear
        // pixels and the band shows whether anything above the box was touched.
        ASSERT_TRUE(c.fill_rect({0, 0, 60, 10}, {1, 0, 0, 1}));
        // Rows 30 to 39 are in neither part. Pixel (20, 35) would take source pixel (10, 25),
        // which is painted, so the clip alone keeps it clear.
        const RectF clips[] = {{0, 0, 60, 30}, {0, 40, 30, 60}};
        c.push_clip_rects(clips);
        // Both boxes are 40 by 40, so the part is moved by 10 and not scaled.
        const RectF from{0, 0, 40, 40}, to{10, 10, 50, 50};
        ASSERT_TRUE(put ? c.put_canvas_part(**source, from, to) : c.draw_canvas_part(**source, from, to, 1));
        c.pop_clip();
        for (std::uint32_t y = 0; y < 60; ++y)
            for (std::uint32_t x = 0; x < 60; ++x) pictures[put].push_back(c.pixel(x, y));
        EXPECT_EQ(c.pixel(20, 5), 0xFFFF0000u) << "above the box";
        EXPECT_EQ(c.pixel(20, 35), 0u) << "between the clip's parts";
        EXPECT_NE(c.pixel(20, 20), 0u) << "inside";
    }
    EXPECT_TRUE(pictures[0] == pictures[1]);
}

// A large two-stop gradient, worked out by the canvas, is the compositor's
// gradient over the same pixels within a level per channel onto clear
// pixels, two over a backdrop (the compositor blends a gradient in floating
// point): the reference is drawn in tiles of whole device pixels too small
// for the canvas's own way; moved and scaled.
TEST(CairoCanvas, ALargeTwoStopGradientIsTheCompositorsWithinALevel) {
    const struct {
        const char* what;
        float dpi;
        Transform transform;
        // In user space, before the case's transform is applied.
        RectF rect;
        LinearGradient gradient;
        Rgba under;
        // The largest difference allowed in one 8-bit channel, alpha included.
        int levels;
    } cases[] = {
        {"a dark card face at 110 degrees", 96, {}, {32, 32, 688, 600},
         {40, 380, 680, 250, {{0, {0.09f, 0.16f, 0.157f, 0.9f}}, {1, {0.082f, 0.125f, 0.149f, 0.9f}}}},
         {0, 0, 0, 0},
         1},
        {"white to clear, upright, at 1.5 pixels a DIP", 144, {}, {10, 20, 300, 260},
         {0, 260, 0, 20, {{0, {1, 1, 1, 0}}, {1, {1, 1, 1, 1}}}},
         {0.1f, 0.3f, 0.2f, 0.6f},
         2},
        {"red to blue across, moved by fractions", 120, {1, 0, 0, 1, 3.3f, -2.6f}, {0.4f, 5.7f, 250.2f, 200.9f},
         {-20, 0, 260, 60, {{0, {1, 0, 0, 0.7f}}, {1, {0, 0.2f, 1, 0.3f}}}},
         {0.1f, 0.3f, 0.2f, 0.6f},
         2},
        {"scaled about its corner, ends inside", 96, {1.5f, 0, 0, 0.8f, 7, 11}, {0, 0, 200, 300},
         {50, 100, 150, 200, {{0, {0.3f, 0.9f, 0.1f, 1}}, {1, {0.9f, 0.2f, 0.6f, 0.5f}}}},
         {0, 0, 0, 0},
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // 720 DIP in device pixels: 720 at 96 DPI, 900 at 120 and 1080 at 144. That holds each
        // rectangle after its transform.
        const auto side = static_cast<std::uint32_t>(std::ceil(720 * c.dpi / 96));
        std::vector<std::uint32_t> pictures[2];
        for (const bool tiled : {false, true}) {
            auto canvas = make_cairo_canvas(side, side, c.dpi);
            ASSERT_TRUE(canvas) << canvas.error();
            auto& k = **canvas;
            k.clear(c.under);
            k.set_transform(c.transform);
            if (!tiled) {
                ASSERT_TRUE(k.fill_rect_gradient(c.rect, c.gradient));
            } else {
                // Clips of 40 by 40 device pixels, in user space.
                const Transform& t = c.transform;
                const float px = 96 / c.dpi;
                for (std::uint32_t y = 0; y < side; y += 40)
                    for (std::uint32_t x = 0; x < side; x += 40) {
                        // Undoes the transform, since clips are given in user space: with scale
                        // 1.5 and offset 7, device column 40 becomes (40 - 7) / 1.5 = 22. This
                        // holds only while the cases have no rotation or skew. An edge off the
                        // pixel grid would be antialiased and leave seams between tiles.
                        k.push_clip({(x * px - t.x0) / t.xx, (y * px - t.y0) / t.yy, ((x + 40) * px - t.x0) / t.xx,
                                     ((y + 40) * px - t.y0) / t.yy});
                        ASSERT_TRUE(k.fill_rect_gradient(c.rect, c.gradient));
                        k.pop_clip();
                    }
            }
            for (std::uint32_t y = 0; y < side; ++y)
                for (std::uint32_t x = 0; x < side; ++x) pictures[tiled].push_back(k.pixel(x, y));
        }
        std::size_t changed = 0;
        int most = 0;
        for (std::size_t i = 0; i < pictures[0].size(); ++i) {
            // Compares the four bytes of a pixel in turn. Each is made signed before the
            // subtraction, which would otherwise wrap round when the second is larger.
            for (int shift = 0; shift < 32; shift += 8)
                most = std::max(most, std::abs(static_cast<int>(pictures[0][i] >> shift & 0xFF) -
                                               static_cast<int>(pictures[1][i] >> shift & 0xFF)));
            // The first pixel lies outside the rectangle in each case and so shows the backdrop;
            // counting pixels unlike it tells how much the gradient painted.
            changed += pictures[1][i] != pictures[1][0];
        }
        EXPECT_LE(most, c.levels);
        EXPECT_GT(changed, pictures[0].size() / 20) << "the gradient was drawn";
    }
}

// Lent pixels are those the clip lets drawing reach, in device pixels, and
// what is written into them is the canvas's afterwards; a clip off the
// pixel grid or an open layer lends none.
TEST(CairoCanvas, LendsThePixelsItsClipLetsThrough) {
    // At 144 DPI the box edges 10, 20, 26 and 30 become 15, 30, 39 and 45, still whole pixels, so
    // that clip lends. The edge at 20.5 falls in the middle of a pixel. An empty list lets nothing
    // through, yet still counts as lending.
    const struct {
        float dpi;
        std::vector<RectF> clip;
        bool layer, lent;
    } cases[] = {{96, {{0, 0, 20, 10}, {10, 20, 30, 26}}, false, true},
                 {144, {{0, 0, 20, 10}, {10, 20, 30, 26}}, false, true},
                 {96, {}, false, true},
                 {96, {{0, 0, 20.5f, 10}}, false, false},
                 {96, {{0, 0, 20, 10}}, true, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.dpi) + " DPI, " + std::to_string(c.clip.size()) + " boxes" +
                     (c.layer ? ", in a layer" : ""));
        auto canvas = make_cairo_canvas(60, 45, c.dpi);
        ASSERT_TRUE(canvas) << canvas.error();
        Canvas& k = **canvas;
        k.clear({0, 0, 0, 0});
        ASSERT_TRUE(k.fill_rect({0, 0, 40, 30}, {1, 0, 0, 1}));
        k.push_clip_rects(c.clip);
        CanvasPath all;
        all.move_to(0, 0);
        all.line_to(40, 0);
        all.line_to(40, 30);
        all.close();
        if (c.layer) k.push_layer({&all, nullptr}, 1);
        const std::uint64_t before = k.revision();
        // Asked while the clip and any layer are in force, because they decide the answer; both
        // are popped before it is looked at.
        std::optional<LentPixels> lent = k.lend_pixels();
        if (c.layer) {
            ASSERT_TRUE(k.pop_layer());
        }
        k.pop_clip();
        ASSERT_EQ(lent.has_value(), c.lent);
        if (!lent) continue;
        // The revision must have changed by now, before any pixel is written and before
        // pixels_written is called.
        EXPECT_NE(k.revision(), before);
        // The clip is already gone and these writes go straight to memory, so only the boxes keep
        // them in bounds. Right and bottom are exclusive, and the stride counts bytes, so the cast
        // to pixels comes after the row is found.
        for (const LentPixels::Box& b : lent->boxes)
            for (std::int32_t y = b.top; y < b.bottom; ++y)
                for (std::int32_t x = b.left; x < b.right; ++x)
                    reinterpret_cast<std::uint32_t*>(lent->data + y * lent->stride)[x] = 0xFF00FF00u;
        // Tells the canvas its memory was changed directly; it belongs after the last write and
        // before the pixels are read.
        k.pixels_written();
        const double s = c.dpi / 96.0;
        for (std::uint32_t y = 0; y < k.pixel_height(); ++y)
            for (std::uint32_t x = 0; x < k.pixel_width(); ++x) {
                // Works out separately which pixels should be green, by testing pixel centres. At
                // 144 DPI a box ending at 20 DIP ends at 30, so pixel 29 with centre 29.5 is in
                // and pixel 30 is out.
                const bool clipped = std::ranges::any_of(c.clip, [&](const RectF& r) {
                    return x + 0.5 > r.left * s && x + 0.5 < r.right * s && y + 0.5 > r.top * s &&
                           y + 0.5 < r.bottom * s;
                });
                const std::uint32_t red = x + 0.5 < 40 * s && y + 0.5 < 30 * s ? 0xFFFF0000u : 0u;
                ASSERT_EQ(k.pixel(x, y), clipped ? 0xFF00FF00u : red) << x << "," << y;
            }
    }
}

TEST(CairoCanvas, FadesADrawWithoutChangingTheLayout) {
    auto canvas = make_cairo_canvas(200, 60, 96);
    ASSERT_TRUE(canvas) << canvas.error();
    auto& c = **canvas;
    auto text = c.layout("字字AB", {.size = 24, .weight = 700, .max_width = 200});
    ASSERT_TRUE(text) << text.error();
    const float w = (*text)->metrics().width;
    ASSERT_GT(w, 40.0f);
    EXPECT_FALSE((*text)->glyph_runs().empty());
    for (const GlyphRun& run : (*text)->glyph_runs()) EXPECT_LE(run.box.right, w + 0.5f);

    // The first two UTF-16 units (the Han characters) faded out entirely.
    const TextFade fade[] = {{.start = 0, .length = 2, .alpha = 0}};
    c.clear({0, 0, 0, 0});
    ASSERT_TRUE(c.draw_text(**text, 0, 0, {1, 1, 1, 1}, fade));
    // Columns 44 to 51 are in neither box, so ink near the border of the Han and Latin parts
    // cannot upset either count.
    const Ink faded_han = ink_in(c, 0, 0, 44, 60);
    const Ink latin = ink_in(c, 52, 0, 200, 60);
    EXPECT_LT(faded_han.pixels, 5);
    EXPECT_GT(latin.pixels, 20);

    // The same layout drawn again shows the Han text: the fade did not stick.
    c.clear({0, 0, 0, 0});
    ASSERT_TRUE(c.draw_text(**text, 0, 0, {1, 1, 1, 1}));
    const Ink han = ink_in(c, 0, 0, 44, 60);
    EXPECT_GT(han.pixels, 50);
    EXPECT_TRUE(han.gray) << "grayscale antialiasing keeps white text gray";
}

// A fading text is drawn from the layout's own glyphs: wherever it lands it
// must put every glyph where the whole text is drawn, at the fade's alpha.
TEST(CairoCanvas, FadedGlyphsLandWhereTheWholeTextIsDrawn) {
    struct Case {
        const char* what;
        const char* text;
        TextStyle style;
        float dpi;
        float x, y;
    };
    const Case cases[] = {
        {"bold Han and Latin", "转 B，他们在包点架了狙。Rotate to B", {.size = 22, .weight = 700, .max_width = 600}, 96, 0, 0},
        {"wrapped lines of one height, spaced letters", "Rotate to B, they are stacking site with an Operator.",
         {.size = 15, .max_width = 150, .line_height = 21, .letter_spacing = 0.6f}, 96, 3.5f, 2.25f},
        {"centred at 150 %", "收到，我去 A 点。Copy, heading to A.",
         {.size = 18, .max_width = 170, .align = TextAlign::Center}, 144, 1.3f, 0.7f},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        auto made = make_cairo_canvas(static_cast<std::uint32_t>(320 * k.dpi / 96),
                                      static_cast<std::uint32_t>(120 * k.dpi / 96), k.dpi);
        ASSERT_TRUE(made) << made.error();
        auto& c = **made;
        auto text = c.layout(k.text, k.style);
        ASSERT_TRUE(text) << text.error();
        // Clears first, so that pictures don't blend into each other. The draw is checked with
        // EXPECT because a fatal assertion returns nothing and would not compile in a lambda that
        // returns pixels.
        auto picture = [&](Rgba colour, std::span<const TextFade> fades) {
            c.clear({0, 0, 0, 0});
            EXPECT_TRUE(c.draw_text(**text, k.x, k.y, colour, fades));
            std::vector<std::uint32_t> pixels;
            for (std::uint32_t y = 0; y < c.pixel_height(); ++y)
                for (std::uint32_t x = 0; x < c.pixel_width(); ++x) pixels.push_back(c.pixel(x, y));
            return pixels;
        };
        const Rgba ink{0.9f, 0.8f, 0.3f, 1};
        const std::vector<std::uint32_t> whole = picture(ink, {});
        // Guards the comparisons below, which two empty pictures would pass.
        EXPECT_GT(std::ranges::count_if(whole, [](std::uint32_t p) { return alpha(p) > 128; }), 50);
        // A fade that ends fully shown changes nothing.
        const TextFade shown[] = {{.start = 2, .length = 9, .alpha = 1}};
        EXPECT_EQ(picture(ink, shown), whole);
        // The whole text faded to 0.2 is the text drawn at 0.2 (a fraction a
        // 16-bit alpha holds exactly).
        const TextFade faint[] = {{.start = 0, .length = 200, .alpha = 0.2f}};
        EXPECT_EQ(picture(ink, faint), picture({ink.r, ink.g, ink.b, 0.2f}, {}));
    }
}

// Offsets asked of one text in any order land where each alone would:
// growing, shrinking, inside a surrogate pair, past the end, on a cut-off
// sequence.
TEST(Utf16Offsets, LandWhereEachOffsetAloneLands) {
    struct Case {
        const char* what;
        std::string text;
        std::vector<std::uint32_t> asked;
    };
    // In the surrogate case the units 1, 3, 4 and 6 start at bytes 1, 5, 6 and 10, units 2 and 5
    // fall inside a pair, and 9 is past the end at 7. Its literals are split because a hex escape
    // would take the following b or c as another digit.
    const Case cases[] = {
        {"ASCII, growing", "Rotate to B", {0, 1, 1, 4, 11, 30}},
        {"Han and Latin, back and forth", "转 B，他们在包点", {3, 5, 2, 8, 0, 7, 7, 1}},
        {"surrogate pairs, inside one", "a\xF0\x9F\x98\x80" "b\xF0\x9F\x98\x81" "c", {1, 2, 3, 4, 2, 5, 6, 9}},
        {"two-byte letters", "caf\xC3\xA9 na\xC3\xAFve", {4, 3, 9, 10, 6}},
        {"a sequence cut off at the end", "ab\xE8\xBD", {2, 3, 4, 3, 0}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        // One object answers the whole list, so anything it keeps from one question is put to the
        // test by the next; the function it is compared with gets the text afresh each time.
        Utf16Offsets byte_of(k.text);
        for (std::uint32_t units : k.asked) EXPECT_EQ(byte_of(units), utf8_index_of_utf16(k.text, units)) << units;
    }
}

// The painted bounds are the box round every pixel with any byte set, in
// DIP: wherever the paint lies, whatever byte of the pixel holds it, on a
// row whose width is no multiple of the pixels looked at together.
TEST(CairoCanvas, PaintedBoundsHoldEveryPaintedPixel) {
    struct Dot {
        std::uint32_t x, y, value;
    };
    struct Case {
        const char* what;
        std::vector<Dot> dots;
        // Right and bottom are one past the last painted pixel: a lone dot at (36, 8) gives 36, 8,
        // 37, 9. Without any paint there is no box, rather than an empty one.
        std::optional<std::array<std::uint32_t, 4>> box;  // pixels: left, top, right, bottom
    };
    const Case cases[] = {
        {"nothing", {}, std::nullopt},
        {"the first pixel", {{0, 0, 0xFF000000u}}, {{0, 0, 1, 1}}},
        {"the last pixel, blue only", {{36, 8, 0x00000001u}}, {{36, 8, 37, 9}}},
        {"rows apart, the wider one below",
         {{20, 1, 0x10101010u}, {3, 6, 0x01000000u}, {30, 6, 0x00010000u}},
         {{3, 1, 31, 7}}},
        {"a later row reaching further each way",
         {{10, 2, 0x00000100u}, {11, 3, 0xFF000000u}, {2, 5, 0x80000000u}, {35, 7, 0x00000080u}},
         {{2, 2, 36, 8}}},
    };
    for (float dpi : {96.0f, 144.0f}) {
        for (const Case& k : cases) {
            SCOPED_TRACE(std::string(k.what) + " at " + std::to_string(dpi));
            auto made = make_cairo_canvas(37, 9, dpi);
            ASSERT_TRUE(made) << made.error();
            auto& c = **made;
            c.clear({0, 0, 0, 0});
            // With no clip pushed the whole canvas is lent. Writing directly allows values such as
            // blue without alpha, which are not valid premultiplied colours but must still count
            // as painted.
            auto lent = c.lend_pixels();
            ASSERT_TRUE(lent);
            for (const Dot& d : k.dots)
                std::memcpy(lent->data + static_cast<std::size_t>(d.y) * lent->stride + d.x * 4u, &d.value, 4);
            // Has to come before the bounds are asked for, so that they take in the dots just
            // written.
            c.pixels_written();
            const auto bounds = c.painted_bounds();
            ASSERT_EQ(bounds.has_value(), k.box.has_value());
            if (!k.box) continue;
            const float s = 96.0f / dpi;
            EXPECT_EQ(*bounds, (RectF{(*k.box)[0] * s, (*k.box)[1] * s, (*k.box)[2] * s, (*k.box)[3] * s}));
        }
    }
}

TEST(CairoCanvas, RangeBoxesHoldTheRangesGlyphsOnly) {
    // Only layout is used here, so the canvas can be far smaller than the text's 400 DIP limit.
    auto canvas = make_cairo_canvas(10, 10, 96);
    ASSERT_TRUE(canvas);
    auto line = (*canvas)->layout("转点 Rotate to B", {.size = 16, .max_width = 400});
    ASSERT_TRUE(line) << line.error();
    // "Rotate" (UTF-16 units 3 to 9) past the Han, short of the end.
    const auto word = (*line)->range_boxes(3, 6);
    ASSERT_EQ(word.size(), 1u);
    EXPECT_GT(word[0].left, 30.0f);
    EXPECT_LT(word[0].right, (*line)->metrics().width - 20);
    EXPECT_FLOAT_EQ(word[0].top, 0.0f);
    // Asked again, and for ranges of the same start or length, each range
    // gets its own boxes.
    const auto longer = (*line)->range_boxes(3, 8);
    ASSERT_EQ(longer.size(), 1u);
    EXPECT_GT(longer[0].right, word[0].right);
    const auto later = (*line)->range_boxes(5, 6);
    ASSERT_EQ(later.size(), 1u);
    EXPECT_GT(later[0].left, word[0].left);
    const auto again = (*line)->range_boxes(3, 6);
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0], word[0]);
    // A range over wrapped lines has a box on each.
    auto wrapped = (*canvas)->layout("Rotate to B now, they stack", {.size = 16, .max_width = 70});
    ASSERT_TRUE(wrapped) << wrapped.error();
    ASSERT_GE((*wrapped)->metrics().line_count, 3u);
    // The text has 27 units, so a range reaching past the end is cut to it.
    const auto all = (*wrapped)->range_boxes(0, 100);
    EXPECT_EQ(all.size(), (*wrapped)->metrics().line_count);
    EXPECT_GT(all.back().top, all.front().top);
}

TEST(CairoCanvas, LaysOutWithUniformLineHeightAndCharWrap) {
    auto canvas = make_cairo_canvas(10, 10, 96);
    ASSERT_TRUE(canvas);
    // The letters have no space between them, so lines can only break inside the word.
    auto text = (*canvas)->layout("abcdefghijklmnopqrstuvwxyz",
                                  {.size = 16, .max_width = 60, .wrap = TextWrap::Char, .line_height = 30});
    ASSERT_TRUE(text) << text.error();
    const auto& m = (*text)->metrics();
    ASSERT_GT(m.line_count, 2u);
    for (float h : m.line_heights) EXPECT_NEAR(h, 30.0f, 0.01f);
    EXPECT_LE(m.width, 60.0f);
    // The byte 0xFF occurs nowhere in valid UTF-8, so the layout must fail rather than drop or
    // replace it.
    EXPECT_FALSE((*canvas)->layout("\xff", {}));
}

TEST(CanvasFailureText, WritesTheCodeAsEightHexDigits) {
    EXPECT_EQ(failure_text("out of memory", 1), "out of memory (0x00000001)");
    // Without a message the code stands alone, with no brackets or leading space.
    EXPECT_EQ(failure_text("", 0x8007000Eu), "0x8007000E");
    // The words before the code come from the system and vary, so only the last 12 characters are
    // compared: a bracket, 0x, eight digits and a bracket. ENOENT is 2, seen in the low digits.
    EXPECT_EQ(errno_failure_text(ENOENT).substr(errno_failure_text(ENOENT).size() - 12), "(0x80070002)");
}

TEST(RecordingCanvas, RecordsDrawsWithTheirFades) {
    RecordingCanvas c;
    auto text = c.layout("字a", {.size = 20, .max_width = 100, .line_height = 26});
    ASSERT_TRUE(text);
    EXPECT_EQ((*text)->metrics().width, 30.0f);
    EXPECT_EQ((*text)->metrics().height, 26.0f);
    const TextFade fade[] = {{.start = 1, .length = 1, .alpha = 0.25f}};
    ASSERT_TRUE(c.draw_text(**text, 5, 7, {1, 1, 1, 1}, fade));
    // Makes the next draw fail with this text.
    c.fail_next_draw = "boom";
    EXPECT_EQ(c.draw_text(**text, 0, 0, {}).error(), "boom");
    // The draw that failed leaves no record: the second op is the successful draw, and the one
    // before it precedes any drawing.
    ASSERT_EQ(c.ops.size(), 2u);
    EXPECT_EQ(c.ops[1].kind, CanvasOp::Kind::DrawText);
    // The box is the draw position plus the layout's size: 5 + 30 = 35 and 7 + 26 = 33.
    EXPECT_EQ(c.ops[1].rect, (RectF{5, 7, 35, 33}));
    EXPECT_EQ(c.ops[1].fades, std::vector<TextFade>(std::begin(fade), std::end(fade)));
}

}  // namespace
}  // namespace tsr::platform
