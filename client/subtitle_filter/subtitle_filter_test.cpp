/*
 * Builds filters from small hand-written lists and checks the text a viewer would see after
 * masking. Most cases go through filter_for, which builds the filter, and shown, which masks a
 * text and falls back to the original. Separate checks cover the nullopt answer and the matcher's
 * size limit. The last test switches to the built-in lists by leaving the sources at their
 * defaults.
 */
#include "client/subtitle_filter/subtitle_filter.hpp"

#include <gtest/gtest.h>

namespace tsr {
namespace {

// Holds ass in two cases and mixes CR LF with LF lines, so a build has to cope with repeats and
// both line ends.
constexpr std::string_view kTerms =
    "zh\t奶\r\nzh\t他奶奶\r\nzh\t傻逼\r\nen\tass\r\nen\tASS\r\nja\tデブ\r\nja\t嫌い\r\n"
    "*\t🖕\n*\t🖕🏽\nen\tbad word\nen\tfoo\n";
constexpr std::string_view kExceptions = "ja\t負けず嫌い\nzh\t牛奶\nzh\t奶奶\n";

SubtitleFilter filter_for(std::optional<std::string_view> language, std::vector<std::string> words) {
    auto f = build_subtitle_filter(language, words, {kTerms, kExceptions});
    EXPECT_TRUE(f) << f.error();
    // A failed build is reported above, yet the test goes on with an empty filter: ASSERT cannot
    // be used in a function that returns a value.
    return f ? std::move(*f) : SubtitleFilter{};
}

// What the viewer sees: the masked text, or the text itself when nothing was masked.
std::string shown(const SubtitleFilter& f, std::string_view text) {
    return mask_subtitle_text(f, text).value_or(std::string(text));
}

TEST(MaskSubtitleText, MasksRunsInTheTextAsReceived) {
    const SubtitleFilter ja = filter_for("ja", {"Noob"});
    const SubtitleFilter en = filter_for("en", {});
    // In 他奶奶的 the exception 奶奶 covers both single 奶 hits but not the longer term 他奶奶, so all three
    // characters are masked. In the half-width case ﾃﾞﾌﾞ is four characters that normalise to デブ;
    // the mask takes all four, while ｵﾏｴ stays half-width as received.
    struct Case {
        const char* name;
        const char* text;
        const char* shown;
        const SubtitleFilter* filter = nullptr;  // the "ja" one unless given
    } cases[] = {
        {"no hit", "hello there", "hello there"},
        {"user word between blanks", "you noob lol", "you * lol"},
        {"before a full stop", "noob.", "*."},
        {"next to Chinese", "你noob好", "你*好"},
        {"whole text", "noob", "*"},
        {"inside a longer word", "noobish", "noobish"},
        {"digit after", "noob1", "noob1"},
        {"underscore before", "_noob", "_noob"},
        {"Latin term inside a word", "classic", "classic"},
        {"Chinese term mid-sentence", "我想喝奶了", "我想喝*了"},
        {"term inside an exception stays, elsewhere masked", "牛奶和奶", "牛奶和*"},
        {"Japanese exception", "負けず嫌いだけど嫌い", "負けず嫌いだけど*"},
        {"exception only overlapping the term", "他奶奶的", "*的"},
        {"touching hits are one run", "傻逼傻逼", "*"},
        {"hits a blank apart stay apart", "ass ass", "* *", &en},
        {"upper case", "ASS!", "*!", &en},
        {"full-width letters", "ＡＳＳ", "*", &en},
        {"Latin term next to kana", "あassい", "あ*い", &en},
        {"half-width katakana with separate voiced marks", "ｵﾏｴﾃﾞﾌﾞ", "ｵﾏｴ*"},
        {"pictograph with skin tone inside a word", "abc🖕🏽def", "abc*def"},
        {"phrase", "a bad word!", "a *!", &en},
    };
    for (const auto& c : cases) EXPECT_EQ(shown(c.filter ? *c.filter : ja, c.text), c.shown) << c.name;
    // Asked directly, because shown gives the same text for nullopt and for an unchanged copy.
    EXPECT_FALSE(mask_subtitle_text(ja, "nothing here"));
    EXPECT_FALSE(mask_subtitle_text(ja, ""));
}

TEST(MaskSubtitleText, UsersWordsAreNeverSavedByAnException) {
    // 奶 is also a built-in zh term here, and ja takes the zh exception 牛奶; being the user's word
    // has to outweigh both.
    const SubtitleFilter f = filter_for("ja", {"奶"});
    EXPECT_EQ(shown(f, "牛奶"), "牛*");
}

TEST(MaskSubtitleText, OverlappingAndNestedHitsMergeIntoOneRun) {
    const SubtitleFilter f = filter_for(std::nullopt, {"甲乙丙", "丙丁", "乙"});
    // The hits span characters 0-3, 1-2 and 2-4, and their union 0-4 gives one star.
    EXPECT_EQ(shown(f, "甲乙丙丁"), "*");
    EXPECT_EQ(shown(f, "x甲乙丙丁y乙"), "x*y*");
}

TEST(BuildSubtitleFilter, NoLanguageTakesOnlyTheUsersWords) {
    const SubtitleFilter only_user = filter_for(std::nullopt, {"foo"});
    EXPECT_EQ(shown(only_user, "foo 奶 ass 🖕"), "* 奶 ass 🖕");

    // Words made of blanks alone, the ideographic space included, must leave a filter that masks
    // nothing.
    const SubtitleFilter empty = filter_for(std::nullopt, {"  ", "\u3000"});
    EXPECT_FALSE(mask_subtitle_text(empty, "foo 奶 ass"));

    // The language picks its own terms, Chinese and the every-language ones.
    const SubtitleFilter en = filter_for("en", {});
    EXPECT_EQ(shown(en, "ass 奶 🖕 デブ"), "* * * デブ");
    // Without the Japanese exceptions 嫌い is not a term of "en" either.
    EXPECT_EQ(shown(en, "嫌い"), "嫌い");
}

TEST(BuildSubtitleFilter, PatternsBeyondTheMatcherCapacityFail) {
    const std::vector<std::string> words = {"abcdef", "ghijkl"};
    // Without a language only the two words count: one start state plus six for each word makes
    // 13, so 12 is one too few.
    EXPECT_FALSE(build_subtitle_filter(std::nullopt, words, {kTerms, kExceptions, 12}));
    EXPECT_TRUE(build_subtitle_filter(std::nullopt, words, {kTerms, kExceptions, 13}));
    // The exceptions have to fit too: 牛奶 and 奶奶 need 13 states, 負けず嫌い 15 more.
    EXPECT_TRUE(build_exception_matcher("en", {kTerms, kExceptions, 16}));
    // 13 states and 15 more make 28, well over 16; "en" stays at 13 because it skips the ja entry.
    EXPECT_FALSE(build_exception_matcher("ja", {kTerms, kExceptions, 16}));
}

TEST(BuildSubtitleFilter, BuiltInListsBuildForEveryLanguage) {
    for (const char* lang : {"zh", "en", "ja", "ko", "de", "it", "pt", "es", "fr", "ru", "th"}) {
        auto f = build_subtitle_filter(lang, {});
        ASSERT_TRUE(f) << lang << ": " << f.error();
    }
    auto ja = build_subtitle_filter("ja", {});
    ASSERT_TRUE(ja);
    EXPECT_EQ(mask_subtitle_text(*ja, "牛奶を飲む"), std::nullopt);
    EXPECT_EQ(mask_subtitle_text(*ja, "負けず嫌いな🖕🏿"), "負けず嫌いな*");
}

}  // namespace
}  // namespace tsr
