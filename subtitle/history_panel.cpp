#include "subtitle/history_panel.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

#include "subtitle/caption_contrast.hpp"
#include "subtitle/caption_cut.hpp"
#include "subtitle/lane_captions.hpp"
#include "subtitle/subtitle_fixed.hpp"

namespace tsr {

namespace {

struct ThemeLook {
    std::string_view theme;
    float inset_correction;
};

constexpr std::array<ThemeLook, 20> kThemeLooks = {{
    {"neon", 0},    {"holo", 0},      {"cozy", 0},      {"glass", 0},     {"pixel", 10},
    {"comic", 10},  {"paper", 12},    {"radio", 0},     {"gummy", 0},     {"prism", 0},
    {"jelly", 0},   {"sweep", 3},     {"comet", 0},     {"aurora", 0},    {"signal", 12},
    {"glitch", 2},  {"typecard", 1},  {"broadcast", 12}, {"stickerpop", 24}, {"tactical", 0},
}};
constexpr std::string_view kOtherBackground = "#24272f";

const ThemeLook* look_of(std::string_view theme) {
    for (const auto& l : kThemeLooks)
        if (l.theme == theme) return &l;
    return nullptr;
}

std::string colour_text(Rgba c) { return rgba_text(c.r, c.g, c.b, c.a); }

std::size_t history_frame_bytes(const HistoryOverlay& h) { return encode_event(event::History{h}).size(); }

// The row texts share what the frame leaves them: each keeps its whole text
// when that is less than an even share, and the long ones split the rest.
void share_row_texts(std::vector<std::string*> texts, const std::vector<std::string>& originals, std::size_t budget) {
    std::vector<std::size_t> order(texts.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::vector<std::size_t> sizes(texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) sizes[i] = json_string_bytes(originals[i]);
    std::ranges::sort(order, [&](std::size_t a, std::size_t b) { return sizes[a] < sizes[b]; });
    std::size_t left = budget, remaining = texts.size();
    for (const std::size_t i : order) {
        const std::size_t share = left / remaining--;
        *texts[i] = keep_tail_within_json(originals[i], share);
        left -= std::min(left, json_string_bytes(*texts[i]));
    }
}

// The panel travels in one pipe frame. Rows too long for it keep their
// newest text, like the caption does; the rest of the record is small.
void fit_rows_in_frame(HistoryOverlay& h) {
    std::size_t text_bytes = 0;
    for (const auto& r : h.rows) text_bytes += r.primary.size() + r.secondary.size() + r.tag.size();
    constexpr std::size_t kRecordRoom = 64 * 1024;  // far more than the record's other fields take
    // Every byte escaped to six still fits: nothing to measure.
    if (text_bytes * 6 + kRecordRoom <= kMaxSubtitleFrameLength) return;

    std::vector<std::string*> texts;
    for (auto& r : h.rows)
        for (std::string* t : {&r.primary, &r.secondary, &r.tag}) texts.push_back(t);
    std::vector<std::string> originals;
    for (std::string* t : texts) originals.push_back(std::move(*t)), t->clear();
    const std::size_t bare = history_frame_bytes(h);
    std::size_t budget = kMaxSubtitleFrameLength > bare ? kMaxSubtitleFrameLength - bare : 0;
    while (true) {
        share_row_texts(texts, originals, budget);
        const std::size_t bytes = history_frame_bytes(h);
        if (bytes <= kMaxSubtitleFrameLength) return;
        budget -= std::min(budget, bytes - kMaxSubtitleFrameLength);
    }
}

}  // namespace

std::string rgba_text(float r, float g, float b, float a) {
    auto channel = [](float v) { return std::to_string(static_cast<int>(std::lround(v * 255.0f))); };
    char alpha[32];
    const auto end = std::to_chars(alpha, alpha + sizeof alpha, a).ptr;
    return "rgba(" + channel(r) + "," + channel(g) + "," + channel(b) + "," + std::string(alpha, end) + ")";
}

HistoryOverlay build_history_overlay(const LaneState& lanes, const std::optional<SubtitleDesign>& drawn_design) {
    const auto& design = lanes.design;
    // What a teammate caption looks like under these settings and design.
    LaneState look = create_lane_state(lanes.settings, Instant{});
    look.design = design;
    look.team_status = kTeamShowing;
    look.team_zh = "字";
    const LaneCaption team = build_lane_captions(look).team;

    const bool labels = !design || design->show_labels;
    const bool original = !design || design->original;
    const ScaleMetrics m = scale_metrics(design ? design->scale : lanes.settings.overlay_scale);

    HistoryOverlay h;
    h.design = design;
    h.enabled = !live_card_in_use(lanes.settings);
    h.rows = collect_history_rows(lanes.history, 1, kHistoryPanelRows, original, labels, team.tag);
    h.font_id = design ? design->font_id : "system";
    h.scale = m.factor;
    h.margin_x = m.padding_x;
    h.margin_y = m.padding_y;
    h.spacing = m.spacing;
    h.tag_width = labels ? m.label_width : 0;
    h.radius = m.corner_radius;
    // The opacity belongs to the panel's face only; its texts keep the
    // caption's own alphas, so they stay readable at any opacity.
    const float opacity = design ? static_cast<float>(design->opacity) / 100.0f
                                 : static_cast<float>(100 - std::min<std::uint32_t>(lanes.settings.overlay_opacity, 99)) /
                                       100.0f;
    if (design) {
        h.background = colour_text(with_alpha(parse_hex_color(theme_card_text(design->theme).value_or(kOtherBackground)), opacity));
    } else {
        h.background = rgba_text(15.0f / 255.0f, 17.0f / 255.0f, 22.0f / 255.0f, opacity);
    }
    h.color = colour_text(team.primary_colour);
    h.secondary_color = colour_text(team.secondary_colour);
    h.tag_color = colour_text(team.tag_colour);
    if (drawn_design) {
        const ThemeLook* theme = look_of(drawn_design->theme);
        h.inset_x = 32;
        h.inset_y = std::max(32.0f - (theme ? theme->inset_correction : 0.0f), 0.0f);
    }
    fit_rows_in_frame(h);
    return h;
}

}  // namespace tsr
