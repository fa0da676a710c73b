#include "common/subtitle_design.hpp"

#include <algorithm>
#include <cmath>

#include "common/json_record.hpp"

namespace tsr {

namespace {

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool is_hex_color(std::string_view c) {
    return c.size() == 7 && c[0] == '#' && std::all_of(c.begin() + 1, c.end(), is_hex_digit);
}

template <class Range>
bool contains(const Range& range, std::string_view id) {
    return std::find(range.begin(), range.end(), id) != range.end();
}

}  // namespace

bool is_subtitle_theme_id(std::string_view id) { return contains(kSubtitleThemeIds, id); }

bool is_subtitle_font_id(std::string_view id) {
    return std::any_of(kSubtitleFonts.begin(), kSubtitleFonts.end(), [&](const SubtitleFont& f) { return f.id == id; });
}

bool all_hex_colors(std::initializer_list<std::string_view> colors) {
    return std::all_of(colors.begin(), colors.end(), is_hex_color);
}

SubtitleResult validate_subtitle_design(const SubtitleDesign& d) {
    const bool ok = is_subtitle_theme_id(d.theme) && d.width >= 350 && d.width <= 900 && d.scale >= 85 &&
                    d.scale <= 130 && d.opacity >= 1 && d.opacity <= 100 && std::isfinite(d.effect_strength) &&
                    d.effect_strength >= 0.25f && d.effect_strength <= 1.0f && contains(kBrandStyles, d.brand_style) &&
                    is_subtitle_font_id(d.font_id) && all_hex_colors({d.ink, d.me_ink});
    if (!ok) return std::unexpected(std::string(kInvalidDesignMessage));
    return {};
}

ordered_json serialize_subtitle_design(const SubtitleDesign& d) {
    ordered_json j = ordered_json::object();
    j["theme"] = d.theme;
    j["width"] = d.width;
    j["scale"] = d.scale;
    j["opacity"] = d.opacity;
    j["ink"] = d.ink;
    j["meInk"] = d.me_ink;
    j["original"] = d.original;
    j["showTeam"] = d.show_team;
    j["showMe"] = d.show_me;
    j["showLabels"] = d.show_labels;
    j["brandStyle"] = d.brand_style;
    j["fontId"] = d.font_id;
    j["effectStrength"] = json_f32_or_null(d.effect_strength);
    return j;
}

std::expected<SubtitleDesign, std::string> parse_subtitle_design(const json& value) {
    SubtitleDesign d;
    JsonRecordReader r(value, "SubtitleDesign");
    r.field("theme", d.theme);
    r.field("width", d.width);
    r.field("scale", d.scale);
    r.field("opacity", d.opacity);
    r.field("ink", d.ink);
    r.field("meInk", d.me_ink);
    r.field("original", d.original);
    r.field("showTeam", d.show_team);
    r.field("showMe", d.show_me);
    r.field("showLabels", d.show_labels);
    r.field("brandStyle", d.brand_style);
    r.field("fontId", d.font_id);
    r.field("effectStrength", d.effect_strength);
    return r.finish(std::move(d));
}

}  // namespace tsr
