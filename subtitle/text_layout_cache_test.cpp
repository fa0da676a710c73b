#include "subtitle/text_layout_cache.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "subtitle/font_test_support.hpp"

namespace tsr {
namespace {

using font_testing::NamedFace;

std::shared_ptr<const subtitle::LoadedFont> font(std::string id) {
    return std::make_shared<const subtitle::LoadedFont>(
        subtitle::LoadedFont{id, std::make_shared<const NamedFace>(id + "-family")});
}

struct Fixture {
    platform::RecordingCanvas canvas;
    subtitle::FontSlots fonts;
    TextLayoutCache cache;
    TextContext tc{canvas, fonts, cache};
    Fixture() { fonts.default_font = font("app-default"); }
    std::size_t layouts_made() const {
        return static_cast<std::size_t>(std::ranges::count_if(
            canvas.ops, [](const platform::CanvasOp& op) { return op.kind == platform::CanvasOp::Kind::Layout; }));
    }
    CachedText text(std::string_view t, bool top = true, float width = 200) {
        auto laid = layout_text(tc, t, 20, true, top, width, 100);
        EXPECT_TRUE(laid) << (laid ? "" : laid.error());
        return laid.value_or(nullptr);
    }
};

TEST(TextLayoutCache, SameRequestGivesTheSameLayout) {
    Fixture f;
    const CachedText first = f.text("转 B");
    EXPECT_EQ(f.text("转 B"), first);
    EXPECT_EQ(f.layouts_made(), 1u);
    // The top-aligned flag is part of the key; widths 0 and 1 are one entry.
    EXPECT_NE(f.text("转 B", false), first);
    f.text("x", true, 0);
    f.text("x", true, 1);
    EXPECT_EQ(f.cache.size(), 3u);
    EXPECT_EQ(f.layouts_made(), 3u);
    EXPECT_EQ(f.canvas.ops.front().style.font, "app-default-family");
    EXPECT_EQ(f.canvas.ops.front().style.weight, 700);
    EXPECT_EQ(f.canvas.ops.front().style.wrap, platform::TextWrap::Char);
}

TEST(TextLayoutCache, EvictsTheLeastRecentlyUsed) {
    Fixture f;
    const CachedText oldest = f.text("t0");
    f.text("t1");
    for (int i = 2; i < 96; ++i) f.text("t" + std::to_string(i));
    f.text("t0");  // used again: t1 is now the oldest
    f.text("t96");
    EXPECT_EQ(f.cache.size(), 96u);
    EXPECT_EQ(f.text("t0"), oldest);
    const std::size_t made = f.layouts_made();
    f.text("t1");
    EXPECT_EQ(f.layouts_made(), made + 1);

    // A text of the whole byte budget pushes everything else out; one byte
    // more is laid out but never kept.
    f.text(std::string(65536, 'a'));
    EXPECT_EQ(f.cache.size(), 1u);
    EXPECT_EQ(f.cache.text_bytes(), 65536u);
    f.text(std::string(65537, 'a'));
    EXPECT_EQ(f.cache.size(), 1u);
    EXPECT_EQ(f.cache.text_bytes(), 65536u);
}

// A growing text is offered the longest layout of its start in the same
// request: never another request's, its own text, or a text it does not
// start with.
TEST(TextLayoutCache, FindsTheLongestStartOfAGrowingText) {
    Fixture f;
    const CachedText short_start = f.text("转 B");
    const CachedText long_start = f.text("转 B，他们");
    f.text("转 C，他们在");
    f.text("转 B，他们在包点", false);
    const TextLayoutKey key{TextLayoutKey::Kind::Text,
                            {float_bits(20), true, true, float_bits(200), float_bits(100), 0}};
    EXPECT_EQ(f.cache.find_start(key, "转 B，他们在包点"), long_start);
    EXPECT_EQ(f.cache.find_start(key, "转 B，"), short_start);
    EXPECT_EQ(f.cache.find_start(key, "转 B"), nullptr);
    EXPECT_EQ(f.cache.find_start(key, "转"), nullptr);
    EXPECT_EQ(f.cache.find_start(key, "换 B，他们在"), nullptr);
}

TEST(TextLayoutCache, FontsDecideAndFailuresKeepNothing) {
    Fixture f;
    f.fonts.design_font = font("zcoolkuaile");
    f.text("字");
    EXPECT_EQ(f.canvas.ops.back().style.font, "zcoolkuaile-family");
    // With a font given, and without one (the default, not the design's).
    ASSERT_TRUE(layout_text_with_font(f.tc, "字", 16, 650, f.fonts.design_font.get(), 10, 10));
    ASSERT_TRUE(layout_text_with_font(f.tc, "字", 16, 650, nullptr, 10, 10));
    EXPECT_EQ(f.canvas.ops.back().style.font, "app-default-family");
    EXPECT_EQ(f.cache.size(), 3u);

    auto failed = layout_text(f.tc, "!fail排版失败", 20, false, true, 100, 100);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "排版失败");
    EXPECT_EQ(f.cache.size(), 3u);

    f.fonts = {};
    auto none = layout_text(f.tc, "新", 20, false, true, 100, 100);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), kNoDefaultFontMessage);
}

}  // namespace
}  // namespace tsr
