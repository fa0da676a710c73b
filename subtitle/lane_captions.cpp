/*
 * Turns a lane state into the two captions to draw, one for the teammate and one for the player,
 * with their texts, colours, flags and reveal steps. Texts and base colours are chosen by lane
 * status; the design, the video switch, the contrast correction and the blocked message are then
 * laid over them in that order, so a later step may overwrite an earlier one. When the live card
 * is in use a shorter path reads the remembered events instead. Both paths end in
 * build_lane_captions, which cuts long texts to their newest part. The state is only read, and the
 * error, colour and language lookups work without it.
 */
#include "subtitle/lane_captions.hpp"

#include <array>
#include <cmath>

#include "common/text.hpp"
#include "subtitle/caption_contrast.hpp"

namespace tsr {

namespace {

// Channels are fractions of 255: 0.807843 is 206 and 0.419608 is 107, so this is the
// rgba(255,206,107,1) a plain teammate tag shows.
constexpr Rgba kAmber{1.0f, 0.807843f, 0.419608f, 1};
constexpr Rgba kErrorTag{1.0f, 0.603922f, 0.486275f, 1};
constexpr Rgba kErrorTitle{1.0f, 0.886275f, 0.843137f, 1};
constexpr Rgba kStatusGrey{0.862745f, 0.862745f, 0.862745f, 0.705882f};
// The two tag colours tell a held talk key from a released one. A design replaces both with its
// own ink.
constexpr Rgba kMeTag{0.498039f, 0.862745f, 1.0f, 1};
constexpr Rgba kMeTagHeld{0.839216f, 0.968627f, 1.0f, 1};
constexpr Rgba kPlainInk{0.984314f, 0.988235f, 0.992157f, 1};  // #fbfcfd
constexpr Rgba kPlainMeInk{0.607843f, 0.905882f, 1.0f, 1};      // #9be7ff

struct ErrorText {
    std::string_view code;
    std::string_view title;  // empty: the default title
    std::string_view advice;
};

constexpr std::string_view kDefaultErrorTitle = "翻译异常";
constexpr std::string_view kDefaultErrorAdvice = "翻译异常，请稍后重试。";

// Codes are matched after upper-casing the message's code, so they must be written in capitals
// here. Keep the array size equal to the number of rows: a spare row would have an empty code,
// match a message without a code and give it empty advice.
constexpr std::array<ErrorText, 25> kErrorTexts = {{
    {"INTERNAL", "翻译服务异常", "翻译服务异常，请稍后重试。"},
    {"BAD_REQUEST", "翻译请求异常", "请求无效，请重新开始翻译。"},
    {"OVERLAY_WINDOW_FAILED", "字幕窗口异常", "字幕窗口打开失败，请重试。"},
    {"NO_TRANSLATION_CHANNEL", "没有可用线路", "没有可用线路，请至少启用一条。"},
    {"SESSION_REPLACED", "会话已被接管", "翻译已在另一台设备或网络启动。"},
    {"SESSION_REVOKED", "登录已失效", "登录已失效，请重新登录。"},
    {"TTS_REPLAY_HOTKEY_FAILED", "语音重播异常", "语音重播键失效，请重新绑定。"},
    {"HISTORY_TOGGLE_FAILED", "", "历史窗口打开失败，请重试。"},
    {"HISTORY_HOTKEY_FAILED", "", "历史快捷键失效，请重新绑定。"},
    {"TTS_OUTPUT_FAILED", "语音播放异常", "文字仍可用，请检查播放设备。"},
    {"CABLE_CAPTURE_FAILED", "队友语音设备异常", "请检查或重选队友声音设备。"},
    {"MIC_CAPTURE_FAILED", "麦克风异常", "请检查或重选麦克风。"},
    {"PTT_HOTKEY_FAILED", "说话键异常", "说话键失效，请重新绑定。"},
    {"PTT_COMMIT_QUEUE_FAILED", "语音发送失败", "语音发送失败，请重新开始。"},
    {"PTT_COMMIT_TIMEOUT", "语音提交超时", "本句已跳过，请重新说话。"},
    {"UPSTREAM_ERROR", "服务器暂时异常", "本句翻译失败，请稍后重试。"},
    {"UPSTREAM_RATE_LIMITED", "上游服务繁忙", "上游繁忙，请稍后重试本句。"},
    {"ME_REQUEST_COOLDOWN", "说话过于频繁", "连续打断过于频繁，请稍候重新说话。"},
    {"ME_REQUEST_BUSY", "请稍候再说", "前面的语音仍在处理，请稍候重新说话。"},
    {"RATE_LIMITED", "服务器繁忙", "服务器繁忙，正在自动重试。"},
    {"SEND_FAILED", "翻译连接异常", "发送失败，正在自动重试。"},
    {"CONNECTION_LOST", "翻译连接中断", "连接中断，正在自动重试。"},
    {"CONNECT_FAILED", "翻译连接失败", "连接失败，正在自动重试。"},
    {"STARTUP_CONNECT_FAILED", "翻译连接失败", "连接失败，请检查网络后重试。"},
    {"CLIENT_UPDATE_REQUIRED", "请更新客户端", "请更新客户端至最新版本后重试。"},
}};

struct LanguageName {
    std::string_view code;
    std::string_view name;
};
// Codes match exactly, case included; "JA" or "ja-JP" would not find the first row.
constexpr std::array<LanguageName, 9> kLanguageNames = {{
    {"ja", "日语"}, {"de", "德语"}, {"it", "意大利语"}, {"pt", "葡萄牙语"}, {"es", "西班牙语"},
    {"ko", "韩语"}, {"fr", "法语"}, {"ru", "俄语"}, {"th", "泰语"},
}};

// The pointer leads into the constant table and stays valid; null means the code has no row.
const ErrorText* find_error(std::string_view message) {
    const std::string code = message_error_code(message);
    for (const auto& e : kErrorTexts)
        if (e.code == code) return &e;
    return nullptr;
}

// The placeholder for a blank caption counts as blank too, but a text made of spaces does not.
bool blank_text(std::string_view text) { return text.empty() || text == kBlankCaptionText; }

float secondary_opacity(std::string_view theme) {
    if (theme == "typecard" || theme == "radio") return 0.85f;
    if (theme == "gummy") return 0.82f;
    return 0.78f;
}

// Steps belong to one exact text. When the caption shows something else, such as a waiting message
// or a placeholder, they are dropped instead of being applied to the wrong text.
std::vector<RevealStep> steps_if(const RevealText& line, std::string_view text) {
    return line.text == text ? line.steps : std::vector<RevealStep>{};
}

std::string default_me_hint(const LaneState& lanes) {
    const auto& s = lanes.settings;
    // Tested before streamer_mode, so the listening hint wins when both settings are on.
    if (s.streamer_dual_subtitle_enabled) return lanes.mic_paused ? "字幕监听已暂停" : "正在监听麦克风…";
    if (s.streamer_mode)
        return "按住说话键说" + std::string(language_display_name(s.communication_language)) + "…";
    return "按住说话键说中文…";
}

LaneCaption streamer_team_caption(const LaneState& lanes, Rgba accent, Rgba distinct) {
    LaneCaption c;
    // With nothing remembered in this slot both texts stay empty; no waiting message takes their
    // place.
    if (const auto& slot = lanes.remembered_events[1]) {
        c.primary = slot->zh;
        c.secondary = slot->en;
    }
    c.tag_colour = c.primary_colour = accent;
    c.secondary_colour = distinct;
    c.secondary_en = true;
    return c;
}

// A lane's error card: a short title and an advice sentence.
void error_card(LaneCaption& c, std::string_view message) {
    // This tag is also a marker: lane_captions_uncut compares the teammate tag with the same text
    // to keep the design's ink off an error card. Change it in both places or not at all.
    c.tag = "错误";
    c.primary = error_title_for_code(message);
    c.secondary = error_message_for_code(message);
    c.tag_colour = kErrorTag;
    c.primary_colour = kErrorTitle;
    c.secondary_colour = kStatusGrey;
    // The caller may have set these flags for a normal caption already, so they are reset here.
    c.talk_key_held = false;
    c.secondary_en = false;
    c.status_style = true;
}

LaneCaption team_caption(const LaneState& lanes, Rgba ink) {
    LaneCaption c;
    c.tag = "队友";
    c.tag_colour = kAmber;
    c.primary_colour = c.secondary_colour = ink;
    c.secondary_en = true;
    switch (lanes.team_status) {
    case kTeamPaused:
        c.primary = "翻译已暂停";
        c.primary_colour = kAmber;
        break;
    case kTeamShowing:
        // One text with content is enough to show both as they are; the waiting message appears
        // only when both are blank.
        if (!blank_text(lanes.team_zh) || !blank_text(lanes.team_en)) {
            c.primary = lanes.team_zh;
            c.secondary = lanes.team_en;
            c.primary_reveal = steps_if(lanes.team_caption.zh, c.primary);
            c.secondary_reveal = steps_if(lanes.team_caption.en, c.secondary);
        } else {
            c.primary = "等待队友说话…";
        }
        break;
    case kTeamIdle:
        c.tag = "空闲";
        c.primary = lanes.team_zh.empty() ? "队友翻译已闲置" : lanes.team_zh;
        c.secondary = lanes.team_en;
        c.secondary_colour = kStatusGrey;
        c.secondary_en = false;
        c.status_style = true;
        break;
    case kTeamError:
        // In the error state team_zh holds the error message, code first, and not a caption.
        error_card(c, lanes.team_zh);
        break;
    default:  // waiting
        c.primary = "等待队友说话…";
        break;
    }
    const bool paused = lanes.team_status == kTeamPaused;
    // The hint depends on the status, not on the text: a showing lane with two blank texts also
    // reads as waiting but gets no hint. With the shortcut "F8", a paused lane outside dual mode
    // shows "按 F8 恢复队友翻译".
    if ((paused || lanes.team_status == kTeamWaiting) && lanes.session_running) {
        const auto& s = lanes.settings;
        if (s.teammate_pause_shortcut.empty()) {
            c.secondary = "请在翻译设置中绑定暂停快捷键";
        } else {
            c.secondary = "按 " + s.teammate_pause_shortcut + " " + (paused ? "恢复" : "暂停") +
                          (s.streamer_dual_subtitle_enabled ? "字幕监听" : "队友翻译");
        }
        c.secondary_colour = c.tag_colour = kAmber;
        c.secondary_en = false;
        // Tells the later design step to leave the secondary line amber instead of repainting it
        // with the design's ink.
        c.pause_hint = true;
    }
    return c;
}

LaneCaption me_caption(const LaneState& lanes, Rgba ink) {
    LaneCaption c;
    c.tag = "我";
    c.tag_colour = lanes.pressed ? kMeTagHeld : kMeTag;
    c.primary_colour = c.secondary_colour = ink;
    c.talk_key_held = lanes.pressed;
    const auto& model = lanes.me_caption;
    // Shared by a showing lane whose texts are both blank and by statuses without a case of their
    // own.
    auto hint = [&] {
        c.primary = default_me_hint(lanes);
        c.secondary_en = true;
    };
    switch (lanes.me_status) {
    case kMeIdle: c.primary = "语音链路已待机"; break;
    case kMeListening:
        c.primary = lanes.settings.streamer_mode
                        ? "正在听你说" + std::string(language_display_name(lanes.settings.communication_language)) + "…"
                        : "正在听你说话…";
        break;
    case kMeReleased: c.primary = "正在翻译…"; break;
    case kMeShowing:
        if (blank_text(lanes.me_zh) && blank_text(lanes.me_en)) {
            hint();
        } else if (lanes.me_anchor) {
            // Here the spoken text stays on top. If it is only white space the placeholder stands
            // in, and its steps are kept only if the reveal model holds that same placeholder.
            c.primary = trim_unicode_white_space(lanes.me_zh).empty() ? std::string(kBlankCaptionText) : lanes.me_zh;
            c.secondary = lanes.me_en;
            c.secondary_en = true;
            c.primary_reveal = steps_if(model.zh, c.primary);
            c.secondary_reveal = steps_if(model.en, c.secondary);
        } else if (lanes.me_en == kBlankCaptionText) {
            // The translation is still the placeholder, so the spoken text goes on top and the
            // placeholder below, the reverse of the finished order in the next branch.
            c.primary = lanes.me_zh;
            c.secondary = std::string(kBlankCaptionText);
            c.secondary_en = true;
            c.primary_reveal = steps_if(model.zh, c.primary);
            c.secondary_reveal = steps_if(model.en, c.secondary);
        } else {
            c.primary = lanes.me_en;
            c.secondary = lanes.me_zh;
            c.primary_en = true;
            // The lines are swapped here, so their steps must be taken from the opposite halves of
            // the model.
            c.primary_reveal = steps_if(model.en, c.primary);
            c.secondary_reveal = steps_if(model.zh, c.secondary);
        }
        break;
    case kMeError:
        error_card(c, lanes.me_zh);
        break;
    default: hint(); break;
    }
    return c;
}

}  // namespace

// Accepts exactly six hex digits of either case, after trimming white space and any number of
// leading "#". Short forms, alpha digits and other characters give no value, which lets each
// caller choose its own fallback. "#9be7ff" becomes 155, 231 and 255, each divided by 255, with
// alpha 1.
std::optional<Rgba> read_hex_color(std::string_view text) {
    text = trim_unicode_white_space(text);
    while (text.starts_with('#')) text.remove_prefix(1);
    if (text.size() != 6) return std::nullopt;
    std::uint32_t value = 0;
    for (char ch : text) {
        int digit = -1;
        if (ch >= '0' && ch <= '9') digit = ch - '0';
        if (ch >= 'a' && ch <= 'f') digit = ch - 'a' + 10;
        if (ch >= 'A' && ch <= 'F') digit = ch - 'A' + 10;
        if (digit < 0) return std::nullopt;
        value = value * 16 + static_cast<std::uint32_t>(digit);
    }
    return Rgba{static_cast<float>((value >> 16) & 0xff) / 255.0f, static_cast<float>((value >> 8) & 0xff) / 255.0f,
                static_cast<float>(value & 0xff) / 255.0f, 1.0f};
}

Rgba parse_hex_color(std::string_view text) { return read_hex_color(text).value_or(Rgba{1, 1, 1, 1}); }

Rgba with_alpha(Rgba colour, float alpha) {
    colour.a = alpha;
    return colour;
}

// Picks a second colour that can be told apart from the given one. The preferred ink is used if
// its channel differences add up to at least 0.25; otherwise one of two fixed colours is taken,
// whichever lies farther away.
Rgba distinct_text_colour(const LaneState& lanes, Rgba colour) {
    Rgba candidate = kPlainInk;
    if (lanes.design)
        candidate = lanes.design->theme == "typecard" ? Rgba{0.835294f, 0.976471f, 0.607843f, 1}
                                                      : read_hex_color(lanes.design->ink).value_or(kPlainInk);
    else
        candidate = read_hex_color(lanes.settings.overlay_cable_color).value_or(kPlainInk);
    auto distance = [&](Rgba x) { return std::abs(x.r - colour.r) + std::abs(x.g - colour.g) + std::abs(x.b - colour.b); };
    if (distance(candidate) >= 0.25f) return candidate;
    // Example: if colour and candidate are both #9be7ff, the distance is 0 and the channel sum
    // about 2.51, so it counts as light. Amber is about 1.07 away and kPlainMeInk 0, so amber is
    // returned.
    const bool light = colour.r + colour.g + colour.b > 1.5f;
    const Rgba first = light ? kAmber : Rgba{0.141176f, 0.321569f, 0.415686f, 1};
    const Rgba second = light ? kPlainMeInk : Rgba{0.470588f, 0.247059f, 0.219608f, 1};
    return distance(second) > distance(first) ? second : first;
}

// Takes the part before the first colon, or the whole message if there is none: " session_revoked:
// detail" gives "SESSION_REVOKED". Only ASCII letters are raised.
std::string message_error_code(std::string_view message) {
    const auto colon = message.find(':');
    std::string code(trim_unicode_white_space(message.substr(0, colon)));
    for (char& ch : code)
        if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
    return code;
}

std::string_view error_title_for_code(std::string_view message) {
    const ErrorText* e = find_error(message);
    // A row may leave its title empty and still have its own advice, as HISTORY_TOGGLE_FAILED
    // does; it then shares the default title with unknown codes.
    return e && !e->title.empty() ? e->title : kDefaultErrorTitle;
}

std::string_view error_message_for_code(std::string_view message) {
    const ErrorText* e = find_error(message);
    return e ? e->advice : kDefaultErrorAdvice;
}

std::string_view language_display_name(std::string_view code) {
    for (const auto& l : kLanguageNames)
        if (l.code == code) return l.name;
    // English has no row of its own, so its code ends here together with unknown and empty ones.
    return "英语";
}

// Replaces texts, steps and text flags but keeps the colours and talk_key_held of the caption
// passed in, so the message appears in the lane's current look.
LaneCaption blocked_lane_caption(LaneCaption c) {
    c.tag = "我";
    c.primary = std::string(kBlockedCaptionMessage);
    c.secondary.clear();
    c.primary_reveal.clear();
    c.secondary_reveal.clear();
    c.status_style = false;
    c.primary_en = false;
    return c;
}

LaneCaption slot_lane_caption(const std::optional<SubtitleEvent>& slot, Rgba main, Rgba secondary,
                              const LaneState& lanes, bool with_steps) {
    LaneCaption c;
    if (slot) {
        c.primary = slot->zh;
        c.secondary = slot->en;
    }
    // The steps come from the player's reveal model, so with_steps makes sense only for that
    // lane's slot.
    if (with_steps) {
        c.primary_reveal = steps_if(lanes.me_caption.zh, c.primary);
        c.secondary_reveal = steps_if(lanes.me_caption.en, c.secondary);
    }
    c.tag_colour = c.primary_colour = main;
    c.secondary_colour = secondary;
    c.secondary_en = true;
    return c;
}

namespace {

LaneCaptions lane_captions_uncut(const LaneState& lanes) {
    const auto& s = lanes.settings;
    const auto& design = lanes.design;
    // This path returns early: lane status, error cards, the design's original switch and the
    // video switch have no effect on the live card.
    if (live_card_in_use(s)) {
        // One accent serves as the main colour of both lanes here.
        const Rgba accent = read_hex_color(design ? design->me_ink : s.overlay_me_color).value_or(kPlainMeInk);
        const Rgba distinct = distinct_text_colour(lanes, accent);
        LaneCaptions out{streamer_team_caption(lanes, accent, distinct), {}};
        out.me = lanes.blocked ? blocked_lane_caption(slot_lane_caption(std::nullopt, accent, distinct, lanes, true))
                               : slot_lane_caption(lanes.remembered_events[2], accent, distinct, lanes, true);
        return out;
    }
    const Rgba team_ink = read_hex_color(s.overlay_cable_color).value_or(kPlainInk);
    const Rgba me_ink = read_hex_color(s.overlay_me_color).value_or(kPlainMeInk);
    LaneCaptions out{team_caption(lanes, team_ink), me_caption(lanes, me_ink)};
    LaneCaption& team = out.team;
    LaneCaption& me = out.me;
    // The switches below drop the second line only from a showing lane, so the advice on an error
    // card is not lost to them.
    const bool team_showing = lanes.team_status == kTeamShowing;
    const bool me_showing = lanes.me_status == kMeShowing;

    if (design) {
        const float second = secondary_opacity(design->theme);
        if (team.tag != "错误") {
            // If the ink cannot be read the teammate lane keeps the colours it has, while the
            // player's lane below falls back to kPlainMeInk.
            if (auto ink = read_hex_color(design->ink)) {
                team.tag_colour = team.primary_colour = *ink;
                if (!team.pause_hint) team.secondary_colour = with_alpha(*ink, second);
            }
        }
        if (lanes.me_status != kMeError) {
            const Rgba ink = read_hex_color(design->me_ink).value_or(kPlainMeInk);
            me.tag_colour = me.primary_colour = ink;
            me.secondary_colour = with_alpha(ink, second);
        }
        if (!design->original) {
            if (team_showing) team.secondary.clear(), team.secondary_reveal.clear();
            if (me_showing) me.secondary.clear(), me.secondary_reveal.clear();
        }
    }
    if (s.video_subtitles) {
        team.tag.clear();
        // Waiting and idle messages are removed so that an otherwise silent lane has no text;
        // paused and error messages stay.
        if (lanes.team_status == kTeamWaiting || lanes.team_status == kTeamIdle) {
            team.primary.clear();
            team.secondary.clear();
        }
        if (team_showing) team.secondary.clear(), team.secondary_reveal.clear();
        if (me_showing) me.secondary.clear(), me.secondary_reveal.clear();
    }
    if (design) {
        // The fixed colours of an error card and of the pause hint suit a
        // dark card; on a light theme's card they are darkened to read. The
        // design's own ink is the theme's, chosen to read already.
        auto readable = [](LaneCaption& c, std::optional<Rgba> card, bool whole_card) {
            // A theme without a known card colour gives nothing to measure contrast against, so
            // the colours stay.
            if (!card) return;
            // Without whole_card just the secondary line is adjusted, because that is where the
            // pause hint's fixed amber is.
            if (whole_card) {
                c.tag_colour = readable_on(c.tag_colour, *card, kCardTagAlpha);
                c.primary_colour = readable_on(c.primary_colour, *card);
            }
            c.secondary_colour = readable_on(c.secondary_colour, *card);
        };
        if (team.tag == "错误" || team.pause_hint)
            readable(team, theme_card_colour(design->theme), team.tag == "错误");
        if (lanes.me_status == kMeError) readable(me, theme_card_colour(design->theme, true), true);
    }
    // Done last so that no colour or text step can alter the blocked message.
    if (lanes.blocked) me = blocked_lane_caption(std::move(me));
    return out;
}

// Cuts a text to its newest part and fits its steps to what remains. The new steps are worked out
// from the full text and the intact tail, so this must happen before the tail's text is moved into
// place. When nothing is dropped both stay untouched.
void keep_tail(std::string& text, std::vector<RevealStep>& steps, std::size_t keep) {
    CaptionTail tail = keep_caption_tail(text, keep);
    if (tail.dropped_bytes == 0) return;
    steps = tail_reveal_steps(text, tail, steps);
    text = std::move(tail.text);
}

}  // namespace

// The cut comes after all texts are chosen, because steps are matched against whole texts; cutting
// earlier would make that match fail and lose them. The four lines are cut separately, each with
// the same caption_keep.
LaneCaptions build_lane_captions(const LaneState& lanes) {
    LaneCaptions out = lane_captions_uncut(lanes);
    for (LaneCaption* c : {&out.team, &out.me}) {
        keep_tail(c->primary, c->primary_reveal, lanes.caption_keep);
        keep_tail(c->secondary, c->secondary_reveal, lanes.caption_keep);
    }
    return out;
}

}  // namespace tsr
