/*
 * Checks a caption design and carries it to and from JSON. One field table serves the writer, the
 * sink and the value-based pair, so a key added there reaches them all. Parsing and checking are
 * separate steps: a parsed design may still hold an unknown theme or a width of 0 until
 * validate_subtitle_design has accepted it.
 */
#include "common/result.hpp"
#include "common/subtitle_design.hpp"

#include <algorithm>
#include <cmath>

#include "common/json_record_fields.hpp"

namespace tsr {

namespace {

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool is_hex_color(std::string_view c) {
    // The length is tested first, so c[0] is not read from an empty text; "#fff" stops there with
    // 4 characters.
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
    // Whichever test fails, the caller gets the same one sentence. isfinite keeps out NaN and
    // infinity; ids compare byte for byte, so "Neon" is refused.
    const bool ok = is_subtitle_theme_id(d.theme) && overlay_width_in_range(d.width) &&
                    overlay_scale_in_range(d.scale) && d.opacity >= 1 && d.opacity <= 100 && std::isfinite(d.effect_strength) &&
                    d.effect_strength >= 0.25f && d.effect_strength <= 1.0f && contains(kBrandStyles, d.brand_style) &&
                    is_subtitle_font_id(d.font_id) && all_hex_colors({d.ink, d.me_ink});
    if (!ok) return std::unexpected(std::string(kInvalidDesignMessage));
    return {};
}

// Visible only in this source file: other records reach the table through write_subtitle_design
// and subtitle_design_sink.
template <>
struct RecordFields<SubtitleDesign> {
    static constexpr std::string_view name = "SubtitleDesign";
    static constexpr auto fields = std::make_tuple(
        json_field("theme", &SubtitleDesign::theme), json_field("width", &SubtitleDesign::width),
        json_field("scale", &SubtitleDesign::scale), json_field("opacity", &SubtitleDesign::opacity),
        json_field("ink", &SubtitleDesign::ink), json_field("meInk", &SubtitleDesign::me_ink),
        json_field("original", &SubtitleDesign::original), json_field("showTeam", &SubtitleDesign::show_team),
        json_field("showMe", &SubtitleDesign::show_me), json_field("showLabels", &SubtitleDesign::show_labels),
        json_field("brandStyle", &SubtitleDesign::brand_style), json_field("fontId", &SubtitleDesign::font_id),
        json_field("effectStrength", &SubtitleDesign::effect_strength));
};

void write_subtitle_design(JsonWriter& w, const SubtitleDesign& d) { write_json_record(w, d); }

std::unique_ptr<JsonSink> subtitle_design_sink(SubtitleDesign& d) { return std::make_unique<RecordSink<SubtitleDesign>>(d); }

ordered_json serialize_subtitle_design(const SubtitleDesign& d) { return json_record_value(d); }

tsr::Result<SubtitleDesign> parse_subtitle_design(const json& value) {
    SubtitleDesign d;
    // Bytes that are not valid UTF-8 become the replacement character here; the default handler
    // would throw. The sink fills d in place, and on failure d is discarded, however much of it
    // was filled.
    auto r = read_json_into(value.dump(-1, ' ', false, json::error_handler_t::replace),
                            std::make_unique<RecordSink<SubtitleDesign>>(d));
    if (!r) return std::unexpected(std::move(r.error()));
    return d;
}

}  // namespace tsr
