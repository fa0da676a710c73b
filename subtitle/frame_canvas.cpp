/*
 * Draws rectangles, labels and captions onto a frame's target and notes where text and still
 * fading text lie. Reveal steps become per-range opacities, the layout is placed, its boxes are
 * recorded in the frame's space, and only then is text outside the part being redrawn skipped. The
 * fading boxes can be turned into one damage rectangle or several separate ones, both widened to
 * whole pixels. Recording is optional: a null list in the frame canvas turns it off.
 */
#include "common/result.hpp"
#include "subtitle/frame_canvas.hpp"

#include <algorithm>
#include <cmath>

#include "common/text.hpp"
#include "subtitle/skin_metrics.hpp"

namespace tsr {

namespace {

platform::RectF rect_f(const DipRect& r) { return {r.left, r.top, r.right, r.bottom}; }

DrawResult prefixed(platform::CanvasResult result, std::string_view prefix) {
    TSR_TRY_PREFIXED(prefix, result);
    return {};
}

}  // namespace

DrawResult fill_rect(FrameCanvas& fc, const DipRect& rect, Rgba colour) {
    return prefixed(fc.target->fill_rect(rect_f(rect), colour), "创建字幕图形画笔失败：");
}

DrawResult fill_rounded_rect(FrameCanvas& fc, const DipRect& rect, float radius, Rgba colour) {
    return prefixed(fc.target->fill_rect(rect_f(rect), colour, radius), "创建字幕圆角画笔失败：");
}

std::vector<platform::TextFade> draw_fading_items(Instant frame_instant, std::span<const RevealStep> steps) {
    std::vector<platform::TextFade> fades;
    for (const RevealStep& step : steps) {
        // A finished step needs no entry, because text without a fade is drawn at full opacity.
        // This is the same 80 ms boundary that pruning uses.
        if (step.at + kRevealFade <= frame_instant) continue;
        // A step stamped after the frame instant counts as age 0 and starts at 0.25. The 0.08
        // below is kRevealFade in seconds, so the two have to change together.
        const float age = std::max(0.0f, std::chrono::duration<float>(frame_instant - step.at).count());
        const float progress = std::min(1.0f, age / 0.08f);
        fades.push_back({step.start, step.length, 0.25f + 0.75f * progress});
    }
    return fades;
}

namespace {

// The box of the layout at (x, y) inside `clip`, in the frame's space; none
// when nothing of it is left.
std::optional<DipRect> frame_box(const FrameCanvas& fc, DipRect box, const std::optional<DipRect>& clip) {
    // The clip is applied before the transform, so it must be in the same local coordinates as the
    // box.
    if (clip) {
        box.left = std::max(box.left, clip->left);
        box.top = std::max(box.top, clip->top);
        box.right = std::min(box.right, clip->right);
        box.bottom = std::min(box.bottom, clip->bottom);
    }
    // Written as negated comparisons so that a NaN edge also counts as empty.
    if (!(box.right > box.left) || !(box.bottom > box.top)) return std::nullopt;
    const platform::Transform t = fc.target->transform();
    // All four corners are mapped because the transform may rotate or mirror; the result is the
    // upright box around them.
    const std::array<float, 4> xs{t.map_x(box.left, box.top), t.map_x(box.right, box.top),
                                  t.map_x(box.right, box.bottom), t.map_x(box.left, box.bottom)};
    const std::array<float, 4> ys{t.map_y(box.left, box.top), t.map_y(box.right, box.top),
                                  t.map_y(box.right, box.bottom), t.map_y(box.left, box.bottom)};
    return DipRect{std::ranges::min(xs), std::ranges::min(ys), std::ranges::max(xs), std::ranges::max(ys)};
}

// Whether the layout drawn at (x, y) leaves the part being drawn again
// untouched: its runs and the ink reaching past them lie outside it.
bool outside_redraw(const FrameCanvas& fc, const platform::CanvasText& layout, float x, float y) {
    // Without a part to redraw, or when drawing to another target, nothing may be skipped. The
    // same goes for a layout without runs below, which has no box to judge by.
    if (!fc.redraw_part || fc.redraw_part->target != fc.target) return false;
    const std::vector<platform::GlyphRun> runs = layout.glyph_runs();
    if (runs.empty()) return false;
    platform::RectF u = runs.front().box;
    for (const platform::GlyphRun& run : runs)
        u = {std::min(u.left, run.box.left), std::min(u.top, run.box.top), std::max(u.right, run.box.right),
             std::max(u.bottom, run.box.bottom)};
    // Margin for ink outside the run boxes. A run ending at 100 beside a part that starts at 105
    // reaches 108 here and is still drawn; without the margin its overhang would be missing from
    // the redrawn part.
    constexpr float kInk = 8;
    const auto box = frame_box(fc, {x + u.left - kInk, y + u.top - kInk, x + u.right + kInk, y + u.bottom + kInk},
                               std::nullopt);
    if (!box) return true;
    const DipRect& r = fc.redraw_part->box;
    return box->right <= r.left || box->left >= r.right || box->bottom <= r.top || box->top >= r.bottom;
}

}  // namespace

namespace {

// Whether the text is blank or a lone dash between white space. Asked for
// every text of every frame: a caption's first characters answer it.
bool blank_or_dash(std::string_view text) {
    std::size_t pos = 0;
    bool dash = false;
    while (pos < text.size()) {
        const std::size_t at = pos;
        if (is_unicode_white_space(decode_utf8_at(text, pos))) continue;
        // Decoding has moved pos past the code point, so the bytes from at to pos are that one
        // character. A single dash between spaces passes, while two dashes or any other character
        // end the scan with false.
        if (dash || text.substr(at, pos - at) != "—") return false;
        dash = true;
    }
    return true;
}

}  // namespace

DrawResult record_text_bounds(FrameCanvas& fc, const platform::CanvasText& layout, std::string_view text, float x,
                              float y, const std::optional<DipRect>& clip) {
    if (!fc.text_rects) return {};
    if (blank_or_dash(text)) return {};
    for (const platform::GlyphRun& run : layout.glyph_runs())
        if (auto box = frame_box(fc, {x + run.box.left, y + run.box.top, x + run.box.right, y + run.box.bottom}, clip))
            fc.text_rects->push_back(*box);
    return {};
}

void note_fading_text(FrameCanvas& fc, const platform::CanvasText& layout, float x, float y,
                      const std::optional<DipRect>& clip, std::span<const platform::TextFade> fades) {
    if (!fc.fading_rects) return;
    // Ink reaches a little past the glyphs' boxes (overhangs, accents above
    // a tight line height).
    constexpr float kReach = 8;
    // The reach is added before clipping, so a box never extends past the clip the text is drawn
    // with.
    for (const platform::TextFade& f : fades)
        for (const platform::RectF& b : layout.range_boxes(f.start, f.length))
            if (auto box = frame_box(fc, {x + b.left - kReach, y + b.top - kReach, x + b.right + kReach,
                                          y + b.bottom + kReach},
                                     clip))
                fc.fading_rects->push_back(*box);
}

// One box around everything, gaps included: boxes spanning 0 to 10 and 50 to 60 give 0 to 60,
// where fading_damage_parts keeps two. No boxes means no damage.
std::optional<DipRect> fading_damage(std::span<const DipRect> boxes, float dpi) {
    if (boxes.empty()) return std::nullopt;
    DipRect u = boxes.front();
    for (const DipRect& b : boxes) {
        u.left = std::min(u.left, b.left);
        u.top = std::min(u.top, b.top);
        u.right = std::max(u.right, b.right);
        u.bottom = std::max(u.bottom, b.bottom);
    }
    return on_whole_pixels(u, dpi);
}

std::vector<DipRect> fading_damage_parts(std::span<const DipRect> boxes, float dpi) {
    std::vector<DipRect> out;
    // Rounded before merging, since widening to whole pixels can make neighbours overlap.
    for (const DipRect& b : boxes) out.push_back(on_whole_pixels(b, dpi));
    auto meet = [](const DipRect& a, const DipRect& b) {
        return a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
    };
    // Taken together until no two overlap: a union drawn twice costs more.
    for (bool merged = true; merged;) {
        merged = false;
        for (std::size_t i = 0; i < out.size() && !merged; ++i)
            for (std::size_t j = i + 1; j < out.size(); ++j) {
                if (!meet(out[i], out[j])) continue;
                // The union may now meet a box already passed over, so the search starts again.
                // With spans 0-10, 20-30 and 8-22, the first takes in the third to become 0-22,
                // which then meets 20-30 and ends as 0-30. Each merge removes one box, so the loop
                // ends.
                out[i] = {std::min(out[i].left, out[j].left), std::min(out[i].top, out[j].top),
                          std::max(out[i].right, out[j].right), std::max(out[i].bottom, out[j].bottom)};
                out.erase(out.begin() + static_cast<std::ptrdiff_t>(j));
                merged = true;
                break;
            }
    }
    return out;
}

DipRect on_whole_pixels(const DipRect& u, float dpi) {
    // Whole pixels: a clip edge inside a pixel would blend it partly.
    const double s = std::max(dpi, 1.0f) / 96.0;
    // Edges move outwards only. At 144 dpi a DIP is 1.5 pixels: a left edge at 10.5 is pixel
    // 15.75, goes down to 15 and returns as 10, while a right edge at 20.5 goes up to pixel 31.
    auto down = [&](float v) { return static_cast<float>(std::floor(v * s) / s); };
    auto up = [&](float v) { return static_cast<float>(std::ceil(v * s) / s); };
    return DipRect{down(u.left), down(u.top), up(u.right), up(u.bottom)};
}

DrawResult draw_text_in_rect(FrameCanvas& fc, std::string_view text, const DipRect& rect, const TextDrawStyle& style,
                             bool record, std::span<const RevealStep> steps) {
    if (text.empty()) return {};
    const float box_height = record && fc.streamer_caption ? 65536.0f : rect.bottom - rect.top;
    auto laid = TSR_TRY(layout_text(fc.text, text, style.size, style.bold, style.top_aligned, rect.right - rect.left,
                                    box_height));
    const platform::CanvasText& layout = *laid;
    // Centred in the layout's box, as the paragraph alignment puts it.
    const float y = style.top_aligned ? rect.top
                                      : rect.top + (std::max(box_height, 1.0f) - layout.metrics().height) / 2;
    if (record)
        if (auto recorded = record_text_bounds(fc, layout, text, rect.left, y, rect); !recorded) return recorded;
    const auto fades = draw_fading_items(fc.frame_instant, steps);
    // Noted before the redraw test below, as in the other caption draws. If a skipped text
    // returned first, its fading boxes would be missing from the list although it is still fading.
    note_fading_text(fc, layout, rect.left, y, rect, fades);
    if (outside_redraw(fc, layout, rect.left, y)) return {};
    // Drawn clipped to its box; the fades belong to this draw alone, so the
    // cached layout is never left faded.
    fc.target->push_clip(rect_f(rect));
    auto drawn = fc.target->draw_text(layout, rect.left, y, style.colour, fades);
    // Popped before the result is checked, so a failed draw does not leave the clip on the target.
    fc.target->pop_clip();
    TSR_CHECK(drawn);
    return {};
}

// Records neither text bounds nor fades, so text drawn through here appears in neither of the
// frame's lists.
DrawResult draw_text_layout(FrameCanvas& fc, const platform::CanvasText& layout, float x, float y, Rgba colour) {
    if (outside_redraw(fc, layout, x, y)) return {};
    TSR_TRY(fc.target->draw_text(layout, x, y, colour));
    return {};
}

DrawResult draw_label_runs(FrameCanvas& fc, const std::array<std::string_view, 3>& texts,
                           const std::array<float, 3>& widths, float run_height, const LabelRunFont& font, float x,
                           float y, Rgba colour) {
    for (std::size_t i = 0; i < texts.size(); ++i) {
        auto laid =
            TSR_TRY(layout_text_with_font(fc.text, texts[i], font.size, font.weight, font.font, widths[i], run_height));
        if (auto drawn = draw_text_layout(fc, *laid, x, y, colour); !drawn) return drawn;
        // Advances by the given width, not the measured one: from x = 100, widths 40, 10 and 60
        // put the runs at 100, 140 and 150.
        x += widths[i];
    }
    return {};
}

tsr::Result<float> fit_hint_size(FrameCanvas& fc, const LaneCaption& caption, float available,
                                                float factor) {
    const float base = 17.333334f * factor;
    if (!caption.pause_hint) return base;
    float width = 0;
    if (!trim_unicode_white_space(caption.secondary).empty()) {
        auto laid = TSR_TRY(layout_text(fc.text, caption.secondary, base, false, false, 4096, 4096));
        width = laid->metrics().width;
    }
    // Shrinks but never enlarges. With factor 1, a hint measured 400 wide and 300 available gives
    // 17.33 × 0.75 = 13. The inner max keeps a blank hint, whose width is 0, from dividing by
    // zero.
    return base * std::min(1.0f, available / std::max(1.0f, width));
}

DrawResult draw_caption_text(FrameCanvas& fc, const platform::CanvasText& layout, std::span<const RevealStep> steps,
                             CaptionRole role, float x, float y, Rgba colour) {
    const auto fades = draw_fading_items(fc.frame_instant, steps);
    note_fading_text(fc, layout, x, y, std::nullopt, fades);
    // Labels are left out of the text bounds, though their fades are noted above. No clip is
    // applied here, so the boxes are recorded whole.
    if (role != CaptionRole::Label)
        if (auto recorded = record_text_bounds(fc, layout, layout.text(), x, y, std::nullopt); !recorded)
            return recorded;
    if (outside_redraw(fc, layout, x, y)) return {};
    TSR_TRY(fc.target->draw_text(layout, x, y, colour, fades));
    return {};
}

namespace {

// Lets draw_caption_lines draw onto the frame. The two overrides share last_blank_: drawing a line
// sets it and recording bounds reads it, so bounds belong to the line drawn just before. It starts
// true, so bounds reported before any line are ignored.
class FrameCaptionCanvas final : public CaptionCanvas {
  public:
    FrameCaptionCanvas(FrameCanvas& fc, const LaneCaption& caption) : fc_(fc), caption_(caption) {}

    SubtitleResult draw_caption_line(const CaptionLineDraw& line, std::span<const FadeRange> fades) override {
        // Set ahead of the early returns, so an empty or skipped line still updates the flag.
        last_blank_ = trim_unicode_white_space(line.text).empty() || trim_unicode_white_space(line.text) == "—";
        if (line.text.empty()) return {};
        const bool primary = line.role == CaptionRole::Primary;
        auto laid = TSR_TRY(
            fc_.drawn_design
                ? layout_caption_layout(fc_.text, fc_.drawn_design, line.text, line.role, line.scale, line.width)
                : layout_text(fc_.text, line.text, (primary ? 20.0f : 16.6f) * line.scale, primary, true, line.width,
                              65536));
        std::vector<platform::TextFade> faded;
        for (const FadeRange& f : fades) faded.push_back({f.start, f.length, f.opacity});
        const DipRect clip{line.left, line.top, line.left + line.width, line.top + line.height};
        // The offset moves the text up under a fixed clip: a line box at top 100 with offset 24
        // draws from 76 and shows only what lies below 100.
        note_fading_text(fc_, *laid, line.left, line.top - line.offset, clip, faded);
        if (outside_redraw(fc_, *laid, line.left, line.top - line.offset)) return {};
        fc_.target->push_clip({clip.left, clip.top, clip.right, clip.bottom});
        auto drawn = fc_.target->draw_text(*laid, line.left, line.top - line.offset,
                                           primary ? caption_.primary_colour : caption_.secondary_colour, faded);
        fc_.target->pop_clip();
        TSR_CHECK(drawn);
        return {};
    }

    void record_text_bounds(const DipRect& bounds) override {
        if (fc_.text_rects && !last_blank_) fc_.text_rects->push_back(bounds);
    }

  private:
    FrameCanvas& fc_;
    const LaneCaption& caption_;
    bool last_blank_ = true;
};

}  // namespace

DrawResult draw_fitted_caption(FrameCanvas& fc, RendererState& state, const LaneCaption& caption, const DipRect& rect,
                               bool with_secondary, float factor, Lane lane) {
    FrameCaptionCanvas canvas(fc, caption);
    const CaptionTexts texts{.zh = caption.primary,
                             .en = caption.secondary,
                             .zh_steps = caption.primary_reveal,
                             .en_steps = caption.secondary_reveal,
                             .show_original = with_secondary};
    // The rectangle changes from edges to origin and size: (10, 20, 110, 80) becomes 10, 20, 100,
    // 60. fc.tools is dereferenced, so it must be set before this call.
    return draw_caption_lines(canvas, *fc.tools, state, fc.drawn_design, texts,
                              {rect.left, rect.top, rect.right - rect.left, rect.bottom - rect.top}, lane, factor,
                              fc.frame_instant);
}

}  // namespace tsr
