#pragma once
// What each lane shows at this moment, as every painter draws it: its live
// caption texts with their reveal steps, or a status card (waiting, paused,
// idle, listening, an error title with advice). Also the colour reading all
// drawing shares and the tables behind the error cards. Pure functions.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/canvas.hpp"
#include "subtitle/subtitle_live.hpp"

namespace tsr {

using platform::Rgba;

struct LaneCaption {
    std::string tag;
    std::string primary;
    std::string secondary;
    std::vector<RevealStep> primary_reveal;
    std::vector<RevealStep> secondary_reveal;
    Rgba tag_colour;
    Rgba primary_colour;
    Rgba secondary_colour;
    bool talk_key_held = false;
    bool status_style = false;  // an idle or error card
    bool primary_en = false;
    bool secondary_en = false;
    bool pause_hint = false;    // the secondary line is the pause-shortcut hint
    bool operator==(const LaneCaption&) const = default;
};

struct LaneCaptions {
    LaneCaption team;
    LaneCaption me;
    bool operator==(const LaneCaptions&) const = default;
};

inline constexpr std::string_view kBlockedCaptionMessage = "上方空间不足，请将字幕窗口下移后重试。";
// A design's card draws its lanes' tags at this opacity.
inline constexpr float kCardTagAlpha = 0.8f;

// "#" and six hexadecimal digits after trimming and skipping leading "#"s;
// none for anything else.
std::optional<Rgba> read_hex_color(std::string_view text);
// Opaque white for an unreadable text.
Rgba parse_hex_color(std::string_view text);
Rgba with_alpha(Rgba colour, float alpha);

// A second text colour that stays apart from `colour`.
Rgba distinct_text_colour(const LaneState& lanes, Rgba colour);

// The code of a service message: the text before its first ":", trimmed,
// ASCII upper-cased.
std::string message_error_code(std::string_view message);
std::string_view error_title_for_code(std::string_view message);
std::string_view error_message_for_code(std::string_view message);
std::string_view language_display_name(std::string_view code);

LaneCaption blocked_lane_caption(LaneCaption caption);
LaneCaption slot_lane_caption(const std::optional<SubtitleEvent>& slot, Rgba main, Rgba secondary,
                              const LaneState& lanes, bool with_steps);

// With a design, the fixed colours of error cards and of the pause hint
// read on the lane's card (readable_on): darkened on the light themes.
LaneCaptions build_lane_captions(const LaneState& lanes);

}  // namespace tsr
