/*
 * Checks who gets a reading analyser and which events it changes, using the real analyser for the
 * successful paths and a fake one to force a failure. Events are compared as a whole with a copy
 * taken before the call, so a change to an unrelated field would show too.
 */
#include "client/subtitle_readings.hpp"

#include <gtest/gtest.h>

#include "vuzudori-vederozu/morph_analyser_fake.hpp"

namespace tsr {
namespace {

TranslationEvent event_of(std::string kind, std::string source, std::string en,
                          std::optional<std::string> display_en = std::nullopt) {
    TranslationEvent e;
    e.kind = std::move(kind);
    e.source = std::move(source);
    e.en = std::move(en);
    e.display_en = std::move(display_en);
    // Filled in so that the comparisons of whole events also cover the translation.
    e.zh = "中文";
    return e;
}

TEST(CreateReadingAnalyzer, OnlyJapaneseSessionsOnTheMeChannel) {
    // The match is exact and case-sensitive, so JA gets no analyser. Each pair still succeeds,
    // with a null pointer as its value.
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
    // Borrowed from made, which must outlive each use below.
    vuzudori::FuriganaAnalyzer* analyzer = made->get();

    TranslationEvent final_me = event_of("subtitle", "me", "食べる");
    ASSERT_TRUE(annotate_subtitle_readings(final_me, analyzer));
    EXPECT_EQ(final_me.display_en, "食（た）べる");
    EXPECT_EQ(final_me.en, "食べる");

    // The first row passes the early checks and is analysed, but kana come back unchanged, so the
    // earlier text stays. The other rows each miss one condition: the kind, the source twice, and
    // the analyser.
    struct Case {
        const char* name;
        TranslationEvent event;
        vuzudori::FuriganaAnalyzer* analyzer;
    } untouched[] = {
        {"kana only keeps an earlier displayEn",
         event_of("subtitle", "me", "たべる", "earlier"), analyzer},
        {"partial", event_of("subtitle_partial", "me", "食べる"), analyzer},
        {"teammate", event_of("subtitle", "cable", "食べる"), analyzer},
        {"anchor channel", event_of("subtitle", "me_anchor", "食べる"), analyzer},
        {"no analyser", event_of("subtitle", "me", "食べる"), nullptr},
    };
    for (auto& c : untouched) {
        const TranslationEvent before = c.event;
        ASSERT_TRUE(annotate_subtitle_readings(c.event, c.analyzer)) << c.name;
        EXPECT_EQ(c.event, before) << c.name;
    }
}

TEST(AnnotateSubtitleReadings, FailureLeavesTheEventAndGivesTheSessionMessage) {
    auto state = std::make_shared<vuzudori::FakeMorphAnalyser::State>();
    // Injecting the fake avoids the dictionary, and the text !fail makes its analysis fail.
    vuzudori::FuriganaAnalyzer analyzer(std::make_unique<vuzudori::FakeMorphAnalyser>(state));
    TranslationEvent e = event_of("subtitle", "me", "!fail");
    const TranslationEvent before = e;
    auto r = annotate_subtitle_readings(e, &analyzer);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "LOCAL_READING_FAILED: 日语注音处理失败，请重新开始翻译。");
    // The error returns before anything is assigned, so the caller can still use the event without
    // readings.
    EXPECT_EQ(e, before);
}

}  // namespace
}  // namespace tsr
