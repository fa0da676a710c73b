#pragma once
// The shared drawing primitives of the caption skins: rounded and cut-corner
// outlines kept in two first-in-first-out caches, inside strokes, soft drop
// shadows, inner glows and small tag labels. Render thread only; the first
// failure ends a primitive and its text is returned unchanged.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "subtitle/frame_canvas.hpp"
#include "subtitle/skins/skin_maths.hpp"

namespace tsr {

// Outlines by key, evicted oldest-inserted first at 256 entries (a hit does
// not renew a key). Keys compare by their raw bytes: floats by bit pattern,
// so 0.0 and -0.0 differ and a NaN key finds itself.
template <class Key, class Value>
class GeometryCache {
    static_assert(std::is_trivially_copyable_v<Key>);

  public:
    static constexpr std::size_t kCapacity = 256;

    std::shared_ptr<const Value> find(const Key& key) const {
        const auto it = map_.find(bytes_of(key));
        return it == map_.end() ? nullptr : it->second;
    }
    void insert(const Key& key, std::shared_ptr<const Value> value) {
        const Bytes bytes = bytes_of(key);
        if (map_.size() >= kCapacity && !order_.empty()) {
            map_.erase(order_.front());
            order_.pop_front();
        }
        if (map_.insert_or_assign(bytes, std::move(value)).second) order_.push_back(bytes);
    }
    std::size_t size() const { return map_.size(); }
    void clear() {
        map_.clear();
        order_.clear();
    }

  private:
    using Bytes = std::array<unsigned char, sizeof(Key)>;
    struct BytesHash {
        std::size_t operator()(const Bytes& b) const {
            std::size_t h = 1469598103934665603ull;
            for (unsigned char c : b) h = (h ^ c) * 1099511628211ull;
            return h;
        }
    };
    static Bytes bytes_of(const Key& key) {
        Bytes b;
        std::memcpy(b.data(), &key, sizeof key);
        return b;
    }
    std::unordered_map<Bytes, std::shared_ptr<const Value>, BytesHash> map_;
    std::deque<Bytes> order_;
};

struct PathKey {
    platform::RectF rect;
    CornerRadii radii;  // as asked, before clamping
    std::uint32_t cut_corners = 0;
};
static_assert(sizeof(PathKey) == 36);

struct ShadowClipKey {
    platform::RectF rect;
    CornerRadii radii;
    float dx = 0, dy = 0, blur = 0;
};
static_assert(sizeof(ShadowClipKey) == 44);

// Where a shadow may show: `shape` less the casting shape's own area.
struct ShadowClip {
    std::shared_ptr<const platform::CanvasPath> shape;
    std::shared_ptr<const platform::CanvasPath> cut_out;
};

// A skin's offscreen layer, redrawn only when its size changes or it is
// marked stale.
struct SkinLayerCache {
    std::unique_ptr<platform::Canvas> target;
    float width = 0, height = 0;  // DIP, the part in use
    bool drawn = false;
    float rows = 0;              // DIP the target is tall, room to grow into
    platform::RectF card{};      // what it was drawn for
    // Its device rows [alike_top, alike_bottom) are all one row's pixels,
    // as the render loop draws; none when they are equal.
    std::int32_t alike_top = 0, alike_bottom = 0;
    // Above and below those rows, its columns [alike_left, alike_right) are
    // all one column's pixels.
    std::int32_t alike_left = 0, alike_right = 0;
};

// A picture of painting that does not change from frame to frame (a card's
// face, its soft shadows), drawn once and copied while its key stays. The
// key names what the painting depends on; the frame's DPI and its offset
// are added to it.
struct KeptPicture {
    std::string key;
    std::unique_ptr<platform::Canvas> target;
    std::int32_t left = 0, top = 0;  // device pixels of the frame
    // Made from the picture kept as `alike_of`: its first `alike_rows`
    // device rows are that one's.
    std::string alike_of;
    std::int32_t alike_rows = 0;
};

// A soft painting round a rectangle (a blurred shadow, an inner glow) as
// painted for one height of it: every row between its top and bottom zones
// is alike, so the painting for another height is this one's top, its
// middle rows repeated and its bottom (draw_stretched).
struct StretchedPicture {
    std::string key;  // the painting, the rectangle but for its bottom, the DPI
    std::unique_ptr<platform::Canvas> target;
    std::int32_t left = 0, top = 0;     // device pixels of the frame
    std::int32_t middle_top = 0;        // the first row of the alike rows
    std::int32_t middle_bottom = 0;     // past their last
    std::int32_t bottom = 0;            // past the picture's last row
};

// The last few pictures, the least lately used going first.
class KeptPictures {
  public:
    static constexpr std::size_t kCapacity = 12;
    KeptPicture* find(std::string_view key);
    KeptPicture& insert(KeptPicture picture);
    std::size_t size() const { return pictures_.size(); }
    void clear() { pictures_.clear(); }

  private:
    std::deque<KeptPicture> pictures_;  // most lately used last
};

// A turning texture's pixels (fill_turning_pixels): the direction of each
// pixel from the centre and how much of it the shape covers are worked out
// once, so a frame only looks colours up.
struct TurningPixels {
    std::string key;                    // the shape, the centre and the DPI
    std::string shape;                  // the shape and the DPI alone
    std::int32_t left = 0, top = 0;     // device pixels of the frame
    std::uint32_t width = 0, height = 0;
    std::vector<std::uint16_t> turns;   // clockwise from straight up, in 1/65536
    std::vector<std::uint8_t> cover;    // how much of each pixel the shape covers
    // Per row: the columns whose turns are worked out, in two runs (a
    // border's two sides), each from-to, the first left of the second.
    std::vector<std::array<std::uint32_t, 4>> known;
    std::vector<std::uint32_t> pixels;  // premultiplied, this frame's
    // Per row: the longest run the shape covers whole.
    std::vector<std::uint32_t> whole_from, whole_to;
    // The centre's device pixel and its place in it: a pixel's direction
    // depends on its offset from there alone, so another box about a centre
    // at the same place keeps the directions worked out.
    std::int32_t centre_x = 0, centre_y = 0;
    double phase_x = -1, phase_y = -1;
    // The directions last worked out about a centre at another place in its
    // pixel (a card grown by an odd number of pixels moves its centre by
    // half of one), taken again when the centre comes back there.
    struct Directions {
        std::int32_t left = 0, top = 0, centre_x = 0, centre_y = 0;
        std::uint32_t width = 0, height = 0;
        double phase_x = -1, phase_y = -1;
        std::vector<std::uint16_t> turns;
        std::vector<std::array<std::uint32_t, 4>> known;
    } other;
    // Over a kept picture (fill_turning_pixels' `under`): its pixels with
    // the last frame's parts worked out over them, in its device pixels.
    std::string under_key;
    std::int32_t under_left = 0, under_top = 0;
    std::uint32_t under_width = 0, under_height = 0;
    std::vector<std::uint32_t> composed;
    // Per row of the picture: the columns holding the last frame's texture,
    // and the pass that last worked it out.
    std::vector<std::uint32_t> worked_from, worked_to, worked_in;
    std::uint32_t pass = 0;
    // The turn's colours at the texture's strength, and blended over each
    // of the picture's commonest pixels (kTurnSteps a pixel, one after
    // another); what they were made for.
    static constexpr std::size_t kCommon = 4;
    std::vector<std::uint32_t> strong;
    std::uint32_t tables_for = 0;
    std::array<std::uint32_t, kCommon> common{};
    std::size_t common_count = 0;  // those that stand for a pixel
    std::vector<std::uint32_t> over_common;
    // Per pixel of the picture: which of the commonest it is, kCommon when
    // none, so a frame reads a byte rather than the pixel.
    std::vector<std::uint8_t> common_kind;
    std::string common_for;
};

// A round shadow's rings at unit alpha for one radius, without the cut-out
// of the shape casting it (draw_round_shadow).
// Pictures for centres at the same place in their pixel are alike: the
// place is kept in 1/256 of a pixel, the grid the rasteriser works on.
struct RoundShadowPicture {
    struct Key {
        float radius = 0, blur = 0, r = 0, g = 0, b = 0, dpi = 0;
        std::int32_t phase_x = 0, phase_y = 0;  // the centre's place in its pixel
        bool operator==(const Key&) const = default;
    } key;
    std::int32_t left = 0, top = 0;     // device pixels from the centre's pixel
    std::uint32_t width = 0, height = 0;
    std::vector<std::uint32_t> pixels;  // premultiplied
};

// The caption rows of a moving theme, drawn once and copied every frame
// while the card moves beneath them; redrawn when stale, when its size
// changes and every frame while a reveal fades.
struct TextLayerCache {
    std::unique_ptr<platform::Canvas> target;
    float width = 0, height = 0;                  // DIP of the frame it was drawn for
    std::uint32_t key_width = 0, key_height = 0;  // pixels asked for
    bool valid = false;
    std::optional<Instant> expiry;
    std::vector<DipRect> text_rects;  // the caption boxes recorded when drawn
    std::vector<DipRect> fading;      // the boxes of its text that were fading
    std::optional<platform::RectF> painted;  // outside it the layer is clear
};

// A part of a stretched picture's painting (draw_stretched_picture): its
// rows from the top to the alike rows' end serve a rectangle whose top is at
// `top_key`'s pixel phase, those from the alike rows' start to the bottom one
// whose bottom is at `bottom_key`'s; an empty key serves none.
struct StretchedPart {
    std::string middle_key;  // the painting and its columns
    std::string top_key, bottom_key;
    std::unique_ptr<platform::Canvas> target;
    std::int32_t top = 0;            // the picture's first device row, on the frame it was painted for
    std::int32_t middle_top = 0;     // the first row of the alike rows
    std::int32_t middle_bottom = 0;  // past their last
    std::int32_t bottom = 0;         // past the picture's last row
};

// Kept with the frame canvas from frame to frame. The pictures are bound to
// the DPI they were made at, each checking its own size: cleared with a DPI
// or theme change, with the streamer caption mode and after a failed draw.
struct SkinCaches {
    GeometryCache<PathKey, platform::CanvasPath> path_geometries;
    GeometryCache<ShadowClipKey, ShadowClip> shadow_clips;
    std::unique_ptr<platform::Canvas> jelly_target;
    // The jelly picture's own pixels, when it is a Cairo canvas on them:
    // its posed boxes are then worked out here and written in place.
    std::shared_ptr<std::uint32_t[]> jelly_pixels;
    // The card and opacity the jelly picture's straight edges were painted
    // for, when they are kept from frame to frame.
    std::optional<std::pair<platform::RectF, float>> jelly_edges_for;
    SkinLayerCache aurora_shadow, aurora_halo;
    std::unique_ptr<platform::Canvas> aurora_run;  // a few alike rows of both, composed
    std::unique_ptr<platform::Canvas> aurora_columns;  // and a few alike columns above and below them
    std::unique_ptr<platform::Canvas> sticker_photo;
    TextLayerCache text_layer;
    KeptPictures pictures;
    TurningPixels radar_trail, prism_border;
    // The radar face last drawn: its key, card, opacity and effect strength.
    struct {
        std::string key;
        platform::RectF card{};
        float opacity = 0, effect = 0;
    } radar_face;
    std::deque<StretchedPicture> stretched;  // most lately used last
    std::deque<StretchedPart> stretched_parts;  // most lately used last
    std::deque<RoundShadowPicture> round_shadows;  // first made first gone
    std::vector<std::uint32_t> round_shadow_blend;
    std::vector<std::uint32_t> comet_glow;  // a frame's glow pixels, reused
    std::vector<std::uint8_t> round_shadow_outside, round_shadow_inside;  // a frame's coverages, reused
    void clear() {
        path_geometries.clear();
        shadow_clips.clear();
        jelly_target.reset();
        jelly_pixels.reset();
        jelly_edges_for.reset();
        aurora_shadow = {};
        aurora_halo = {};
        aurora_run.reset();
        aurora_columns.reset();
        sticker_photo.reset();
        text_layer = {};
        pictures.clear();
        radar_trail = {};
        radar_face = {};
        prism_border = {};
        stretched.clear();
        stretched_parts.clear();
        round_shadows.clear();
        comet_glow = {};
    }
};

// The frame canvas's caches, made on first use.
SkinCaches& skin_caches(FrameCanvas& fc);

// The kept picture of `paint` over `bounds` that draw_kept_picture copies,
// painted now when it is not kept yet; the frame's transform moves only.
tsr::Result<KeptPicture*> kept_picture(FrameCanvas& fc, std::string_view key, const platform::RectF& bounds,
                                       const std::function<DrawResult()>& paint);

// The same, but a picture not kept yet whose place and width are those of
// the picture kept as `earlier` takes that one's device rows above
// `alike_above` (DIP on the frame) and is painted only below them: for a
// card grown or shrunk at the bottom, whose painting above is alike.
tsr::Result<KeptPicture*> kept_picture(FrameCanvas& fc, std::string_view key, const platform::RectF& bounds,
                                       const std::function<DrawResult()>& paint, std::string_view earlier,
                                       float alike_above);

// What `paint` draws inside `bounds`, as a kept picture (`key`) when the
// frame keeps pictures and draws untransformed but for a move; painted
// directly otherwise. Nothing is drawn inside `hole`, so that part of the
// picture is not copied. Onto a clear part of the frame (the first thing
// drawn there) the copy may put the pixels rather than blend them; with
// `put_hole` the hole is such a part and is put, the rest blended.
DrawResult draw_kept_picture(FrameCanvas& fc, std::string_view key, const platform::RectF& bounds,
                             const std::optional<platform::RectF>& hole, const std::function<DrawResult()>& paint,
                             float opacity = 1, bool onto_clear = false, bool put_hole = false);

// What `paint` draws for a rectangle, kept in pictures whose rows from
// `zone` DIP below the rectangle's top to `zone` above its bottom are
// alike, nothing drawn beyond `reach` past it. A taller, shorter or moved
// rectangle with the same left and right is drawn from them pixel for
// pixel: its top from a painting whose top lay at the same place in its
// pixel, its bottom likewise, the alike rows repeated between. The first
// painting is made for a taller rectangle than asked, so that a growing
// card fits in its alike rows; a top or bottom at a new place in its pixel
// is painted for a short rectangle alone. False, nothing drawn, when the
// rectangle is too short for alike rows, the painted rows were not alike,
// or the frame does not keep pictures.
tsr::Result<bool> draw_stretched_picture(FrameCanvas& fc, std::string_view key, const platform::RectF& rect,
                                         const platform::RectF& reach, float zone,
                                         const std::function<DrawResult(const platform::RectF&)>& paint);

// Whether `box` (the target's user space) lies wholly outside the parts of
// the window drawn again this frame, so painting it would change nothing;
// false when the frame is drawn whole or onto another target.
bool outside_redrawn_parts(const FrameCanvas& fc, const platform::RectF& box);

// `top` at `opacity` (of 255) over `below`, `n` premultiplied pixels into
// `out`, rounded as the canvas leaves a copy at that opacity over a put of
// `below`; `out` may be `below`. `allow_wide` false keeps to the plain loop.
void over_at_row(const std::uint32_t* top, const std::uint32_t* below, std::uint32_t opacity, std::uint32_t* out,
                 std::size_t n, bool allow_wide = true);

// A picture of the frame's size copied at `opacity`; as the render loop
// draws, only around `hole` (where it is clear), on whole pixels. Onto a
// clear part of the frame the copy may put the pixels rather than blend them.
DrawResult copy_around(FrameCanvas& fc, const platform::Canvas& picture, const platform::RectF& whole,
                       const std::optional<platform::RectF>& hole, float opacity, bool onto_clear = false);

// `box` added to `path` as a closed outline, clockwise on the screen.
void add_box(platform::CanvasPath& path, const platform::RectF& box);

using SharedPath = std::shared_ptr<const platform::CanvasPath>;

// A palette colour ("#rrggbb") at an alpha; alphas of n/255.
inline Rgba hex(std::string_view colour, float alpha = 1) { return with_alpha(parse_hex_color(colour), alpha); }
constexpr float a255(int n) { return static_cast<float>(n) / 255.0f; }

// Scalings and moves of DIP points; compose them with Transform::after.
platform::Transform scale_about(float sx, float sy, float cx, float cy);
platform::Transform translation(float dx, float dy);

// The closed outline, clockwise from the top-left corner's end; radii are
// clamped, cut corners are straight lines between the tangent points.
SharedPath build_rounded_path(SkinCaches& caches, const platform::RectF& rect, const CornerRadii& radii,
                              bool cut_corners = false);

// The outline stroked entirely inside the rectangle.
DrawResult stroke_rounded_rect(FrameCanvas& fc, const platform::RectF& rect, const CornerRadii& radii, Rgba colour,
                               float width);
DrawResult fill_stroke_rounded_rect(FrameCanvas& fc, const platform::RectF& rect, const CornerRadii& radii, Rgba fill,
                                    Rgba stroke, float width);
DrawResult fill_path(FrameCanvas& fc, const platform::CanvasPath& path, Rgba colour);
// The shape's shadow moved by (dx, dy): blur 0 a hard copy, otherwise a
// Gaussian edge. It never covers the shape itself, so a translucent card
// does not show its own shadow through.
DrawResult draw_drop_shadow(FrameCanvas& fc, const platform::RectF& rect, const CornerRadii& radii, float dx, float dy,
                            float blur, Rgba colour);
// As the render loop draws onto an unmoved target at `dpi`: the device rows
// above which draw_drop_shadow paints the same pixels for `a` and `b`, two
// rectangles with the same left, top and right; 0 when none can be told.
std::int32_t drop_shadow_rows_alike(const platform::RectF& a, const platform::RectF& b, const CornerRadii& radii,
                                    float dx, float dy, float blur, float dpi);
// draw_drop_shadow of the circle of `radius` about (cx, cy), unmoved. As
// the render loop draws, from pictures of its rings at unit alpha kept for
// radii kRoundShadowStep apart: the two about `radius` blended, scaled by
// the colour's alpha and cut out by the circle itself. With `dot`, the
// circle is then filled with it; as the render loop draws, both go on the
// frame in one.
inline constexpr float kRoundShadowStep = 0.25f;
DrawResult draw_round_shadow(FrameCanvas& fc, float cx, float cy, float radius, float blur, Rgba colour,
                             std::optional<Rgba> dot = std::nullopt);
// A soft band along the inside of the edge, strongest at the edge.
DrawResult draw_inner_glow(FrameCanvas& fc, const platform::RectF& rect, const CornerRadii& radii, float blur,
                           Rgba colour);

// The glossy band along a shape's top edge: the shape inset by 2 DIP, less
// itself moved 3 DIP down.
DrawResult fill_top_rim(FrameCanvas& fc, const platform::RectF& rect, const CornerRadii& radii, Rgba colour);

// A turn by `degrees` (clockwise on screen) about (cx, cy).
platform::Transform rotation_about(float degrees, float cx, float cy);

// A texture of conic_texture's `variant`, turned by `turn` (0 to 1,
// clockwise) about (cx, cy), drawn inside the frame's untransformed but for
// a move, over the `parts` of `bounds`, where the shape that `cover` paints
// covers, at `opacity`: the same picture as the turned texture through a
// layer of that shape, without sampling the texture or tracing the shape
// every frame. `key` names the shape. With `under`, a kept picture that is
// the first thing drawn on the frame's clear parts, that picture is drawn
// too: the texture is worked out over its pixels and the two are put on the
// frame in one, over the picture's whole box. Pixels kept for the shape
// `earlier` over a box with the same left, top and width lend their
// coverage above `alike_above` (DIP on the frame), where the two shapes are
// alike: only the rows below are painted. A picture beneath made from the
// one the kept pixels were worked out over lends its rows alike the same way.
DrawResult fill_turning_pixels(FrameCanvas& fc, TurningPixels& kept, std::string_view key,
                               const platform::RectF& bounds, float cx, float cy,
                               const std::function<DrawResult()>& cover, int variant,
                               std::span<const platform::RectF> parts, float turn, float opacity,
                               const KeptPicture* under = nullptr, std::string_view earlier = {},
                               float alike_above = 0);

// The path filled with a rotating texture (variant 0 the pastel ring,
// 1 the teal trail) covering a square of side `size` centred on (cx, cy),
// turned by `angle` degrees, at `opacity`.
DrawResult fill_path_conic(FrameCanvas& fc, const platform::CanvasPath& path, int variant, float cx, float cy,
                           float size, float angle, float opacity);

// The rectangle filled with a linear gradient at `angle` degrees over it
// (0 runs bottom to top, 90 left to right).
DrawResult fill_linear_gradient(FrameCanvas& fc, const platform::RectF& rect, float angle,
                                std::vector<platform::GradientStop> stops);

// The path filled with the linear gradient of fill_linear_gradient over
// `rect`. With kept pictures the gradient is drawn once per rectangle and the
// path is filled from its pixels; otherwise it shows through a layer.
DrawResult fill_path_with_gradient(FrameCanvas& fc, const platform::CanvasPath& path, const platform::RectF& rect,
                                   float angle, std::vector<platform::GradientStop> stops);

// The kept gradient picture fill_path_with_gradient fills from: premultiplied
// rows `width` pixels long, its top left at device pixel (left, top) of the
// frame. None when the frame does not keep pictures, is turned or scaled, or
// the picture's pixels cannot be read.
struct GradientPixels {
    const std::uint32_t* pixels = nullptr;
    std::uint32_t width = 0, height = 0;
    std::int32_t left = 0, top = 0;
};
tsr::Result<std::optional<GradientPixels>> kept_gradient(FrameCanvas& fc, const platform::RectF& rect, float angle,
                                                         const std::vector<platform::GradientStop>& stops);

// What fill_path_with_gradient fills with a box of `rect` onto clear pixels
// within `boxes` (each wholly inside `rect`, so every pixel covered whole),
// copied straight from the kept gradient into the target's pixels. False,
// with nothing drawn, where no gradient is kept or the target does not lend
// its pixels so: then the canvas fills.
tsr::Result<bool> put_gradient_in_place(FrameCanvas& fc, const platform::RectF& rect, float angle,
                                        const std::vector<platform::GradientStop>& stops,
                                        std::span<const platform::RectF> boxes);

// One line of text in the default font, never wrapped, with trailing
// letter spacing; laid out through the frame's text cache.
CachedTextResult layout_skin_text(FrameCanvas& fc, std::string_view text, float size, std::uint16_t weight,
                                  float letter_spacing);

// One line at the rectangle's left edge, centred vertically in it.
DrawResult draw_skin_text_line(FrameCanvas& fc, std::string_view text, const platform::RectF& rect, float size,
                               std::uint16_t weight, Rgba colour);

struct LabelStyle {
    Rgba fill;
    Rgba text;
    float padding = 0;
};
// A tag of 8-DIP text on a pill, its top-left corner at (x, y).
DrawResult draw_small_label(FrameCanvas& fc, std::string_view text, float x, float y, const LabelStyle& style);

}  // namespace tsr
