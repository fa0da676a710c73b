#include "subtitle/skins/skin_resample.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/overlay_window.hpp"

namespace tsr {
namespace {

using platform::RectF;

// Premultiplied noise: every channel at most its alpha, so that any weight
// or sample taken wrong shows.
void fill_noise(platform::Canvas& c, std::uint32_t seed) {
    auto lent = c.lend_pixels();
    ASSERT_TRUE(lent);
    std::uint32_t s = seed;
    auto next = [&] {
        s = s * 1664525u + 1013904223u;
        return s >> 8;
    };
    for (std::uint32_t y = 0; y < c.pixel_height(); ++y) {
        auto* row = reinterpret_cast<std::uint32_t*>(lent->data + static_cast<std::ptrdiff_t>(y) * lent->stride);
        for (std::uint32_t x = 0; x < c.pixel_width(); ++x) {
            const std::uint32_t a = next() & 0xff;
            auto ch = [&] { return a ? next() % (a + 1) : 0; };
            row[x] = a << 24 | ch() << 16 | ch() << 8 | ch();
        }
    }
    c.pixels_written();
}

// The scaled copy written in place puts the very pixels the canvas's own
// copy puts, inside the clip and nowhere else: squashes either way about a
// middle, stretches, plain moves, whole-pixel copies, parts reaching past
// the source's edges, several clip boxes, at 96, 120 and 144 DPI.
TEST(SkinResample, PutsWhatTheCanvasCopyPuts) {
    const struct {
        float dpi;
        float sx, sy;                 // about the middle of `to`
        RectF to;                     // DIP, on whole pixels of the target
        std::vector<RectF> clip;      // empty: none
        float shift_x = 0, shift_y = 0;  // `from` moved besides
        bool in_place = true;            // else left to the canvas
    } cases[] = {
        {96, 0.994f, 1.004f, {10, 8, 300, 200}, {}},
        {96, 1.004f, 0.99f, {0, 0, 320, 240}, {{0, 0, 320, 12}, {0, 228, 320, 240}, {0, 0, 9, 240}, {311, 0, 320, 240}}},
        {96, 1.0f, 0.992f, {20, 20, 250, 180}, {{20, 20, 60, 70}, {200, 150, 250, 180}}},
        // Strips of every width from one pixel to past two runs of eight.
        {96, 1.006f, 0.997f, {0, 0, 320, 240}, {{3, 0, 4, 240}, {6, 0, 8, 240}, {10, 0, 13, 240}, {16, 0, 20, 240},
                                                 {24, 0, 29, 240}, {33, 0, 39, 240}, {44, 0, 51, 240}, {56, 0, 64, 240},
                                                 {70, 0, 79, 240}, {85, 0, 96, 240}, {100, 0, 115, 240},
                                                 {120, 0, 137, 240}, {300, 0, 317, 240}}},
        {96, 0.9971f, 1.0f, {5, 5, 310, 230}, {}},
        {96, 1.0f, 1.0f, {10, 10, 200, 150}, {}, 3, -2},
        {96, 1.0f, 1.0f, {10, 10, 200, 150}, {}, 0.37f, 0.81f},
        {96, 1.25f, 1.0f, {0, 0, 320, 240}, {}},
        // A scale the library takes for none, moved by whole pixels: it
        // samples the nearest pixel there.
        {96, 1.25f, 0.8f, {0, 0, 320, 240}, {}, 0, 0, false},
        {96, 1.0f, 0.8f, {0, 0, 320, 240}, {}},
        {96, 1.1f, 0.93f, {0, 0, 320, 240}, {}},
        {96, 0.999f, 1.0004f, {-4, -6, 330, 250}, {}, 2.5f, 1.25f},
        {120, 0.996f, 1.003f, {0.8f, 1.6f, 240, 180}, {}},
        {144, 1.003f, 0.991f, {2, 2, 200, 150}, {{2, 2, 200, 20}, {2, 130, 200, 150}}},
        {144, 0.995f, 0.9999f, {0, 0, 212, 160}, {}, -1.2f, 0.4f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.dpi) + " DPI, scale " + std::to_string(c.sx) + " x " + std::to_string(c.sy) +
                     ", to " + std::to_string(c.to.left) + "," + std::to_string(c.to.top));
        const std::uint32_t w = static_cast<std::uint32_t>(320 * c.dpi / 96),
                            h = static_cast<std::uint32_t>(240 * c.dpi / 96);
        auto source = platform::make_cairo_canvas(w, h, c.dpi);
        ASSERT_TRUE(source);
        fill_noise(**source, 7 + static_cast<std::uint32_t>(c.sx * 1000));
        // The copy's `from` as a squash about the middle maps `to` back.
        const float cx = (c.to.left + c.to.right) / 2 + c.shift_x, cy = (c.to.top + c.to.bottom) / 2 + c.shift_y;
        const RectF from{cx + (c.to.left - cx) / c.sx + c.shift_x, cy + (c.to.top - cy) / c.sy + c.shift_y,
                         cx + (c.to.right - cx) / c.sx + c.shift_x, cy + (c.to.bottom - cy) / c.sy + c.shift_y};
        // The canvas's copy, then the SSE2 loop, then the widest one the machine has.
        std::vector<std::uint32_t> pictures[3];
        for (const int way : {0, 1, 2}) {
            const bool in_place = way > 0;
            auto target = platform::make_cairo_canvas(w, h, c.dpi);
            ASSERT_TRUE(target);
            fill_noise(**target, 99);
            if (!c.clip.empty()) (*target)->push_clip_rects(c.clip);
            if (in_place) {
                const std::uint32_t before = (*target)->pixel(w / 2, h / 2);
                const bool put = put_scaled_in_place(**target, **source, from, c.to, way == 2);
                EXPECT_EQ(put, c.in_place);
                if (!put) {
                    EXPECT_EQ((*target)->pixel(w / 2, h / 2), before) << "nothing drawn";
                    ASSERT_TRUE((*target)->put_canvas_part(**source, from, c.to));
                }
            } else {
                ASSERT_TRUE((*target)->put_canvas_part(**source, from, c.to));
            }
            if (!c.clip.empty()) (*target)->pop_clip();
            for (std::uint32_t y = 0; y < h; ++y)
                for (std::uint32_t x = 0; x < w; ++x) pictures[way].push_back((*target)->pixel(x, y));
        }
        for (const int way : {1, 2}) {
            SCOPED_TRACE(way == 1 ? "SSE2" : "widest");
            std::size_t differ = 0, first = pictures[0].size();
            for (std::size_t i = 0; i < pictures[0].size(); ++i)
                if (pictures[0][i] != pictures[way][i]) {
                    if (differ++ == 0) first = i;
                }
            EXPECT_EQ(differ, 0u) << "first at " << first % w << "," << first / w << ": " << std::hex
                                  << (first < pictures[0].size() ? pictures[0][first] : 0) << " against "
                                  << (first < pictures[0].size() ? pictures[way][first] : 0);
        }
    }
}

// Where it cannot write the target's pixels (a layer is open) it draws
// nothing and says so, for the canvas's own copy to do it.
TEST(SkinResample, LeavesATargetItCannotWriteAlone) {
    auto source = platform::make_cairo_canvas(64, 64, 96);
    auto target = platform::make_cairo_canvas(64, 64, 96);
    ASSERT_TRUE(source && target);
    fill_noise(**source, 3);
    (*target)->clear({0, 0, 0, 0});
    platform::CanvasPath box;
    box.move_to(0, 0);
    box.line_to(64, 0);
    box.line_to(64, 64);
    box.line_to(0, 64);
    box.close();
    (*target)->push_layer({&box, nullptr}, 1);
    EXPECT_FALSE(put_scaled_in_place(**target, **source, {1, 1, 60, 60}, {0, 0, 62, 62}));
    ASSERT_TRUE((*target)->pop_layer());
    for (std::uint32_t y = 0; y < 64; ++y)
        for (std::uint32_t x = 0; x < 64; ++x) ASSERT_EQ((*target)->pixel(x, y), 0u);
}

}  // namespace
}  // namespace tsr
