/*
 * Draws the typecard and radio skins whole, and supplies the header and bubbles of the gummy skin.
 * The two whole skins work alike: header or card first, then one row per shown lane at heights the
 * caller has measured, then the brand label, with the canvas transform put back on every way out.
 * A row draws its captions in full or hands them to a fitted drawing when they do not fit. The
 * radio card and the gummy pieces go through kept or stretched pictures, so each key must name
 * every setting that its painting reads.
 */
#include "common/result.hpp"
#include "subtitle/skins/skin_cards.hpp"

#include <algorithm>
#include <cstdio>

#include "subtitle/gpu_subtitle_brand.hpp"
#include "subtitle/scale_metrics.hpp"
#include "subtitle/skin_metrics.hpp"
#include "subtitle/subtitle_live.hpp"

namespace tsr {

namespace {

using platform::RectF;
using platform::Transform;

// Percent to a fraction, held within 0.01 and 1, so a face never vanishes entirely.
float card_alpha(const SubtitleDesign& d) { return static_cast<float>(std::clamp(d.opacity, 1u, 100u)) / 100.0f; }

// The caption pointer borrows from the LaneCaptions given to shown_rows, so that object has to
// outlive the rows; both skins keep it in a local for this.
struct ShownRow {
    Lane lane;
    const LaneCaption* caption;
    float height;
};

// The shown lanes, teammate first, each with the next row height.
std::vector<ShownRow> shown_rows(const RendererState& state, const LaneCaptions& captions,
                                 const std::vector<float>& rows) {
    const VisibleLanes shown = visible_lanes(state.lanes);
    std::vector<ShownRow> out;
    auto add = [&](Lane lane, const LaneCaption& c) {
        // Heights go by position among the shown lanes, not by lane: with the teammate hidden, the
        // player's own row takes rows[0]. A missing height becomes 0. The size is read before the
        // push, so it is the index of the row being added.
        out.push_back({lane, &c, out.size() < rows.size() ? rows[out.size()] : 0.0f});
    };
    if (shown.team) add(Lane::Team, captions.team);
    if (shown.me) add(Lane::Me, captions.me);
    return out;
}

DrawResult brand_label(FrameCanvas& fc, const RendererState& state, float width, float height) {
    // Streamer captions carry no brand label, and leaving it out counts as success.
    if (fc.streamer_caption) return {};
    const float factor = fc.tools->skin.skin_label_metrics(fc.drawn_design, state.lanes.settings.overlay_scale).factor;
    TSR_TRY(draw_brand_label(fc, width, height, factor));
    return {};
}

// A caption text laid out in the design's style for its role and drawn at
// (x, y); the layout's height, or the failure.
tsr::Result<float> caption_at(FrameCanvas& fc, std::string_view text, CaptionRole role, float f,
                                             float width, float x, float y, Rgba colour,
                                             std::span<const RevealStep> steps) {
    auto laid = TSR_TRY(layout_caption_layout(fc.text, fc.drawn_design, text, role, f, width));
    // The reveal steps reach only the drawing. The layout is made from the whole text, so the
    // height returned does not grow as the text is revealed.
    TSR_TRY(draw_caption_text(fc, *laid, steps, role, x, y, colour));
    // The bare text height; the gap to the next text is added by each skin, 7 DIP in typecard and
    // 3 in radio.
    return laid->metrics().height;
}

// ---- typecard ----

DrawResult typecard_header(FrameCanvas& fc, const SubtitleDesign& d, float width, const Transform& saved) {
    auto tag = TSR_TRY(layout_text_with_monospace_run(fc.text, "SAY IT. PLAY IT.", 10, 900, 1.5f));
    fc.target->set_transform(saved);
    // The chip leaves 6 DIP on either side of the tag, which starts at 39.
    if (auto r = fill_rect(fc, {33, 38, 45 + tag->metrics().width, 56}, hex("#f3f0e6")); !r) return r;
    if (auto r = draw_text_layout(fc, *tag, 39, 40, hex("#171b24")); !r) return r;
    auto arrow = TSR_TRY(layout_skin_text(fc, "↗", 28, 900, 0));
    // Measured first so that the arrow can be set from the right, ending 35 DIP before the frame's
    // edge.
    const float x0 = width - 35 - arrow->metrics().width;
    // Effect strength fades the arrow from solid at 1 to half at 0, never to nothing.
    const float alpha = 0.5f + 0.5f * d.effect_strength;
    // Two light copies, one DIP up-left and one down-right, form the arrow's rim; the dark one has
    // to come last to lie on top.
    if (auto r = draw_text_layout(fc, *arrow, x0 - 1, 30, hex("#f3f0e6", alpha)); !r) return r;
    if (auto r = draw_text_layout(fc, *arrow, x0 + 1, 32, hex("#f3f0e6", alpha)); !r) return r;
    return draw_text_layout(fc, *arrow, x0, 31, hex("#181e29", alpha));
}

// Works down the row with t as the cursor: label, primary, secondary. What is left between t and
// limit decides whether the captions are drawn in full or fitted.
DrawResult typecard_row(FrameCanvas& fc, RendererState& state, const SubtitleDesign& d, const ShownRow& row, float y,
                        float width) {
    const bool me = row.lane == Lane::Me;
    // The player's own row is indented by 12 DIP on the left, while both rows share the right
    // edge.
    const float i = me ? 12.0f : 0.0f, left = 32 + i, right = width - 32, h = row.height;
    const float f = static_cast<float>(d.scale) / 100.0f;
    // Leaves 19 DIP before the text and 15 after it. In a 400 DIP frame the teammate's text runs
    // from 51 to 353, the player's from 63 to 353.
    const float text_width = width - 64 - 34 - i, x = left + 19;
    const LaneCaption& c = *row.caption;
    // Hard shadow as two bars, then the face and its accent bar.
    const Rgba shadow = hex(me ? "#99a359" : "#1a2028");
    // The bars meet at the lower-right corner without overlapping and stay clear of the face, so
    // no shadow shows through when the face is translucent.
    if (auto r = fill_rect(fc, {right, y + 4, right + 4, y + h + 4}, shadow); !r) return r;
    if (auto r = fill_rect(fc, {left + 4, y + h, right, y + h + 4}, shadow); !r) return r;
    if (auto r = fill_rect(fc, {left, y, right, y + h}, hex(me ? "#1c222d" : "#e4f579", card_alpha(d))); !r) return r;
    if (auto r = fill_rect(fc, {left, y, left + 4, y + h}, hex(me ? "#dcef84" : "#1b2029")); !r) return r;

    float t = y + 12;
    const float limit = y + h - 14;
    const Rgba tag_colour = with_alpha(c.tag_colour, 0.85f);
    if (d.show_labels && !c.tag.empty()) {
        auto tag = TSR_TRY(layout_caption_layout(fc.text, fc.drawn_design, c.tag, CaptionRole::Label, f, text_width));
        if (auto r = draw_caption_text(fc, *tag, {}, CaptionRole::Label, x, t, tag_colour); !r) return r;
        if (c.talk_key_held) {
            // The dot starts 5 DIP after the tag, since the text itself begins at left + 19; its
            // size and drop grow with the design's scale.
            const float dot = left + 24 + tag->metrics().width;
            if (auto r = fill_rounded_rect(fc, {dot, t + 7 * f, dot + 6 * f, t + 13 * f}, 3 * f, tag_colour); !r)
                return r;
        }
        // Without a label the captions move up into its place.
        t += tag->metrics().height + 5;
    }
    // Has to follow the label, because limit - t is the height that remains after it.
    const bool overflow =
        TSR_TRY(measure_typecard_pair(*fc.tools, state, d, {c.secondary, c.primary}, text_width, limit - t, f));
    // A streamer caption is drawn in full even when it measures too tall.
    if (overflow && !fc.streamer_caption)
        return draw_fitted_caption(fc, state, c, {x, t, x + text_width, limit}, !c.secondary.empty(), f, row.lane);
    if (!c.primary.empty()) {
        auto drawn = TSR_TRY(caption_at(fc, c.primary, CaptionRole::Primary, f, text_width, x, t, c.primary_colour,
                                        c.primary_reveal));
        t += drawn;
    }
    if (!c.secondary.empty()) {
        // The 7 DIP gap is kept even when there is no primary text above.
        TSR_TRY(caption_at(fc, c.secondary, CaptionRole::Secondary, f, text_width, x, t + 7, c.secondary_colour,
                           c.secondary_reveal));
    }
    return {};
}

// ---- radio ----

constexpr float kRadioClipCut = 14;

// Two nested layers: the outer one, with cut corners, holds everything, and the inner one shapes
// only the gradient face. They must be popped in reverse order, so failures are carried in r past
// both pops.
DrawResult radio_card(FrameCanvas& fc, const SubtitleDesign& d, const RectF& c) {
    SkinCaches& caches = skin_caches(fc);
    const CornerRadii radii{2, 18, 2, 18};
    const SharedPath clip = build_rounded_path(caches, c, {0, kRadioClipCut, 0, kRadioClipCut}, true);
    const SharedPath card = build_rounded_path(caches, c, radii);
    fc.target->push_layer({clip.get(), nullptr}, 1);
    DrawResult r = draw_drop_shadow(fc, c, radii, 4, 5, 0, hex("#bddd85", 1.0f / 3));
    if (r) r = draw_drop_shadow(fc, c, radii, 0, 10, 25, hex("#0b191d", a255(40)));
    if (r) {
        // The gradient face, cut to the card's own corners.
        const float a = card_alpha(d);
        fc.target->push_layer({card.get(), nullptr}, 1);
        r = fill_linear_gradient(fc, c, 110, {{0, hex("#172928", a)}, {1, hex("#152026", a)}});
        auto popped = fc.target->pop_layer();
        // A failed pop counts only if the gradient itself went well, so the first error is the one
        // reported.
        if (r && !popped) r = popped;
    }
    if (r) r = stroke_rounded_rect(fc, c, radii, hex("#a9d080", a255(128)), 1);
    // The divider runs just inside the 1 DIP border. Its left end is a fixed 33, which relies on
    // the card starting at 32 as draw_radio_skin passes it.
    if (r) r = fill_rect(fc, {33, 63, c.right - 1, 64}, hex("#abc989", 1.0f / 3));
    auto popped = fc.target->pop_layer();
    if (!r) return r;
    return popped;
}

DrawResult radio_header(FrameCanvas& fc, const SubtitleDesign& d, float width) {
    auto mark = TSR_TRY(layout_text_with_monospace_run(fc.text, "ECHO / RELAY", 9, 750, 2));
    if (auto r = draw_text_layout(fc, *mark, 48, 43, hex("#c5ee9b")); !r) return r;
    // Pairs of distance from the right edge and height. The bars are 3 DIP wide, 6 apart, and
    // stand on y = 53: at width 400 the first covers x 331 to 334 and the last 349 to 352.
    static constexpr float kBars[4][2] = {{69, 4}, {63, 6}, {57, 8}, {51, 10}};
    for (const auto& [from_right, h] : kBars)
        if (auto r = fill_rect(fc, {width - from_right, 53 - h, width - from_right + 3, 53},
                               hex("#c5ee9b", d.effect_strength));
            !r)
            return r;
    return {};
}

// Label column on the left, captions on the right. The captions are drawn either in full or by the
// fitted drawing, never both.
DrawResult radio_row(FrameCanvas& fc, RendererState& state, const SubtitleDesign& d, const ShownRow& row, float y,
                     float width, bool first) {
    const LaneCaption& c = *row.caption;
    const bool me = row.lane == Lane::Me;
    const float f = static_cast<float>(d.scale) / 100.0f;
    const float s34 = scale_metrics(d.scale).label_width;
    const float h = row.height;
    // A dashed line, 3 DIP on and 3 off, with the last dash trimmed at the right margin. It lies
    // midway in the 25 DIP gap between rows, 12 below the row above and 12 above this one.
    if (!first && width - 50 > 50)
        for (float x = 50; x < width - 50; x += 6)
            if (auto r = fill_rect(fc, {x, y - 13, std::min(x + 3, width - 50), y - 12}, hex("#aac78b", a255(80))); !r)
                return r;
    if (d.show_labels) {
        auto tag = TSR_TRY(layout_caption_layout(fc.text, fc.drawn_design, c.tag, CaptionRole::Label, f, s34));
        // The tag's column is s34 wide and starts at 54, which leaves 4 DIP at each side and 3
        // above and below the text.
        const DipRect pill{50, y, 58 + s34, y + tag->metrics().height + 6};
        if (auto r = fill_rounded_rect(fc, pill, 2, hex(me ? "#263e37" : "#c5ee9b")); !r) return r;
        if (me)
            if (auto r = stroke_rounded_rect(fc, {pill.left, pill.top, pill.right, pill.bottom}, CornerRadii::all(2),
                                             hex("#638657"), 1);
                !r)
                return r;
        if (auto r = draw_caption_text(fc, *tag, {}, CaptionRole::Label, 54, y + 3, hex(me ? "#d5f99b" : "#182c24"));
            !r)
            return r;
        // The dot sits in the space between pill and captions: 2 DIP after the pill, 5 wide, then
        // 3 more before the text.
        if (c.talk_key_held)
            if (auto r = fill_rounded_rect(fc, {60 + s34, y + 7, 65 + s34, y + 12}, 2.5f, c.tag_colour); !r) return r;
    }
    const float left = d.show_labels ? 68 + s34 : 50;
    // Both cases end at width - 50: with labels, 68 + s34 plus this width; without them, 50 plus
    // width - 100.
    const float text_width = width - 100 - (d.show_labels ? s34 + 18 : 0);
    const bool secondary = !c.secondary.empty();
    bool fitted = false;
    // Streamer captions are never fitted and video captions always are. Otherwise the texts are
    // measured only when the state reports an overflow, which spares the work in the usual case.
    if (!fc.streamer_caption) {
        fitted = fc.video_caption;
        if (!fitted && state.content_overflow) {
            auto need = TSR_TRY(measure_text_line(*fc.tools, d, c.primary, CaptionRole::Primary, f, text_width));
            float sum = need.height;
            if (secondary) {
                auto more = TSR_TRY(measure_text_line(*fc.tools, d, c.secondary, CaptionRole::Secondary, f, text_width));
                // The same 3 DIP gap as in the drawing below; the two must change together.
                sum += more.height + 3;
            }
            // The margin keeps rounding from counting as overflow: texts of 20 and 15 need 38, and
            // a row of 38 still holds them.
            fitted = sum > h + 0.01f;
        }
    }
    if (fitted) return draw_fitted_caption(fc, state, c, {left, y, left + text_width, y + h}, secondary, f, row.lane);
    const float primary = TSR_TRY(
        caption_at(fc, c.primary, CaptionRole::Primary, f, text_width, left, y, c.primary_colour, c.primary_reveal));
    if (!secondary) return {};
    TSR_TRY(caption_at(fc, c.secondary, CaptionRole::Secondary, f, text_width, left, y + primary + 3,
                       c.secondary_colour, c.secondary_reveal));
    return {};
}

}  // namespace

// Needs fc.drawn_design to be set, as it is dereferenced without a check. The height serves only
// the brand label.
DrawResult draw_typecard_skin(FrameCanvas& fc, RendererState& state, float width, float height,
                              const std::vector<float>& rows) {
    const SubtitleDesign& d = *fc.drawn_design;
    const Transform saved = fc.target->transform();
    // Every exit goes through here, so a failed row cannot leave a changed transform behind.
    auto finish = [&](DrawResult r) {
        fc.target->set_transform(saved);
        return r;
    };
    if (auto r = typecard_header(fc, d, width, saved); !r) return finish(r);
    fc.target->set_transform(saved);
    const LaneCaptions captions = build_lane_captions(state.lanes);
    // The first row starts 7 DIP below the header chip. Rows are 9 apart, 4 of which the hard
    // shadow uses: a first row of 60 puts the second at 132.
    float y = 63;
    for (const ShownRow& row : shown_rows(state, captions, rows)) {
        fc.target->set_transform(saved);
        if (auto r = typecard_row(fc, state, d, row, y, width); !r) return finish(r);
        y += row.height + 9;
    }
    fc.target->set_transform(saved);
    return finish(brand_label(fc, state, width, height));
}

DrawResult draw_radio_skin(FrameCanvas& fc, RendererState& state, float width, float height,
                           const std::vector<float>& rows) {
    const SubtitleDesign& d = *fc.drawn_design;
    const Transform saved = fc.target->transform();
    auto finish = [&](DrawResult r) {
        fc.target->set_transform(saved);
        return r;
    };
    // The card and its header do not change with the captions.
    char key[96];
    // Size, opacity and effect strength are all that the card and header read; any further setting
    // used there has to join the key, or an outdated picture could be shown.
    std::snprintf(key, sizeof key, "radio:%a,%a:%u:%a", static_cast<double>(width), static_cast<double>(height),
                  d.opacity, static_cast<double>(d.effect_strength));
    if (auto r = draw_kept_picture(fc, key, {0, 0, width, height}, std::nullopt,
                                   [&]() -> DrawResult {
                                       if (auto r = radio_card(fc, d, {32, 32, width - 32, height - 32}); !r) return r;
                                       return radio_header(fc, d, width);
                                   });
        !r)
        return finish(r);
    const LaneCaptions captions = build_lane_captions(state.lanes);
    // 9 DIP below the divider, which ends at 64. After a first row of 40 the next starts at 138,
    // with the dashes at 125.
    float y = 73;
    bool first = true;
    for (const ShownRow& row : shown_rows(state, captions, rows)) {
        fc.target->set_transform(saved);
        if (auto r = radio_row(fc, state, d, row, y, width, first); !r) return finish(r);
        first = false;
        y += row.height + 25;
    }
    fc.target->set_transform(saved);
    return finish(brand_label(fc, state, width, height));
}

namespace {

// The tag is laid out and drawn before the badge's layer is pushed, so the early returns leave no
// layer open.
DrawResult paint_gummy_header(FrameCanvas& fc, float width) {
    auto tag = TSR_TRY(layout_skin_text(fc, "hello, teammate!", 11, 750, 0.2f));
    const Transform saved = fc.target->transform();
    if (auto r = fill_rounded_rect(fc, {45, 35, 61 + tag->metrics().width, 54.2f}, 8, hex("#fff1f8")); !r) return r;
    if (auto r = draw_text_layout(fc, *tag, 53, 37, hex("#704360")); !r) return r;
    const float e = fc.drawn_design ? fc.drawn_design->effect_strength : 1.0f;
    // The badge fades as one group, so its overlapping parts do not show through each other.
    // Strength 0 gives half opacity, 1 gives full.
    fc.target->push_layer({}, 0.5f + 0.5f * e);
    const RectF badge{width - 66, 39, width - 37, 65};
    const CornerRadii radii{11, 12, 10, 9};
    DrawResult r = draw_drop_shadow(fc, badge, radii, 0, 3, 0, hex("#be9c62"));
    if (r) r = fill_stroke_rounded_rect(fc, badge, radii, hex("#eed081"), hex("#fff9fb"), 2);
    if (r) r = fill_top_rim(fc, badge, radii, hex("#fff0b7"));
    // This mark and the next mirror each other about the badge's centre at width - 51.5.
    if (r) r = fill_rounded_rect(fc, {width - 57, 50, width - 54, 54}, 1.5f, hex("#64502b"));
    if (r) r = fill_rounded_rect(fc, {width - 49, 50, width - 46, 54}, 1.5f, hex("#64502b"));
    auto popped = fc.target->pop_layer();
    fc.target->set_transform(saved);
    if (!r) return r;
    return popped;
}

// Declared ahead because draw_gummy_bubble calls it from its painting callbacks.
DrawResult paint_gummy_bubble(FrameCanvas& fc, const RectF& bubble, Lane lane);

}  // namespace

DrawResult draw_gummy_header(FrameCanvas& fc, float width) {
    const float e = fc.drawn_design ? fc.drawn_design->effect_strength : 1.0f;
    char key[64];
    std::snprintf(key, sizeof key, "gummy-header:%a:%a", static_cast<double>(width), static_cast<double>(e));
    // The area leaves room around the tag and around the badge with its 3 DIP drop; anything
    // painted further out needs a larger rectangle.
    return draw_kept_picture(fc, key, {32, 28, width - 28, 76}, std::nullopt,
                             [&] { return paint_gummy_header(fc, width); });
}

// Both bubbles are width - 89 wide and mirror each other: 36 DIP from the lane's own side and 53
// from the other.
RectF gummy_bubble_rect(Lane lane, float top, float h, float width) {
    return lane == Lane::Team ? RectF{36, top, width - 53, top + h} : RectF{53, top, width - 36, top + h};
}

// Tries a stretched picture first. Its key names only lane and opacity, so bubbles of different
// sizes can share it.
DrawResult draw_gummy_bubble(FrameCanvas& fc, const RectF& bubble, Lane lane) {
    const float o = fc.drawn_design ? card_alpha(*fc.drawn_design) : 1.0f;
    char key[128];
    std::snprintf(key, sizeof key, "gummy-bubble:%d:%a", lane == Lane::Me ? 1 : 0, static_cast<double>(o));
    // The soft shadow reaches twice its blur and its drop below the bubble;
    // below the corners, the rim and the shadows' drop the rows are alike.
    constexpr float reach = 2 * 14 + 8 + 2;
    const bool stretched = TSR_TRY(draw_stretched_picture(
        fc, key, bubble, {reach, reach, reach, reach}, 21 + 8 + 2,
        [&](const RectF& r) { return paint_gummy_bubble(fc, r, lane); }));
    if (stretched) return {};
    // Not stretched, so the bubble is kept as a picture of its own, and the key now needs its
    // exact rectangle as well.
    std::snprintf(key, sizeof key, "gummy-bubble:%d:%a,%a,%a,%a:%a", lane == Lane::Me ? 1 : 0,
                  static_cast<double>(bubble.left), static_cast<double>(bubble.top), static_cast<double>(bubble.right),
                  static_cast<double>(bubble.bottom), static_cast<double>(o));
    return draw_kept_picture(fc, key, inflate(bubble, reach), std::nullopt,
                             [&] { return paint_gummy_bubble(fc, bubble, lane); });
}

namespace {

DrawResult paint_gummy_bubble(FrameCanvas& fc, const RectF& bubble, Lane lane) {
    const bool me = lane == Lane::Me;
    // The corners run clockwise from the top left, so the small one is at the bottom right for the
    // player and at the bottom left for the teammate, on the side each bubble leans to.
    const CornerRadii radii = me ? CornerRadii{21, 21, 5, 21} : CornerRadii{21, 21, 21, 5};
    const float o = fc.drawn_design ? card_alpha(*fc.drawn_design) : 1.0f;
    // Soft shadow, hard shadow, face, rim, in that order, as each covers part of the one before.
    // Only the face follows the design's opacity.
    if (auto r = draw_drop_shadow(fc, bubble, radii, 0, 8, 14, hex(me ? "#596e85" : "#80527a", a255(18))); !r)
        return r;
    if (auto r = draw_drop_shadow(fc, bubble, radii, 0, 4, 0, hex(me ? "#a6bbd8" : "#d8acc7")); !r) return r;
    if (auto r = fill_stroke_rounded_rect(fc, bubble, radii, hex(me ? "#deebff" : "#fcddec", o),
                                          hex(me ? "#f7fcff" : "#fff9fb"), 2);
        !r)
        return r;
    return fill_top_rim(fc, bubble, radii, hex("#ffffff", a255(168)));
}

}  // namespace

}  // namespace tsr
