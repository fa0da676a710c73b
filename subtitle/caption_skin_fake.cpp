/*
 * Provides a caption skin with fixed numbers, so that card heights depend only on the text
 * measurer, the scale and the lanes. A card layout picks the text width, cuts each visible lane's
 * texts to their newest part, measures a block per lane and adds paddings and gap. The reserved
 * card swaps in sample texts and goes through the same path. A failed measurement ends the layout
 * and is handed to the caller.
 */
#include <cmath>

#include "subtitle/caption_skin.hpp"
#include "subtitle/subtitle_live.hpp"

namespace tsr {

namespace {

class FixedCaptionSkin final : public CaptionSkin {
  public:
    explicit FixedCaptionSkin(platform::TextMeasurer& text) : text_(text) {}

    ScaleMetrics skin_label_metrics(const std::optional<SubtitleDesign>& design, std::uint32_t overlay_scale) override {
        return scale_metrics(design ? design->scale : overlay_scale);
    }
    SkinRowMetrics skin_row_metrics(const SubtitleDesign&) override { return {4, 4, 10, 4}; }
    float skin_text_width(const SubtitleDesign& design, float width) override {
        const auto p = skin_row_metrics(design);
        // With the fixed side paddings this takes off 64 + 4 + 4 = 72, so a width of 400 leaves
        // 328.
        return width - 64 - p.left - p.right;
    }
    platform::TextLayoutResult layout_caption_text(const SubtitleDesign& design, std::string_view text,
                                                   CaptionRole role, float scale, float max_width) override {
        const bool primary = role == CaptionRole::Primary;
        return text_.layout_text({.text = text,
                                  .font = design.font_id,
                                  .size = (primary ? 20.0f : 16.6f) * scale,
                                  .weight = static_cast<std::uint16_t>(primary ? 700 : 400),
                                  .max_width = max_width});
    }
    FrameLayoutResult layout_subtitle_card(const LaneState& lanes, const std::optional<SubtitleDesign>& design,
                                           float width) override {
        const ScaleMetrics m = skin_label_metrics(design, lanes.settings.overlay_scale);
        const float text_width = design ? skin_text_width(*design, width) : width - 2 * m.padding_x - m.label_width - 8;
        const VisibleLanes shown = visible_lanes(lanes);
        FrameLayout layout;
        auto add = [&](Lane lane, const std::string& en, const std::string& zh) -> std::optional<std::string> {
            // The block takes the translated text first, so en and zh swap places here; the tag
            // stays empty. An error comes back as a string, and nullopt means the row was added.
            auto h = measure_caption_block(design, {lane, zh, en}, text_width, m.factor);
            if (!h) return h.error();
            layout.row_heights.push_back(*h);
            return std::nullopt;
        };
        // The lanes' texts as drawn: each keeps its newest part.
        auto tail = [&](const std::string& text) { return keep_caption_tail(text, lanes.caption_keep).text; };
        // The team lane goes first because row_heights runs from top to bottom.
        if (shown.team)
            if (auto e = add(Lane::Team, tail(lanes.team_en), tail(lanes.team_zh))) return std::unexpected(*e);
        if (shown.me)
            if (auto e = add(Lane::Me, tail(lanes.me_en), tail(lanes.me_zh))) return std::unexpected(*e);
        float height = 2 * m.padding_y;
        for (float r : layout.row_heights) height += r;
        // Only two rows have a gap between them. With paddings of 10, spacing 4 and rows of 30 and
        // 40, the height is 20 + 70 + 9 = 99.
        if (layout.row_heights.size() == 2) height += 2 * m.spacing + 1;
        // Rounded up so that a fractional height is not cut short: 61.2 becomes 62.
        layout.content_height = static_cast<std::uint32_t>(std::ceil(height));
        return layout;
    }
    FrameLayoutResult layout_skin_card(const LaneState& lanes, const std::optional<SubtitleDesign>& design,
                                       float width) override {
        return layout_subtitle_card(lanes, design, width);
    }
    FrameLayoutResult layout_reserved_card(const LaneState& lanes, const std::optional<SubtitleDesign>& design,
                                           float width, std::string_view first_sample) override {
        // Works on a copy because the caller's lanes are const. Only the translated texts are
        // replaced: originals, settings and visibility stay, so a hidden lane reserves no room.
        // The samples are also cut to caption_keep, like live text.
        LaneState sample = lanes;
        sample.team_zh = std::string(first_sample);
        sample.me_zh = "字\n字\n字\n字";
        return layout_subtitle_card(sample, design, width);
    }
    HeightResult measure_caption_block(const std::optional<SubtitleDesign>&, const CaptionBlock& block,
                                       float text_width, float factor) override {
        return block_height(block, text_width, factor);
    }
    HeightResult measure_typecard_text(const SubtitleDesign& design, const CaptionBlock& block,
                                       float text_width) override {
        // The scale is a percentage, so 150 gives a factor of 1.5. The 28 added below is not
        // scaled with it.
        auto h = block_height(block, text_width, static_cast<float>(design.scale) / 100.0f);
        if (h) *h += 28;
        return h;
    }
    HeightResult measure_radio_text(const SubtitleDesign& design, const CaptionBlock& block,
                                    float text_width) override {
        auto h = block_height(block, text_width, static_cast<float>(design.scale) / 100.0f);
        if (h) *h += 18;
        return h;
    }

  private:
    // An empty line is skipped instead of measured and adds no height, so a block without texts is
    // 0 high. Both lines wrap at the same width, and their heights are summed with no gap. No font
    // is named here, unlike in layout_caption_text, so the design's font does not affect block
    // heights.
    HeightResult block_height(const CaptionBlock& block, float width, float f) {
        float height = 0;
        if (!block.primary.empty()) {
            auto zh =
                TSR_TRY(text_.layout_text({.text = block.primary, .size = 20 * f, .weight = 700, .max_width = width}));
            height += zh.height;
        }
        if (!block.secondary.empty()) {
            auto en =
                TSR_TRY(text_.layout_text({.text = block.secondary, .size = 17.333334f * f, .max_width = width}));
            height += en.height;
        }
        return height;
    }

    platform::TextMeasurer& text_;
};

}  // namespace

// The skin keeps a reference to the measurer, not a copy, so the measurer has to outlive the
// returned skin.
std::unique_ptr<CaptionSkin> make_fixed_caption_skin(platform::TextMeasurer& text) {
    return std::make_unique<FixedCaptionSkin>(text);
}

}  // namespace tsr
