/*
 * Works out how tall a caption card and its rows are, and how wide its text may run, by measuring
 * laid-out text. layout_subtitle_card hands video subtitles to layout_reserved_card; otherwise it
 * takes the measured rows of layout_skin_card and, for a design, stretches them to the overlay
 * height. Designed rows are measured through height_of, caption_metrics and layout_caption_layout,
 * which looks in the cache first; plain rows go through measure_caption_row. A failed layout ends
 * the measuring and its error goes up to the caller.
 */
#include "common/result.hpp"
#include "subtitle/skin_metrics.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "common/text.hpp"

namespace tsr {

namespace {

// Values for a scale of 1: layout_caption_layout multiplies size by the scale and line by that
// scaled size, while spacing goes through unscaled.
struct CaptionStyle {
    float size = 20;
    std::uint16_t weight = 650;
    float spacing = 0;  // letter spacing, DIP
    float line = 1.5f;  // line-spacing multiplier
    bool centred = false;
};

CaptionStyle caption_style(const std::optional<SubtitleDesign>& d, CaptionRole role) {
    const std::string_view t = d ? std::string_view(d->theme) : std::string_view();
    switch (role) {
    case CaptionRole::Label:
        if (t == "gummy") return {14.8f, 650, 0, 1.5f};
        if (t == "radio") return {14.4f, 650, 0, 1.5f, true};
        if (t == "typecard") return {13.6f, 650, 2, 1.5f};
        return {15.2f, 650, 0, 1.5f};
    case CaptionRole::Primary:
        if (t == "gummy" || t == "radio") return {20, 650, 0, 1.55f};
        if (t == "typecard") return {24, 850, -0.3f, 1.35f};
        return {20, 650, 0, 1.5f};
    case CaptionRole::Secondary:
        if (t == "typecard") return {16, 400, 0, 1.5f};
        return {16.6f, 400, 0, 1.5f};
    }
    return {};
}

// Top and bottom insets follow the design's scale through padding_y, the side insets are fixed,
// and gummy fixes all four.
SkinRowMetrics row_metrics(const SubtitleDesign& d) {
    const float py = scale_metrics(d.scale).padding_y;
    const std::string_view t = d.theme;
    if (t == "gummy") return {32, 4, 29, 4};
    if (t == "cozy" || t == "pixel") return {py, 20, py, 20};
    if (t == "comic" || t == "stickerpop") return {py, 19, py, 19};
    if (t == "signal") return {py, 18, py, 20};
    if (t == "broadcast") return {py, 17, py, 21};
    return {py, 18, py, 18};
}

bool blank(std::string_view text) { return trim_unicode_white_space(text).empty(); }

// NaN compares false with everything, so the first test sends it to 0 along with zero and
// negatives. The upper bound keeps the cast in range, since converting a float too large for the
// type is undefined.
std::uint32_t ceil_u32(float v) {
    if (!(v > 0)) return 0;
    return v >= 4294967295.0f ? 4294967295u : static_cast<std::uint32_t>(std::ceil(v));
}

// Rows shared out of a target height: equal whole shares, the remainder a DIP
// each to the first rows, never below a row's measured height.
void share_rows(std::vector<float>& rows, float free_height) {
    // The list must not be empty, or this divides by zero; both callers check. For 101 over three
    // rows q is 33 and r is 2, giving 34, 34 and 33. A row that measured taller keeps its height,
    // so the sum can exceed free_height.
    const float n = static_cast<float>(rows.size());
    const float q = std::floor(free_height / n);
    const float r = std::round(free_height - n * q);
    for (std::size_t i = 0; i < rows.size(); ++i)
        rows[i] = std::max(q + (static_cast<float>(i) < r ? 1.0f : 0.0f), std::max(rows[i], 0.0f));
}

// Reaches the fonts and the layout cache through its TextContext on each call, so a design font
// put in later takes effect on the next layout. Both must outlive this object.
class SkinMetrics final : public CaptionSkin {
  public:
    explicit SkinMetrics(TextContext tc) : tc_(tc) {}

    ScaleMetrics skin_label_metrics(const std::optional<SubtitleDesign>& design, std::uint32_t overlay_scale) override {
        if (!design) return scale_metrics(overlay_scale);
        ScaleMetrics m = scale_metrics(design->scale);
        const std::string_view t = design->theme;
        const float label = m.label_width;
        // The 32 is half of the 64 that designed cards add to their height for both sides
        // together.
        const float vertical = 32 + m.padding_y;
        if (t == "gummy") m.padding_x = 62.5f, m.padding_y = 64;
        else if (t == "cozy" || t == "pixel") m.padding_x = 52, m.padding_y = vertical;
        else if (t == "comic" || t == "stickerpop" || t == "signal" || t == "broadcast")
            m.padding_x = 51, m.padding_y = vertical;
        else if (t == "radio") m.padding_x = 50, m.padding_y = 73, m.label_width = label + 10;
        else if (t == "typecard") m.padding_x = 55, m.padding_y = 63, m.label_width = -8;
        else m.padding_x = 50, m.padding_y = vertical;
        // Comes last so that it overrides the theme's own label width. At -8, label_width + 8 is
        // zero, so a hidden label column takes its gap with it.
        if (!design->show_labels) m.label_width = -8;
        return m;
    }

    SkinRowMetrics skin_row_metrics(const SubtitleDesign& design) override { return row_metrics(design); }

    float skin_text_width(const SubtitleDesign& d, float width) override {
        const SkinRowMetrics p = row_metrics(d);
        float w = width - 64 - p.right - p.left;
        if (d.theme == "gummy") w -= 53;
        if (d.show_labels) w -= scale_metrics(d.scale).label_width + 8;
        return std::max(w, 1.0f);
    }

    platform::TextLayoutResult layout_caption_text(const SubtitleDesign& design, std::string_view text,
                                                   CaptionRole role, float scale, float max_width) override {
        return caption_metrics(design, text, role, scale, max_width);
    }

    FrameLayoutResult layout_subtitle_card(const LaneState& lanes, const std::optional<SubtitleDesign>& design,
                                           float width) override {
        if (lanes.settings.video_subtitles) return layout_reserved_card(lanes, design, width, kReservedSampleText);
        auto card = layout_skin_card(lanes, design, width);
        // Without a design, layout_skin_card has already shared out the height, so the card is
        // finished here.
        if (!card || !design) return card;
        const RenderSettings& s = lanes.settings;
        const std::size_t n = card->row_heights.size();
        const float h = static_cast<float>(s.overlay_height);
        // Two rows get the full overlay height, otherwise three quarters: 120 gives 90, while 90
        // gives 68, lifted to 70.
        const float target = n == 2 ? h : std::max(70.0f, std::round(0.75f * h));
        const SkinRowMetrics p = row_metrics(*design);
        float padding = p.top + p.base, gap = std::max(2 * scale_metrics(design->scale).spacing + 1, 0.0f);
        // These must agree with the totals in layout_skin_card once the outer 64 is added: radio
        // 72 + 64 = 136, typecard 59 + 64 = 95 + 28. Otherwise the shared rows would not fill the
        // card.
        if (design->theme == "radio") padding = 72, gap = 25;
        if (design->theme == "typecard") padding = 59, gap = 9;
        if (design->theme == "gummy") gap = 14;
        if (n > 0) share_rows(card->row_heights, std::max(target - padding - (n == 2 ? gap : 0.0f), 0.0f));
        // Summed again after sharing, because a row taller than its share pushes the card past the
        // target. The outer 64 comes on top of the overlay height, not out of it.
        const float rows = std::accumulate(card->row_heights.begin(), card->row_heights.end(), 0.0f);
        card->content_height = ceil_u32(std::max(target, padding + (n == 2 ? gap : 0.0f) + rows)) + 64;
        return card;
    }

    HeightResult measure_caption_block(const std::optional<SubtitleDesign>& design, const CaptionBlock& block,
                                       float text_width, float factor) override {
        // The tag is not copied, so the label side of the row comes to no more than its 3-DIP gap.
        // With a design, the text is sized by the design's own scale and not by factor.
        LaneCaption row;
        row.primary = block.primary;
        row.secondary = block.secondary;
        if (!design) return measure_caption_row(tc_, row, text_width, factor);
        return measure_skin_row(*design, row, text_width);
    }

    // The typecard's row: 12 DIP above the texts and 14 below, the tag and
    // its 5-DIP gap, and the texts, at least two lines tall.
    HeightResult measure_typecard_text(const SubtitleDesign& design, const CaptionBlock& block,
                                       float text_width) override {
        float header = 26;
        if (!block.tag.empty() && design.show_labels) {
            auto tag = height_of(design, block.tag, CaptionRole::Label, text_width);
            if (!tag) return tag;
            header += *tag + 5;
        }
        auto body = text_body(design, block, text_width, 7);
        if (!body) return body;
        auto least = min_two_line_height(design);
        if (!least) return least;
        // At 100 percent, with one line each at its style's line height, the header is 26 + 20.4 +
        // 5 and the texts 32.4 + 7 + 24, so the row is 114.8.
        return header + std::max(*body, *least);
    }
    // The radio's row: the taller of its label pill and its texts.
    HeightResult measure_radio_text(const SubtitleDesign& design, const CaptionBlock& block,
                                    float text_width) override {
        float label = 0;
        if (design.show_labels) {
            auto tag = height_of(design, block.tag, CaptionRole::Label, scale_metrics(design.scale).label_width);
            if (!tag) return tag;
            label = *tag + 6;
        }
        auto body = text_body(design, block, text_width, 3);
        if (!body) return body;
        // A NaN text height leaves the label to decide, so it does not spread into the card's
        // total.
        return std::isnan(*body) ? label : std::max(label, *body);
    }

  private:
    platform::TextLayoutResult caption_metrics(const std::optional<SubtitleDesign>& design, std::string_view text,
                                               CaptionRole role, float scale, float max_width) {
        auto laid = TSR_TRY(layout_caption_layout(tc_, design, text, role, scale, max_width));
        platform::TextLayoutMetrics m = laid->metrics();
        if (text.empty()) m.height = 0;
        return m;
    }

    HeightResult height_of(const std::optional<SubtitleDesign>& design, std::string_view text, CaptionRole role,
                           float width) {
        const float f = design ? static_cast<float>(design->scale) / 100.0f : 1.0f;
        auto m = TSR_TRY(caption_metrics(design, text, role, f, width));
        return m.height;
    }

    HeightResult text_body(const SubtitleDesign& design, const CaptionBlock& block, float width, float gap) {
        auto primary = height_of(design, block.primary, CaptionRole::Primary, width);
        // An empty secondary text adds neither height nor gap; one made of spaces is not empty and
        // is measured.
        if (!primary || block.secondary.empty()) return primary;
        auto secondary = height_of(design, block.secondary, CaptionRole::Secondary, width);
        if (!secondary) return secondary;
        return *primary + gap + *secondary;
    }

    // Measures a space because caption_metrics gives empty text no height. The 7 and 3 are the
    // gaps the row measures pass to text_body, so a pair of single lines comes out exactly at this
    // minimum.
    HeightResult min_two_line_height(const SubtitleDesign& design) {
        auto primary = height_of(design, " ", CaptionRole::Primary, 4096);
        if (!primary) return primary;
        auto secondary = height_of(design, " ", CaptionRole::Secondary, 4096);
        if (!secondary) return secondary;
        return *primary + *secondary + (design.theme == "typecard" ? 7.0f : 3.0f);
    }

    // Label and texts stand side by side, so the taller counts. For a theme without its own styles
    // at 100 percent, a one-line primary of 20 × 1.5 = 30 beats a label of 15.2 × 1.5 + 3 = 25.8.
    HeightResult measure_skin_row(const SubtitleDesign& design, const LaneCaption& row, float width) {
        float label = 0;
        if (design.show_labels) {
            auto h = height_of(design, row.tag, CaptionRole::Label, scale_metrics(design.scale).label_width);
            if (!h) return h;
            label = *h + 3;
        }
        auto body = text_body(design, {Lane::Team, row.primary, row.secondary}, width, 3);
        if (!body) return body;
        const bool gummy = design.theme == "gummy";
        // Gummy keeps room for both lines even when only one is there, then adds 32: at 100
        // percent 31 + 3 + 24.9 + 32 = 90.9.
        if (gummy) {
            auto least = min_two_line_height(design);
            if (!least) return least;
            *body = std::max(*body, *least);
        }
        return std::max(label, *body) + (gummy ? 32.0f : 0.0f);
    }

    FrameLayoutResult layout_skin_card(const LaneState& lanes, const std::optional<SubtitleDesign>& design,
                                       float width) override {
        const LaneCaptions captions = build_lane_captions(lanes);
        const VisibleLanes shown = visible_lanes(lanes);
        // Points into captions, which lives until the method returns. Team goes first, and
        // row_heights follows this order; with no visible lane both lists stay empty.
        std::vector<const LaneCaption*> rows;
        if (shown.team) rows.push_back(&captions.team);
        if (shown.me) rows.push_back(&captions.me);
        const bool two = rows.size() == 2;
        FrameLayout card;
        // Appends one height per row and stops at the first failure, returning its message;
        // nullopt means success. It has to run before sum(), which adds up what was appended.
        auto measure_all = [&](auto&& measure) -> std::optional<std::string> {
            for (std::size_t i = 0; i < rows.size(); ++i) {
                auto h = measure(*rows[i], i);
                if (!h) return h.error();
                card.row_heights.push_back(*h);
            }
            return std::nullopt;
        };
        auto sum = [&] { return std::accumulate(card.row_heights.begin(), card.row_heights.end(), 0.0f); };
        const RenderSettings& s = lanes.settings;

        if (!design) {
            const ScaleMetrics m = scale_metrics(s.overlay_scale);
            const float w = std::max(width - 2 * m.padding_x - m.label_width - 8, 1.0f);
            if (auto e = measure_all([&](const LaneCaption& r, std::size_t) {
                    return measure_caption_row(tc_, r, w, m.factor);
                }))
                return std::unexpected(*e);
            const float h = static_cast<float>(s.overlay_height);
            // Two plain rows are held between 160 and 320. An overlay height of 100 becomes 160;
            // less padding 20 and gap 13 at 100 percent, the rows share 127 as at least 64 and 63.
            const float target = two ? std::clamp(h, 160.0f, 320.0f) : std::max(std::round(0.75f * h), 70.0f);
            const float padding = 2 * m.padding_y, gap = two ? 2 * m.spacing + 1 : 0.0f;
            if (!rows.empty()) share_rows(card.row_heights, std::max(target - padding - gap, 0.0f));
            card.content_height = ceil_u32(std::max(target, padding + gap + sum()));
            return card;
        }
        const ScaleMetrics m = scale_metrics(design->scale);
        auto block = [](const LaneCaption& r) { return CaptionBlock{Lane::Team, r.primary, r.secondary, r.tag}; };
        if (design->theme == "radio") {
            float w = width - 64 - 36;
            // The 18 comes to the 10 that skin_label_metrics adds to the radio's label plus an
            // 8-DIP gap.
            if (design->show_labels) w -= m.label_width + 18;
            if (auto e = measure_all([&](const LaneCaption& r, std::size_t) {
                    return measure_radio_text(*design, block(r), std::max(w, 1.0f));
                }))
                return std::unexpected(*e);
            card.content_height = ceil_u32(136 + sum() + (two ? 25.0f : 0.0f));
            return card;
        }
        if (design->theme == "typecard") {
            if (auto e = measure_all([&](const LaneCaption& r, std::size_t) {
                    // The me row's text is 12 DIP narrower. Comparing addresses works because
                    // measure_all passes the object inside captions; a copy of the row would get
                    // the team width.
                    const float w = width - 64 - 34 - (&r == &captions.me ? 12.0f : 0.0f);
                    return measure_typecard_text(*design, block(r), std::max(w, 1.0f));
                }))
                return std::unexpected(*e);
            card.content_height = ceil_u32(95 + sum() + (two ? 9.0f : 0.0f) + 28);
            return card;
        }
        const float w = skin_text_width(*design, width);
        if (auto e = measure_all([&](const LaneCaption& r, std::size_t) { return measure_skin_row(*design, r, w); }))
            return std::unexpected(*e);
        const SkinRowMetrics p = row_metrics(*design);
        const float gap = design->theme == "gummy" ? 14.0f : 2 * m.spacing + 1;
        // size() is unsigned, so taking 1 from an empty list would wrap round to a huge count.
        const float gaps = rows.empty() ? 0.0f : gap * static_cast<float>(rows.size() - 1);
        // The height the texts need by themselves. layout_reserved_card and probe_card_fit build
        // on it, while layout_subtitle_card replaces it after sharing out the overlay height.
        card.content_height = ceil_u32(64 + p.top + p.base + sum() + gaps);
        return card;
    }

    FrameLayoutResult layout_reserved_card(const LaneState& lanes, const std::optional<SubtitleDesign>& design,
                                           float width, std::string_view first_sample) override {
        // A fresh state keeps the caller's captions out of the measuring and unchanged, so the
        // reserved height does not move with the live text.
        LaneState sample = create_lane_state(lanes.settings, Instant{});
        sample.design = lanes.design;
        sample.blocked = lanes.blocked;
        sample.team_status = kTeamShowing;
        sample.me_status = kMeShowing;
        sample.team_zh = std::string(first_sample);
        sample.me_zh = std::string(kReservedSampleText);
        auto card = layout_skin_card(sample, design, width);
        if (!card || card->row_heights.empty()) return card;
        const float m = skin_label_metrics(design, lanes.settings.overlay_scale).factor;
        // At 130 percent a designed card needs 272 × 1.3 + 64 = 417.6, rounded up to 418. A
        // shortfall is split evenly: two rows of a card measured at 400 get 9 more each.
        const std::uint32_t need = ceil_u32(272 * m + (design ? 64.0f : 0.0f));
        if (card->content_height < need) {
            const float add = static_cast<float>(need - card->content_height) / static_cast<float>(card->row_heights.size());
            for (float& h : card->row_heights) h += add;
            card->content_height = need;
        }
        return card;
    }

    TextContext tc_;
};

}  // namespace

CachedTextResult layout_caption_layout(TextContext& tc, const std::optional<SubtitleDesign>& design,
                                       std::string_view text, CaptionRole role, float scale, float max_width) {
    const CaptionStyle c = caption_style(design, role);
    // NaN needs its own test: std::max(NaN, 1) returns its first argument when the comparison is
    // false, so NaN would reach the key and the layout.
    max_width = std::isnan(max_width) ? 1.0f : std::max(max_width, 1.0f);
    const float size = c.size * scale;
    const subtitle::LoadedFont* font = tc.fonts.design_font ? tc.fonts.design_font.get() : tc.fonts.default_font.get();
    // A design font has one weight; only Noto Sans SC carries the others.
    const std::uint16_t weight = tc.fonts.design_font && tc.fonts.design_font->id() != "notosanssc" ? 400 : c.weight;
    // Covers the style values that vary between calls, with floats taken by their bits, so only
    // exactly equal sizes share an entry. A new varying value in the style below must go in here
    // too, or a text could get a layout made for another style.
    const TextLayoutKey key{TextLayoutKey::Kind::CaptionText,
                            {c.centred, float_bits(size), weight, float_bits(c.spacing), float_bits(c.line),
                             float_bits(max_width)}};
    // A hit needs no font, so the missing-font error arises only when something has to be laid
    // out.
    if (CachedText hit = tc.cache.find(key, text)) return hit;
    if (!font) return std::unexpected(std::string(kNoDefaultFontMessage));
    const platform::TextStyle style{.size = size,
                                    .weight = weight,
                                    .max_width = max_width,
                                    .max_height = 65536,
                                    .align = c.centred ? platform::TextAlign::Center : platform::TextAlign::Leading,
                                    .wrap = platform::TextWrap::WordChar,
                                    .line_height = size * c.line,
                                    .letter_spacing = c.spacing};
    // Kept in a local so that what before.get() points to stays alive during layout_in_font.
    const CachedText before = tc.cache.find_start(key, text);
    auto made = TSR_TRY(layout_in_font(tc, text, style, *font, before.get()));
    CachedText laid(std::move(made));
    tc.cache.insert(key, text, laid);
    return laid;
}

tsr::Result<bool> probe_card_fit(CaptionSkin& skin, const RenderSettings& settings,
                                                const std::optional<SubtitleDesign>& design, float width,
                                                std::string_view probe) {
    LaneState scratch = create_lane_state(settings, Instant{});
    scratch.design = design;
    const auto drawn = design_snapshot(scratch);
    auto reserved = TSR_TRY(skin.layout_reserved_card(scratch, drawn, width, probe));
    scratch.team_status = kTeamShowing;
    scratch.team_zh = std::string(probe);
    auto card = TSR_TRY(skin.layout_skin_card(scratch, drawn, width));
    // An equal height still fits. With a reserved height of 336 and a fixed height of 300 the
    // limit is 300, so a card of 310 fails.
    std::uint32_t limit = reserved.content_height;
    if (settings.overlay_fixed_height) limit = std::min(limit, *settings.overlay_fixed_height);
    return card.content_height <= limit;
}

std::unique_ptr<CaptionSkin> make_skin_metrics(TextContext tc) { return std::make_unique<SkinMetrics>(tc); }

// Parts holding only white space are not laid out and count as 0, so a row with nothing to show
// still comes to 3.
HeightResult measure_caption_row(TextContext& tc, const LaneCaption& row, float width, float factor,
                                 std::string_view theme) {
    float tag = 0;
    if (!blank(row.tag)) {
        auto laid = TSR_TRY(layout_text(tc, row.tag, 13.333333f * factor, true, false, 4096, 4096));
        tag = laid->metrics().height;
    }
    const float size = row.status_style ? 18.6667f * factor : (theme == "typecard" ? 24.0f : 20.0f) * factor;
    float primary = 0;
    if (!blank(row.primary)) {
        auto laid = TSR_TRY(layout_text(tc, row.primary, size, true, false, width, 4096));
        primary = laid->metrics().height;
    }
    float size2 = 17.333334f * factor;
    float secondary = 0;
    if (!blank(row.secondary)) {
        if (row.pause_hint) {
            // The first pass, at full size and 4096 wide, finds how wide the hint runs; the size
            // then shrinks to fit and never grows. A hint 400 wide in a width of 300 goes from
            // 17.33 to 13 at factor 1.
            auto hint = TSR_TRY(layout_text(tc, row.secondary, size2, false, false, 4096, 4096));
            size2 *= std::min(width / std::max(hint->metrics().width, 1.0f), 1.0f);
        }
        auto laid = TSR_TRY(layout_text(tc, row.secondary, size2, false, false, width, 4096));
        secondary = laid->metrics().height;
    }
    float text = primary;
    if (!row.secondary.empty()) {
        // Both lines are given the taller one's height with 2 between them: 30 and 26 make 62. The
        // test above is for empty, not blank, so a secondary text of spaces still doubles the
        // primary's height.
        const float most = std::max(primary, secondary);
        text = most > 0 ? 2 * most + 2 : 0;
    }
    return std::max(tag + 3, text);
}

}  // namespace tsr
