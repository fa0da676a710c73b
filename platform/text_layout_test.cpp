/*
 * Checks both measurers through the common interface. The Pango cases compare against ranges,
 * since the numbers depend on the installed fonts, and they need a usable CJK face; the fixed
 * cases expect exact values. Fields left out of a request keep their defaults.
 */
#include "platform/text_layout.hpp"

#include <gtest/gtest.h>

namespace tsr::platform {
namespace {

TEST(PangoTextMeasurer, MeasuresRealFontsAt96Dpi) {
    auto measurer = make_pango_text_measurer();
    auto han = measurer->layout_text({.text = "字", .font = "system", .size = 20, .weight = 700, .max_width = 300});
    ASSERT_TRUE(han) << han.error();
    EXPECT_EQ(han->line_count, 1u);
    // One em of a CJK face: about 20 px wide at 20 DIP, not a fallback box.
    EXPECT_NEAR(han->width, 20.0f, 2.0f);
    EXPECT_GE(han->height, 20.0f);
    ASSERT_EQ(han->line_heights.size(), 1u);

    const std::string_view latin = "Rotate to B, they are stacking site with an Operator.";
    auto wide = measurer->layout_text({.text = latin, .size = 16, .max_width = 2000});
    auto narrow = measurer->layout_text({.text = latin, .size = 16, .max_width = 100});
    // Stops the test here on failure, since the lines below dereference both results.
    ASSERT_TRUE(wide && narrow);
    EXPECT_EQ(wide->line_count, 1u);
    EXPECT_GT(narrow->line_count, 2u);
    EXPECT_LE(narrow->width, 100.0f);
    // The lines share one font and so one height; the tolerance of 1 leaves room for rounding.
    EXPECT_NEAR(narrow->height, narrow->line_heights[0] * static_cast<float>(narrow->line_count), 1.0f);
}

TEST(PangoTextMeasurer, RefusesWhatCannotBeLaidOut) {
    auto measurer = make_pango_text_measurer();
    // The bytes 0xFF and 0xFE never occur in UTF-8.
    EXPECT_FALSE(measurer->layout_text({.text = "\xff\xfe", .size = 16}));
    EXPECT_FALSE(measurer->layout_text({.text = "a", .size = 0}));
}

TEST(FixedTextMeasurer, WrapsAtBlanksWithFixedMetrics) {
    auto measurer = make_fixed_text_measurer();
    struct Case {
        std::string_view text;
        float width;
        std::uint32_t lines;
    } cases[] = {
        {"字字字字", 40, 2},     // 20 each
        {"aaaa bbbb", 40, 2},    // 10 each; "bbbb" moves down whole
        {"aaaaaaaaaa", 40, 3},  // no blank: broken between characters
        {"", 40, 1},
    };
    // A line is 20 × 1.25 = 25 tall. Ten a's at 10 each in a width of 40 split into 4, 4 and 2,
    // which makes 3 lines and a height of 75.
    for (const auto& c : cases) {
        auto m = measurer->layout_text({.text = c.text, .size = 20, .max_width = c.width});
        ASSERT_TRUE(m);
        EXPECT_EQ(m->line_count, c.lines) << c.text;
        EXPECT_FLOAT_EQ(m->height, 25.0f * static_cast<float>(c.lines)) << c.text;
    }
    auto failed = measurer->layout_text({.text = "!fail排版失败"});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "排版失败");
}

}  // namespace
}  // namespace tsr::platform
