#pragma once
// The caption look that the setup pages, the client and the renderer pass
// around, with the one check that both programs apply to it.
#include <array>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "common/json_fwd.hpp"
#include "common/result.hpp"

namespace tsr {

// Success, or one sentence for the user. Every answer on the subtitle pipe
// has this shape.
using SubtitleResult = tsr::Result<void>;

inline constexpr std::string_view kInvalidDesignMessage = "字幕样式参数无效。";

// The caption's width in DIP and its scale in percent, wherever a design, the
// settings or the setup window give them.
inline constexpr std::uint32_t kOverlayMinWidth = 350;
inline constexpr std::uint32_t kOverlayMaxWidth = 900;
inline constexpr std::uint32_t kOverlayMinScale = 85;
inline constexpr std::uint32_t kOverlayMaxScale = 130;

inline constexpr bool overlay_width_in_range(std::uint32_t width) {
    return width >= kOverlayMinWidth && width <= kOverlayMaxWidth;
}
inline constexpr bool overlay_scale_in_range(std::uint32_t scale) {
    return scale >= kOverlayMinScale && scale <= kOverlayMaxScale;
}

struct SubtitleDesign {
    std::string theme;
    std::uint32_t width = 0;
    std::uint32_t scale = 0;
    std::uint32_t opacity = 0;
    std::string ink;
    std::string me_ink;
    bool original = false;
    bool show_team = false;
    bool show_me = false;
    bool show_labels = false;
    std::string brand_style;
    std::string font_id;
    float effect_strength = 0.0f;

    bool operator==(const SubtitleDesign&) const = default;
};

inline constexpr std::array<std::string_view, 20> kSubtitleThemeIds = {
    "neon",  "holo",  "cozy",   "glass",  "pixel",  "comic",    "paper",    "radio",     "gummy",     "prism",
    "jelly", "sweep", "comet",  "aurora", "signal", "glitch",   "tactical", "typecard",  "broadcast", "stickerpop",
};

inline constexpr std::array<std::string_view, 3> kBrandStyles = {"plain", "anime", "signature"};

struct SubtitleFont {
    std::string_view id;
    // Below the resources folder beside the program; empty for the system's
    // own fonts.
    std::string_view file;
};

inline constexpr std::array<SubtitleFont, 6> kSubtitleFonts = {{
    {"system", ""},
    {"notosanssc", "resources/fonts/subtitle-fonts/notosanssc/NotoSansSC[wght].woff2"},
    {"zcoolkuaile", "resources/fonts/subtitle-fonts/zcoolkuaile/ZCOOLKuaiLe-Regular.woff2"},
    {"mashanzheng", "resources/fonts/subtitle-fonts/mashanzheng/MaShanZheng-Regular.woff2"},
    {"zcoolxiaowei", "resources/fonts/subtitle-fonts/zcoolxiaowei/ZCOOLXiaoWei-Regular.woff2"},
    {"zcoolqingkehuangyou", "resources/fonts/subtitle-fonts/zcoolqingkehuangyou/ZCOOLQingKeHuangYou-Regular.woff2"},
}};

bool is_subtitle_theme_id(std::string_view id);
bool is_subtitle_font_id(std::string_view id);

// "#" and six hexadecimal digits, either case, each; true for no colours.
bool all_hex_colors(std::initializer_list<std::string_view> colors);

SubtitleResult validate_subtitle_design(const SubtitleDesign& design);

// The thirteen camelCase keys in declaration order; a non-finite
// effectStrength is written as null.
ordered_json serialize_subtitle_design(const SubtitleDesign& design);

// The design's field table at work, for the records that carry a design.
class JsonWriter;
class JsonSink;
void write_subtitle_design(JsonWriter& w, const SubtitleDesign& design);
std::unique_ptr<JsonSink> subtitle_design_sink(SubtitleDesign& design);

// Every key is required; ranges are not checked here.
tsr::Result<SubtitleDesign> parse_subtitle_design(const json& value);

}  // namespace tsr
