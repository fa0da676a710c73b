#include "common/text.hpp"

#include <gtest/gtest.h>

namespace tsr {
namespace {

TEST(TruncateChars, CountsScalarValuesNotBytes) {
    EXPECT_EQ(truncate_chars("héllo", 2), "hé");
    EXPECT_EQ(truncate_chars("语音翻译", 3), "语音翻");
    EXPECT_EQ(truncate_chars("😀x", 1), "😀");
    EXPECT_EQ(truncate_chars("abc", 10), "abc");
    EXPECT_EQ(truncate_chars("abc", 0), "");
}

TEST(TextExcerpt, CutsOnACharacterAndMarksTheCut) {
    EXPECT_EQ(text_excerpt("short"), "short");
    EXPECT_EQ(text_excerpt(std::string(200, 'a')), std::string(200, 'a'));
    EXPECT_EQ(text_excerpt(std::string(201, 'a')), std::string(200, 'a') + "…");
    EXPECT_EQ(text_excerpt("语音翻译", 2), "语音…");
    // Whatever the bytes, the excerpt is text a reply can carry.
    EXPECT_EQ(text_excerpt(std::string("a\xFF\xE8\xAFz", 5), 3), "a\xEF\xBF\xBD\xEF\xBF\xBD…");
    EXPECT_EQ(text_excerpt(std::string(10 << 20, 'x')).size(), 200u + std::string("…").size());
}

TEST(Utf8Lossy, ReplacesEachInvalidSubpart) {
    EXPECT_EQ(utf8_lossy("ok"), "ok");
    EXPECT_EQ(utf8_lossy(std::string("a\xE8\xAFz", 4)), "a\xEF\xBF\xBDz");  // cut 3-byte char: one U+FFFD
    EXPECT_EQ(utf8_lossy(std::string("\xFF\xFE", 2)), "\xEF\xBF\xBD\xEF\xBF\xBD");
    EXPECT_FALSE(is_valid_utf8(std::string("\xED\xA0\x80", 3)));  // surrogate
}

TEST(UnicodeWhiteSpace, SplitsAndTrimsOnEveryKind) {
    auto parts = split_unicode_white_space("\u3000a\tb\u00A0c  \u2003d ");
    ASSERT_EQ(parts.size(), 4u);
    EXPECT_EQ(parts[0], "a");
    EXPECT_EQ(parts[3], "d");
    EXPECT_EQ(trim_unicode_white_space(" \u3000 key \u00A0"), "key");
    EXPECT_EQ(trim_unicode_white_space("   "), "");
}

// How a text ends decides where it is cut: a whole last character, one cut
// short, stray continuation bytes, white space of one or more bytes.
TEST(UnicodeWhiteSpace, TrimsAtTheEndWhateverTheLastBytesAre) {
    const struct {
        std::string text, trimmed;
    } cases[] = {
        {"\u3000\u4e2d\u6587\u3002", "\u4e2d\u6587\u3002"},
        {"a \U0001F600", "a \U0001F600"},
        {" x", "x"},
        {"x\u3000", "x"},
        {"x \u00A0\u2003", "x"},
        {std::string("x\xE4\xB8", 3), std::string("x\xE4\xB8", 3)},        // a cut-off character is no space
        {std::string("x \x80\x80\x80\x80", 6), std::string("x \x80\x80\x80\x80", 6)},
        {std::string("\xB8 ", 2), std::string("\xB8", 1)},
        {std::string("\xE4\xB8\xAD\x80", 4), std::string("\xE4\xB8\xAD\x80", 4)},
        {std::string("\xE3\x80 ", 3), std::string("\xE3\x80", 2)},
        {"\u00A0", ""},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(trim_unicode_white_space(c.text), c.trimmed) << c.text;
}

}  // namespace
}  // namespace tsr
