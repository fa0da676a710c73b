#pragma once
// The drawing side of one frame: the target painters draw on, the text they
// lay out, the per-frame mode flags and the boxes of caption text drawn so far;
// and the small routines every painter shares (fills, text in a rectangle with
// its reveal fade, label runs, the pause-hint size). Render thread only.
#include <array>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "subtitle/frame_picture.hpp"
#include "subtitle/lane_captions.hpp"
#include "subtitle/subtitle_reveal.hpp"
#include "subtitle/text_layout_cache.hpp"

namespace tsr {

using DrawResult = tsr::Result<void>;

struct SkinCaches;

struct FrameCanvas {
    platform::Canvas* target = nullptr;  // where this pass draws
    TextContext text;                    // lays text out (on the window's canvas)
    CaptionTools* tools = nullptr;       // caption measuring, for fitted lines
    std::optional<SubtitleDesign> drawn_design;
    Instant frame_instant{};
    bool streamer_caption = false;  // dual subtitles without the cable
    bool video_caption = false;     // video subtitles showing the teammate lane
    // Boxes of caption text drawn this frame; none before the first frame.
    std::optional<std::vector<DipRect>> text_rects;
    // Boxes (frame DIP) of the text drawn fading this frame, when asked for:
    // the next frame that only moves the fades on redraws these alone.
    std::optional<std::vector<DipRect>> fading_rects;
    // Only these parts (window DIP, whole pixels) of the window's canvas are
    // drawn again; the rest keeps the last frame, which showed the same.
    std::optional<std::vector<DipRect>> damage;
    // While only a part of `target` is drawn again, that part (its DIP):
    // text wholly outside it is noted but not drawn.
    struct RedrawPart {
        const platform::Canvas* target = nullptr;
        DipRect box;
    };
    std::optional<RedrawPart> redraw_part;
    // The skins' outline caches, kept from frame to frame.
    std::shared_ptr<SkinCaches> skin_caches;
    // The skins' clock: seconds since `clock_origin`, held at 0 while the
    // desktop's client-area animations are off.
    bool animations = true;
    Instant clock_origin{};
    // As the render loop draws: the painters' unchanging parts are drawn
    // once and copied after (draw_kept_picture), and what a moving part
    // works out once is kept; off, every part is painted on every frame the
    // plain way.
    bool keep_pictures = false;
    // As the render loop draws: a still frame is drawn again only where its
    // painters' calls differ from the last frame's (FrameStore::picture).
    bool by_picture = false;
    // The moving themes' text layer as last drawn, the same way.
    FramePicture* layer_picture = nullptr;
    // A moving theme's frame that is not drawn by `damage` (the caption
    // changed) but whose card kept its size and place: the parts the card
    // moved in since the last frame (moving_card_changes). The frame is
    // drawn by these and the text layer's changed parts.
    std::optional<std::vector<DipRect>> card_moved;
    // The text layer is up to date for this frame: copied, not drawn.
    bool layer_fresh = false;
};

struct TextDrawStyle {
    Rgba colour;
    float size = 16;
    bool en_line = false;
    bool bold = false;
    bool top_aligned = false;
};

// Fills; the failure texts name the brush, as the system does.
DrawResult fill_rect(FrameCanvas& fc, const DipRect& rect, Rgba colour);
DrawResult fill_rounded_rect(FrameCanvas& fc, const DipRect& rect, float radius, Rgba colour);

// The per-draw fades of the reveal steps still fading at the frame instant:
// a quarter of the colour's opacity when a step appears, full after 80 ms.
std::vector<platform::TextFade> draw_fading_items(Instant frame_instant, std::span<const RevealStep> steps);

// Text laid out in the rectangle (vertically centred unless top-aligned),
// clipped to it, faded by the reveal steps; caption text (`record`) also
// records its boxes. Nothing is drawn for an empty text.
DrawResult draw_text_in_rect(FrameCanvas& fc, std::string_view text, const DipRect& rect, const TextDrawStyle& style,
                             bool record, std::span<const RevealStep> steps);

DrawResult draw_text_layout(FrameCanvas& fc, const platform::CanvasText& layout, float x, float y, Rgba colour);

// Three texts side by side, each in its own box of its run width.
struct LabelRunFont {
    float size = 16;
    std::uint16_t weight = 400;
    const subtitle::LoadedFont* font = nullptr;  // none: the default font
};
DrawResult draw_label_runs(FrameCanvas& fc, const std::array<std::string_view, 3>& texts,
                           const std::array<float, 3>& widths, float run_height, const LabelRunFont& font, float x,
                           float y, Rgba colour);

// The secondary line's size in a plain row: shrunk to the width when the
// line is the pause-shortcut hint.
tsr::Result<float> fit_hint_size(FrameCanvas& fc, const LaneCaption& caption, float available,
                                                float factor);

// Records the glyph boxes of a text drawn at (x, y), clipped and mapped
// through the target's transform. The placeholder "—" and blank texts never
// count.
DrawResult record_text_bounds(FrameCanvas& fc, const platform::CanvasText& layout, std::string_view text, float x,
                              float y, const std::optional<DipRect>& clip);

// One caption text at (x, y) with its reveal fade; the primary and secondary
// roles are recorded, tags are not.
// Notes the boxes of the fading ranges of `layout` drawn at (x, y), inside
// `clip` when the draw is clipped, among the frame's fading boxes.
void note_fading_text(FrameCanvas& fc, const platform::CanvasText& layout, float x, float y,
                      const std::optional<DipRect>& clip, std::span<const platform::TextFade> fades);

// The smallest rectangle of whole device pixels (at `dpi`) holding every box
// grown by the glyphs' reach beyond their layout boxes; none for no boxes.
std::optional<DipRect> fading_damage(std::span<const DipRect> boxes, float dpi);
// The same on whole pixels, as few rectangles as the boxes make apart: boxes
// that overlap are taken together.
std::vector<DipRect> fading_damage_parts(std::span<const DipRect> boxes, float dpi);

// The box grown to whole device pixels at `dpi`.
DipRect on_whole_pixels(const DipRect& box, float dpi);

DrawResult draw_caption_text(FrameCanvas& fc, const platform::CanvasText& layout, std::span<const RevealStep> steps,
                             CaptionRole role, float x, float y, Rgba colour);

// A lane's caption drawn as fitted lines (`draw_caption_lines`) on the frame,
// in the record's colours.
DrawResult draw_fitted_caption(FrameCanvas& fc, RendererState& state, const LaneCaption& caption, const DipRect& rect,
                               bool with_secondary, float factor, Lane lane);

}  // namespace tsr
