/*
 * Draws a small label near the lower-right corner of a frame, and one caption row made of a tag, a
 * dot and one or two texts. The label has a fixed form for frames without a design and a measured,
 * themed form for the others. Both work out their box first and give up before drawing if it meets
 * a caption rectangle in the frame canvas, so those rectangles have to be filled in beforehand.
 * The caption row either splits its height between its texts or hands the row to
 * draw_fitted_caption.
 */
#include "common/result.hpp"
#include "subtitle/gpu_subtitle_brand.hpp"

#include <algorithm>
#include <array>

namespace tsr {

namespace {

constexpr std::array<std::string_view, 3> kBrandChars = {"岚", "音", "桥"};
constexpr Rgba kPlainMark{0x7f / 255.0f, 0xdc / 255.0f, 1.0f, 1.0f};

// The label keeps 6 DIP of air above it.
bool overlaps_caption(const FrameCanvas& fc, const DipRect& label) {
    // Without recorded rectangles nothing counts as an overlap, and the label is drawn.
    if (!fc.text_rects) return false;
    return std::ranges::any_of(*fc.text_rects, [&](const DipRect& r) {
        // The comparisons are strict, so touching is allowed: for a label top of 100, a caption
        // ending at 94 is clear and one ending at 95 is not.
        return label.right > r.left && r.right > label.left && label.bottom > r.top && r.bottom > label.top - 6;
    });
}

tsr::Result<bool> draw_plain_overlay_label(FrameCanvas& fc, float x, float y, float b) {
    const float q = 17.333334f * b;
    // The 46 is 23 DIP on either side of the name for a line and a dot. These keep their size
    // while the name's 58 grows with `b`, so the box is 104 wide at 1 and 162 at 2.
    const float right = x - 10, bottom = y - 7, left = right - (46 + 58 * b), top = bottom - q;
    if (overlaps_caption(fc, {left, top, right, bottom})) return false;
    const float yc = bottom - 0.5f * q;
    const Rgba line = with_alpha(kPlainMark, 150 / 255.0f);
    TSR_TRY(fill_rect(fc, {left, yc, left + 12, yc + 1}, line));
    TSR_TRY(fill_rounded_rect(fc, {left + 15, yc - 1, left + 18, yc + 2}, 1.5f, kPlainMark));
    const TextDrawStyle style{.colour = parse_hex_color("#e6f4ff"), .size = q, .bold = true};
    TSR_TRY(draw_text_in_rect(fc, kBrandName, {left + 23, top, left + 23 + 58 * b, bottom}, style, false, {}));
    TSR_TRY(fill_rounded_rect(fc, {right - 18, yc - 1, right - 15, yc + 2}, 1.5f, kPlainMark));
    TSR_TRY(fill_rect(fc, {right - 12, yc, right, yc + 1}, line));
    return true;
}

// Measurements of the label's text. The extra width and height are room around the glyphs, which
// draw_design_label divides up with matching factors.
struct BrandStyle {
    float size = 0;
    std::uint16_t weight = 500;
    float gap = 0;
    float extra_width = 0;
    float extra_height = 0;
};

BrandStyle brand_style(std::string_view name, float q) {
    if (name == "anime") {
        const float s = 1.22f * q;
        return {s, 400, 0.06f * s, 0.32f * s, 0.24f * s};
    }
    // 2.92 is twice the 1.46 by which the text is moved in from the left, leaving equal room for
    // the ornaments on both sides.
    if (name == "signature") return {q, 650, 0.1f * q, 2.92f * q, 0};
    return {q, 500, 0.16f * q, 0, 0};
}

// Where the label sits beyond the 32 DIP margin, and its colours. The three plate values are set
// together: draw_design_label tests `plate_x` and then reads all three.
struct BrandPlace {
    float right_inset = 15;
    float bottom_inset = 7;
    std::string_view colour;  // empty: the design's ink
    std::optional<float> plate_x, plate_y, plate_radius;
};

BrandPlace brand_place(std::string_view theme) {
    if (theme == "typecard") return {5, 0, "#25322a", 5, 0, 0};
    if (theme == "gummy") return {16, 3, "#644663", 6, 1, 5};
    if (theme == "radio") return {15, 7, "#d1e6bc"};
    if (theme == "comet") return {15, 7, "#cdeeff"};
    if (theme == "glitch") return {15, 7, "#ffb7bd"};
    if (theme == "sweep") return {15, 7, "#bdf7e5"};
    if (theme == "jelly") return {15, 7, "#6b4f86"};
    return {};
}

// Measures the glyphs, places the box from its lower-right corner, and then paints plate,
// ornaments and text in that order, so the text ends up on top.
tsr::Result<bool> draw_design_label(FrameCanvas& fc, const SubtitleDesign& design, float x, float y,
                                                   float factor) {
    const float q = 17.333334f * factor;
    const bool anime = design.brand_style == "anime";
    const bool signature = design.brand_style == "signature";
    const BrandStyle st = brand_style(design.brand_style, q);
    const subtitle::LoadedFont* font = nullptr;
    if (anime) {
        // A missing brand font is an error for this style alone; the others pass a null font and
        // go on.
        if (!fc.text.fonts.brand_font) return std::unexpected(std::string(kBrandFontMissingMessage));
        font = fc.text.fonts.brand_font.get();
    }
    std::array<float, 3> advances{};
    float width = st.extra_width;
    for (std::size_t i = 0; i < kBrandChars.size(); ++i) {
        auto laid = TSR_TRY(layout_text_with_font(fc.text, kBrandChars[i], st.size, st.weight, font, 4096, 4096));
        // The gap is counted after the last glyph as well, so `width` is the plain sum of the
        // advances given to draw_label_runs.
        advances[i] = laid->metrics().width + st.gap;
        width += advances[i];
    }
    const float height = 1.35f * st.size + st.extra_height;
    const BrandPlace place = brand_place(design.theme);
    // For a 704 by 200 frame with the default insets the box ends at 657 across and 161 down.
    const float right = x - 32 - place.right_inset, bottom = y - 32 - place.bottom_inset;
    const float left = right - width, top = bottom - height;
    if (overlaps_caption(fc, {left, top, right, bottom})) return false;

    // In the signature style a line takes the first 0.85q and a dot 1.03q to 1.18q, so text
    // starting at 1.46q clears both.
    const float x0 = anime ? left + 0.16f * st.size : signature ? left + 1.46f * q : left;
    const float y0 = anime ? top + 0.08f * st.size : top;
    const Rgba text = place.colour.empty() ? parse_hex_color(design.ink) : parse_hex_color(place.colour);
    const Rgba accent = parse_hex_color(design.me_ink);
    if (place.plate_x) {
        const Rgba plate = with_alpha(parse_hex_color(design.theme == "gummy" ? "#fff1f8" : "#f3f0e6"), 0.9f);
        const DipRect r{left - *place.plate_x, top - *place.plate_y, right + *place.plate_x, bottom + *place.plate_y};
        TSR_TRY(fill_rounded_rect(fc, r, *place.plate_radius, plate));
    }
    if (signature) {
        const float yc = top + 0.5f * height;
        const Rgba line = with_alpha(accent, 0.63f), dot = with_alpha(accent, 0.9f);
        const float d = 0.075f * q;
        for (const DipRect& r : {DipRect{left, yc - 0.5f, left + 0.85f * q, yc + 0.5f},
                                 DipRect{right - 0.85f * q, yc - 0.5f, right, yc + 0.5f}})
            TSR_TRY(fill_rect(fc, r, line));
        for (const DipRect& r : {DipRect{left + 1.03f * q, yc - d, left + 1.18f * q, yc + d},
                                 DipRect{right - 1.18f * q, yc - d, right - 1.03f * q, yc + d}})
            TSR_TRY(fill_rounded_rect(fc, r, d, dot));
    }
    const LabelRunFont run_font{st.size, st.weight, font};
    const float run_height = 1.35f * st.size;
    if (!anime) {
        TSR_TRY(draw_label_runs(fc, kBrandChars, advances, run_height, run_font, x0, y0, with_alpha(text, 0.9f)));
        return true;
    }
    // Rotated by -3 degrees and skewed by -7 about the box's centre.
    const platform::Transform saved = fc.target->transform();
    const float cx = left + width / 2, cy = top + height / 2;
    // The offsets are chosen so that the centre maps onto itself. Without them the label would
    // turn about the frame's origin and drift away from its box.
    platform::Transform tilt{1.0050556f, -0.0523360f, -0.0702803f, 0.9986295f, 0, 0};
    tilt.x0 = cx - tilt.xx * cx - tilt.xy * cy;
    tilt.y0 = cy - tilt.yx * cx - tilt.yy * cy;
    fc.target->set_transform(saved.after(tilt));
    // An accent copy, shifted right and down by a fraction of the size, goes first so that the
    // main text covers it.
    auto drawn = draw_label_runs(fc, kBrandChars, advances, run_height, run_font, x0 + 0.06f * st.size,
                                 y0 + 0.09f * st.size, with_alpha(accent, 0.9f));
    if (drawn) drawn = draw_label_runs(fc, kBrandChars, advances, run_height, run_font, x0, y0, with_alpha(text, 0.9f));
    // Restored before the result is checked, so a failed run does not leave later drawing tilted.
    fc.target->set_transform(saved);
    TSR_CHECK(drawn);
    return true;
}

}  // namespace

// The frame's width and height serve as the corner from which both forms measure back. False means
// left out, which is not an error.
tsr::Result<bool> draw_brand_label(FrameCanvas& fc, float width, float height, float factor) {
    if (!fc.drawn_design) return draw_plain_overlay_label(fc, width, height, factor);
    return draw_design_label(fc, *fc.drawn_design, width, height, factor);
}

// Draws the tag and dot first, then picks a path for the texts. Video captions go straight to the
// fitted drawing, overflowing content goes there if it is measured too tall, and the rest is drawn
// in fixed shares of the row.
DrawResult draw_plain_caption_row(FrameCanvas& fc, RendererState& state, const LaneCaption& caption, Lane lane,
                                  float top, float height, float right, const ScaleMetrics& m) {
    const float f = m.factor, p = m.padding_x, c = m.label_width;
    const float label_size = 13.333333f * f;
    const TextDrawStyle tag{.colour = caption.tag_colour, .size = label_size, .bold = true, .top_aligned = true};
    if (auto r = draw_text_in_rect(fc, caption.tag, {p, top + 3, p + c, top + height}, tag, false, {}); !r) return r;
    if (caption.talk_key_held) {
        const float v = 0.52f * label_size;
        // At factor 1 the label is 13.33 tall and the dot 6.93, so the dot starts 4.16 below the
        // label's top, a little under the middle.
        const float dot_top = top + 3 + (label_size - v) * 0.65f;
        if (auto r = fill_rounded_rect(fc, {p + c - 8, dot_top, p + c - 1, dot_top + v}, v / 2, caption.tag_colour); !r)
            return r;
    }
    const float x0 = p + c + 8, xr = right - p, w = xr - x0;
    const bool secondary = !caption.secondary.empty();
    const DipRect row{x0, top, xr, top + height};
    if (fc.video_caption) return draw_fitted_caption(fc, state, caption, row, secondary, f, lane);
    if (state.content_overflow) {
        // An empty primary is measured as one glyph so that it still counts a line's height, and
        // the width is kept at 1 or more because padding can use up a narrow row.
        auto primary = TSR_TRY(layout_text(fc.text, caption.primary.empty() ? "字" : std::string_view(caption.primary),
                                           20 * f, true, true, std::max(w, 1.0f), 65536));
        float need = primary->metrics().height;
        if (secondary) {
            auto line = TSR_TRY(measure_text_line(*fc.tools, fc.drawn_design, caption.secondary, CaptionRole::Secondary, f, w));
            need += line.height + 2;
        }
        // The small tolerance keeps float rounding from sending a text that just fits to the other
        // path.
        if (need > height + 0.01f) return draw_fitted_caption(fc, state, caption, row, secondary, f, lane);
    }
    // Two texts get equal shares with 2 DIP between them: a height of 62 gives 30 each, the second
    // starting 32 below the top. The clamp keeps a tiny row from giving a negative share.
    const float k = secondary ? std::max(height - 2, 0.0f) / 2 : height;
    const TextDrawStyle primary{.colour = caption.primary_colour,
                                .size = (caption.status_style ? 18.6667f : 20.0f) * f,
                                .en_line = caption.primary_en,
                                .bold = true};
    const std::string_view shown = caption.primary.empty() ? kBlankCaptionText : std::string_view(caption.primary);
    if (auto r = draw_text_in_rect(fc, shown, {x0, top, xr, top + k}, primary, true, caption.primary_reveal); !r)
        return r;
    if (!secondary) return {};
    auto size = TSR_TRY(fit_hint_size(fc, caption, w, f));
    const TextDrawStyle second{.colour = caption.secondary_colour, .size = size, .en_line = caption.secondary_en};
    return draw_text_in_rect(fc, caption.secondary, {x0, top + k + 2, xr, top + height}, second, true,
                             caption.secondary_reveal);
}

}  // namespace tsr
