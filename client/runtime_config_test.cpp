/*
 * Feeds short configuration texts to the loader and checks line syntax, default values, number
 * parsing and the JSON form. The number readers are called directly with one-entry maps, so each
 * odd value is tested apart from the line parser. The last test reads the embedded text, whose
 * values it doesn't fix.
 */
#include "client/runtime_config.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "common/json.hpp"

namespace tsr {
namespace {

TEST(RuntimeConfig, LineSyntax) {
    // One text covers many rules. The base URL loses the quotes at both ends, then its trailing
    // slashes. A line without an equals sign or starting with # sets nothing, so the WebSocket URL
    // keeps its default. Of a repeated key the last value wins, and U+3000 is trimmed like a
    // space.
    auto c = load_runtime_config_from_text(
        "# comment\r\n"
        "  BACKEND_BASE_URL  =  \"\"https://a.example/v1//\"  \r\n"
        "BACKEND_WS_URL wss://ignored\n"
        "#BACKEND_WS_URL=wss://commented\n"
        "TSR_TRANSLATOR_CLIENT_VERSION=1.0\n"
        "TSR_TRANSLATOR_CLIENT_VERSION=2.0\n"
        "\u3000CABLE_LOCAL_IDLE_SECONDS=-1\u3000\n",
        kEditionNormal);
    EXPECT_EQ(c.backend_base_url, "https://a.example/v1");
    EXPECT_EQ(c.backend_ws_url, kDefaultBackendWsUrl);
    EXPECT_EQ(c.client_version, "2.0");
    EXPECT_EQ(c.cable_idle_seconds, -1.0f);
    EXPECT_EQ(c.storage_id, "tsr-translator-prod-client");
    EXPECT_FALSE(c.test_build);
}

TEST(RuntimeConfig, QuotesInsideStayAndSlashOnlyUrlEmpties) {
    // Only quotes at the ends are stripped: "a"b"" becomes a"b, with the middle one kept.
    auto map = parse_key_value_lines({"K=\"a\"b\"\"", "U=///"});
    EXPECT_EQ(map["K"], "a\"b");
    // A key that is present beats the default even when trimming its slashes leaves nothing.
    auto c = load_runtime_config_from_text("BACKEND_WS_URL=///\n", kEditionNormal);
    EXPECT_EQ(c.backend_ws_url, "");
}

TEST(RuntimeConfig, StorageIdAndEdition) {
    // An empty value replaces the default prefix, but the edition's suffix is still added.
    EXPECT_EQ(load_runtime_config_from_text("TSR_TRANSLATOR_STORAGE_ID=\n", kEditionNormal).storage_id, "-client");
    EXPECT_EQ(load_runtime_config_from_text("", kEditionStreamer).storage_id, "tsr-translator-prod-streamer");
}

TEST(RuntimeConfig, U32Values) {
    struct Case {
        const char* value;
        std::uint32_t expected;
    } cases[] = {{"-5", 250}, {"word", 250}, {"4294967296", 250}, {"+7", 7}, {"+", 250},
                 {"", 250},   {"4294967295", 4294967295u}, {"12 3", 250}, {"0", 0}};
    // 4294967295 is the largest 32-bit value and is kept; one more falls back to 250. A plus sign
    // needs digits after it, and 0 counts as a real value.
    for (const auto& c : cases) {
        std::map<std::string, std::string> m{{"ME_LOCAL_RMS_THRESHOLD", c.value}};
        EXPECT_EQ(read_config_u32(m, "ME_LOCAL_RMS_THRESHOLD", 250), c.expected) << c.value;
    }
}

TEST(RuntimeConfig, F32Values) {
    struct Case {
        const char* value;
        float expected;
    } cases[] = {{"-1", -1.0f}, {"2.5", 2.5f}, {"+0.5", 0.5f}, {"1e1", 10.0f}, {"abc", 60.0f},
                 {"", 60.0f},   {"1.5s", 60.0f}, {"0", 0.0f}};
    for (const auto& c : cases) {
        std::map<std::string, std::string> m{{"K", c.value}};
        EXPECT_EQ(read_config_f32(m, "K", 60.0f), c.expected) << c.value;
    }
    // Infinity and NaN are accepted as values. NaN equals nothing, itself included, hence isnan.
    std::map<std::string, std::string> m{{"K", "inf"}, {"N", "NaN"}};
    EXPECT_TRUE(std::isinf(read_config_f32(m, "K", 1.0f)));
    EXPECT_TRUE(std::isnan(read_config_f32(m, "N", 1.0f)));
}

TEST(RuntimeConfig, JsonFormHasFixedOrderAndFloatForms) {
    auto c = load_runtime_config_from_text("BACKEND_BASE_URL=https://h\nBACKEND_WS_URL=wss://h\n", kEditionNormal);
    // Comparing the dumped text makes key order count, and 60.0 differ from 60.
    EXPECT_EQ(runtime_config_to_json(c).dump(),
              R"({"testBuild":false,"backendBaseUrl":"https://h","backendWsUrl":"wss://h",)"
              R"("storageId":"tsr-translator-prod-client","clientVersion":"1.6.6","cableIdleSeconds":60.0,)"
              R"("cableWakePrebufferSeconds":3.0,"cableWakeReplaySeconds":3.0,"cableWakeRmsThreshold":50,)"
              R"("meLocalRmsThreshold":250})");
}

TEST(RuntimeConfig, EmbeddedTextIsScrambledAndReadable) {
    std::string text = embedded_runtime_config_text();
    EXPECT_NE(text.find("BACKEND_BASE_URL="), std::string::npos);
    auto c = load_runtime_config(kEditionNormal);
    EXPECT_FALSE(c.backend_base_url.empty());
    EXPECT_TRUE(c.storage_id.ends_with("-client"));
}

}  // namespace
}  // namespace tsr
