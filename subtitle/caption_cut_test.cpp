/*
 * Pins down how captions are shortened: keeping the newest graphemes, fitting a tail into JSON
 * bytes, bounding code points, counting graphemes, and moving reveal ranges onto the shortened
 * text. The first three tests run tables that pair an input with the exact text wanted. Units
 * differ from test to test (graphemes, escaped bytes, code points, UTF-16 units), so a limit from
 * one does not carry over to another.
 */
#include "subtitle/caption_cut.hpp"

#include <gtest/gtest.h>

namespace tsr {
namespace {

TEST(CaptionCut, KeepsTheNewestGraphemesBehindAnEllipsis) {
    // Five code points in 18 bytes: three four-byte emoji held together by two three-byte joiners,
    // so a cut between code points would break it apart.
    const std::string family = "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";  // one grapheme
    const std::string accented = "e\xCC\x81";                                                           // é, two code points
    const std::string flag = "\xF0\x9F\x87\xAF\xF0\x9F\x87\xB5";                                        // 🇯🇵
    struct Case {
        const char* what;
        std::string text;
        std::size_t keep;
        std::string want;
    } cases[] = {
        {"short enough", "转 B", 3, "转 B"},
        {"exactly as long", "abcd", 4, "abcd"},
        {"ascii", "abcdef", 2, "…ef"},
        {"chinese", "第一句第二句", 3, "…第二句"},
        {"an accent stays with its letter", "x" + accented + accented, 2, "…" + accented + accented},
        {"an accent is not cut off its letter", "abc" + accented, 1, "…" + accented},
        {"a joined emoji is one grapheme", "ab" + family, 1, "…" + family},
        {"a flag is one grapheme", "ab" + flag + flag, 1, "…" + flag},
        {"nothing kept", "abc", 0, "…"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const CaptionTail tail = keep_caption_tail(c.text, c.keep);
        EXPECT_EQ(tail.text, c.want);
        EXPECT_EQ(tail.dropped_bytes == 0, tail.text == c.text);
    }
}

// The budget counts bytes after JSON escaping, ellipsis included. Two letters and two quotes need
// 1 + 1 + 2 + 2 = 6, so with 5 only the ellipsis (3) and the last quote (2) remain.
TEST(CaptionCut, FitsATailIntoJsonBytes) {
    const struct {
        std::string text;
        std::size_t bytes;
        std::string want;
    } cases[] = {
        {"abc", 3, "abc"},
        {"abcdef", 5, "…ef"},         // the ellipsis is three bytes
        {"ab\"\"", 5, "…\""},        // a quote takes two
        {"a\x01", 7, "a\x01"},       // a control character six
        {"a\x01", 6, "…"},
        {"abc", 2, ""},              // not even the ellipsis
    };
    for (const auto& c : cases) EXPECT_EQ(keep_tail_within_json(c.text, c.bytes), c.want) << c.text;
    EXPECT_EQ(json_string_bytes("\"\\\n\x1f字"), 2u + 2 + 2 + 6 + 3);
}

std::string repeated(std::string_view unit, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += unit;
    return out;
}

// A grapheme keeps its first code point and up to thirty after it: forty bare marks leave 31, and
// a chain of joined emoji keeps 15 pairs of joiner and emoji.
TEST(CaptionCut, AGraphemeKeepsThirtyMarksAndACaptionItsNewestCodePoints) {
    const std::string acute = "\u0301", aa = "\u093E", thumb = "\U0001F44D", zwj = "\u200D", vowel = "\u1161";
    const std::string marked = "x" + repeated(acute, 2);  // one grapheme, three code points
    const std::string ordinary = repeated("转 B，他们在包点架了狙。Rotate to B. ", 2000);
    auto* graphemes = &bound_grapheme_lengths;
    // This bound also limits the whole caption. The last row needs a limit of 1 + 1170 × 7 + 1 =
    // 8192 code points, with the ellipsis not counted. For graphemes of three code points, 8192 /
    // 3 keeps 2730 and leaves two code points unused.
    auto* caption = &bound_caption_text;
    struct Case {
        const char* what;
        bool (*bound)(std::string&);
        std::string text;
        std::string want;
    } cases[] = {
        {"thirty marks stay", graphemes, "a" + repeated(acute, 30) + "b", "a" + repeated(acute, 30) + "b"},
        {"the thirty-first goes", graphemes, "a" + repeated(acute, 31) + "b", "a" + repeated(acute, 30) + "b"},
        {"a letter of 32,000 marks", graphemes, "前a" + repeated(acute, 32'000) + "后",
         "前a" + repeated(acute, 30) + "后"},
        {"marks without a letter", graphemes, repeated(acute, 40), repeated(acute, 31)},
        {"spacing marks", graphemes, "\u0915" + repeated(aa, 40), "\u0915" + repeated(aa, 30)},
        {"joined emoji", graphemes, thumb + repeated(zwj + thumb, 40), thumb + repeated(zwj + thumb, 15)},
        {"a syllable of many vowels", graphemes, "\u1100" + repeated(vowel, 40), "\u1100" + repeated(vowel, 30)},
        {"two long graphemes", graphemes, "x" + repeated(acute, 50) + " y" + repeated(acute, 35),
         "x" + repeated(acute, 30) + " y" + repeated(acute, 30)},
        {"ordinary text keeps its graphemes", graphemes, ordinary, ordinary},
        {"as many code points as the layout takes", caption, std::string(kCaptionCodePointLimit, 'a'),
         std::string(kCaptionCodePointLimit, 'a')},
        {"one more", caption, "b" + std::string(kCaptionCodePointLimit, 'a'),
         "…" + std::string(kCaptionCodePointLimit, 'a')},
        {"whole graphemes only", caption, "head" + repeated(marked, 3000),
         "…" + repeated(marked, kCaptionCodePointLimit / 3)},
        {"long graphemes are cut first", caption, "y" + repeated(acute, 5000) + repeated(marked, 2000),
         "y" + repeated(acute, 30) + repeated(marked, 2000)},
        {"900 KB", caption, repeated("很长的一句话。", 43'000) + "尾", "…。" + repeated("很长的一句话。", 1170) + "尾"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Worked out before the call, because the bound edits c.text in place; afterwards a
        // correct result equals c.want and the comparison would say nothing.
        const bool changed = c.text != c.want;
        EXPECT_EQ(c.bound(c.text), changed);
        EXPECT_EQ(c.text, c.want);
    }
}

TEST(CaptionCut, CountsGraphemesNoFurtherThanAsked) {
    const std::string accented = "e\xCC\x81";
    EXPECT_FALSE(more_graphemes_than("abc", 3));
    EXPECT_TRUE(more_graphemes_than("abcd", 3));
    // Six bytes, three code points, two graphemes.
    EXPECT_FALSE(more_graphemes_than(accented + accented, 2));
    EXPECT_TRUE(more_graphemes_than(std::string(900'000, 'x'), kOneLineGraphemeLimit));
}

TEST(CaptionCut, RevealStepsFollowTheTail) {
    const Instant t{};
    // "0123456789" keeps its last four behind the ellipsis: "…6789".
    const CaptionTail tail = keep_caption_tail("0123456789", 4);
    ASSERT_EQ(tail.text, "…6789");
    // Six units are dropped and the ellipsis adds one, so kept offsets move by -5: the step over 4
    // to 8 is clipped to 6 to 8 and lands at 1, the one at 8 lands at 3.
    const std::vector<RevealStep> steps{{t, 0, 3}, {t, 4, 4}, {t, 8, 2}};
    // The first is cut off, the second keeps "67", the third moves along.
    EXPECT_EQ(tail_reveal_steps("0123456789", tail, steps), (std::vector<RevealStep>{{t, 1, 2}, {t, 3, 2}}));
    // An uncut text keeps its steps.
    const CaptionTail whole = keep_caption_tail("0123", 4);
    // The steps at 4 and 8 lie beyond this four-character text and still come back as they are:
    // with nothing dropped, nothing is clipped.
    EXPECT_EQ(tail_reveal_steps("0123", whole, steps), steps);
    // Offsets are UTF-16: "字" is one unit, "😀" two.
    const CaptionTail wide = keep_caption_tail("😀😀字字", 2);
    ASSERT_EQ(wide.text, "…字字");
    // The two dropped emoji are four units, so the step moves to 4 - 4 + 1 = 1; counting bytes (8)
    // or code points (2) would misplace it.
    EXPECT_EQ(tail_reveal_steps("😀😀字字", wide, {{t, 4, 2}}), (std::vector<RevealStep>{{t, 1, 2}}));
}

}  // namespace
}  // namespace tsr
