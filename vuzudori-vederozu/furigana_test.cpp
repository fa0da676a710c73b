/*
 * Tests the annotator in two ways: against the real dictionary, for the readings people expect,
 * and against a scripted analyser, for cases that need exact tokens or work area figures. The
 * first fixture shares one analyser across its tests, the second builds a fresh one for each. Most
 * checks compare the annotated line, as it shows both the reading and where it was placed.
 */
#include "vuzudori-vederozu/furigana.hpp"

#include <gtest/gtest.h>

#include "vuzudori-vederozu/morph_analyser_fake.hpp"

namespace vuzudori {
namespace {

// The dictionary is loaded once for the suite. The static pointer owns the analyser after
// release(), so the teardown has to delete it.
class MecabAnnotation : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        auto created = FuriganaAnalyzer::create();
        ASSERT_TRUE(created) << created.error();
        analyzer_ = created->release();
    }
    static void TearDownTestSuite() {
        delete analyzer_;
        analyzer_ = nullptr;
    }
    // A failed call is reported here and gives an empty string, so the rest of the table still
    // runs.
    std::string annotated(std::string_view text) {
        auto a = analyzer_->annotate(text);
        EXPECT_TRUE(a) << a.error();
        return a ? a->annotated : std::string();
    }
    static FuriganaAnalyzer* analyzer_;
};
FuriganaAnalyzer* MecabAnnotation::analyzer_ = nullptr;

TEST_F(MecabAnnotation, ReadsWordsAndNumbersWithIpadic) {
    struct Case {
        const char* input;
        const char* expected;
    } cases[] = {
        {"食べる", "食（た）べる"},
        {"取り扱い", "取（と）り扱（あつか）い"},
        {"ゲーム機", "ゲーム機（き）"},
        {"12本", "12本（じゅうにほん）"},
        // The month word is read whole; the day after it takes its date reading.
        {"3月1日", "3月（さんがつ）1日（ついたち）"},
        {"1,000円", "1,000円（せんえん）"},
        {"ひらがなとカタカナだけ", "ひらがなとカタカナだけ"},
        {"abc 123", "abc 123"},
        {"", ""},
    };
    // In 1,000円 the reading follows the whole group and the comma stays in the text. The digits in
    // abc 123 stay bare, because a group must end in a kanji.
    for (const auto& c : cases) EXPECT_EQ(annotated(c.input), c.expected) << c.input;
}

TEST_F(MecabAnnotation, NumeralTable) {
    struct Case {
        const char* input;
        const char* expected;
    } cases[] = {
        {"1本", "1本（いっぽん）"},
        {"3本", "3本（さんぼん）"},
        {"6本", "6本（ろっぽん）"},
        {"10本", "10本（じゅっぽん）"},
        {"100本", "100本（ひゃっぽん）"},
        {"1000本", "1000本（せんぼん）"},
        {"三本", "三本（さんぼん）"},
        {"二十本", "二十本（にじゅっぽん）"},
        {"1人", "1人（ひとり）"},
        {"2人", "2人（ふたり）"},
        {"4人", "4人（よにん）"},
        {"11人", "11人（じゅういちにん）"},
        {"4時", "4時（よじ）"},
        {"9時", "9時（くじ）"},
        {"1分", "1分（いっぷん）"},
        {"3分", "3分（さんぷん）"},
        {"5分", "5分（ごふん）"},
        {"3階", "3階（さんがい）"},
        {"8個", "8個（はっこ）"},
        {"20歳", "20歳（はたち）"},
        {"12万円", "12万円（じゅうにまんえん）"},
        {"300円", "300円（さんびゃくえん）"},
        {"4月", "4月（しがつ）"},
        {"1日", "1日（いちにち）"},
        {"5月2日", "5月（ごがつ）2日（ふつか）"},
        {"5月10日", "5月（ごがつ）10日（とおか）"},
        {"5月20日", "5月（ごがつ）20日（はつか）"},
        {"5月24日", "5月（ごがつ）24日（にじゅうよっか）"},
        {"5月17日", "5月（ごがつ）17日（じゅうしちにち）"},
        {"1.5本", "1.5本（いってんごほん）"},
        {"3万", "3万（さんまん）"},
        {"1億", "1億（いちおく）"},
    };
    // Covers sound changes such as いっぽん and さんぼん, irregular words such as ひとり and はたち, and days
    // with and without a month before them: 1日 alone is いちにち, but the 2日 of 5月2日 is ふつか. The point
    // in 1.5本 is read as てん and does not split the number.
    for (const auto& c : cases) EXPECT_EQ(annotated(c.input), c.expected) << c.input;
}

}  // namespace
}  // namespace vuzudori

namespace vuzudori {
namespace {

MorphToken tok(std::size_t start, std::size_t end, std::vector<std::string> features) {
    return {start, end, std::move(features)};
}

// Fills nine columns in the order annotate reads them: the classes it tests at 1 and 2, the
// reading at 7 and the pronunciation at 8.
std::vector<std::string> dict(const char* pos1, const char* pos2, const char* reading, const char* pron) {
    return {"名詞", pos1, pos2, "*", "*", "*", "*", reading, pron};
}

class FakeAnnotation : public testing::Test {
  protected:
    // Shared with the fake, so a test can still set figures and read records after the annotator
    // has taken ownership of it. It must be declared before analyzer_, whose initializer uses it.
    std::shared_ptr<FakeMorphAnalyser::State> state_ = std::make_shared<FakeMorphAnalyser::State>();
    FuriganaAnalyzer analyzer_{std::make_unique<FakeMorphAnalyser>(state_)};
};

TEST_F(FakeAnnotation, TrimsTheWorkAreaOnlyOnEverySixtyFourthCall) {
    struct Case {
        std::uint64_t capacity;
        std::uint64_t peak;
        std::optional<std::uint64_t> shrink_to;
    } cases[] = {
        {8193, 0, 4096},      // above twice the floor
        {8192, 0, {}},        // exactly twice is kept
        {30000, 5000, 5000},  // the peak raises the target
        {10000, 5000, {}},
    };
    for (const auto& c : cases) {
        // The check on call 64 resets the counter and the peak, so each case starts from zero with
        // the same annotator.
        for (int call = 1; call <= 64; ++call) {
            // Set again before each call, because a recorded shrink also lowers the fake's
            // capacity.
            state_->capacity = c.capacity;
            // The peak appears on call 10 only and is cleared when taken, so the annotator must
            // remember it itself until call 64.
            if (call == 10) state_->peak = c.peak;
            ASSERT_TRUE(analyzer_.annotate("かな"));
            if (call < 64) {
                ASSERT_TRUE(state_->shrinks.empty()) << "call " << call;
            }
        }
        if (c.shrink_to) {
            EXPECT_EQ(state_->shrinks, std::vector<std::uint64_t>{*c.shrink_to}) << c.capacity;
        } else {
            EXPECT_TRUE(state_->shrinks.empty()) << c.capacity;
        }
        // The loop above expects no shrinks before call 64, so the record of this case must not
        // reach the next.
        state_->shrinks.clear();
    }
}

TEST_F(FakeAnnotation, AnalysesDigitsInFullWidthAndKeepsThemInTheOutput) {
    // "12本" is analysed as "１２本": digits three bytes each.
    state_->scripted["１２本"] = {tok(0, 3, dict("数", "*", "イチ", "イチ")), tok(3, 6, dict("数", "*", "ニ", "ニ")),
                                 tok(6, 9, dict("接尾", "助数詞", "ホン", "ホン"))};
    auto a = analyzer_.annotate("12本");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->annotated, "12本（じゅうにほん）");
    // The analysed ends 3, 6 and 9 map back to 1, 2 and 5, so the one segment covers the input's
    // five bytes.
    ASSERT_EQ(a->segments.size(), 1u);
    EXPECT_EQ(a->segments[0].start, 0u);
    EXPECT_EQ(a->segments[0].end, 5u);
}

TEST_F(FakeAnnotation, LeavesWhatItCannotRead) {
    struct Case {
        const char* name;
        std::string text;
        std::vector<MorphToken> tokens;
        const char* annotated;
        std::vector<UnresolvedToken> unresolved;
    } cases[] = {
        {"unknown word with kanji", "謎語", {tok(0, 6, {"名詞", "一般", "*", "*", "*", "*", "*"})}, "謎語",
         {{"謎語", std::nullopt, 0, 6}}},
        {"group member without pronunciation",
         "１万本",
         {tok(0, 3, dict("数", "*", "イチ", "イチ")), tok(3, 6, {"名詞", "数", "*", "*", "*", "*", "*", "マン"}),
          tok(6, 9, dict("接尾", "助数詞", "ホン", "ホン"))},
         "１万本",
         {{"１万本", std::nullopt, 0, 9}}},
        {"counter holding katakana is not taken",
         "１２キロ",
         {tok(0, 3, dict("数", "*", "イチ", "イチ")), tok(3, 6, dict("数", "*", "ニ", "ニ")),
          tok(6, 12, dict("接尾", "助数詞", "キロ", "キロ"))},
         "１２キロ",
         {}},
        {"comma after a kanji numeral does not join",
         "三,３本",
         {tok(0, 3, dict("数", "*", "サン", "サン")), tok(3, 4, {"名詞", "サ変接続", "*", "*", "*", "*", "*"}),
          tok(4, 7, dict("数", "*", "サン", "サン")), tok(7, 10, dict("接尾", "助数詞", "ホン", "ホン"))},
         "三（さん）,３本（さんぼん）",
         {}},
        {"reading that does not fit the kana", "食べる", {tok(0, 9, dict("一般", "*", "タベタ", "タベタ"))}, "食べる",
         {{"食べる", "タベタ", 0, 9}}},
    };
    // In １万本 one member without a pronunciation makes the whole group unresolved, not just 万. １２キロ
    // leaves nothing unresolved, because the text has no kanji. For 食べる the reading タベタ fails on
    // the final る, and it is kept with the unresolved token.
    for (auto& c : cases) {
        state_->scripted[c.text] = c.tokens;
        auto a = analyzer_.annotate(c.text);
        ASSERT_TRUE(a) << c.name;
        EXPECT_EQ(a->annotated, c.annotated) << c.name;
        EXPECT_EQ(a->unresolved, c.unresolved) << c.name;
    }
}

TEST_F(FakeAnnotation, AnalyserFailureIsTheOneFailure) {
    // The text has no digits, so it reaches the analyser unchanged and triggers the scripted
    // failure.
    EXPECT_FALSE(analyzer_.annotate("!fail"));
}

}  // namespace
}  // namespace vuzudori
