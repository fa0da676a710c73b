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
    for (auto [w, h] : {std::pair{0u, 580u}, {400u, 0u}, {65536u, 580u}, {400u, 65536u}})
        EXPECT_EQ(check_reveal_request("main", w, h).error(), "invalid main window reveal size") << w << "x" << h;
    EXPECT_EQ(check_reveal_request("history", 400, 580).error(), "invalid main window reveal size");
}

TEST(MainWindowGeometry, RevealIsCutToTheClientAndSettlesOnlyWhenItCoversIt) {
    // The start area at 144 DPI in a large window, and cut in a small one.
    auto p = plan_reveal({1770, 1140}, 400, 580, 144);
    EXPECT_EQ(p.reveal, (PixelSize{600, 870}));
    EXPECT_FALSE(p.settled);
    p = plan_reveal({500, 700}, 400, 580, 144);
    EXPECT_EQ(p.reveal, (PixelSize{500, 700}));
    EXPECT_TRUE(p.settled);
    // Larger in one dimension only: not settled.
    p = plan_reveal({1180, 760}, 2000, 500, 96);
    EXPECT_EQ(p.reveal, (PixelSize{1180, 500}));
    EXPECT_FALSE(p.settled);
    p = plan_reveal({1180, 760}, 1180, 760, 96);
    EXPECT_TRUE(p.settled);
}

TEST(MainWindowGeometry, RevealIsCentredInWindowCoordinates) {
    // Frame of 8 at the left and 31 at the top; halves go towards zero.
    PixelRect window{100, 50, 100 + 1196, 50 + 799};
    PixelPoint client_origin{108, 81};
    auto r = reveal_rect_in_window(window, client_origin, {1180, 760}, {401, 581});
    EXPECT_EQ(r, (PixelRect{8 + 389, 31 + 89, 8 + 389 + 401, 31 + 89 + 581}));
}

TEST(MainWindowGeometry, RoundedRegionCutsTheCornersAndKeepsTheMiddle) {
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
    EXPECT_EQ(bands.front().left - reveal.left, reveal.right - bands.front().right + 1);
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
    EXPECT_EQ(min_content_size_value(true, 65535, 1), 65535u * 65536u + 1u);
    EXPECT_EQ(min_content_size_value(false, 0, 0), 0u);
    EXPECT_EQ(min_content_size_value(false, 70000, 0), 0u);
    for (auto [w, h] : {std::pair{0u, 600u}, {1000u, 0u}, {65536u, 600u}, {1000u, 65536u}})
        EXPECT_EQ(min_content_size_value(true, w, h).error(), "invalid main window minimum size") << w << "x" << h;
}

TEST(MainWindowGeometry, MinimumTrackingSizeAddsTheFrame) {
    const std::uint32_t v = 1000u * 65536u + 600u;
    EXPECT_EQ(min_tracking_size({0, 0}, {1016, 639}, {1000, 600}, v, 120), (PixelSize{1266, 789}));
    // The default processing already asked for more in one dimension.
    EXPECT_EQ(min_tracking_size({1300, 100}, {1016, 639}, {1000, 600}, v, 120), (PixelSize{1300, 789}));
    // No minimum set: unchanged. A client larger than the window: no frame.
    EXPECT_EQ(min_tracking_size({5, 6}, {10, 10}, {10, 10}, 0, 120), (PixelSize{5, 6}));
    EXPECT_EQ(min_tracking_size({0, 0}, {10, 10}, {20, 20}, v, 96), (PixelSize{1000, 600}));
    EXPECT_EQ(min_tracking_size({0, 0}, {std::numeric_limits<std::int32_t>::max(), 0}, {0, 0}, v, 96).width,
              std::numeric_limits<std::int32_t>::max());
}

}  // namespace
}  // namespace tsr
