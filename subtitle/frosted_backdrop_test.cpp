/*
 * Checks the card's stepped region, the moments at which the setter is called, and the same
 * behaviour through whole drawn frames. The first test compares rectangles worked out by hand. The
 * second drives one FrostedBackdrop through a sequence of frames, so its steps depend on their
 * order, and the third does this with draw_frame and the setter kept in a FrameStore.
 */
#include "common/result.hpp"
#include "subtitle/frosted_backdrop.hpp"

#include <gtest/gtest.h>

#include "subtitle/frame_drawing.hpp"
#include "subtitle/skins/skin_test_support.hpp"

namespace tsr {
namespace {

using platform::PixelRect;

TEST(FrostedBackdrop, CardRegionWithSteppedCorners) {
    const auto region = backdrop_region(704, 200, 32, 96, 0);
    // Twelve corner rows in eight bands at the top and at the bottom, and the
    // full-width middle between them.
    ASSERT_EQ(region.size(), 17u);
    // The card spans 32 to 672 across and 32 to 168 down. Its first row is inset by 9, hence 41
    // and 663.
    EXPECT_EQ(region[0], (PixelRect{41, 32, 663, 33}));
    // Three successive rows round to an inset of 1 and share this rectangle.
    EXPECT_EQ(region[6], (PixelRect{33, 38, 671, 41}));
    EXPECT_EQ(region[8], (PixelRect{32, 44, 672, 156}));
    EXPECT_EQ(region[16], (PixelRect{41, 167, 663, 168}));
    int rows = 0;
    for (const auto& r : region) rows += r.height();
    EXPECT_EQ(rows, 136) << "every row of the card once";

    // At 144 DPI, moved down by the fixed canvas's offset, without a margin.
    const auto moved = backdrop_region(400, 100, 0, 144, 20);
    // The scale is 1.5, so the offset of 20 becomes 30, the height 150 and the radius 18. The
    // middle therefore runs from 48 to 162.
    EXPECT_EQ(moved.front().top, 30);
    EXPECT_EQ(moved.back().bottom, 180);
    EXPECT_EQ(moved[moved.size() / 2], (PixelRect{0, 48, 600, 162}));
    EXPECT_TRUE(backdrop_region(64, 64, 32, 96, 0).empty()) << "nothing inside the margin";
}

TEST(FrostedBackdrop, SetOnceChangedOnlyWhenMovedAndRemovedForOtherThemes) {
    std::vector<std::vector<PixelRect>> calls;
    std::optional<std::string> fail;
    const BlurRegionSetter setter = [&](std::span<const PixelRect> region) -> tsr::Result<void> {
        // The exchange empties `fail`, so an injected error hits one call and the next one
        // succeeds.
        if (fail) return std::unexpected(*std::exchange(fail, std::nullopt));
        calls.emplace_back(region.begin(), region.end());
        return {};
    };
    FrostedBackdrop b;
    // `calls` is the running total after the step, and `empty` describes the latest region sent.
    const struct {
        const char* what;
        bool visible;
        float height;
        std::size_t calls;
        bool empty;
    } steps[] = {
        {"another theme first: nothing", false, 200, 0, false},
        {"the first glass frame", true, 200, 1, false},
        {"the same frame again", true, 200, 1, false},
        {"a taller card", true, 240, 2, false},
        {"another theme", false, 240, 3, true},
        {"still another", false, 240, 3, true},
        {"glass again", true, 240, 4, false},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.what);
        ASSERT_TRUE(update_frosted_backdrop(b, setter, s.visible, 704, s.height, 32, 96, 0));
        ASSERT_EQ(calls.size(), s.calls);
        if (!calls.empty()) {
            EXPECT_EQ(calls.back().empty(), s.empty);
        }
    }
    // The second call came from the taller card: 240 less the margin of 32.
    EXPECT_EQ(calls[1].back().bottom, 208);

    // A backdrop that was never set reports a failed creation, while `b`, already created, reports
    // a failed update even though it is being hidden.
    FrostedBackdrop fresh;
    fail = "窗口已关闭 (0x80004005)";
    auto failed = update_frosted_backdrop(fresh, setter, true, 704, 200, 32, 96, 0);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "创建磨砂背景失败：窗口已关闭 (0x80004005)");
    fail = "窗口已关闭 (0x80004005)";
    failed = update_frosted_backdrop(b, setter, false, 704, 240, 32, 96, 0);
    EXPECT_EQ(failed.error(), "更新磨砂背景失败：窗口已关闭 (0x80004005)");
}

TEST(FrostedBackdrop, FramesOfGlassKeepTheWindowRegion) {
    skin_testing::CardFrame f(testing::sample_design());  // the glass theme
    FrameStore store;
    std::vector<std::vector<PixelRect>> calls;
    store.blur_region = [&](std::span<const PixelRect> region) -> tsr::Result<void> {
        calls.emplace_back(region.begin(), region.end());
        return {};
    };
    const FrameLayout layout{{40, 40}, 200};
    const Instant now{};
    {
        auto drawn = draw_frame(f.fc, store, f.state, {}, 704, 200, layout, now);
        ASSERT_TRUE(drawn) << drawn.error();
    }
    {
        auto drawn = draw_frame(f.fc, store, f.state, {}, 704, 200, layout, now);
        ASSERT_TRUE(drawn) << drawn.error();
    }
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0], backdrop_region(704, 200, 32, 96, 0));
    // Leaving the glass theme must send one empty region, which clears the blur.
    f.fc.drawn_design->theme = "neon";
    {
        auto drawn = draw_frame(f.fc, store, f.state, {}, 704, 200, layout, now);
        ASSERT_TRUE(drawn) << drawn.error();
    }
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_TRUE(calls[1].empty());
}

}  // namespace
}  // namespace tsr
