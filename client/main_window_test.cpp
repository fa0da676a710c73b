/*
 * Checks the main window's geometry as plain arithmetic first, then MainWindow itself on a
 * RecordedSurface that takes the place of the window system. The geometry tests pass fixed sizes
 * to the free functions and compare exact pixels. The MainWindow tests put a frame or states on
 * the surface, then report a change or call a method, and read back what the window did to the
 * surface. The report matters: setting a frame does not by itself move the region. The minimum
 * content size is process-wide, so the test that sets it also clears it.
 */
#include "client/main_window.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace tsr {
namespace {

TEST(MainWindowGeometry, DipToPixelsRoundsHalvesUpAndClamps) {
    struct Case {
        std::uint32_t dip, dpi;
        std::int32_t px;
    };
    // The bias of 48 is half of the divisor 96: 1 DIP at 120 DPI gives (120 + 48) / 96 = 1, and 2
    // DIP give 288 / 96 = 3. A DPI of 0 counts as 96. The last row needs a 64-bit product before
    // the clamp, since 32 bits would wrap.
    const Case cases[] = {
        {48, 96, 48},   {48, 144, 72},  {400, 144, 600}, {580, 144, 870},
        {48, 0, 48},    {48, 96, 48},   {1, 120, 1},     {2, 120, 3},  // 2.5 rounds up
        {1000, 120, 1250},  // 1250.5 floors after the +48 bias
        {0xFFFFFFFFu, 0xFFFFFFFFu, std::numeric_limits<std::int32_t>::max()},
    };
    for (const auto& c : cases) EXPECT_EQ(dip_to_pixels(c.dip, c.dpi), c.px) << c.dip << " dip at " << c.dpi;
}

TEST(MainWindowGeometry, RevealRequestNeedsMainAndSidesInRange) {
    EXPECT_TRUE(check_reveal_request("main", 1, 65535));
    EXPECT_TRUE(check_reveal_request("main", 400, 580));
    // Each pair breaks one side and leaves the other valid, so a check dropped for either side or
    // either end of 1..65535 shows up.
    for (auto [w, h] : {std::pair{0u, 580u}, {400u, 0u}, {65536u, 580u}, {400u, 65536u}})
        EXPECT_EQ(check_reveal_request("main", w, h).error(), "invalid main window reveal size") << w << "x" << h;
    // A valid size from another window gives the same text as a bad size, so the message does not
    // tell the two apart.
    EXPECT_EQ(check_reveal_request("history", 400, 580).error(), "invalid main window reveal size");
}

TEST(MainWindowGeometry, RevealIsCutToTheClientAndSettlesOnlyWhenItCoversIt) {
    // The start area at 144 DPI in a large window, and cut in a small one.
    auto p = plan_reveal({1770, 1140}, 400, 580, 144);
    // At 144 DPI the 400 × 580 start area is 600 × 870 pixels, which fits in the client area on
    // both sides.
    EXPECT_EQ(p.reveal, (PixelSize{600, 870}));
    EXPECT_FALSE(p.settled);
    p = plan_reveal({500, 700}, 400, 580, 144);
    EXPECT_EQ(p.reveal, (PixelSize{500, 700}));
    EXPECT_TRUE(p.settled);
    // Larger in one dimension only: not settled.
    p = plan_reveal({1180, 760}, 2000, 500, 96);
    // 2000 is cut to the client's 1180, but 500 stays below 760, so a strip above and below is
    // still uncovered.
    EXPECT_EQ(p.reveal, (PixelSize{1180, 500}));
    EXPECT_FALSE(p.settled);
    // A reveal exactly as large as the client area already counts as covering it.
    p = plan_reveal({1180, 760}, 1180, 760, 96);
    EXPECT_TRUE(p.settled);
}

TEST(MainWindowGeometry, RevealIsCentredInWindowCoordinates) {
    // Frame of 8 at the left and 31 at the top; halves go towards zero.
    PixelRect window{100, 50, 100 + 1196, 50 + 799};
    PixelPoint client_origin{108, 81};
    // The odd sizes force a half on both axes: (1180 - 401) / 2 is 389 and (760 - 581) / 2 is 89.
    // The frame offset, 108 - 100 = 8 and 81 - 50 = 31, is added after that.
    auto r = reveal_rect_in_window(window, client_origin, {1180, 760}, {401, 581});
    EXPECT_EQ(r, (PixelRect{8 + 389, 31 + 89, 8 + 389 + 401, 31 + 89 + 581}));
}

TEST(MainWindowGeometry, RoundedRegionCutsTheCornersAndKeepsTheMiddle) {
    // This is the 400 × 580 start area centred in an 1180 × 760 client: (1180 - 400) / 2 = 390 and
    // (760 - 580) / 2 = 90. Its middle row is 380, used below.
    const PixelRect reveal{390, 90, 790, 670};
    auto bands = rounded_region_bands(reveal, 48);
    ASSERT_FALSE(bands.empty());
    // Bands run top to bottom inside the reveal without gaps.
    EXPECT_EQ(bands.front().top, reveal.top);
    EXPECT_EQ(bands.back().bottom, reveal.bottom);
    for (std::size_t i = 1; i < bands.size(); ++i) EXPECT_EQ(bands[i].top, bands[i - 1].bottom);
    // The first row is narrowest, the middle spans the reveal, and the shape
    // is mirrored left to right.
    EXPECT_GT(bands.front().left, reveal.left + 10);
    EXPECT_LT(bands.front().right, reveal.right - 10);
    // The round rectangle reaches one pixel outside on the left and two on the right, so an equal
    // cut of k pixels leaves insets of k - 1 and k - 2.
    EXPECT_EQ(bands.front().left - reveal.left, reveal.right - bands.front().right + 1);
    // Starts false, so the check also fails when no band contains row 380.
    bool full_middle = false;
    for (const auto& b : bands)
        if (b.top <= 380 && b.bottom > 380) full_middle = b.left == reveal.left && b.right == reveal.right;
    EXPECT_TRUE(full_middle);
    // Row widths never shrink towards the middle.
    for (std::size_t i = 1; i < bands.size() && bands[i].top < 380; ++i)
        EXPECT_LE(bands[i].left, bands[i - 1].left);
    // A larger corner takes more off the first row.
    EXPECT_GT(rounded_region_bands(reveal, 72).front().left, bands.front().left);
    EXPECT_TRUE(rounded_region_bands(PixelRect{0, 0, 0, 10}, 48).empty());
}

TEST(MainWindowGeometry, MinimumContentSizePacksOrFails) {
    EXPECT_EQ(min_content_size_value(true, 1000, 600), 1000u * 65536u + 600u);
    // The largest width with the smallest height still fits in 32 bits, and the height does not
    // spill into the width's half.
    EXPECT_EQ(min_content_size_value(true, 65535, 1), 65535u * 65536u + 1u);
    EXPECT_EQ(min_content_size_value(false, 0, 0), 0u);
    // When disabled, the sides are not checked: 70000 would be refused if enabled.
    EXPECT_EQ(min_content_size_value(false, 70000, 0), 0u);
    for (auto [w, h] : {std::pair{0u, 600u}, {1000u, 0u}, {65536u, 600u}, {1000u, 65536u}})
        EXPECT_EQ(min_content_size_value(true, w, h).error(), "invalid main window minimum size") << w << "x" << h;
}

TEST(MainWindowGeometry, MinimumTrackingSizeAddsTheFrame) {
    const std::uint32_t v = 1000u * 65536u + 600u;
    // The frame is 16 × 39 and the minimum at 120 DPI is 1250 × 750, together 1266 × 789.
    EXPECT_EQ(min_tracking_size({0, 0}, {1016, 639}, {1000, 600}, v, 120), (PixelSize{1266, 789}));
    // The default processing already asked for more in one dimension.
    EXPECT_EQ(min_tracking_size({1300, 100}, {1016, 639}, {1000, 600}, v, 120), (PixelSize{1300, 789}));
    // No minimum set: unchanged. A client larger than the window: no frame.
    EXPECT_EQ(min_tracking_size({5, 6}, {10, 10}, {10, 10}, 0, 120), (PixelSize{5, 6}));
    EXPECT_EQ(min_tracking_size({0, 0}, {10, 10}, {20, 20}, v, 96), (PixelSize{1000, 600}));
    // The frame alone is the largest 32-bit value here; adding 1000 must stop at that limit and
    // not wrap to a negative width.
    EXPECT_EQ(min_tracking_size({0, 0}, {std::numeric_limits<std::int32_t>::max(), 0}, {0, 0}, v, 96).width,
              std::numeric_limits<std::int32_t>::max());
}

}  // namespace
}  // namespace tsr

namespace tsr {
namespace {

using platform::RecordedSurface;
using platform::SurfaceChange;
using platform::SurfaceFrame;
using platform::SurfaceStates;

// Builds a window without a frame: client origin and size equal the window's, so region
// coordinates in these tests are client coordinates too.
SurfaceFrame frame_of(std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h, std::uint32_t dpi = 96) {
    return SurfaceFrame{PixelRect{x, y, x + w, y + h}, PixelPoint{x, y}, PixelSize{w, h}, dpi};
}

// The window refers to the surface and its callback writes to `emitted`, so both are declared
// before it and destroyed after it. The surface starts hidden, so installing the hooks adds
// nothing to `emitted`, and the visibility test can compare the whole list.
struct MainWindowFixture {
    RecordedSurface surface;
    std::vector<bool> emitted;
    MainWindow window{surface, [this](bool v) { emitted.push_back(v); }};

    MainWindowFixture() {
        surface.set_frame(frame_of(370, 160, 1180, 760));
        surface.set_states(SurfaceStates{false, false, false});
        EXPECT_TRUE(window.install_main_window_hooks());
    }
    // Needs a region with at least one band. Left and right come from the first band, which the
    // corners narrow, so the tests compare top and bottom.
    PixelRect region_bounds() const {
        const auto& bands = *surface.region();
        return PixelRect{bands.front().left, bands.front().top, bands.front().right, bands.back().bottom};
    }
    // The states go in before the report, because the hooks read them while the report runs.
    void change(SurfaceStates s, SurfaceChange c = SurfaceChange::StateChanged) {
        surface.set_states(s);
        surface.report(c);
    }
};

TEST(MainWindow, StartAreaGrowsUntilTheWindowIsSettled) {
    MainWindowFixture f;
    EXPECT_TRUE(f.surface.transparent());
    EXPECT_EQ(f.surface.opaque(), false);

    ASSERT_TRUE(f.window.settle_main_window_region("main", kStartRevealWidthDip, kStartRevealHeightDip));
    EXPECT_FALSE(f.window.settled());
    ASSERT_TRUE(f.surface.region());
    // The 580 rows are centred in 760: (760 - 580) / 2 = 90, and 90 + 580 = 670.
    EXPECT_EQ(f.region_bounds().top, 90);
    EXPECT_EQ(f.region_bounds().bottom, 670);

    // Covering the client area settles; the region then follows resizes.
    ASSERT_TRUE(f.window.settle_main_window_region("main", 1180, 760));
    EXPECT_TRUE(f.window.settled());
    EXPECT_EQ(f.region_bounds().bottom, 760);
    f.surface.set_frame(frame_of(0, 0, 1000, 700));
    f.surface.report(SurfaceChange::Resized);
    EXPECT_EQ(f.region_bounds().bottom, 700);

    // Maximised: no region; restored: the rounded region again.
    f.surface.set_frame(frame_of(0, 0, 1920, 1080));
    f.change(SurfaceStates{true, false, true}, SurfaceChange::Resized);
    // Being maximised removes the region but not the settled state, or the restore below would not
    // bring the region back.
    EXPECT_FALSE(f.surface.region());
    f.surface.set_frame(frame_of(0, 0, 1180, 760));
    f.change(SurfaceStates{true, false, false}, SurfaceChange::Resized);
    ASSERT_TRUE(f.surface.region());
    EXPECT_EQ(f.region_bounds().bottom, 760);

    // A smaller reveal unsettles: resizes leave the region alone.
    ASSERT_TRUE(f.window.settle_main_window_region("main", 400, 580));
    EXPECT_FALSE(f.window.settled());
    // A copy, so the comparison below is with the region as it was before the resize.
    auto before = *f.surface.region();
    f.surface.set_frame(frame_of(0, 0, 900, 700));
    f.surface.report(SurfaceChange::Resized);
    EXPECT_EQ(*f.surface.region(), before);

    EXPECT_EQ(f.window.settle_main_window_region("history", 400, 580).error(), "invalid main window reveal size");
    EXPECT_EQ(f.window.settle_main_window_region("main", 0, 580).error(), "invalid main window reveal size");
}

TEST(MainWindow, VisibilityChangesAreReportedWithTheMemoryHint) {
    MainWindowFixture f;
    f.change(SurfaceStates{true, false, false});
    f.change(SurfaceStates{true, false, false}, SurfaceChange::Moved);  // nothing changed
    EXPECT_EQ(f.surface.memory_target_low(), false);
    f.change(SurfaceStates{true, true, false});  // minimised but still visible
    EXPECT_EQ(f.surface.memory_target_low(), true);
    f.change(SurfaceStates{true, false, false});
    EXPECT_EQ(f.surface.memory_target_low(), false);
    f.change(SurfaceStates{false, false, false});
    EXPECT_EQ(f.surface.memory_target_low(), true);
    // The list traces the changes: shown gives true, the move gives nothing, minimising and
    // restoring give true each because the minimised state changed while the window stayed
    // visible, and hiding gives false.
    EXPECT_EQ(f.emitted, (std::vector<bool>{true, true, true, false}));
}

TEST(MainWindow, PaintAndRefitBelongToTheMainWindowOnly) {
    MainWindowFixture f;
    ASSERT_TRUE(f.window.install_min_size_hook("main", true));
    EXPECT_EQ(f.surface.opaque(), true);
    ASSERT_TRUE(f.window.install_min_size_hook("main", false));
    EXPECT_EQ(f.surface.opaque(), false);
    EXPECT_EQ(f.window.install_min_size_hook("history", true).error(), "invalid window");
    EXPECT_EQ(f.surface.opaque(), false);

    EXPECT_EQ(f.window.settle_main_window_webview("auth-login").error(), "invalid window");
    EXPECT_EQ(f.surface.refits(), 0);
    ASSERT_TRUE(f.window.settle_main_window_region("main", 1180, 760));
    f.surface.set_frame(frame_of(0, 0, 1180, 700));  // changed without a resize report
    ASSERT_TRUE(f.window.settle_main_window_webview("main"));
    EXPECT_EQ(f.surface.refits(), 1);
    // No resize was reported, so the bottom at 700 comes from settle_main_window_webview applying
    // the region again to the current frame.
    EXPECT_EQ(f.region_bounds().bottom, 700);
}

TEST(MainWindow, MinimumContentSizeFollowsTheValueAndTheDpi) {
    MainWindowFixture f;
    SurfaceFrame fr{PixelRect{0, 0, 1016, 639}, PixelPoint{8, 31}, PixelSize{1000, 600}, 120};
    f.surface.set_frame(fr);
    set_main_window_min_content_size(*min_content_size_value(true, 1000, 600));
    f.window.apply_min_content_size();
    EXPECT_EQ(f.surface.min_tracking_size(), (PixelSize{1266, 789}));
    fr.dpi = 96;
    f.surface.set_frame(fr);
    f.surface.report(SurfaceChange::DpiChanged);
    // The DPI report alone recomputes the minimum: 1000 + 16 by 600 + 39 at 96 DPI.
    EXPECT_EQ(f.surface.min_tracking_size(), (PixelSize{1016, 639}));
    // Clears the process-wide value for later tests, and shows that with 0 the surface's own
    // minimum passes through unchanged.
    set_main_window_min_content_size(0);
    f.surface.set_base_min_tracking_size({500, 400});
    f.window.apply_min_content_size();
    EXPECT_EQ(f.surface.min_tracking_size(), (PixelSize{500, 400}));
}

}  // namespace
}  // namespace tsr
