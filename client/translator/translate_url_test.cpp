/*
 * Checks the built URLs as text: the full query for near-default settings, then single flags from
 * a table of setting changes, then regions and a rejected base. Expected regional addresses are
 * derived from regional_ws_endpoint, because the endpoints are set at build time.
 */
#include "client/translator/translate_url.hpp"

#include <gtest/gtest.h>

namespace tsr {
namespace {

// Gives the domestic base and the client version that the expected strings below repeat.
ClientRuntimeConfig config() {
    ClientRuntimeConfig c;
    c.backend_ws_url = "wss://api.example.test";
    c.client_version = "1.6.6";
    return c;
}

// For a URL without '?', find returns npos and adding 1 wraps to 0, so the whole URL comes back.
std::string query_of(const std::string& url) { return url.substr(url.find('?') + 1); }

// Compares whole strings, so a changed order, name or default shows up here. The language value
// exercises the encoding: the space becomes "+", the slash "%2F", and "é" its two UTF-8 bytes
// "%C3%A9".
TEST(TranslateUrl, DefaultChannelsCarryTheirQueriesInOrder) {
    Settings s;
    s.communication_language = "zh cn/é";
    s.tts_rate = 1.5;
    s.tts_synthesis_volume = 80;
    const TranslateUrlInputs in{"valorant-ja", "0123456789abcdef0123456789abcdef", std::nullopt};
    const std::string common =
        "foreign_streamer=0&game=valorant-ja&text_stream=1&model=pro&client_version=1.6.6&streamer_mode=0&"
        "summary_enabled=0&recognition_words_enabled=0&content_filter=0&communication_language=zh+cn%2F%C3%A9&"
        "run_id=0123456789abcdef0123456789abcdef";
    auto me = build_me_url(config(), s, in);
    ASSERT_TRUE(me) << me.error();
    EXPECT_EQ(*me, "wss://api.example.test/v1/translate/pro/me?" + common +
                       "&continuous_mic=0&mode=chat&cable_model_tier=pro&tts_volume=80&tts_rate=1.5");
    // me_enabled=1 and tts_enabled=1 come from the defaults of Settings, as this test sets
    // neither.
    auto cable = build_cable_url(config(), s, in);
    ASSERT_TRUE(cable);
    EXPECT_EQ(*cable, "wss://api.example.test/v1/translate/pro/cable?" + common + "&me_enabled=1&tts_enabled=1");
}

TEST(TranslateUrl, FlagsFollowTheSettings) {
    // Each row changes the settings and names one fragment to find in each URL. An "&" on both
    // sides of a fragment pins the whole value, not just its beginning.
    struct Case {
        const char* name;
        // A plain function pointer is enough because the lambdas capture nothing.
        void (*set)(Settings&);
        const char* me_has;
        const char* cable_has;
    } cases[] = {
        {"streamer", [](Settings& s) { s.streamer_mode = true; s.me_enabled = false; },
         "streamer_mode=1&", "&me_enabled=1&tts_enabled=0"},
        {"streamer skips speech", [](Settings& s) { s.streamer_mode = true; }, "&mode=anchor&", "tts_enabled=0"},
        {"streamer skip pair", [](Settings& s) { s.streamer_mode = true; }, "&tts_rate=1.0&skip_tts=1", "me_enabled=1"},
        {"speech off", [](Settings& s) { s.tts_enabled = false; }, "&skip_tts=1", "&tts_enabled=0"},
        {"empty blocked words", [](Settings& s) { s.custom_blocked_words_enabled = true; }, "text_stream=1", "text_stream=1"},
        {"blocked words", [](Settings& s) { s.custom_blocked_words_enabled = true; s.custom_blocked_words = {"x"}; },
         "text_stream=0", "text_stream=0"},
        {"filter", [](Settings& s) { s.subtitle_profanity_filter_enabled = true; }, "text_stream=0", "text_stream=0"},
        {"foreign", [](Settings& s) { s.foreign_streamer = true; }, "foreign_streamer=1&", "me_enabled=0&tts_enabled=0"},
    };
    for (const auto& c : cases) {
        Settings s;
        // Switched off before the row's change, so a me_enabled=1 in the streamer rows can only
        // come from streamer mode.
        s.me_enabled = false;
        c.set(s);
        const TranslateUrlInputs in{"g", "r", "gloss 1"};
        const std::string me = build_me_url(config(), s, in).value();
        const std::string cable = build_cable_url(config(), s, in).value();
        EXPECT_NE(me.find(c.me_has), std::string::npos) << c.name << ": " << me;
        EXPECT_NE(cable.find(c.cable_has), std::string::npos) << c.name << ": " << cable;
        // Pins the place of the optional glossary: after run_id, the last fixed pair, and before
        // the first pair of the "me" channel. Its space is encoded as "+".
        EXPECT_NE(me.find("&run_id=r&video_glossary=gloss+1&continuous_mic"), std::string::npos) << me;
    }
    Settings plain;
    // With default settings neither streamer flag is set and speech is on, so the pair must be
    // missing altogether.
    EXPECT_EQ(build_me_url(config(), plain, {"g", "r", std::nullopt}).value().find("skip_tts"), std::string::npos);
}

TEST(TranslateUrl, RegionsAndBadBases) {
    Settings s;
    s.translation_region = TranslationRegion::Eu;
    const std::string eu = build_cable_url(config(), s, {"g", "r", std::nullopt}).value();
    EXPECT_TRUE(eu.starts_with(std::string(regional_ws_endpoint(TranslationRegion::Eu)) + "/v1/translate/pro/cable?"));
    const std::string https = region_base_url("https://api.example.test", TranslationRegion::Eu);
    EXPECT_EQ(https, "https://" + std::string(regional_ws_endpoint(TranslationRegion::Eu)).substr(6));
    EXPECT_EQ(region_base_url("https://api.example.test", TranslationRegion::Domestic), "https://api.example.test");

    // The scheme is what makes this base fail. Going through build_me_url also shows that the
    // error survives the step that appends the channel's pairs.
    ClientRuntimeConfig bad = config();
    bad.backend_ws_url = "ftp://x";
    auto r = build_me_url(bad, Settings{}, {"g", "r", std::nullopt});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "WS 地址无效：翻译服务地址无效，请稍后重试。");
    EXPECT_EQ(query_of(build_me_url(config(), Settings{}, {"g", "r", std::nullopt}).value()).find("video_glossary"),
              std::string::npos);
}

}  // namespace
}  // namespace tsr
