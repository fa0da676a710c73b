/*
 * Lays out the caption card for a canvas of given height and gathers the card's parts for drawing.
 * layout_fixed_canvas measures the card at its natural height and returns it if it fits; otherwise
 * it shrinks the rows, but not below the least height each shown lane needs. The width and the
 * measuring routine for those least heights are picked by theme in two small helpers. The
 * functions after it are independent of each other and collect row heights, lines and history rows
 * or clip dirty rectangles.
 */
#include "common/result.hpp"
#include "subtitle/subtitle_fixed.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "common/text.hpp"
#include "subtitle/lane_captions.hpp"
#include "subtitle/subtitle_host.hpp"

namespace tsr {

namespace {

// The float start value sets the type of the sum; an int 0 would drop the fractions at each step.
float sum_of(const std::vector<float>& v) { return std::accumulate(v.begin(), v.end(), 0.0f); }

// The width a lane's caption block is measured at on this card.
float block_text_width(CaptionTools& tools, const std::optional<SubtitleDesign>& design, const RenderSettings& s,
                       Lane lane, float w) {
    if (!design) {
        const ScaleMetrics m = tools.skin.skin_label_metrics(std::nullopt, s.overlay_scale);
        return w - 2 * m.padding_x - m.label_width - 8;
    }
    // For w = 600, radio without labels gives 500, and typecard gives 502 for the team and 490 for
    // the me lane.
    if (design->theme == "radio") {
        float width = w - 64 - 36;
        if (design->show_labels) width -= scale_metrics(design->scale).label_width + 18;
        return width;
    }
    if (design->theme == "typecard") return w - 64 - 34 - (lane == Lane::Me ? 12.0f : 0.0f);
    return tools.skin.skin_text_width(*design, w);
}

HeightResult measure_block(CaptionTools& tools, const std::optional<SubtitleDesign>& design, const CaptionBlock& block,
                           float width, float factor) {
    // A narrow card can bring the width to zero or below: w = 90 in radio without labels gives
    // -10.
    width = std::max(width, 1.0f);
    if (design && design->theme == "radio") return tools.skin.measure_radio_text(*design, block, width);
    if (design && design->theme == "typecard") return tools.skin.measure_typecard_text(*design, block, width);
    return tools.skin.measure_caption_block(design, block, width, factor);
}

}  // namespace

FrameLayoutResult layout_fixed_canvas(RendererState& state, CaptionTools& tools,
                                      const std::optional<SubtitleDesign>& design, float available_width,
                                      float canvas_height, Instant now) {
    // Cleared on each call, so an earlier overflow does not linger once the card fits again.
    state.content_overflow = false;
    const LaneState& lanes = state.lanes;
    const RenderSettings& s = lanes.settings;
    const bool live = live_card_in_use(s);
    auto card = live ? measure_caption_pair(state, tools, available_width, now)
                     : tools.skin.layout_subtitle_card(lanes, design, available_width);
    if (!card) return card;

    const float minimum = static_cast<float>(effective_overlay_height(s));
    // The configured height is a floor: content of 120 with a minimum of 200 makes a card of 200.
    const float card_height = std::max(static_cast<float>(card->content_height), minimum);
    if (canvas_height >= card_height) {
        card->content_height = static_cast<std::uint32_t>(std::ceil(card_height));
        return card;
    }

    // Stays set even if the height is raised to the least height further down.
    state.content_overflow = true;
    // These cards have no rows to shrink here, so only the total height is cut to the canvas.
    if (live || card->row_heights.empty()) {
        card->content_height = static_cast<std::uint32_t>(std::ceil(canvas_height));
        return card;
    }

    // The least each shown lane's block can be at this font size: one
    // character per text, and a line for the primary text even when it is
    // empty, as the fitted lines draw a placeholder there.
    const float rows_sum = sum_of(card->row_heights);
    const float factor = tools.skin.skin_label_metrics(design, s.overlay_scale).factor;
    const VisibleLanes shown = visible_lanes(lanes);
    const LaneCaptions captions = build_lane_captions(lanes);
    std::vector<float> least;
    // Returns the error text on failure and nullopt on success, so a result that holds a value
    // means stop.
    auto add_lane = [&](Lane lane, const std::string& en, const std::string& zh) -> std::optional<std::string> {
        CaptionBlock block{lane, zh.empty() ? std::string("字") : truncate_chars(zh, 1), truncate_chars(en, 1),
                           (lane == Lane::Team ? captions.team : captions.me).tag};
        auto h = measure_block(tools, design, block, block_text_width(tools, design, s, lane, available_width), factor);
        if (!h) return h.error();
        least.push_back(*h);
        return std::nullopt;
    };
    // The team comes first because least is matched with row_heights by position.
    if (shown.team)
        if (auto e = add_lane(Lane::Team, lanes.team_en, lanes.team_zh)) return std::unexpected(*e);
    if (shown.me)
        if (auto e = add_lane(Lane::Me, lanes.me_en, lanes.me_zh)) return std::unexpected(*e);

    // Everything besides the rows keeps its size. A card of 300 with rows of 100 and 120 leaves
    // 80; least rows of 40 and 50 then need 170. A canvas of 200 gives the rows 120 to share,
    // while one of 150 is too small.
    const float other_parts = card_height - rows_sum;
    const float least_height = std::ceil(sum_of(least) + other_parts);
    if (canvas_height < least_height) {
        // A fixed height cannot give way, so this is an error. Otherwise the layout grows to the
        // least height, beyond the canvas height passed in.
        if (s.overlay_fixed_height) return std::unexpected(std::string(kFixedCanvasTooSmallMessage));
        canvas_height = least_height;
    }
    // Pair the re-measured blocks with the rows they belong to.
    least.resize(card->row_heights.size(), 0.0f);
    // After the resize both lists are equally long; a row without a measured lane has a least
    // height of 0.
    card->row_heights = distribute_extra_height(card->row_heights, least, canvas_height - other_parts);
    card->content_height = static_cast<std::uint32_t>(std::ceil(canvas_height));
    return card;
}

tsr::Result<std::vector<float>> measure_card_rows(CaptionTools& tools,
                                                                 const std::vector<CaptionBlock>& rows,
                                                                 const std::optional<SubtitleDesign>& design,
                                                                 float width, float factor) {
    std::vector<float> heights;
    for (const auto& row : rows) {
        auto h = TSR_TRY(measure_block(tools, design, row, width, factor));
        heights.push_back(h);
    }
    return heights;
}

std::vector<platform::TextLayoutMetrics> collect_card_lines(const std::vector<SkinCardRow>& rows) {
    std::vector<platform::TextLayoutMetrics> lines;
    // Rows without a line are skipped, so positions in the result need not match those in rows.
    for (const auto& row : rows)
        if (row.line) lines.push_back(*row.line);
    return lines;
}

std::vector<HistoryRow> collect_history_rows(const std::deque<SubtitleEvent>& history, std::size_t skip,
                                             std::size_t count, bool show_original, bool show_labels,
                                             std::string_view label) {
    std::vector<HistoryRow> rows;
    // Also keeps the unsigned subtraction below from wrapping.
    if (skip >= history.size()) return rows;
    // Limiting count to what remains avoids an overflow of skip + count. Ten entries, skip 2 and
    // count 5 give end = 7.
    const std::size_t end = skip + std::min(count, history.size() - skip);
    // Walks backwards, here from 6 down to 2, so the rows come out in reverse order. The test
    // precedes the decrement, which keeps the body from seeing an index below skip.
    for (std::size_t i = end; i-- > skip;) {
        const auto& e = history[i];
        rows.push_back({trim_unicode_white_space(e.zh).empty() ? std::string(kBlankCaptionText) : e.zh,
                        show_original ? e.en : std::string(), show_labels ? std::string(label) : std::string()});
    }
    return rows;
}

void clip_dirty_rects(std::vector<DipRect>& rects, const DipBox& b) {
    // A NaN bound sets no limit on that edge. A NaN b.left also frees the right edge, as b.left +
    // b.width is then NaN.
    auto raise = [](float own, float bound) { return std::isnan(bound) ? own : std::max(own, bound); };
    auto lower = [](float own, float bound) { return std::isnan(bound) ? own : std::min(own, bound); };
    for (auto& r : rects) {
        r.left = raise(r.left, b.left);
        r.top = raise(r.top, b.top);
        r.right = lower(r.right, b.left + b.width);
        r.bottom = lower(r.bottom, b.top + b.height);
    }
    // Clipping a rectangle that lies outside the box turns it inside out, such as left 50 and
    // right 40. The negated test also removes one with a NaN edge, which a plain "right <= left"
    // would keep.
    std::erase_if(rects, [](const DipRect& r) { return !(r.right > r.left && r.bottom > r.top); });
}

}  // namespace tsr
