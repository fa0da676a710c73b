/*
 * Checks the list reader and the language selection on small lists, then the shape of the lists
 * that are compiled in. The small-list tests collect whole walks as "code:term" strings, so a
 * wrong order fails as well as a wrong choice. The format test splits the dictionary by hand
 * instead of using the reader, because the reader hides the line ends it needs to see. A last test
 * reads the licence file from the build directory.
 */
#include "client/subtitle_filter/term_lists.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "client/subtitle_filter/normalize.hpp"

namespace tsr {
namespace term_lists_test {

// No case below asks for "de", so its entry must be missing from each result.
constexpr std::string_view kTerms =
    "zh\t奶\r\nen\tass\r\nja\t嫌い\r\nde\tarsch\r\n*\t🖕\nzh\t傻逼\nen\tbad word\n*\t💩\n";
// The "*" entry is bait: it must never be selected as an exception.
constexpr std::string_view kExceptions = "ja\t負けず嫌い\nzh\t牛奶\n*\tnever\nen\tclass\n";

// Runs one full walk with a fresh cursor, which next moves forward until it returns nullopt.
template <class Next>
std::vector<std::string> walk(Next next) {
    std::vector<std::string> out;
    ListCursor cursor;
    while (auto e = next(cursor)) out.push_back(std::string(e->first) + ":" + std::string(e->second));
    return out;
}

std::vector<std::string> terms(std::optional<std::string_view> language) {
    return walk([&](ListCursor& c) { return next_term_in(kTerms, language, c); });
}
std::vector<std::string> exceptions(std::optional<std::string_view> language) {
    return walk([&](ListCursor& c) { return next_exception_in(kExceptions, language, c); });
}

TEST(TermSelection, TakesTheLanguageChineseAndEveryLanguageEntries) {
    using V = std::vector<std::string>;
    EXPECT_EQ(terms(std::nullopt), V{});
    EXPECT_EQ(terms("ja"), (V{"zh:奶", "ja:嫌い", "*:🖕", "zh:傻逼", "*:💩"}));
    EXPECT_EQ(terms("en"), (V{"zh:奶", "en:ass", "*:🖕", "zh:傻逼", "en:bad word", "*:💩"}));
    // "th" has no entry of its own here and still gets the Chinese and wildcard ones.
    EXPECT_EQ(terms("th"), (V{"zh:奶", "*:🖕", "zh:傻逼", "*:💩"}));
}

TEST(ExceptionSelection, TakesTheLanguageAndChineseButNoWildcard) {
    using V = std::vector<std::string>;
    EXPECT_EQ(exceptions(std::nullopt), V{});
    EXPECT_EQ(exceptions("ja"), (V{"ja:負けず嫌い", "zh:牛奶"}));
    EXPECT_EQ(exceptions("en"), (V{"zh:牛奶", "en:class"}));
    EXPECT_EQ(exceptions("th"), (V{"zh:牛奶"}));
}

TEST(ListReading, DropsOnlyTheCarriageReturnBeforeALineFeed) {
    using V = std::vector<std::string>;
    auto all = [](std::string_view list) {
        return walk([&](ListCursor& c) { return next_list_entry(list, c, "broken"); });
    };
    // The first CR stands before an LF and goes. The one inside the second line stays, and so does
    // the last one, since no LF follows it.
    EXPECT_EQ(all("a\tx\r\nb\ty\rz\nc\tlast\r"), (V{"a:x", "b:y\rz", "c:last\r"}));
    // Only the first tab separates; the second belongs to the term.
    EXPECT_EQ(all("a\tb\tc\n"), V{"a:b\tc"});
    // The walk runs in a child process, whose error output must contain the message.
    EXPECT_DEATH(all("no tab here\n"), "broken");
}

// The shipped texts keep the line format the reader relies on.
TEST(ShippedLists, KeepTheirFormat) {
    const std::set<std::string_view> codes = {"zh", "en", "ja", "ko", "de", "it", "pt", "es", "fr", "ru", "th", "*"};
    const std::string_view dict = embedded_dictionary();
    ASSERT_FALSE(dict.empty());
    // The loop below relies on this: were there no final LF, find would give npos, lf + 1 would
    // wrap to 0 and the loop would start over.
    ASSERT_EQ(dict.back(), '\n');
    bool in_second_block = false;
    std::size_t first_lines = 0, second_lines = 0;
    std::string_view first_code_of_second;
    for (std::size_t pos = 0; pos < dict.size();) {
        const std::size_t lf = dict.find('\n', pos);
        std::string_view line = dict.substr(pos, lf - pos);
        pos = lf + 1;
        const bool crlf = !line.empty() && line.back() == '\r';
        if (crlf) line.remove_suffix(1);
        // The first line without a CR opens the second block for good, so a later CR LF line fails
        // the next check.
        if (!crlf) in_second_block = true;
        ASSERT_FALSE(in_second_block && crlf) << "a CR LF line after the LF block began: " << line;
        // Stricter than the reader, which would accept further tabs as part of the term.
        ASSERT_EQ(std::count(line.begin(), line.end(), '\t'), 1) << line;
        ASSERT_EQ(line.find('\r'), std::string_view::npos) << line;
        const std::string_view code = line.substr(0, line.find('\t'));
        EXPECT_TRUE(codes.contains(code)) << line;
        // The line must be longer than its code and the tab, so at least one byte of term follows.
        EXPECT_GT(line.size(), code.size() + 1) << "empty term: " << line;
        // The increment runs only in the second block, so it counts that block's lines and picks
        // out its first one.
        if (in_second_block && second_lines++ == 0) first_code_of_second = code;
        if (!in_second_block) ++first_lines;
    }
    // A generated block that came out nearly empty would still pass the checks on single lines,
    // but not this one.
    EXPECT_GT(first_lines, 1000u);
    EXPECT_GT(second_lines, 0u);
    EXPECT_EQ(first_code_of_second, "*");

    // Every exception holds a term of its own language or a Chinese one.
    const std::string_view exc = embedded_exceptions();
    ASSERT_EQ(exc.back(), '\n');
    ASSERT_EQ(exc.find('\r'), std::string_view::npos);
    ListCursor cursor;
    while (auto e = next_list_entry(exc, cursor, "broken exception line")) {
        EXPECT_TRUE(e->first == "ja" || e->first == "zh") << e->second;
        ASSERT_EQ(e->second.find('\t'), std::string_view::npos) << e->second;
        // Both sides are normalised before the search, so differences in case or width cannot hide
        // a term.
        const std::string word = normalize_filter_text(e->second).text;
        bool holds_term = false;
        // Each exception needs its own fresh cursor to see the dictionary from the start. Wildcard
        // terms are handed out too, but do not count as the term it holds.
        ListCursor terms_cursor;
        while (auto t = next_dictionary_term(e->first, terms_cursor))
            if (t->first != "*" && word.find(normalize_filter_text(t->second).text) != std::string::npos)
                holds_term = true;
        EXPECT_TRUE(holds_term) << e->first << " " << e->second;
    }
}

}  // namespace
}  // namespace tsr

namespace tsr {
namespace {

// The word lists' licence lies beside the client, as the installation ships it.
TEST(ShippedLists, LicenceBesideTheProgram) {
    const char* build = std::getenv("TSR_BUILD_DIR");
    // Must stop the test here, since building a std::string from a null pointer is undefined.
    ASSERT_NE(build, nullptr);
    std::ifstream in(std::string(build) + "/client/resources/profanity/LICENSE-LDNOOBW.txt");
    ASSERT_TRUE(in);
    std::string first, blank, licence;
    std::getline(in, first);
    // Read only to get to the third line; its content is not checked.
    std::getline(in, blank);
    std::getline(in, licence);
    EXPECT_NE(first.find("naughty-words 1.2.0"), std::string::npos) << first;
    EXPECT_EQ(licence, "Attribution 4.0 International");
}

}  // namespace
}  // namespace tsr
