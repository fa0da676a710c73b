/*
 * Checks alignment through the rendered text, the kana conversion on its own, and the rendering
 * with hand-made segments. No analyser is involved, so the readings are passed in directly.
 */
#include "vuzudori-vederozu/annotation.hpp"

#include <gtest/gtest.h>

#include "vuzudori-vederozu/kana.hpp"

namespace vuzudori {
namespace {

// Writes the alignment the way a reader checks it: "食（た）べる".
std::optional<std::string> aligned(std::string_view surface, std::string_view reading) {
    auto segments = align_reading(surface, reading);
    if (!segments) return std::nullopt;
    return render_annotation(surface, std::move(*segments), {}).annotated;
}

TEST(AlignReading, PlacesTheReadingOnTheKanjiRuns) {
    struct Case {
        const char* surface;
        const char* reading;
        std::optional<std::string> expected;
    } cases[] = {
        {"食べる", "タベル", "食（た）べる"},
        {"取り扱い", "トリアツカイ", "取（と）り扱（あつか）い"},
        {"ゲーム機", "ゲームキ", "ゲーム機（き）"},
        {"人々", "ヒトビト", "人々（ひとびと）"},
        {"取か扱", "アカカイ", std::nullopt},  // あ|か|かい or あか|か|い
        {"食べる", "タペル", std::nullopt},     // the kana do not stand where the surface has them
        {"食べる", "タbル", std::nullopt},
        {"中・外", "ナカ・ソト", std::nullopt},  // ・ is not a reading character
        {"漢字", "", std::nullopt},
        {"かな", "カナ", "かな"},
    };
    // A surface without kanji expects its plain text back, not nullopt: it aligns with an empty
    // list of segments.
    for (const auto& c : cases) EXPECT_EQ(aligned(c.surface, c.reading), c.expected) << c.surface << " " << c.reading;
}

TEST(ToHiraganaReading, KeepsOnlyPureReadings) {
    EXPECT_EQ(to_hiragana_reading("ァヴヶー"), "ぁゔゖー");
    EXPECT_EQ(to_hiragana_reading(""), "");
    // ヷ comes right after ヶ, the last character that is converted, so it stays katakana and the
    // reading is refused.
    EXPECT_EQ(to_hiragana_reading("ヷ"), std::nullopt);
    EXPECT_EQ(to_hiragana_reading("ア・イ"), std::nullopt);
}

TEST(RenderAnnotation, CopiesTheTextAroundSegmentsAndCountsKanji) {
    const std::string input = "今日は晴れ、明日";
    // Each character here takes three bytes, so 今日 is 0 to 6 and 晴 is 9 to 12. The unresolved 明日
    // adds to kanji_count but not to annotated_kanji_count: five against three.
    auto a = render_annotation(input, {{"きょう", 0, 6}, {"は", 9, 12}}, {{"明日", "アシタ", 18, 24}});
    EXPECT_EQ(a.annotated, "今日（きょう）は晴（は）れ、明日");
    EXPECT_EQ(a.kanji_count, 5u);
    EXPECT_EQ(a.annotated_kanji_count, 3u);
    EXPECT_EQ(a.input, input);

    auto none = render_annotation(input, {}, {});
    EXPECT_EQ(none.annotated, input);
    EXPECT_EQ(none.annotated_kanji_count, 0u);
    EXPECT_EQ(none.kanji_count, 5u);
}

}  // namespace
}  // namespace vuzudori
