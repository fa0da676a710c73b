/*
 * Pins down which JSON forms the two records accept, which they refuse, and which message a failed
 * check gives. The refusal tests start from valid input and mostly change one thing per row, so a
 * row that starts passing points to the rule that was loosened. Record-level cases go through the
 * strict parser first, while the reply cases also feed raw text to check how repeated keys are
 * treated. The range checks are exercised on a filled struct, without any JSON.
 */
#include "client/translator/audio_config.hpp"
#include "common/json.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace tsr {
namespace {

// Unparsable text is recorded as a failure, and null is returned so the test can go on. The rows
// below must therefore be valid JSON, which leaves the refusal to the record reader.
json parse(std::string_view text) {
    auto v = parse_strict(text);
    EXPECT_TRUE(v) << text;
    return v ? *v : json();
}

TEST(AudioUplinkPolicy, ObjectAndArrayFormsAndProtocolForms) {
    const Policy v3{3, AudioUplinkProtocol::V3};
    // An expected equals a plain value only when it holds one, so this also proves the read
    // succeeded.
    EXPECT_EQ(read_policy(parse(R"({"revision":3,"protocol":"tessarin.audio.v3"})")), v3);
    EXPECT_EQ(read_policy(parse(R"([3,"tessarin.audio.v3"])")), v3);
    EXPECT_EQ(read_policy(parse(R"({"protocol":{"tessarin.audio.v2":null},"revision":0})")),
              (Policy{0, AudioUplinkProtocol::V2}));

    // Among these, 3.0 is refused though it equals 3, because the revision must be written as an
    // integer, and 18446744073709551616 is 2^64, one more than 64 bits can hold. The object form
    // of the protocol fails with no key, with two keys, or with a value other than null.
    for (auto bad : {
             R"({"revision":3,"protocol":"tessarin.audio.v3","x":1})",
             R"({"revision":-1,"protocol":"tessarin.audio.v3"})",
             R"({"revision":3.0,"protocol":"tessarin.audio.v3"})",
             R"({"revision":3,"protocol":"TESSARIN.AUDIO.V3"})",
             R"({"revision":3})",
             R"({"revision":18446744073709551616,"protocol":"tessarin.audio.v3"})",
             R"([3])",
             R"([3,"tessarin.audio.v3",1])",
             R"({"revision":3,"protocol":{}})",
             R"({"revision":3,"protocol":{"tessarin.audio.v2":null,"tessarin.audio.v3":null}})",
             R"({"revision":3,"protocol":{"tessarin.audio.v2":1}})",
             R"({"revision":3,"protocol":null})",
             R"("tessarin.audio.v3")",
         }) {
        EXPECT_FALSE(read_policy(parse(bad))) << bad;
    }
}

TEST(AudioUplinkPolicy, ReplyWithoutUsableMemberGivesTheOneMessage) {
    EXPECT_EQ(parse_audio_uplink_policy(parse(R"({"audio_uplink":[7,"tessarin.audio.v2"],"foreign_streamer":true})")),
              (Policy{7, AudioUplinkProtocol::V2}));
    // A missing member, a null one, an empty record and a reply that is no object all have to look
    // the same to the user.
    for (auto bad : {R"({})", R"({"audio_uplink":null})", R"({"audio_uplink":{}})", R"([])"}) {
        auto r = parse_audio_uplink_policy(parse(bad));
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error(), "音频传输配置无效，请稍后重试");
    }
    // From the reply's text, as the status watcher reads it: a key given
    // twice in the policy leaves it in doubt; members it does not read may
    // repeat theirs.
    for (auto good : {R"({"audio_uplink":[7,"tessarin.audio.v2"],"x":{"y":1,"y":2}})",
                      R"({"x":1,"audio_uplink":[7,"tessarin.audio.v2"],"x":2,"foreign_streamer":1,"foreign_streamer":2})"})
        EXPECT_EQ(parse_audio_uplink_policy_text(good), (Policy{7, AudioUplinkProtocol::V2})) << good;
    // With later values kept, the second and third rows would collapse into valid policies, so
    // they show that strictness reaches inside the member and its nested objects.
    for (auto bad : {R"({"audio_uplink":[1,"tessarin.audio.v2"],"audio_uplink":null})",
                     R"({"audio_uplink":{"revision":1,"protocol":"tessarin.audio.v2","revision":2}})",
                     R"({"audio_uplink":{"revision":1,"protocol":{"tessarin.audio.v2":null,"tessarin.audio.v2":null}}})",
                     R"()"}) {
        auto r = parse_audio_uplink_policy_text(bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error(), "音频传输配置无效，请稍后重试");
    }
}

// The refusal test edits this text by substring, so its spacing and number spelling must match the
// fragments searched for there.
constexpr const char* kGoodConfig =
    R"({"revision":1,"start_threshold":0.5,"continuation_threshold":0.35,"prefix_padding_ms":300,)"
    R"("silence_duration_ms":500,"cable_min_voiced_ms":200,"cable_voiced_threshold":0.5,"me_min_voiced_ms":100})";

TEST(ClientAudioConfigReader, FormsAndRefusals) {
    auto c = read_client_audio_config(parse(kGoodConfig));
    ASSERT_TRUE(c) << c.error();
    EXPECT_EQ(*c, (ClientAudioConfig{1, 0.5f, 0.35f, 300, 500, 200, 0.5f, 100}));
    // A negative revision and the integer 1 as a threshold are both fine at this stage, as reading
    // does not check ranges.
    EXPECT_EQ(read_client_audio_config(parse(R"([-4,1,0.35,300,500,200,0.5,100])")),
              (ClientAudioConfig{-4, 1.0f, 0.35f, 300, 500, 200, 0.5f, 100}));

    // The fragment must occur in the good text: otherwise find gives npos and replace throws
    // out_of_range.
    auto with = [](std::string_view from, std::string_view to) {
        std::string s = kGoodConfig;
        s.replace(s.find(from), from.size(), to);
        return s;
    };
    // 4294967296 is 2^32 and 9223372036854775808 is 2^63, each one past its field's maximum. 3e2
    // equals 300 but is written as a floating-point number, so an integer field refuses it. The
    // array is one element short.
    for (auto bad : {
             with(R"(,"me_min_voiced_ms":100)", ""),
             with(R"("me_min_voiced_ms":100)", R"("me_min_voiced_ms":100,"extra":1)"),
             with(R"("prefix_padding_ms":300)", R"("prefix_padding_ms":4294967296)"),
             with(R"("prefix_padding_ms":300)", R"("prefix_padding_ms":3e2)"),
             with(R"("revision":1)", R"("revision":9223372036854775808)"),
             with(R"("start_threshold":0.5)", R"("start_threshold":"0.5")"),
             std::string(R"([1,0.5,0.35,300,500,200,0.5])"),
         }) {
        EXPECT_FALSE(read_client_audio_config(parse(bad))) << bad;
    }
}

TEST(ClientAudioConfigChecks, FirstFailingCheckIsReported) {
    // Every case starts from these values, so they must pass all checks themselves.
    const ClientAudioConfig good{1, 0.5f, 0.35f, 300, 500, 200, 0.5f, 100};
    ASSERT_EQ(validate_client_audio_config(good), std::nullopt);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        // A plain function pointer takes only lambdas without captures, so NaN and infinity are
        // handed in as arguments.
        void (*change)(ClientAudioConfig&, float, float);
        const char* message;  // null: passes
    };
    // Most limits are probed on both sides, such as 1000 and 1001 ms of padding. 1.0000001f rounds
    // to the first float above 1. 1e-45f becomes the smallest positive float and passes, but the
    // continuation threshold has to drop with it, since it may not exceed the start threshold.
    const Case cases[] = {
        {[](auto& c, float, float) { c.revision = -1; }, "配置版本无效"},
        {[](auto& c, float, float) { c.start_threshold = 0; }, "起声阈值必须大于 0 且不超过 1"},
        {[](auto& c, float n, float) { c.start_threshold = n; }, "起声阈值必须大于 0 且不超过 1"},
        {[](auto& c, float, float i) { c.start_threshold = i; }, "起声阈值必须大于 0 且不超过 1"},
        {[](auto& c, float, float) { c.start_threshold = 1.0000001f; }, "起声阈值必须大于 0 且不超过 1"},
        {[](auto& c, float, float) { c.start_threshold = 1e-45f, c.continuation_threshold = 1e-45f; }, nullptr},
        {[](auto& c, float, float) { c.continuation_threshold = 0.5f; }, nullptr},
        {[](auto& c, float, float) { c.continuation_threshold = 0.6f; }, "续接阈值必须大于 0 且不超过起声阈值"},
        {[](auto& c, float, float) { c.continuation_threshold = -0.1f; }, "续接阈值必须大于 0 且不超过起声阈值"},
        {[](auto& c, float, float) { c.prefix_padding_ms = 1000; }, nullptr},
        {[](auto& c, float, float) { c.prefix_padding_ms = 1001; }, "前置音频必须在 0–1000 毫秒之间"},
        {[](auto& c, float, float) { c.silence_duration_ms = 31; }, "结束等待必须在 32–2000 毫秒之间"},
        {[](auto& c, float, float) { c.silence_duration_ms = 32; }, nullptr},
        {[](auto& c, float, float) { c.silence_duration_ms = 2000; }, nullptr},
        {[](auto& c, float, float) { c.silence_duration_ms = 2001; }, "结束等待必须在 32–2000 毫秒之间"},
        {[](auto& c, float, float) { c.cable_min_voiced_ms = 31; }, "队友最短有效人声时长必须在 32–2000 毫秒之间"},
        {[](auto& c, float, float) { c.cable_min_voiced_ms = 2001; }, "队友最短有效人声时长必须在 32–2000 毫秒之间"},
        {[](auto& c, float n, float) { c.cable_voiced_threshold = n; }, "有效人声概率门槛必须大于 0 且不超过 1"},
        {[](auto& c, float, float) { c.me_min_voiced_ms = 20; }, nullptr},
        {[](auto& c, float, float) { c.me_min_voiced_ms = 19; }, "麦克风最短有效音频时长必须在 20–2000 毫秒之间"},
        {[](auto& c, float, float) { c.me_min_voiced_ms = 2001; }, "麦克风最短有效音频时长必须在 20–2000 毫秒之间"},
        // Several out of range: only the first in the table's order.
        {[](auto& c, float, float) { c.me_min_voiced_ms = 0, c.prefix_padding_ms = 5000; },
         "前置音频必须在 0–1000 毫秒之间"},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        // A fresh copy for each case keeps one change from leaking into the next.
        auto c = good;
        cases[i].change(c, nan, inf);
        auto got = validate_client_audio_config(c);
        // A string cannot be built from a null pointer, so passing cases are compared with nullopt
        // separately. The index is printed because the lambdas have no readable form.
        if (cases[i].message) {
            EXPECT_EQ(got, std::optional<std::string>(cases[i].message)) << "case " << i;
        } else {
            EXPECT_EQ(got, std::nullopt) << "case " << i;
        }
    }
}

}  // namespace
}  // namespace tsr
