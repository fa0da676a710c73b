/*
 * Pins the normalised text together with its byte map, the merging of custom words, and the class
 * of characters that continue a word. The first test is a table in which each row gives the input,
 * the expected text and the expected ranges. The ranges are written per output character and
 * expanded to one entry per byte, the shape the normaliser returns.
 */
#include "client/subtitle_filter/normalize.hpp"

#include <gtest/gtest.h>

namespace tsr {
namespace {

// The expected ranges, given per output character with its byte count.
std::vector<SourceRange> ranges(std::initializer_list<std::pair<SourceRange, int>> chars) {
    std::vector<SourceRange> out;
    // Repeats the range once per output byte: {{0, 6}, 3} means that three output bytes all come
    // from source bytes 0 to 5.
    for (const auto& [range, bytes] : chars) out.insert(out.end(), bytes, range);
    return out;
}

TEST(NormalizeFilterText, FoldsLowersAndMapsEveryByteToItsSource) {
    struct Case {
        const char* name;
        std::string input;
        std::string text;
        std::vector<SourceRange> source_ranges;
    } cases[] = {
        {"full-width capitals", "ＡＢＣ", "abc", ranges({{{0, 3}, 1}, {{3, 6}, 1}, {{6, 9}, 1}})},
        {"ideographic space", "a\u3000b", "a b", ranges({{{0, 1}, 1}, {{1, 4}, 1}, {{4, 5}, 1}})},
        {"half-width kana with its voiced mark", "ｶﾞ", "ガ", ranges({{{0, 6}, 3}})},
        {"hiragana with a combining voiced mark", "か\u3099", "が", ranges({{{0, 6}, 3}})},
        {"a second voiced mark stays apart", "か\u3099\u3099", "が\u3099", ranges({{{0, 6}, 3}, {{6, 9}, 3}})},
        {"dotted capital I", "\u0130", "i\u0307", ranges({{{0, 2}, 3}})},
        {"capital sigma alone and at a word's end", "ΣΑΣ", "σασ", ranges({{{0, 2}, 2}, {{2, 4}, 2}, {{4, 6}, 2}})},
        {"full-width digits and punctuation", "１！～", "1!~", ranges({{{0, 3}, 1}, {{3, 6}, 1}, {{6, 9}, 1}})},
        {"white parentheses beyond the folded block stay", "\uFF5F\uFF60", "\uFF5F\uFF60",
         ranges({{{0, 3}, 3}, {{3, 6}, 3}})},
        {"lone half-width voiced mark", "ﾞ", "\u3099", ranges({{{0, 3}, 3}})},
        {"lone combining mark stays", "\u3099", "\u3099", ranges({{{0, 3}, 3}})},
        {"half-width Hangul is not kana", "ﾡ", "ﾡ", ranges({{{0, 3}, 3}})},
        {"invalid byte", "a\xFF", "a\uFFFD", ranges({{{0, 1}, 1}, {{1, 2}, 3}})},
        {"empty", "", "", {}},
    };
    for (const auto& c : cases) {
        const NormalizedText n = normalize_filter_text(c.input);
        EXPECT_EQ(n.text, c.text) << c.name;
        // Compared apart from the text, because a wrong range would leave the text right and yet
        // mask the wrong source bytes.
        EXPECT_EQ(n.source_ranges, c.source_ranges) << c.name;
    }
}

TEST(NormalizeCustomWords, MergesCaseWidthAndBlanksAndDropsBlankEntries) {
    std::unordered_set<std::string> words;
    normalize_custom_words({"Noob", " noob ", "ＮＯＯＢ", "   ", "\u3000\t", "菜鸡"}, words);
    // The three spellings of "noob" collapse into one entry, and both blank words trim to nothing
    // and are dropped.
    EXPECT_EQ(words, (std::unordered_set<std::string>{"noob", "菜鸡"}));

    std::unordered_set<std::string> none;
    normalize_custom_words({}, none);
    EXPECT_TRUE(none.empty());
}

TEST(IsFilterWordChar, LettersDigitsAndMarksOutsideCjkKanaHangulThai) {
    // The last two are numbers outside the decimal digits: a superscript and a Roman numeral.
    for (char32_t c : {U'a', U'Z', U'7', U'_', U'é', U'ж', U'\u0301', U'²', U'Ⅻ'}) EXPECT_TRUE(is_filter_word_char(c)) << static_cast<std::uint32_t>(c);
    // U+20000 is the first character of the excluded supplementary ideograph range, while the
    // emoji is neither letter, digit nor mark.
    for (char32_t c : {U' ', U'.', U'-', U'中', U'か', U'カ', U'한', U'ก', U'🖕', U'\U00020000'})
        EXPECT_FALSE(is_filter_word_char(c)) << static_cast<std::uint32_t>(c);
}

}  // namespace
}  // namespace tsr
