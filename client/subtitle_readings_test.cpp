#include "client/subtitle_readings.hpp"

#include <gtest/gtest.h>

#include "vuzudori-vederozu/morph_analyser_fake.hpp"

namespace tsr {
namespace {

TEST(CreateReadingAnalyzer, OnlyJapaneseSessionsOnTheMeChannel) {
    for (auto [lang, channel] : {std::pair{"en", "me"}, {"ja", "me_anchor"}, {"JA", "me"}, {"ja", "cable"}}) {
        auto a = create_reading_analyzer(lang, channel);
        ASSERT_TRUE(a) << lang << " " << channel;
        EXPECT_EQ(*a, nullptr) << lang << " " << channel;
    }
    auto ja = create_reading_analyzer("ja", "me");
    ASSERT_TRUE(ja) << ja.error();
    EXPECT_NE(*ja, nullptr);
}

TEST(AnnotateSubtitleReadings, SetsDisplayEnOnlyForChangedFinalsOfMe) {
    auto made = create_reading_analyzer("ja", "me");
    ASSERT_TRUE(made && *made);
    vuzudori::FuriganaAnalyzer* analyzer = made->get();

    TranslationEvent final_me{.kind = "subtitle", .source = "me", .en = "食べる", .zh = "吃"};
    ASSERT_TRUE(annotate_subtitle_readings(final_me, analyzer));
    EXPECT_EQ(final_me.display_en, "食（た）べる");
    EXPECT_EQ(final_me.en, "食べる");

    struct Case {
        const char* name;
        TranslationEvent event;
        vuzudori::FuriganaAnalyzer* analyzer;
    } untouched[] = {
        {"kana only keeps an earlier displayEn",
         {.kind = "subtitle", .source = "me", .en = "たべる", .display_en = "earlier"}, analyzer},
        {"partial", {.kind = "subtitle_partial", .source = "me", .en = "食べる"}, analyzer},
        {"teammate", {.kind = "subtitle", .source = "cable", .en = "食べる"}, analyzer},
        {"anchor channel", {.kind = "subtitle", .source = "me_anchor", .en = "食べる"}, analyzer},
        {"no analyser", {.kind = "subtitle", .source = "me", .en = "食べる"}, nullptr},
    };
    for (auto& c : untouched) {
        const TranslationEvent before = c.event;
        ASSERT_TRUE(annotate_subtitle_readings(c.event, c.analyzer)) << c.name;
        EXPECT_EQ(c.event, before) << c.name;
    }
}

TEST(AnnotateSubtitleReadings, FailureLeavesTheEventAndGivesTheSessionMessage) {
    auto state = std::make_shared<vuzudori::FakeMorphAnalyser::State>();
    vuzudori::FuriganaAnalyzer analyzer(std::make_unique<vuzudori::FakeMorphAnalyser>(state));
    TranslationEvent e{.kind = "subtitle", .source = "me", .en = "!fail"};
    const TranslationEvent before = e;
    auto r = annotate_subtitle_readings(e, &analyzer);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "LOCAL_READING_FAILED: 日语注音处理失败，请重新开始翻译。");
    EXPECT_EQ(e, before);
}

}  // namespace
}  // namespace tsr
