/*
 * Pins down what each lane shows for a given lane state: texts, colours and reveal steps, plus the
 * colour and error-code lookups beneath them. The caption tests set fields of a LaneState by hand
 * and rebuild with build_lane_captions, so no queue or router takes part. Within a test the same
 * state is edited step by step and each block inherits what the earlier ones left, so moving a
 * line can change what later expectations see.
 */
#include "subtitle/lane_captions.hpp"

#include <gtest/gtest.h>

#include "common/testing/subtitle_samples.hpp"
#include "subtitle/lane_test_support.hpp"

namespace tsr {
namespace {

using lane_testing::T0;
using testing::sample_design;
using testing::sample_render_settings;

constexpr Rgba kWhite{1, 1, 1, 1};
// This is #ffce6b: 206 / 255 = 0.807843 and 107 / 255 = 0.419608.
constexpr Rgba kAmber{1.0f, 0.807843f, 0.419608f, 1};

// The tolerance lies far below one step of an 8-bit channel (1 / 255, about 0.0039), so a colour
// one step off fails while the six-decimal literals still pass.
void expect_colour(Rgba got, Rgba want, const std::string& what) {
    EXPECT_NEAR(got.r, want.r, 1e-5) << what;
    EXPECT_NEAR(got.g, want.g, 1e-5) << what;
    EXPECT_NEAR(got.b, want.b, 1e-5) << what;
    EXPECT_NEAR(got.a, want.a, 1e-5) << what;
}

LaneState plain_lanes() {
    RenderSettings s = sample_render_settings();
    s.overlay_cable_color = "#fbfcfd";
    s.overlay_me_color = "#9be7ff";
    return create_lane_state(s, T0);
}

TEST(LaneCaptions, ColourTextsReadOneWay) {
    // The leading "#" may be missing or doubled and letter case does not matter, but six
    // hexadecimal digits must remain: five, seven or a stray "g" give the white fallback.
    // Hexadecimal 80 is 128, hence 128 / 255 and not 0.5.
    const std::pair<const char*, Rgba> cases[] = {
        {"#FF8000", {1, 128 / 255.0f, 0, 1}}, {"  ##ff8000 ", {1, 128 / 255.0f, 0, 1}},
        {"ff8000", {1, 128 / 255.0f, 0, 1}},  {"#fff", kWhite},
        {"#ff800", kWhite},                  {"#ff80000", kWhite},
        {"#ff80g0", kWhite},                 {"", kWhite},
    };
    for (const auto& [text, want] : cases) expect_colour(parse_hex_color(text), want, text);
}

TEST(LaneCaptions, ErrorCodesAndLanguageNames) {
    // The code is cut at the first ASCII colon, then trimmed and upper-cased, so "
    // me_request_busy  :x" finds the same entry as the plain code. Title and advice are looked up
    // separately: HISTORY_TOGGLE_FAILED has its own advice under the general title.
    const std::tuple<const char*, std::string_view, std::string_view> cases[] = {
        {"ME_REQUEST_BUSY: still working", "请稍候再说", "前面的语音仍在处理，请稍候重新说话。"},
        {"  me_request_busy  :x", "请稍候再说", "前面的语音仍在处理，请稍候重新说话。"},
        {"SESSION_REVOKED", "登录已失效", "登录已失效，请重新登录。"},
        {"HISTORY_TOGGLE_FAILED: no window", "翻译异常", "历史窗口打开失败，请重试。"},
        {"NOT_A_CODE: x", "翻译异常", "翻译异常，请稍后重试。"},
        {"服务器出错：ME_REQUEST_BUSY", "翻译异常", "翻译异常，请稍后重试。"},  // the full-width colon does not split
        {"", "翻译异常", "翻译异常，请稍后重试。"},
    };
    for (const auto& [message, title, advice] : cases) {
        EXPECT_EQ(error_title_for_code(message), title) << message;
        EXPECT_EQ(error_message_for_code(message), advice) << message;
    }
    EXPECT_EQ(language_display_name("ja"), "日语");
    EXPECT_EQ(language_display_name("th"), "泰语");
    // Unlike error codes, language codes must match exactly: "JA" is not folded to "ja" and falls
    // back to English as an unknown code does.
    for (const char* other : {"en", "EN", "JA", "jpn", "", "x"}) EXPECT_EQ(language_display_name(other), "英语") << other;
}

// The distance quoted first is the sum of the channel differences, (96 + 21 + 2) / 255 = 0.467. In
// the light case #ffce6b lies (4 + 46 + 146) / 255 = 0.769 from #fbfcfd, against 0.467 for
// #9be7ff, so amber wins.
TEST(LaneCaptions, DistinctColourStaysApart) {
    LaneState lanes = plain_lanes();
    // #fbfcfd against #9be7ff is far enough (about 0.467).
    expect_colour(distinct_text_colour(lanes, parse_hex_color("#9be7ff")), parse_hex_color("#fbfcfd"), "far");
    // Against itself: light, #ffce6b is further than #9be7ff.
    expect_colour(distinct_text_colour(lanes, parse_hex_color("#fbfcfd")), kAmber, "light");
    // One blue step away from the colour asked about, the cable colour is too close to use, and a
    // dark text gets #783f38 instead of amber.
    lanes.settings.overlay_cable_color = "#24526a";
    expect_colour(distinct_text_colour(lanes, parse_hex_color("#24526b")), parse_hex_color("#783f38"), "dark");
    lanes.design = sample_design();
    // The typecard theme has its own answer: #24526a is 224 / 255 = 0.878 from black, further than
    // the pair accepted above, and still is not taken.
    lanes.design->theme = "typecard";
    expect_colour(distinct_text_colour(lanes, parse_hex_color("#000000")), parse_hex_color("#d5f99b"), "typecard");
}

TEST(LaneCaptions, TeammateCards) {
    LaneState lanes = plain_lanes();
    lanes.session_running = true;
    lanes.team_status = kTeamPaused;
    lanes.settings.teammate_pause_shortcut = "F8";
    auto team = build_lane_captions(lanes).team;
    EXPECT_EQ(team.tag, "队友");
    EXPECT_EQ(team.primary, "翻译已暂停");
    EXPECT_EQ(team.secondary, "按 F8 恢复队友翻译");
    EXPECT_TRUE(team.pause_hint);
    EXPECT_FALSE(team.secondary_en);
    expect_colour(team.secondary_colour, kAmber, "hint");

    lanes.team_status = kTeamWaiting;
    lanes.settings.teammate_pause_shortcut.clear();
    EXPECT_EQ(build_lane_captions(lanes).team.secondary, "请在翻译设置中绑定暂停快捷键");
    lanes.settings.teammate_pause_shortcut = "F8";
    lanes.settings.streamer_dual_subtitle_enabled = true;
    EXPECT_EQ(build_lane_captions(lanes).team.secondary, "按 F8 暂停字幕监听");
    lanes.settings.streamer_dual_subtitle_enabled = false;

    lanes.session_running = false;
    lanes.team_status = kTeamShowing;
    lanes.team_zh = "—";
    team = build_lane_captions(lanes).team;
    EXPECT_EQ(team.primary, "等待队友说话…");
    EXPECT_EQ(team.secondary, "");

    // The service message travels in team_zh. Its code picks title and advice, and the rest, here
    // 502, does not reach the card.
    lanes.team_status = kTeamError;
    lanes.team_zh = "UPSTREAM_ERROR: 502";
    lanes.design = sample_design();  // an error card keeps its own colours on a dark card
    lanes.design->theme = "neon";
    team = build_lane_captions(lanes).team;
    EXPECT_EQ(team.tag, "错误");
    EXPECT_EQ(team.primary, "服务器暂时异常");
    EXPECT_EQ(team.secondary, "本句翻译失败，请稍后重试。");
    EXPECT_TRUE(team.status_style);
    expect_colour(team.primary_colour, {1.0f, 0.886275f, 0.843137f, 1}, "error title");
    expect_colour(team.secondary_colour, {0.862745f, 0.862745f, 0.862745f, 0.705882f}, "status grey");

    lanes.design.reset();
    lanes.settings.video_subtitles = true;
    lanes.team_status = kTeamIdle;
    lanes.team_en = "detail";
    team = build_lane_captions(lanes).team;
    EXPECT_EQ(team.tag, "");
    EXPECT_EQ(team.primary, "");
    EXPECT_EQ(team.secondary, "");
}

TEST(LaneCaptions, ShowingCaptionsTakeDesignColoursAndReveal) {
    LaneState lanes = plain_lanes();
    lanes.design = sample_design();  // glass, ink #ffffff, meInk #ffd36e
    lanes.team_status = kTeamShowing;
    lanes.team_zh = "转 B";
    lanes.team_en = "Rotate B";
    // Reveal steps belong to the exact text they were made for. The first text equals team_zh, so
    // its step passes through; "Rotate" differs from "Rotate B", so its step is dropped rather
    // than applied to other characters.
    lanes.team_caption.zh = {"转 B", {RevealStep{T0, 2, 1}}};
    lanes.team_caption.en = {"Rotate", {RevealStep{T0, 0, 6}}};
    auto team = build_lane_captions(lanes).team;
    EXPECT_EQ(team.primary_reveal, (std::vector<RevealStep>{{T0, 2, 1}}));
    EXPECT_TRUE(team.secondary_reveal.empty());  // the text moved on
    expect_colour(team.primary_colour, kWhite, "ink");
    expect_colour(team.secondary_colour, {1, 1, 1, 0.78f}, "ink at the secondary opacity");
    lanes.design->original = false;
    EXPECT_EQ(build_lane_captions(lanes).team.secondary, "");

    lanes.me_status = kMeShowing;
    lanes.me_zh = "收到";
    lanes.me_en = "Copy";
    // me_anchor picks the primary row: false puts me_en there, true puts me_zh, where a text of
    // spaces becomes the dash.
    lanes.me_anchor = false;
    auto me = build_lane_captions(lanes).me;
    EXPECT_EQ(me.primary, "Copy");
    EXPECT_TRUE(me.primary_en);
    lanes.me_anchor = true;
    lanes.me_zh = "  ";
    me = build_lane_captions(lanes).me;
    EXPECT_EQ(me.primary, "—");
    expect_colour(me.tag_colour, parse_hex_color("#ffd36e"), "meInk");

    lanes.blocked = true;
    me = build_lane_captions(lanes).me;
    EXPECT_EQ(me.tag, "我");
    EXPECT_EQ(me.primary, kBlockedCaptionMessage);
    EXPECT_EQ(me.secondary, "");
}

TEST(LaneCaptions, MeStatusTexts) {
    LaneState lanes = plain_lanes();
    const std::tuple<std::uint8_t, bool, const char*> cases[] = {
        {kMeNone, false, "按住说话键说中文…"},
        {kMeNone, true, "按住说话键说日语…"},
        {kMeIdle, false, "语音链路已待机"},
        {kMeListening, false, "正在听你说话…"},
        {kMeListening, true, "正在听你说日语…"},
        {kMeReleased, false, "正在翻译…"},
    };
    lanes.settings.communication_language = "ja";
    for (const auto& [status, streamer, text] : cases) {
        lanes.me_status = status;
        lanes.settings.streamer_mode = streamer;
        EXPECT_EQ(build_lane_captions(lanes).me.primary, text) << int(status) << streamer;
    }
    // Holding the key recolours the tag to #d6f7ff (214, 247, 255).
    lanes.pressed = true;
    lanes.me_status = kMeListening;
    auto me = build_lane_captions(lanes).me;
    EXPECT_TRUE(me.talk_key_held);
    expect_colour(me.tag_colour, {0.839216f, 0.968627f, 1.0f, 1}, "held");
}

TEST(LaneCaptions, StreamerCaptionModeDrawsTheRememberedSlots) {
    LaneState lanes = plain_lanes();
    lanes.settings.streamer_dual_subtitle_enabled = true;
    lanes.settings.cable_enabled = false;
    SubtitleEvent incoming = lane_testing::lane_event("subtitle_partial", "me", "t", 1, "你好", "Hello");
    // me_status is left untouched: in this mode the text comes from the remembered slot, while
    // me_caption still lends its reveal step because its text matches.
    lanes.remembered_events[2] = incoming;
    lanes.me_caption.zh = {"你好", {RevealStep{T0, 1, 1}}};
    auto captions = build_lane_captions(lanes);
    EXPECT_EQ(captions.team.primary, "");
    EXPECT_EQ(captions.me.tag, "");
    EXPECT_EQ(captions.me.primary, "你好");
    EXPECT_EQ(captions.me.secondary, "Hello");
    EXPECT_EQ(captions.me.primary_reveal.size(), 1u);
    expect_colour(captions.me.primary_colour, parse_hex_color("#9be7ff"), "accent");
    expect_colour(captions.me.secondary_colour, parse_hex_color("#fbfcfd"), "distinct");
    lanes.blocked = true;
    EXPECT_EQ(build_lane_captions(lanes).me.primary, kBlockedCaptionMessage);
}

}  // namespace
}  // namespace tsr
