#include "subtitle/skins/skin_animated.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <span>
#include <cstdio>
#include <cstring>
#include <tuple>
#include <string_view>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/overlay_window.hpp"
#include "subtitle/skins/skin_coverage.hpp"
#include "subtitle/skins/skin_decorations.hpp"
#include "subtitle/skins/skin_motion.hpp"
#include "subtitle/skins/skin_primitives.hpp"
#include "subtitle/skins/skin_resample.hpp"

namespace tsr {

namespace {

using platform::CanvasPath;
using platform::PathSegment;
using platform::GradientStop;
using platform::RectF;
using platform::Transform;

// What every moving card is drawn from.
struct Frame {
    RectF card;
    float t = 0;
    float opacity = 1;  // card faces only
    float effect = 1;
    bool animations = true;
};

DrawResult fill_card(FrameCanvas& fc, const RectF& card, const CornerRadii& radii, std::string_view colour,
                     float opacity) {
    return fill_path(fc, *build_rounded_path(skin_caches(fc), card, radii), hex(colour, opacity));
}

DrawResult popped(FrameCanvas& fc, DrawResult inside) {
    auto pop = fc.target->pop_layer();
    if (!inside) return inside;
    return pop;
}

// The 2-DIP stroke of the card's 1-DIP inset outline with 13-DIP corners
// is the band between the card's 14-DIP outline and its 2-DIP inset; what
// `paint` draws shows through that band only.
template <class Paint>
DrawResult in_rim(FrameCanvas& fc, const RectF& card, Paint paint) {
    SkinCaches& caches = skin_caches(fc);
    const SharedPath outer = build_rounded_path(caches, card, CornerRadii::all(14));
    const SharedPath inner = build_rounded_path(caches, inflate(card, -2), CornerRadii::all(12));
    fc.target->push_layer({outer.get(), inner.get()}, 1);
    return popped(fc, paint(*outer));
}

// The device rows about `middle` that are all the pixels of that row, from
// the picture's pixels; none when they cannot be read.
std::pair<std::int32_t, std::int32_t> rows_alike(const platform::Canvas& picture, std::int32_t middle,
                                                 std::int32_t rows) {
    auto image = platform::canvas_image(picture);
    if (!image || !image->data || middle < 0 || middle >= std::min(rows, image->height)) return {0, 0};
    rows = std::min(rows, image->height);
    const auto bytes = static_cast<std::size_t>(image->width) * 4;
    auto row = [&](std::int32_t y) { return image->data + static_cast<std::ptrdiff_t>(y) * image->stride; };
    std::int32_t top = middle, bottom = middle + 1;
    while (top > 0 && std::memcmp(row(top - 1), row(middle), bytes) == 0) --top;
    while (bottom < rows && std::memcmp(row(bottom), row(middle), bytes) == 0) ++bottom;
    return {top, bottom};
}

// The columns about `middle` that, in each of the rows [0, top) and
// [bottom, rows), are all the pixels of that row's `middle` column; none
// when they cannot be read.
std::pair<std::int32_t, std::int32_t> columns_alike(const platform::Canvas& picture, std::int32_t middle,
                                                    std::int32_t top, std::int32_t bottom, std::int32_t rows) {
    auto image = platform::canvas_image(picture);
    if (!image || !image->data || middle < 0 || middle >= image->width) return {0, 0};
    rows = std::min(rows, image->height);
    std::int32_t left = 0, right = image->width;
    for (std::int32_t y = 0; y < rows; ++y) {
        if (y == top) y = std::max(top, bottom);
        if (y >= rows) break;
        std::uint32_t line[1];
        auto at = [&](std::int32_t x) {
            std::memcpy(line, image->data + static_cast<std::ptrdiff_t>(y) * image->stride + x * 4, 4);
            return line[0];
        };
        const std::uint32_t v = at(middle);
        std::int32_t l = middle, r = middle + 1;
        while (l > left && at(l - 1) == v) --l;
        while (r < right && at(r) == v) ++r;
        left = l;
        right = r;
    }
    return {left, right};
}

// A picture of the whole drawing surface kept between frames, drawn by
// `paint` when the card or the surface's size changed or the picture was
// marked stale. As the render loop draws, a card that only grew or shrank at
// the bottom has the picture's rows above `alike(old card, new card)`
// (device rows) kept and the rest drawn again.
template <class Paint, class Alike>
DrawResult ready_layer(FrameCanvas& fc, SkinLayerCache& layer, const RectF& card, Paint paint, Alike alike) {
    platform::Canvas& frame = *fc.target;
    const float wl = card.right + 32, hl = card.bottom + 32;
    const double s = frame.dpi() / 96.0;
    std::int32_t kept_rows = 0;
    if (!layer.target || layer.width != wl || layer.target->dpi() != frame.dpi() || !(hl <= layer.rows) ||
        (!fc.keep_pictures && layer.height != hl)) {
        // Room for the card to grow by a few lines before a new picture.
        const float rows = fc.keep_pictures ? std::ceil(hl / 256) * 256 : hl;
        auto made = TSR_TRY(frame.make_similar(wl, rows));
        layer = {std::move(made), wl, hl, false, rows, card};
    } else if (layer.drawn && !(layer.card == card)) {
        kept_rows = fc.keep_pictures ? alike(layer.card, card) : 0;
        layer.drawn = false;
    }
    if (layer.drawn) return {};
    platform::Canvas& picture = *layer.target;
    picture.set_transform({});
    const float from = static_cast<float>(kept_rows / s);
    if (kept_rows > 0) picture.push_clip({0, from, wl, layer.rows});
    picture.clear({0, 0, 0, 0});
    fc.target = &picture;
    const DrawResult drawn = paint();
    fc.target = &frame;
    if (kept_rows > 0) picture.pop_clip();
    if (!drawn) return drawn;
    layer.drawn = true;
    layer.height = hl;
    layer.card = card;
    layer.alike_top = layer.alike_bottom = layer.alike_left = layer.alike_right = 0;
    if (fc.keep_pictures) {
        const auto middle = static_cast<std::int32_t>(std::floor((card.top + card.bottom) / 2 * s));
        std::tie(layer.alike_top, layer.alike_bottom) =
            rows_alike(picture, middle, static_cast<std::int32_t>(std::floor(hl * s)));
        std::tie(layer.alike_left, layer.alike_right) =
            columns_alike(picture, static_cast<std::int32_t>(std::floor((card.left + card.right) / 2 * s)),
                          layer.alike_top, layer.alike_bottom, static_cast<std::int32_t>(std::ceil(hl * s)));
    }
    return {};
}

// The still card under a moving ornament, as a kept picture; `first` when it
// is the first thing drawn on the frame's cleared parts.
DrawResult still_card(FrameCanvas& fc, std::string_view name, const Frame& f, const std::function<DrawResult()>& paint,
                      bool first = false) {
    char key[128];
    std::snprintf(key, sizeof key, ":%a,%a,%a,%a:%a", static_cast<double>(f.card.left), static_cast<double>(f.card.top),
                  static_cast<double>(f.card.right), static_cast<double>(f.card.bottom), static_cast<double>(f.opacity));
    return draw_kept_picture(fc, std::string(name) + key, inflate(f.card, 8), std::nullopt, paint, 1, first);
}

DrawResult stickerpop(FrameCanvas& fc, const Frame& f) {
    const CornerRadii radii{17, 17, 5, 17};  // the bottom-right corner is the bubble's point
    if (auto r = still_card(fc, "stickerpop", f,
                            [&]() -> DrawResult {
                                if (auto r = draw_drop_shadow(fc, f.card, radii, 3, 4, 0, hex("#c599b4", a255(77))); !r)
                                    return r;
                                if (auto r = fill_card(fc, f.card, radii, "#fff2f8", f.opacity); !r) return r;
                                return stroke_rounded_rect(fc, f.card, radii, hex("#c592b1"), 2);
                            },
                            true);
        !r)
        return r;
    return draw_nice_badge(fc, f.card, f.t, f.effect);
}

DrawResult signal(FrameCanvas& fc, const Frame& f) {
    const CornerRadii radii{5, 15, 15, 5};
    if (auto r = still_card(fc, "signal", f,
                            [&]() -> DrawResult {
                                if (auto r = fill_card(fc, f.card, radii, "#0f242b", f.opacity); !r) return r;
                                if (auto r = stroke_rounded_rect(fc, f.card, radii, hex("#83d7d5", a255(105)), 1); !r)
                                    return r;
                                const SharedPath outline = build_rounded_path(skin_caches(fc), f.card, radii);
                                return draw_edge_bar(fc, *outline, f.card.left, f.card.top, f.card.bottom);
                            });
        !r)
        return r;
    return draw_signal_meter(fc, f.card.top, f.card.right, f.t, !f.animations, f.effect);
}

DrawResult stroke_line(FrameCanvas& fc, float x0, float y0, float x1, float y1, Rgba colour, float width) {
    CanvasPath line;
    line.move_to(x0, y0);
    line.line_to(x1, y1);
    return fc.target->stroke_path(line, colour, width);
}

DrawResult sweep(FrameCanvas& fc, const Frame& f) {
    const CornerRadii radii = CornerRadii::all(6);
    const RectF& c = f.card;
    const SharedPath outline = build_rounded_path(skin_caches(fc), c, radii);
    char key[128];
    // The face and its grid stay under the moving trail and blips; the rim
    // and its brackets stay over them. The face is the first thing drawn on
    // the frame's cleared parts.
    std::snprintf(key, sizeof key, "sweep-face:%a,%a,%a,%a:%a", static_cast<double>(c.left),
                  static_cast<double>(c.top), static_cast<double>(c.right), static_cast<double>(c.bottom),
                  static_cast<double>(f.opacity));
    // A card grown or shrunk at the bottom keeps the last face's rows above
    // both bottoms' corners: its fill, outline and grid lines are alike there.
    auto& earlier = skin_caches(fc).radar_face;
    const RectF& was = earlier.card;
    const float alike_above = !earlier.key.empty() && was.left == c.left && was.top == c.top &&
                                      was.right == c.right && earlier.opacity == f.opacity
                                  ? std::min(was.bottom, c.bottom) - radii.bottom_left - 2
                                  : 0;
    const RadarFace face{key,
                         inflate(c, 1),
                         [&]() -> DrawResult {
                             if (auto r = fill_card(fc, c, radii, "#091d21", f.opacity); !r) return r;
                             fc.target->push_layer({outline.get(), nullptr}, 1);
                             return popped(fc, draw_radar_grid(fc, c));
                         },
                         alike_above > c.top ? std::string_view(earlier.key) : std::string_view(),
                         alike_above,
                         was};
    const DrawResult drawn = draw_radar_sweep(fc, *outline, c, f.t, f.effect, !f.animations, false, &face);
    const RectF was_card = was;
    const float was_effect = earlier.effect;
    const bool was_drawn = !earlier.key.empty();
    earlier = {key, c, f.opacity, f.effect};
    if (!drawn) return drawn;
    auto rim_key = [](char* out, std::size_t size, const RectF& card, float effect) {
        std::snprintf(out, size, "sweep-rim:%a,%a,%a,%a:%a", static_cast<double>(card.left),
                      static_cast<double>(card.top), static_cast<double>(card.right),
                      static_cast<double>(card.bottom), static_cast<double>(effect));
    };
    rim_key(key, sizeof key, c, f.effect);
    auto rim = [&]() -> DrawResult {
        if (auto r = stroke_rounded_rect(fc, c, radii, hex("#6ff0d0", a255(77)), 1); !r) return r;
        // Corner brackets lying on the card's edges.
        const Rgba bracket = hex("#8ff0d2", 0.5f + 0.5f * f.effect);
        const float lines[8][4] = {
            {c.left, c.top, c.left + 12, c.top},         {c.left, c.top, c.left, c.top + 12},
            {c.right, c.top, c.right - 12, c.top},       {c.right, c.top, c.right, c.top + 12},
            {c.left, c.bottom, c.left + 12, c.bottom},   {c.left, c.bottom, c.left, c.bottom - 12},
            {c.right, c.bottom, c.right - 12, c.bottom}, {c.right, c.bottom, c.right, c.bottom - 12},
        };
        for (const auto& l : lines)
            if (auto r = stroke_line(fc, l[0], l[1], l[2], l[3], bracket, 2); !r) return r;
        return {};
    };
    // A card grown or shrunk at the bottom keeps the last rim's rows above
    // both bottoms' brackets: its outline and top brackets are alike there.
    const platform::Transform m = fc.target->transform();
    if (fc.keep_pictures && m.xx == 1 && m.yy == 1 && m.xy == 0 && m.yx == 0 && was_drawn &&
        was_card.left == c.left && was_card.top == c.top && was_card.right == c.right && was_effect == f.effect &&
        was_card.bottom != c.bottom) {
        char was_key[128];
        rim_key(was_key, sizeof was_key, was_card, was_effect);
        TSR_TRY(kept_picture(fc, key, inflate(c, 2), rim, was_key, std::min(was_card.bottom, c.bottom) - 14));
    }
    return draw_kept_picture(fc, key, inflate(c, 2), inflate(c, -14), rim);
}

// A key naming a card's rectangle and one more figure.
std::string card_key(std::string_view name, const RectF& c, float figure) {
    char key[160];
    std::snprintf(key, sizeof key, "%.*s:%a,%a,%a,%a:%a", static_cast<int>(name.size()), name.data(),
                  static_cast<double>(c.left), static_cast<double>(c.top), static_cast<double>(c.right),
                  static_cast<double>(c.bottom), static_cast<double>(figure));
    return key;
}

// A card's face and its 1 px rim, painted once and copied while the card
// stands where it is; put inside `clear_inside`, where nothing is drawn
// under it.
DrawResult draw_kept_face(FrameCanvas& fc, std::string_view name, const Frame& f, const CornerRadii& radii,
                          std::string_view face, Rgba rim, bool onto_clear = false,
                          const std::optional<RectF>& clear_inside = std::nullopt) {
    const RectF& c = f.card;
    return draw_kept_picture(
        fc, card_key(name, c, f.opacity), inflate(c, 1), clear_inside,
        [&]() -> DrawResult {
            if (auto r = fill_card(fc, c, radii, face, f.opacity); !r) return r;
            return stroke_rounded_rect(fc, c, radii, rim, 1);
        },
        1, onto_clear, clear_inside.has_value());
}

DrawResult prism(FrameCanvas& fc, const Frame& f) {
    const CornerRadii radii = CornerRadii::all(14);
    const RectF& c = f.card;
    // Only the border turns: the shadow, the face and the inner glow (dozens
    // of soft strokes each) are one picture per card size, put on the
    // frame's cleared parts as the first thing drawn there.
    if (auto r = draw_kept_picture(fc, card_key("prism", c, f.opacity), inflate(c, 32), std::nullopt,
                                   [&]() -> DrawResult {
                                       if (auto r = draw_drop_shadow(fc, c, radii, 0, 4, 22, hex("#5752a3", a255(44)));
                                           !r)
                                           return r;
                                       if (auto r = fill_card(fc, c, radii, "#1a1c31", f.opacity); !r) return r;
                                       if (auto r = stroke_rounded_rect(fc, c, radii, hex("#b5b5fa", a255(85)), 1); !r)
                                           return r;
                                       return draw_inner_glow(fc, c, radii, 24, hex("#9791ea", a255(10)));
                                   },
                                   1, true);
        !r)
        return r;
    return draw_rotating_border(fc, c, f.t, f.effect);
}

// The rim's band round the card, on whole pixels: the four 15-DIP corners,
// inside which the band turns, and the four sides' thin strips between
// them, where it runs straight 2 DIP wide; they do not overlap.
struct BorderStrips {
    RectF outer;
    std::array<RectF, 8> strips;
};
std::optional<BorderStrips> border_strips(const RectF& rect, float dpi) {
    const RectF hole = inflate(rect, -15);
    if (hole.width() <= 0 || hole.height() <= 0) return std::nullopt;
    const float px = 96.0f / dpi;
    auto down = [&](float v) { return std::floor(v / px) * px; };
    auto up = [&](float v) { return std::ceil(v / px) * px; };
    const RectF outer{down(rect.left - 1), down(rect.top - 1), up(rect.right + 1), up(rect.bottom + 1)};
    const RectF inner{up(hole.left), up(hole.top), down(hole.right), down(hole.bottom)};
    const RectF edge{up(rect.left + 3), up(rect.top + 3), down(rect.right - 3), down(rect.bottom - 3)};
    return BorderStrips{outer,
                        {{{outer.left, outer.top, inner.left, inner.top},
                          {inner.right, outer.top, outer.right, inner.top},
                          {outer.left, inner.bottom, inner.left, outer.bottom},
                          {inner.right, inner.bottom, outer.right, outer.bottom},
                          {inner.left, outer.top, inner.right, edge.top},
                          {inner.left, edge.bottom, inner.right, outer.bottom},
                          {outer.left, inner.top, edge.left, inner.bottom},
                          {edge.right, inner.top, outer.right, inner.bottom}}}};
}

// `n` pixels of `v`, four a store where the machine has SSE2.
void fill_pixels(std::uint32_t* out, std::size_t n, std::uint32_t v) {
    std::size_t x = 0;
#if defined(__SSE2__)
    const __m128i four = _mm_set1_epi32(static_cast<int>(v));
    for (; x + 4 <= n; x += 4) _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x), four);
#endif
    for (; x < n; ++x) out[x] = v;
}

// The glow written into the frame's own pixels: each one the clip lets
// drawing reach, in the pictures and outside the device pixels inside
// `clear`, becomes the halo at the breath `p` over the shadow, as the put
// and the copy at `p` leave it. The rows alike in both are worked out once
// and copied, and so are the columns alike above and below them. False,
// with nothing written, when the frame does not lend its pixels or the
// pictures do not lie on whole pixels.
bool glow_in_place(platform::Canvas& frame, const SkinLayerCache& shadow, const SkinLayerCache& halo, float p,
                   const RectF& clear) {
    const platform::Transform t = frame.transform();
    const double s = frame.dpi() / 96.0;
    auto whole = [](double v, std::int32_t& to) {
        to = static_cast<std::int32_t>(std::lround(v));
        return std::round(v) == v;
    };
    std::int32_t ox = 0, oy = 0, w = 0, h = 0;
    if (t.xx != 1 || t.yy != 1 || t.xy != 0 || t.yx != 0 || !whole(t.x0 * s, ox) || !whole(t.y0 * s, oy) ||
        !whole(shadow.width * s, w) || !whole(shadow.height * s, h) || halo.width != shadow.width ||
        halo.height != shadow.height || !shadow.target || !halo.target)
        return false;
    const auto below = platform::canvas_image(*shadow.target), top = platform::canvas_image(*halo.target);
    if (!below || !top || !below->data || !top->data || below->width < w || top->width < w || below->height < h ||
        top->height < h || below->stride % 4 != 0 || top->stride % 4 != 0)
        return false;
    std::optional<platform::LentPixels> lent = frame.lend_pixels();
    if (!lent) return false;
    const auto k = static_cast<std::uint32_t>(std::lround(std::clamp(p, 0.0f, 1.0f) * 255));
    auto row_of = [](const platform::CanvasImage& image, std::int32_t y) {
        return reinterpret_cast<const std::uint32_t*>(image.data + static_cast<std::ptrdiff_t>(y) * image.stride);
    };
    // The device pixels inside `clear`, in the pictures' pixels.
    const std::int32_t hole_left = static_cast<std::int32_t>(std::ceil(clear.left * s)),
                       hole_top = static_cast<std::int32_t>(std::ceil(clear.top * s)),
                       hole_right = static_cast<std::int32_t>(std::floor(clear.right * s)),
                       hole_bottom = static_cast<std::int32_t>(std::floor(clear.bottom * s));
    const std::int32_t alike_top = std::max(shadow.alike_top, halo.alike_top),
                       alike_bottom = std::min(shadow.alike_bottom, halo.alike_bottom);
    std::int32_t left = std::max(shadow.alike_left, halo.alike_left),
                 right = std::min(shadow.alike_right, halo.alike_right);
    // A picture's columns were found alike outside its own alike rows; in
    // those of its rows outside both pictures' ones they hold only when the
    // row they all are holds one pixel there.
    auto one_pixel = [&](const SkinLayerCache& layer, const platform::CanvasImage& image) {
        if (layer.alike_bottom <= layer.alike_top ||
            (layer.alike_top >= alike_top && layer.alike_bottom <= alike_bottom))
            return true;
        const std::uint32_t* row = row_of(image, std::clamp(layer.alike_top, 0, h - 1));
        return std::all_of(row + left, row + right, [&](std::uint32_t v) { return v == row[left]; });
    };
    if (left < 0 || right > w || right - left < 2 || !one_pixel(shadow, *below) || !one_pixel(halo, *top))
        left = right = 0;
    thread_local std::vector<std::uint32_t> alike_row;
    bool alike_done = false;
    auto put = [&](std::int32_t y, std::int32_t from, std::int32_t to, std::uint32_t* out) {
        if (y >= alike_top && y < alike_bottom) {
            if (!alike_done) {
                alike_row.resize(static_cast<std::size_t>(w));
                over_at_row(row_of(*top, alike_top), row_of(*below, alike_top), k, alike_row.data(),
                            alike_row.size());
                alike_done = true;
            }
            std::memcpy(out, alike_row.data() + from, static_cast<std::size_t>(to - from) * 4);
            return;
        }
        const std::uint32_t *t_row = row_of(*top, y), *b_row = row_of(*below, y);
        auto work = [&](std::int32_t a, std::int32_t b) {
            if (a < b) over_at_row(t_row + a, b_row + a, k, out + (a - from), static_cast<std::size_t>(b - a));
        };
        const std::int32_t l = std::clamp(left, from, to), r = std::clamp(right, l, to);
        work(from, l);
        if (l < r) {
            std::uint32_t v;
            over_at_row(t_row + left, b_row + left, k, &v, 1);
            fill_pixels(out + (l - from), static_cast<std::size_t>(r - l), v);
        }
        work(r, to);
    };
    for (const platform::LentPixels::Box& box : lent->boxes) {
        const std::int32_t x0 = std::max(box.left - ox, 0), x1 = std::min(box.right - ox, w);
        const std::int32_t y0 = std::max(box.top - oy, 0), y1 = std::min(box.bottom - oy, h);
        for (std::int32_t y = y0; y < y1; ++y) {
            auto* out = reinterpret_cast<std::uint32_t*>(lent->data + static_cast<std::ptrdiff_t>(y + oy) * lent->stride) + ox;
            if (y >= hole_top && y < hole_bottom && hole_left < hole_right) {
                const std::int32_t a = std::clamp(hole_left, x0, x1), b = std::clamp(hole_right, a, x1);
                if (x0 < a) put(y, x0, a, out + x0);
                if (b < x1) put(y, b, x1, out + b);
            } else if (x0 < x1) {
                put(y, x0, x1, out + x0);
            }
        }
    }
    frame.pixels_written();
    return true;
}

// Aurora's shadow put onto the frame's cleared parts and its halo over it at
// the breath `p`, round `clear`, where both pictures are clear. As the render
// loop draws, the long run of rows alike in both between the card's corners
// is composed once, a few rows high, and put down the card's sides.
DrawResult copy_aurora_glow(FrameCanvas& fc, SkinCaches& caches, float p, const RectF& clear) {
    const SkinLayerCache& shadow = caches.aurora_shadow;
    const SkinLayerCache& halo = caches.aurora_halo;
    const RectF whole{0, 0, shadow.width, shadow.height};
    platform::Canvas& frame = *fc.target;
    const platform::Transform t = frame.transform();
    const double s = frame.dpi() / 96.0;
    const auto run = static_cast<std::int32_t>(std::lround(32 * s));
    const std::int32_t top = std::max(shadow.alike_top, halo.alike_top);
    const std::int32_t bottom = std::min(shadow.alike_bottom, halo.alike_bottom);
    const bool whole_pixels = t.xx == 1 && t.yy == 1 && t.xy == 0 && t.yx == 0 && std::round(t.x0 * s) == t.x0 * s && std::round(t.y0 * s) == t.y0 * s;
    // As the render loop draws, written in place where the frame lends its pixels.
    if (fc.keep_pictures && glow_in_place(frame, shadow, halo, p, clear)) return {};
    if (!fc.keep_pictures || !whole_pixels || bottom - top < 2 * run || !(halo.width == shadow.width) ||
        !(halo.height == shadow.height)) {
        if (auto r = copy_around(fc, *shadow.target, whole, clear, 1, true); !r) return r;
        return copy_around(fc, *halo.target, whole, clear, p);
    }
    auto dip = [&](std::int32_t px) { return static_cast<float>(px / s); };
    // Above and below the alike rows, the same between the alike columns.
    const std::int32_t left = std::max(shadow.alike_left, halo.alike_left);
    const std::int32_t right_alike = std::min(shadow.alike_right, halo.alike_right);
    const bool by_columns = right_alike - left >= 2 * run;
    const RectF bands[] = {{0, 0, whole.right, dip(top)}, {0, dip(bottom), whole.right, whole.bottom}};
    for (const RectF& band : bands) {
        // Each cairo call costs microseconds even when the frame's clip
        // leaves it nothing: the parts not drawn again are not begun.
        if (!(band.height() > 0) || outside_redrawn_parts(fc, band)) continue;
        const RectF outer[] = {{0, band.top, dip(left), band.bottom}, {dip(right_alike), band.top, whole.right, band.bottom}};
        for (const RectF& part : by_columns ? std::span<const RectF>(outer) : std::span<const RectF>(&band, 1))
            if (!outside_redrawn_parts(fc, part))
                if (auto r = copy_around(fc, *shadow.target, part, clear, 1, true); !r) return r;
        for (const RectF& part : by_columns ? std::span<const RectF>(outer) : std::span<const RectF>(&band, 1))
            if (!outside_redrawn_parts(fc, part))
                if (auto r = copy_around(fc, *halo.target, part, clear, p); !r) return r;
        if (!by_columns) continue;
        std::int32_t band_top = static_cast<std::int32_t>(std::lround(band.top * s));
        std::int32_t band_end = static_cast<std::int32_t>(std::ceil(band.bottom * s));
        // The band's rows across the clear middle hold nothing to put there.
        if (std::ceil(clear.left * s) <= left && right_alike <= std::floor(clear.right * s)) {
            const auto hole_top = static_cast<std::int32_t>(std::ceil(clear.top * s)),
                       hole_bottom = static_cast<std::int32_t>(std::floor(clear.bottom * s));
            if (hole_top <= band_top && band_top < hole_bottom) band_top = std::min(hole_bottom, band_end);
            if (hole_top < band_end && band_end <= hole_bottom) band_end = std::max(hole_top, band_top);
        }
        const std::int32_t band_rows = band_end - band_top;
        if (band_rows <= 0) continue;
        if (outside_redrawn_parts(fc, {dip(left), dip(band_top), dip(right_alike), dip(band_top + band_rows)}))
            continue;
        // A few runs wide: each copy's call costs more than its pixels.
        const std::int32_t wide = std::min(4 * run, right_alike - left);
        if (!caches.aurora_columns || caches.aurora_columns->dpi() != frame.dpi() ||
            caches.aurora_columns->pixel_width() < static_cast<std::uint32_t>(wide) ||
            caches.aurora_columns->pixel_height() < static_cast<std::uint32_t>(band_rows))
            caches.aurora_columns = TSR_TRY(frame.make_similar(dip(4 * run), dip(std::max(band_rows, 64))));
        platform::Canvas& columns = *caches.aurora_columns;
        // The put below sets every pixel the runs are copied from.
        columns.set_transform({});
        const RectF from{dip(left), dip(band_top), dip(left + wide), dip(band_top + band_rows)},
            to{0, 0, dip(wide), dip(band_rows)};
        if (auto put = columns.put_canvas_part(*shadow.target, from, to); !put) return put;
        if (auto over = columns.draw_canvas_part(*halo.target, from, to, p); !over) return over;
        // Whole runs only, the last one ending at the alike columns' end:
        // a part of a run would be a copy off the pixel grid.
        for (std::int32_t x = left; x < right_alike; x += wide) {
            const std::int32_t at = std::min(x, right_alike - wide);
            const RectF part{dip(at), dip(band_top), dip(at + wide), dip(band_top + band_rows)};
            if (outside_redrawn_parts(fc, part)) continue;
            if (auto put = frame.put_canvas_part(columns, to, part); !put) return put;
        }
    }
    // The sides of the card (the pictures' own pixels, which lie at the
    // frame's coordinates), composed over a clear run as on the frame.
    const auto right = static_cast<std::int32_t>(std::ceil(whole.right * s));
    const std::int32_t hole_left = std::clamp(static_cast<std::int32_t>(std::ceil(clear.left * s)), 0, right);
    const std::int32_t hole_right =
        std::clamp(static_cast<std::int32_t>(std::floor(clear.right * s)), hole_left, right);
    const std::pair<std::int32_t, std::int32_t> sides[] = {{0, hole_left}, {hole_right, right}};
    // A few runs tall, as the columns are a few wide.
    const std::int32_t tall = std::min(4 * run, bottom - top);
    if (!caches.aurora_run || caches.aurora_run->dpi() != frame.dpi() ||
        caches.aurora_run->pixel_width() < static_cast<std::uint32_t>(right) ||
        caches.aurora_run->pixel_height() < static_cast<std::uint32_t>(tall))
        caches.aurora_run = TSR_TRY(frame.make_similar(whole.right, dip(4 * run)));
    platform::Canvas& strip = *caches.aurora_run;
    // As for the columns, the puts set all that is read of the run.
    strip.set_transform({});
    for (const auto& [l, r] : sides) {
        if (l >= r || outside_redrawn_parts(fc, {dip(l), dip(top), dip(r), dip(bottom)})) continue;
        const RectF from{dip(l), dip(top), dip(r), dip(top + tall)}, to{dip(l), 0, dip(r), dip(tall)};
        if (auto put = strip.put_canvas_part(*shadow.target, from, to); !put) return put;
        if (auto over = strip.draw_canvas_part(*halo.target, from, to, p); !over) return over;
    }
    // Whole runs, as for the columns.
    for (std::int32_t y = top; y < bottom; y += tall) {
        const std::int32_t at = std::min(y, bottom - tall);
        for (const auto& [l, r] : sides) {
            if (l >= r) continue;
            const RectF from{dip(l), 0, dip(r), dip(tall)}, to{dip(l), dip(at), dip(r), dip(at + tall)};
            if (outside_redrawn_parts(fc, to)) continue;
            if (auto put = frame.put_canvas_part(strip, from, to); !put) return put;
        }
    }
    return {};
}

DrawResult aurora(FrameCanvas& fc, const Frame& f) {
    const float p = aurora_pulse_step(f.t, f.effect, f.animations);
    const CornerRadii radii = CornerRadii::all(14);
    const RectF& c = f.card;
    // The soft shadows are the costly part and never change for one card
    // size: they are drawn once, the halo's as a whole that breathes. The
    // card cuts both out: nothing is copied well inside it.
    SkinCaches& caches = skin_caches(fc);
    const RectF clear = inflate(c, -5);
    auto shadow = [&] { return draw_drop_shadow(fc, c, radii, 0, 0, 15, hex("#7e94e7", a255(43))); };
    auto halo = [&]() -> DrawResult {
        auto first = draw_drop_shadow(fc, c, radii, -5, 2, 22, hex("#7eafe7", 0.4f));
        if (!first) return first;
        return draw_drop_shadow(fc, c, radii, 6, -3, 24, hex("#baa8ef", 0.4f));
    };
    const float dpi = fc.target->dpi();
    auto shadow_alike = [&](const RectF& a, const RectF& b) {
        return drop_shadow_rows_alike(a, b, radii, 0, 0, 15, dpi);
    };
    auto halo_alike = [&](const RectF& a, const RectF& b) {
        return std::min(drop_shadow_rows_alike(a, b, radii, -5, 2, 22, dpi),
                        drop_shadow_rows_alike(a, b, radii, 6, -3, 24, dpi));
    };
    if (auto r = ready_layer(fc, caches.aurora_shadow, c, shadow, shadow_alike); !r) return r;
    if (auto r = ready_layer(fc, caches.aurora_halo, c, halo, halo_alike); !r) return r;
    if (auto r = copy_aurora_glow(fc, caches, p, clear); !r) return r;
    // The face under the breathing rim does not change; the glow leaves the
    // frame clear inside `clear`.
    if (auto r = draw_kept_face(fc, "aurora-face", f, radii, "#12262e", hex("#98dce4", a255(84)), false, clear); !r)
        return r;
    const float w = c.width(), h = c.height();
    const RectF over{c.left - 2.2f * w, c.top - 2.2f * h, c.right + 2.2f * w, c.bottom + 2.2f * h};
    auto band = [&](float alpha) {
        return in_rim(fc, c, [&](const CanvasPath&) {
            return fill_linear_gradient(
                fc, over, 115, {{0, hex("#9bede2", alpha)}, {0.5f, hex("#a7a7ef", alpha)}, {1, hex("#b4f6f0", alpha)}});
        });
    };
    auto rim = [&](float alpha, const std::optional<BorderStrips>& strips) -> DrawResult {
        if (!strips) return band(alpha);
        // The band lies inside its strips: the gradient and the band's layer
        // are worked out strip by strip, each as large as its strip.
        for (const RectF& strip : strips->strips) {
            if (!(strip.width() > 0) || !(strip.height() > 0)) continue;
            fc.target->push_clip(strip);
            auto drawn = band(alpha);
            fc.target->pop_clip();
            if (!drawn) return drawn;
        }
        return {};
    };
    // The rim's gradient breathes as a whole: all its stops share the pulse,
    // so as the render loop draws it is drawn once at full strength and
    // copied at the pulse, round the card's clear middle.
    if (!fc.keep_pictures) return rim(p, std::nullopt);
    char key[96];
    std::snprintf(key, sizeof key, "aurora-rim:%a,%a,%a,%a", static_cast<double>(c.left), static_cast<double>(c.top),
                  static_cast<double>(c.right), static_cast<double>(c.bottom));
    return draw_kept_picture(fc, key, inflate(c, 1), inflate(c, -15), [&] {
        // The picture lies on whole pixels when its place does.
        const Transform m = fc.target->transform();
        const double px = fc.target->dpi() / 96.0;
        const bool whole = m.xx == 1 && m.yy == 1 && m.xy == 0 && m.yx == 0 && std::round(m.x0 * px) == m.x0 * px &&
                           std::round(m.y0 * px) == m.y0 * px;
        return rim(1, whole ? border_strips(c, fc.target->dpi()) : std::nullopt);
    }, p);
}

// D2D1's skew matrix about a centre: x moves with y.
Transform skew_x(float degrees, float cy) {
    const float k = std::tan(degrees * 0.017453292f);
    return {1, 0, k, 1, -cy * k, 0};
}

// A scan band that runs down the card every 3.8 s.
RectF glitch_band(const RectF& c, float t) {
    const float inner = c.height() - 2;
    const float m = 0.1f * inner, y = fractional_part(t / 3.8f) * inner * 1.1f;
    return {c.left + 1, c.top + 1 - m + y, c.right - 1, c.top + 1 + y};
}

bool moves_only(const Transform& m) { return m.xx == 1 && m.yy == 1 && m.xy == 0 && m.yx == 0; }

DrawResult glitch_card(FrameCanvas& fc, const Frame& f) {
    const RectF& c = f.card;
    const CornerRadii radii = CornerRadii::all(4);
    // The face only moves with a jolt; the scan band runs over it. The face
    // is the first thing drawn on the frame's cleared parts.
    if (auto r = draw_kept_face(fc, "glitch-face", f, radii, "#14151d", hex("#ffffff", a255(28)), true); !r) return r;
    const RectF band = glitch_band(c, f.t);
    const Rgba clear{0, 0, 0, 0};
    auto fill = [&] {
        return fill_linear_gradient(fc, band, 180,
                                    {{0, clear}, {0.5f, hex("#74e5ff", a255(38) * f.effect)}, {1, clear}});
    };
    platform::Canvas& frame = *fc.target;
    const Transform m = frame.transform();
    const double s = frame.dpi() / 96.0;
    // As the render loop draws: a band a pixel clear of the corners lies
    // where the card's outline covers every pixel it touches (the band keeps
    // a DIP in from the sides), so the outline's layer would cut nothing.
    const float px = static_cast<float>(1 / s);
    if (fc.keep_pictures && moves_only(m) && px <= 1 && band.top >= c.top + 4 + px && band.bottom <= c.bottom - 4 - px)
        return fill();
    // Otherwise the layer is kept to the band's own pixels: left alone, its
    // group covers all the parts of the frame drawn again.
    const SharedPath outline = build_rounded_path(skin_caches(fc), c, radii);
    if (fc.keep_pictures) {
        float x0 = 1e30f, y0 = 1e30f, x1 = -1e30f, y1 = -1e30f;
        for (const auto& [x, y] : {std::pair{band.left, band.top}, std::pair{band.right, band.top},
                                   std::pair{band.left, band.bottom}, std::pair{band.right, band.bottom}}) {
            x0 = std::min(x0, m.map_x(x, y)), x1 = std::max(x1, m.map_x(x, y));
            y0 = std::min(y0, m.map_y(x, y)), y1 = std::max(y1, m.map_y(x, y));
        }
        auto down = [&](float v) { return static_cast<float>(std::floor(v * s) / s); };
        auto up = [&](float v) { return static_cast<float>(std::ceil(v * s) / s); };
        frame.set_transform({});
        frame.push_clip({down(x0), down(y0), up(x1), up(y1)});
        frame.set_transform(m);
    }
    frame.push_layer({outline.get(), nullptr}, 1);
    DrawResult r = popped(fc, fill());
    if (fc.keep_pictures) frame.pop_clip();
    return r;
}

DrawResult glitch(FrameCanvas& fc, const Frame& f) {
    const RectF& c = f.card;
    const float phase = fractional_part(f.t / 4.6f);
    const GlitchJolt jolt = glitch_jolt(phase);
    const Transform saved = fc.target->transform();
    fc.target->set_transform(
        saved.after(translation(jolt.shift, 0).after(skew_x(jolt.skew_degrees, (c.top + c.bottom) / 2))));
    DrawResult r = glitch_card(fc, f);
    fc.target->set_transform(saved);
    if (!r) return r;
    // The split outline does not jolt; its width is whole device pixels.
    const float px = 96 / fc.target->dpi();
    const float width = std::max(std::floor(1.5f / px) * px, px);
    const GlitchSplit split = glitch_split(phase);
    const float alpha = 0.35f + 0.55f * f.effect;
    const struct {
        const GlitchSlice& slice;
        std::string_view colour;
    } passes[] = {{split.red, "#ff606d"}, {split.cyan, "#74e5ff"}};
    auto outline = [&]() -> DrawResult {
        for (const auto& pass : passes) {
            const GlitchSlice& s = pass.slice;
            const RectF moved{c.left + s.dx, c.top + s.dy, c.right + s.dx, c.bottom + s.dy};
            fc.target->push_clip(
                {moved.left - 2, moved.top + s.a * c.height(), moved.right + 2, moved.bottom - s.b * c.height()});
            DrawResult drawn = stroke_rounded_rect(fc, moved, CornerRadii::all(4), hex(pass.colour, alpha), width);
            fc.target->pop_clip();
            if (!drawn) return drawn;
        }
        return {};
    };
    // Between the breaks the fringe stands still with the card: a kept
    // picture, copied round the card's middle, where it draws nothing.
    if (split != glitch_split(0)) return outline();
    return draw_kept_picture(fc, card_key("glitch-fringe", c, alpha), inflate(c, 2), inflate(c, -3), outline);
}

// ---- jelly ----

std::vector<GradientStop> jelly_gradient(const Frame& f) {
    return {{0, hex("#f8e0ff", f.opacity)}, {1, hex("#d6f0ff", f.opacity)}};
}

// `outer` and then `inner` reversed: filled by the non-zero rule, `outer`
// less `inner` where `outer` holds `inner`.
CanvasPath less(const CanvasPath& outer, const CanvasPath& inner) {
    CanvasPath out = outer;
    const std::vector<PathSegment>& s = inner.segments;
    auto end = [&](std::size_t i) {
        return s[i].kind == PathSegment::Kind::Curve ? std::pair{s[i].x3, s[i].y3} : std::pair{s[i].x1, s[i].y1};
    };
    std::size_t last = s.size();
    while (last > 0 && s[last - 1].kind == PathSegment::Kind::Close) --last;
    if (last == 0) return out;
    --last;
    out.move_to(end(last).first, end(last).second);
    for (std::size_t i = last; i > 0; --i) {
        const auto [x, y] = end(i - 1);
        if (s[i].kind == PathSegment::Kind::Curve)
            out.curve_to(s[i].x2, s[i].y2, s[i].x1, s[i].y1, x, y);
        else
            out.line_to(x, y);
    }
    out.close();
    return out;
}

// One corner of a rounded rectangle's path (0 top right, 1 bottom right, 2
// bottom left, 3 top left, clockwise like the path) with its two edges
// carried `far` DIP on and closed there: the same outline as the whole one
// within `far` of the corner, with the very same curve, but a few segments
// for the rasteriser and the clips to cut.
std::optional<CanvasPath> corner_of(const CanvasPath& whole, int corner, float far) {
    using K = PathSegment::Kind;
    const std::vector<PathSegment>& s = whole.segments;
    constexpr K kinds[] = {K::Move, K::Line, K::Curve, K::Line, K::Curve, K::Line, K::Curve, K::Line, K::Curve, K::Close};
    if (s.size() != std::size(kinds)) return std::nullopt;
    for (std::size_t i = 0; i < s.size(); ++i)
        if (s[i].kind != kinds[i]) return std::nullopt;
    const PathSegment& curve = s[2 + 2 * static_cast<std::size_t>(corner)];
    const PathSegment& before = s[1 + 2 * static_cast<std::size_t>(corner)];
    // The edges run right, down, left and up, one after the other.
    constexpr float dx[] = {1, 0, -1, 0}, dy[] = {0, 1, 0, -1};
    const int in = corner, out = (corner + 1) % 4;
    const float x0 = before.x1 - dx[in] * far, y0 = before.y1 - dy[in] * far;
    const float x1 = curve.x3 + dx[out] * far, y1 = curve.y3 + dy[out] * far;
    CanvasPath p;
    p.move_to(x0, y0);
    p.line_to(before.x1, before.y1);
    p.curve_to(curve.x1, curve.y1, curve.x2, curve.y2, curve.x3, curve.y3);
    p.line_to(x1, y1);
    p.line_to(dx[in] != 0 ? x0 : x1, dy[in] != 0 ? y0 : y1);
    p.close();
    return p;
}

// What of the jelly's body a call paints: all of it, or (clipped to the
// box) one corner of it, or the gloss bar's run, which lies inside the body
// clear of its rim and slivers.
struct JellyPart {
    enum class Kind { Whole, Corner, Gloss } kind = Kind::Whole;
    int corner = 0;
    RectF box;
};

// A rectangle as an outline, for fills that take a path.
CanvasPath box_path(const RectF& c) {
    CanvasPath box;
    add_box(box, c);
    return box;
}

// The gloss bar's box at phase p.
RectF jelly_gloss_box(const RectF& c, float p) {
    const float g = ease_two_segment(p);
    const float w = 0.36f * (c.width() - 6);
    return {c.left + 19 + 10 * g + 0.06f * w * g, c.top + 10, c.left + 19 + w + 10 * g - 0.06f * w * g, c.top + 18};
}

DrawResult jelly_gloss(FrameCanvas& fc, const Frame& f, float p) {
    const RectF b = jelly_gloss_box(f.card, p);
    return fill_rounded_rect(fc, {b.left, b.top, b.right, b.bottom}, 4, hex("#ffffff", (0.4f + 0.6f * f.effect) * a255(176)));
}

// The highlight bands of jelly_body: along the inner bottom and the inner top.
struct JellyBands {
    RectF top, bottom;
};
JellyBands jelly_bands(const RectF& c, const CornerRadii& radii) {
    const RectF a = inflate(c, -3);
    const CornerRadii ra = grow_radii(radii, -3);
    auto reach = [](float r1, float r2) { return std::max({r1, r2, 0.0f}); };
    return {{c.left, c.top, c.right, std::max(a.top + reach(ra.top_left, ra.top_right) + 3 + 1, c.top + 19)},
            {c.left, a.bottom - reach(ra.bottom_left, ra.bottom_right) - 5 - 1, c.right, c.bottom}};
}

DrawResult jelly_body(FrameCanvas& fc, const Frame& f, const CornerRadii& radii, float p, const JellyPart& part = {}) {
    SkinCaches& caches = skin_caches(fc);
    const RectF& c = f.card;
    using Kind = JellyPart::Kind;
    // Within the corner's box its outline is the whole one's.
    auto shape = [&](const RectF& r, const CornerRadii& rr) -> SharedPath {
        SharedPath whole = build_rounded_path(caches, r, rr);
        if (part.kind != Kind::Corner) return whole;
        auto corner = corner_of(*whole, part.corner, part.box.width() + part.box.height() + 16);
        if (!corner) return whole;
        return std::make_shared<const CanvasPath>(std::move(*corner));
    };
    auto gloss = [&] { return jelly_gloss(fc, f, p); };
    if (part.kind == Kind::Gloss) {
        // The box lies wholly inside the body: the card's box is its outline there.
        if (auto r = fill_path_with_gradient(fc, box_path(c), c, 160, jelly_gradient(f)); !r) return r;
        return gloss();
    }
    const SharedPath body = shape(c, radii);
    DrawResult r = fill_path_with_gradient(fc, *body, c, 160, jelly_gradient(f));
    if (!r) return r;

    const RectF a = inflate(c, -3);
    const CornerRadii ra = grow_radii(radii, -3);
    const SharedPath pa = shape(a, ra);
    const SharedPath pb = shape({a.left, a.top - 5, a.right, a.bottom - 5}, ra);
    const SharedPath pc = shape({a.left, a.top + 3, a.right, a.bottom + 3}, ra);
    // A less B: a sliver along the inner bottom; A less C: along the inner top.
    auto sliver = [&](const SharedPath& cut, Rgba colour) {
        fc.target->push_layer({pa.get(), cut.get()}, 1);
        return popped(fc, fill_path(fc, *pa, colour));
    };
    // The highlights, inside the body. They lie in a band along the inner
    // bottom and one along the inner top, so each band gets a layer of its
    // own clipped to it: the layers then cost the bands, not the card, and
    // layers of opacity 1 compose one after the other as they do together.
    const JellyBands bands = jelly_bands(c, radii);
    const RectF &top_band = bands.top, &bottom_band = bands.bottom;
    // The slivers lie inside A, which lies inside the body, and the gloss bar
    // keeps clear of the body's corners: as the render loop draws, the body's
    // layer is left out, as it would cut nothing.
    const bool in_body_anyway = fc.keep_pictures;
    auto in_band = [&](const RectF& band, auto&& draw) -> DrawResult {
        // A corner's box misses one of the bands.
        if (part.kind == Kind::Corner && (band.right <= part.box.left || band.left >= part.box.right ||
                                          band.bottom <= part.box.top || band.top >= part.box.bottom))
            return {};
        fc.target->push_clip(band);
        if (!in_body_anyway) fc.target->push_layer({body.get(), nullptr}, 1);
        DrawResult drawn = draw();
        auto pop = in_body_anyway ? DrawResult{} : fc.target->pop_layer();
        fc.target->pop_clip();
        if (!drawn) return drawn;
        return pop;
    };
    if (top_band.bottom <= bottom_band.top) {
        r = in_band(bottom_band, [&] { return sliver(pb, hex("#c9b3e6", 0.6f)); });
        if (r) r = in_band(top_band, [&]() -> DrawResult {
            if (auto drawn = sliver(pc, hex("#ffffff", a255(176))); !drawn) return drawn;
            return gloss();
        });
    } else {
        r = in_band(c, [&]() -> DrawResult {
            if (auto drawn = sliver(pb, hex("#c9b3e6", 0.6f)); !drawn) return drawn;
            if (auto drawn = sliver(pc, hex("#ffffff", a255(176))); !drawn) return drawn;
            return gloss();
        });
    }
    if (!r) return r;
    // The rim is the band between the body's outline and A's: as the render
    // loop draws, filled as that, which costs less than stroking it.
    if (fc.keep_pictures) return fill_path(fc, less(*body, *pa), hex("#fffafe"));
    return stroke_rounded_rect(fc, c, radii, hex("#fffafe"), 3);
}

// How far a pose's scale strays from 1 along each axis.
JellySquash jelly_squash_of(const JellyPose& pose) { return {std::abs(pose.sx - 1), std::abs(pose.sy - 1)}; }

// Where a jelly card ever holds more than its gradient, whatever its pose,
// in the card's DIP: the rim and the slivers along the edges, the corners at
// their widest radii with the slivers round them, and the gloss bar's run.
std::vector<RectF> jelly_edges(const RectF& c) {
    constexpr float kRim = 1.5f;      // half the rim's width
    constexpr float kReach = 26;      // the widest corner, and the inset path's too
    const float top = c.top + 6;      // the rim and the upper sliver, 3 DIP under the inset's top
    const float bottom = c.bottom - 8;  // the lower sliver, 5 DIP over the inset's bottom
    const float upper = c.top + 3 + (kReach - 3) + 3, lower = c.bottom - 3 - (kReach - 3) - 5;
    const float side = 4;             // the inset's sides, where the slivers meet them
    const float w = 0.36f * (c.width() - 6);
    const RectF o = inflate(c, kRim);
    return {{o.left, o.top, o.right, top},
            {o.left, bottom, o.right, o.bottom},
            {o.left, o.top, c.left + side, o.bottom},
            {c.right - side, o.top, o.right, o.bottom},
            {o.left, o.top, c.left + kReach, upper},
            {c.right - kReach, o.top, o.right, upper},
            {o.left, lower, c.left + kReach, o.bottom},
            {c.right - kReach, lower, o.right, o.bottom},
            {c.left + 19, c.top + 10, c.left + 19 + w + 10, c.top + 18}};
}

// The edges grown by `times` what `squash` (by default the most of the
// cycle) moves a point and the copy's filter reaches, on whole pixels,
// within the room the body can paint.
std::vector<RectF> jelly_edges_grown(const RectF& c, float dpi, float times, JellySquash squash = jelly_most_squash()) {
    const float px = 96.0f / dpi;
    const float gx = times * (squash.x * (c.width() / 2 + 4) + px), gy = times * (squash.y * (c.height() / 2 + 4) + px);
    const RectF room = inflate(c, 4);
    std::vector<RectF> out;
    for (const RectF& e : jelly_edges(c)) {
        const RectF g{std::max(e.left - gx, room.left), std::max(e.top - gy, room.top),
                      std::min(e.right + gx, room.right), std::min(e.bottom + gy, room.bottom)};
        if (!(g.right > g.left) || !(g.bottom > g.top)) continue;
        const DipRect w = on_whole_pixels({g.left, g.top, g.right, g.bottom}, dpi);
        out.push_back({w.left, w.top, w.right, w.bottom});
    }
    return out;
}

// `from` less the holes, as boxes.
std::vector<RectF> rects_less(const RectF& from, std::span<const RectF> holes) {
    std::vector<RectF> out{from};
    for (const RectF& h : holes) {
        std::vector<RectF> next;
        for (const RectF& r : out) {
            if (h.right <= r.left || h.left >= r.right || h.bottom <= r.top || h.top >= r.bottom) {
                next.push_back(r);
                continue;
            }
            const float top = std::max(r.top, h.top), bottom = std::min(r.bottom, h.bottom);
            if (r.top < h.top) next.push_back({r.left, r.top, r.right, h.top});
            if (h.bottom < r.bottom) next.push_back({r.left, h.bottom, r.right, r.bottom});
            if (r.left < h.left) next.push_back({r.left, top, h.left, bottom});
            if (h.right < r.right) next.push_back({h.right, top, r.right, bottom});
        }
        out = std::move(next);
    }
    return out;
}

// The boxes of the picture a new pose paints differently, when the card is
// tall and wide enough that its corners keep apart: the corners with the
// slivers and clips round them (top left, then the gloss bar's run, top
// right, bottom left, bottom right). Between them the edges are straight
// and stay.
std::optional<std::array<RectF, 5>> jelly_posed(const RectF& c, float dpi) {
    const RectF o = inflate(c, 3);
    const float wide = c.left + 28, wide_right = c.right - 28, upper = c.top + 34, lower = c.bottom - 36;
    if (!(upper < lower) || !(wide < wide_right)) return std::nullopt;
    const float w = 0.36f * (c.width() - 6);
    auto whole = [dpi](RectF r) {
        const DipRect d = on_whole_pixels({r.left, r.top, r.right, r.bottom}, dpi);
        return RectF{d.left, d.top, d.right, d.bottom};
    };
    return std::array<RectF, 5>{whole({o.left, o.top, wide, upper}),
                                whole({wide, c.top + 9, std::min(c.left + 19 + w + 11, wide_right), c.top + 19}),
                                whole({wide_right, o.top, o.right, upper}), whole({o.left, lower, wide, o.bottom}),
                                whole({wide_right, lower, o.right, o.bottom})};
}

// As the render loop draws (and the frame is not turned or moved), the
// wobble is worked out where the card has edges only: elsewhere the body is
// its gradient, which the squash moves by a tenth of a level at most, so the
// frame gets the gradient itself, the same on every frame.
bool jelly_by_edges(const FrameCanvas& fc, const platform::Canvas& frame) {
    return fc.keep_pictures && frame.transform() == Transform{};
}

// A colour as the canvas turns it into premultiplied 8-bit channels.
std::uint32_t canvas_pixel(Rgba c) {
    auto to16 = [](double d) { return static_cast<std::uint32_t>(d * 65535.0 + 0.5); };
    const double a = std::clamp(static_cast<double>(c.a), 0.0, 1.0);
    auto channel = [&](float v) { return to16(std::clamp(static_cast<double>(v), 0.0, 1.0) * a) >> 8; };
    return (to16(a) >> 8) << 24 | channel(c.r) << 16 | channel(c.g) << 8 | channel(c.b);
}

// x·a/255 rounded, as the canvas's compositing works it out, for two
// channels at once (bits 0-7 and 16-23): no lane reaches past 16 bits.
inline std::uint32_t times2(std::uint32_t x, std::uint32_t a) {
    const std::uint32_t t = x * a + 0x800080;
    return ((t + ((t >> 8) & 0xff00ff)) >> 8) & 0xff00ff;
}
inline std::uint32_t scaled(std::uint32_t p, std::uint32_t m) {
    if (m == 255) return p;
    if (m == 0) return 0;
    return times2(p & 0xff00ff, m) | times2((p >> 8) & 0xff00ff, m) << 8;
}
// `s` over `d`, both premultiplied; each channel's sum held at 255.
inline std::uint32_t over(std::uint32_t s, std::uint32_t d) {
    const std::uint32_t rest = 255 - (s >> 24);
    auto add = [](std::uint32_t a, std::uint32_t b) {
        std::uint32_t t = a + b;
        t |= 0x1000100 - ((t >> 8) & 0xff00ff);
        return t & 0xff00ff;
    };
    return add(s & 0xff00ff, times2(d & 0xff00ff, rest)) |
           add((s >> 8) & 0xff00ff, times2((d >> 8) & 0xff00ff, rest)) << 8;
}

#if defined(__SSE2__)
// Four pixels at a time, each channel as the scalar steps above work it out
// (x·a/255 rounded, in 16-bit lanes): the same levels, no branch a pixel.
inline __m128i times16(__m128i x, __m128i a) {
    const __m128i t = _mm_add_epi16(_mm_mullo_epi16(x, a), _mm_set1_epi16(0x80));
    return _mm_srli_epi16(_mm_add_epi16(t, _mm_srli_epi16(t, 8)), 8);
}
// Four coverage levels, each spread over its pixel's four channels.
inline void levels16(const std::uint8_t* m, __m128i& lo, __m128i& hi) {
    std::int32_t four;
    std::memcpy(&four, m, 4);
    __m128i v = _mm_cvtsi32_si128(four);
    v = _mm_unpacklo_epi8(v, v);
    v = _mm_unpacklo_epi16(v, v);
    lo = _mm_unpacklo_epi8(v, _mm_setzero_si128());
    hi = _mm_unpackhi_epi8(v, _mm_setzero_si128());
}
// `s` over `d`, both premultiplied in 16-bit lanes; the sum held at 255.
inline __m128i over16(__m128i s, __m128i d) {
    const __m128i alpha = _mm_shufflehi_epi16(_mm_shufflelo_epi16(s, 0xff), 0xff);
    return _mm_add_epi16(s, times16(d, _mm_sub_epi16(_mm_set1_epi16(255), alpha)));
}
#endif

// A row of `from` (read through `columns`, or straight where they are
// null) at each pixel's level of `cover`.
void scale_row(const std::uint32_t* from, const std::uint32_t* columns, const std::uint8_t* cover, std::uint32_t* to,
               std::size_t w) {
    std::size_t x = 0;
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    for (; x + 4 <= w; x += 4) {
        __m128i p;
        if (columns) {
            const std::uint32_t four[4] = {from[columns[x]], from[columns[x + 1]], from[columns[x + 2]],
                                           from[columns[x + 3]]};
            p = _mm_loadu_si128(reinterpret_cast<const __m128i*>(four));
        } else {
            p = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + x));
        }
        __m128i lo, hi;
        levels16(cover + x, lo, hi);
        const __m128i out =
            _mm_packus_epi16(times16(_mm_unpacklo_epi8(p, zero), lo), times16(_mm_unpackhi_epi8(p, zero), hi));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(to + x), out);
    }
#endif
    for (; x < w; ++x) to[x] = scaled(from[columns ? columns[x] : x], cover[x]);
}

// `ink` at each pixel's level of `cover` over `to`; `twice`, at that level
// again, as through a layer of the same mask.
void lay_row(const std::uint8_t* cover, std::uint32_t* to, std::size_t w, std::uint32_t ink, bool twice) {
    std::size_t x = 0;
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    const __m128i ink16 = _mm_unpacklo_epi8(_mm_set1_epi32(static_cast<int>(ink)), zero);
    for (; x + 4 <= w; x += 4) {
        std::uint32_t levels;
        std::memcpy(&levels, cover + x, 4);
        if (levels == 0) continue;  // the bands leave most of a box clear
        __m128i lo, hi;
        levels16(cover + x, lo, hi);
        __m128i sl = times16(ink16, lo), sh = times16(ink16, hi);
        if (twice) {
            sl = times16(sl, lo);
            sh = times16(sh, hi);
        }
        const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(to + x));
        const __m128i out = _mm_packus_epi16(over16(sl, _mm_unpacklo_epi8(d, zero)), over16(sh, _mm_unpackhi_epi8(d, zero)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(to + x), out);
    }
#endif
    for (; x < w; ++x)
        if (cover[x]) to[x] = over(twice ? scaled(scaled(ink, cover[x]), cover[x]) : scaled(ink, cover[x]), to[x]);
}

// One posed box of the jelly picture worked out here and written into the
// picture's own pixels: what paint_in draws there, call by call, as the
// canvas would draw it (the gloss bar is left to the canvas). Dozens of
// canvas calls on boxes of a thousand pixels cost far more than their pixels.
// `g` is the body's kept gradient.
DrawResult jelly_part_in_place(FrameCanvas& fc, const Frame& f, const CornerRadii& radii, float p, const JellyPart& part,
                               const GradientPixels& g, platform::Canvas& picture, std::uint32_t* pixels) {
    const RectF& c = f.card;
    const float dpi = picture.dpi();
    const auto pw = static_cast<int>(picture.pixel_width()), ph = static_cast<int>(picture.pixel_height());
    auto px = [&](float v, int most) { return std::clamp(static_cast<int>(std::lround(v * dpi / 96.0f)), 0, most); };
    const PixelRect box{px(part.box.left, pw), px(part.box.top, ph), px(part.box.right, pw), px(part.box.bottom, ph)};
    if (box.width() <= 0 || box.height() <= 0) return {};
    platform::Canvas& frame = *fc.target;
    const auto w = static_cast<std::size_t>(box.width());
    // Worked straight in the picture's rows, which nothing else reads meanwhile.
    auto row_of = [&](int y) {
        return pixels + static_cast<std::size_t>(y) * static_cast<std::size_t>(pw) +
               static_cast<std::size_t>(box.left);
    };
    // Render thread only: kept from call to call.
    thread_local std::vector<std::uint32_t> kept_columns;
    thread_local std::vector<std::uint8_t> kept_mask;
    std::vector<std::uint32_t>& columns = kept_columns;
    std::vector<std::uint8_t>& m = kept_mask;
    // The gradient's pixels, its edge ones held beyond it.
    columns.resize(w);
    for (std::size_t x = 0; x < w; ++x)
        columns[x] = static_cast<std::uint32_t>(
            std::clamp(box.left + static_cast<int>(x) - g.left, 0, static_cast<int>(g.width) - 1));
    auto gradient_row = [&](int y) {
        const int gy = std::clamp(y - g.top, 0, static_cast<int>(g.height) - 1);
        return g.pixels + static_cast<std::size_t>(gy) * g.width;
    };
    // The columns step by one where the box lies within the gradient (they
    // never step back): its rows are then read straight.
    const bool straight = columns[w - 1] - columns[0] == w - 1;
    if (part.kind == JellyPart::Kind::Gloss) {
        for (int y = box.top; y < box.bottom; ++y) {
            const std::uint32_t* from = gradient_row(y);
            std::uint32_t* to = row_of(y);
            if (straight)
                std::memcpy(to, from + columns[0], w * 4);
            else
                for (std::size_t x = 0; x < w; ++x) to[x] = from[columns[x]];
        }
    } else {
        SkinCaches& caches = skin_caches(fc);
        const float far = part.box.width() + part.box.height() + 16;
        auto corner = [&](const RectF& r, const CornerRadii& rr) {
            const SharedPath whole = build_rounded_path(caches, r, rr);
            auto one = corner_of(*whole, part.corner, far);
            return one ? std::move(*one) : *whole;
        };
        const CanvasPath body = corner(c, radii);
        const CoverageShape in_body[] = {{&body, false, true}};
        shape_coverage(in_body, dpi, box, m);
        for (int y = box.top; y < box.bottom; ++y) {
            const std::uint32_t* from = gradient_row(y);
            const std::uint8_t* cover = m.data() + static_cast<std::size_t>(y - box.top) * w;
            if (straight)
                scale_row(from + columns[0], nullptr, cover, row_of(y), w);
            else
                scale_row(from, columns.data(), cover, row_of(y), w);
        }
        // `ink` at each pixel's level of `m`, over what the box holds.
        auto lay = [&](std::uint32_t ink, bool twice) {
            for (int y = box.top; y < box.bottom; ++y)
                lay_row(m.data() + static_cast<std::size_t>(y - box.top) * w, row_of(y), w, ink, twice);
        };
        const RectF a = inflate(c, -3);
        const CornerRadii ra = grow_radii(radii, -3);
        const CanvasPath pa = corner(a, ra);
        // Through its layer a highlight meets the layer's mask twice: in
        // the layer, and as the layer is put down.
        // A cut moved towards the corner's own side lies inside A in the
        // corner's box (A is convex): A less the cut is then one outline.
        auto sliver = [&](const CanvasPath& cut, bool inside_a, Rgba colour) {
            if (inside_a) {
                const CanvasPath band = less(pa, cut);
                const CoverageShape shapes[] = {{&band, false, true}};
                shape_coverage(shapes, dpi, box, m);
            } else {
                const CoverageShape shapes[] = {{&pa}, {&cut, true}};
                shape_coverage(shapes, dpi, box, m);
            }
            lay(canvas_pixel(colour), true);
        };
        const JellyBands bands = jelly_bands(c, radii);
        auto meets = [&](const RectF& band) {
            return band.right > part.box.left && band.left < part.box.right && band.bottom > part.box.top &&
                   band.top < part.box.bottom;
        };
        // Corners 0 and 3 are the top ones.
        const bool top = part.corner == 0 || part.corner == 3;
        if (meets(bands.bottom))
            sliver(corner({a.left, a.top - 5, a.right, a.bottom - 5}, ra), !top, hex("#c9b3e6", 0.6f));
        if (meets(bands.top))
            sliver(corner({a.left, a.top + 3, a.right, a.bottom + 3}, ra), top, hex("#ffffff", a255(176)));
        const CanvasPath rim = less(body, pa);
        // Inside A lies wholly inside the body: the winding is 0 or 1.
        const CoverageShape in_rim[] = {{&rim, false, true}};
        shape_coverage(in_rim, dpi, box, m);
        lay(canvas_pixel(hex("#fffafe")), false);
    }
    // The gloss bar keeps clear of the rim: drawn last, as it is drawn
    // after the highlights.
    const RectF bar = jelly_gloss_box(c, p);
    if (bar.right > part.box.left && bar.left < part.box.right && bar.bottom > part.box.top && bar.top < part.box.bottom) {
        picture.push_clip_rects(std::span<const RectF>(&part.box, 1));
        fc.target = &picture;
        const DrawResult drawn = jelly_gloss(fc, f, p);
        fc.target = &frame;
        picture.set_transform({});
        picture.pop_clip();
        return drawn;
    }
    return {};
}

DrawResult jelly(FrameCanvas& fc, const Frame& f) {
    const float p = fractional_part(f.t / 5.2f);
    const JellyPose pose = jelly_pose(p);
    SkinCaches& caches = skin_caches(fc);
    platform::Canvas& frame = *fc.target;
    // The picture follows the frame canvas's size: a new canvas gets a new one.
    if (caches.jelly_target &&
        (caches.jelly_target->pixel_width() != frame.pixel_width() ||
         caches.jelly_target->pixel_height() != frame.pixel_height() || caches.jelly_target->dpi() != frame.dpi()))
        caches.jelly_target.reset();
    if (!caches.jelly_target) {
        caches.jelly_edges_for.reset();
        caches.jelly_pixels.reset();
        // On a Cairo frame the picture is a Cairo canvas on pixels of our
        // own, so that its posed boxes can be written in place.
        if (platform::canvas_image(frame)) {
            const std::uint32_t w = frame.pixel_width(), h = frame.pixel_height();
            // Left unset here: the canvas clears them as it takes them.
            std::shared_ptr<std::uint32_t[]> pixels(new std::uint32_t[std::size_t{w} * h]);
            auto made = TSR_TRY(platform::make_cairo_canvas_on(reinterpret_cast<unsigned char*>(pixels.get()), w, h,
                                                               static_cast<int>(w * 4), frame.dpi(), pixels));
            caches.jelly_target = std::move(made);
            caches.jelly_pixels = std::move(pixels);
        } else {
            auto made = TSR_TRY(frame.make_similar(frame.dip_width(), frame.dip_height()));
            caches.jelly_target = std::move(made);
        }
    }
    platform::Canvas& picture = *caches.jelly_target;
    picture.set_transform({});
    const RectF& c = f.card;
    const bool by_edges = jelly_by_edges(fc, frame);
    // Clears the picture inside `boxes` and paints the body there.
    auto paint_in = [&](std::span<const RectF> boxes, const JellyPart& part) {
        picture.push_clip_rects(boxes);
        picture.clear({0, 0, 0, 0});
        fc.target = &picture;
        const DrawResult drawn = jelly_body(fc, f, pose.radii, p, part);
        fc.target = &frame;
        picture.set_transform({});
        picture.pop_clip();
        return drawn;
    };
    std::vector<RectF> copied;
    if (!by_edges) {
        // Only the card and a pixel or two round it are ever copied out,
        // and the body paints a rim 1.5 DIP past the card at most: that room
        // alone is cleared, not the whole picture.
        picture.push_clip(inflate(c, 4));
        picture.clear({0, 0, 0, 0});
        picture.pop_clip();
        fc.target = &picture;
        const DrawResult drawn = jelly_body(fc, f, pose.radii, p);
        fc.target = &frame;
        if (!drawn) return drawn;
    } else {
        // Copied by its edges, the copy reads the picture round them only, a
        // filter's pixel and a squash past them. The straight edges are kept
        // from the last frame of the same card; the posed boxes are painted
        // again, always on their own, so that a pixel of theirs comes out the
        // same whichever frame painted it.
        // This pose's own squash: past it the copy holds the gradient alone.
        copied = jelly_edges_grown(c, frame.dpi(), 1, jelly_squash_of(pose));
        const auto posed = jelly_posed(c, frame.dpi());
        const std::pair<RectF, float> key{c, f.opacity};
        const bool kept = posed && caches.jelly_edges_for == key;
        caches.jelly_edges_for.reset();
        if (!kept)
            if (auto drawn = paint_in(jelly_edges_grown(c, frame.dpi(), 3), {}); !drawn) return drawn;
        // One box at a time, each with its corner's outline alone: a clip of
        // several boxes, or a whole outline, costs cutting every path to it.
        if (posed) {
            constexpr JellyPart::Kind C = JellyPart::Kind::Corner;
            const JellyPart parts[] = {{C, 3, (*posed)[0]}, {JellyPart::Kind::Gloss, 0, (*posed)[1]}, {C, 0, (*posed)[2]},
                                       {C, 2, (*posed)[3]}, {C, 1, (*posed)[4]}};
            std::optional<GradientPixels> gradient;
            if (caches.jelly_pixels) {
                fc.target = &picture;
                auto kept_gradient_pixels = kept_gradient(fc, c, 160, jelly_gradient(f));
                fc.target = &frame;
                if (!kept_gradient_pixels) return std::unexpected(kept_gradient_pixels.error());
                gradient = *kept_gradient_pixels;
                if (gradient && (gradient->width == 0 || gradient->height == 0)) gradient.reset();
            }
            for (const JellyPart& part : parts) {
                DrawResult drawn = gradient ? jelly_part_in_place(fc, f, pose.radii, p, part, *gradient, picture,
                                                                  caches.jelly_pixels.get())
                                            : paint_in(std::span<const RectF>(&part.box, 1), part);
                if (!drawn) return drawn;
            }
        }
        if (posed) caches.jelly_edges_for = key;
        // Inside the edges the gradient, from the same kept picture as the
        // body's; not even begun while only parts of the frame that miss it
        // are drawn again, as on most frames.
        std::vector<RectF> inside = rects_less(c, copied);
        // Drawn only where the frame is drawn again: the parts of it that
        // meet the damage, as most frames only touch the text.
        if (fc.redraw_part && fc.redraw_part->target == &frame && fc.damage) {
            std::vector<RectF> hit;
            for (const DipRect& d : *fc.damage)
                for (const RectF& r : inside) {
                    const RectF both{std::max(d.left, r.left), std::max(d.top, r.top), std::min(d.right, r.right),
                                     std::min(d.bottom, r.bottom)};
                    if (both.left < both.right && both.top < both.bottom) hit.push_back(both);
                }
            inside = std::move(hit);
        }
        if (!inside.empty()) {
            // The card is the first thing the frame gets here, and covers
            // these pixels whole.
            auto put = put_gradient_in_place(fc, c, 160, jelly_gradient(f), inside);
            if (!put) return std::unexpected(put.error());
            if (!*put) {
                const CanvasPath box = box_path(c);
                frame.push_clip_rects(inside);
                DrawResult r = fill_path_with_gradient(fc, box, c, 160, jelly_gradient(f));
                frame.pop_clip();
                if (!r) return r;
            }
        }
        frame.push_clip_rects(copied);
    }
    const float cx = (c.left + c.right) / 2, cy = (c.top + c.bottom) / 2;
    // Only the card holds paint: the copy covers it and a pixel around, on
    // whole pixels of the picture.
    const float px = 96.0f / picture.dpi();
    auto down = [&](float v) { return std::floor(v / px - 1) * px; };
    auto up = [&](float v) { return std::ceil(v / px + 1) * px; };
    const RectF part{std::max(down(c.left), 0.0f), std::max(down(c.top), 0.0f),
                     std::min(up(c.right), picture.dip_width()), std::min(up(c.bottom), picture.dip_height())};
    if (by_edges) {
        // The squash as the copy's own mapping, onto the whole pixels of
        // the frame inside the squashed part: the copy is then clipped to
        // whole pixels only, which costs less than an edge inside a pixel,
        // and what it leaves out of the part's rim holds no paint.
        const RectF squashed{cx + (part.left - cx) * pose.sx, cy + (part.top - cy) * pose.sy,
                             cx + (part.right - cx) * pose.sx, cy + (part.bottom - cy) * pose.sy};
        const RectF to{std::ceil(squashed.left / px) * px, std::ceil(squashed.top / px) * px,
                       std::floor(squashed.right / px) * px, std::floor(squashed.bottom / px) * px};
        const RectF from{cx + (to.left - cx) / pose.sx, cy + (to.top - cy) / pose.sy, cx + (to.right - cx) / pose.sx,
                         cy + (to.bottom - cy) / pose.sy};
        // The card is the first thing the frame gets there, and the gradient
        // inside the edges lies clear of them: the pixels are put, not blended,
        // worked out here on both canvases' pixels where they lend them.
        DrawResult r = put_scaled_in_place(frame, picture, from, to) ? DrawResult{}
                                                                     : frame.put_canvas_part(picture, from, to);
        frame.pop_clip();
        return r;
    }
    const Transform saved = frame.transform();
    frame.set_transform(saved.after(scale_about(pose.sx, pose.sy, cx, cy)));
    DrawResult r = frame.draw_canvas_part(picture, part, part, 1);
    frame.set_transform(saved);
    return r;
}

// ---- comet ----

struct Comet {
    std::string_view colour;
    float phase_offset;  // with animations on
    float tail;          // part of the outline
    float core;          // DIP
};
constexpr Comet kComets[] = {{"#74e5ff", 0, 0.16f, 2.2f}, {"#ff606d", 0.5f, 0.10f, 1.5f}};

// The colour `c` at `alpha`, premultiplied, as the compositor takes it:
// cut to 16 bits and then to 8; alpha, red, green, blue.
std::array<float, 4> cut_colour(Rgba c, double alpha) {
    auto cut = [alpha](double v) { return static_cast<float>(static_cast<int>(v * alpha * 65535 + 0.5) >> 8) / 255; };
    return {cut(1), cut(c.r), cut(c.g), cut(c.b)};
}

// The comet's halo as the render loop paints its face: the rings are the
// card outline's offsets, so each pixel's rings follow from its distance to
// the outline; worked out along the edge as one image, where seventeen
// strokes round the whole card cost far more. Along the sides a row, or a
// column, stands for all. None when the card is too small for that.
std::optional<DrawResult> comet_halo(FrameCanvas& fc, const RectF& c) {
    platform::Canvas& target = *fc.target;
    const Transform t = target.transform();
    const double s = target.dpi() / 96.0;
    struct Ring {
        float lo, hi;  // distances from the outline it covers, device pixels (inside negative)
        std::array<float, 4> colour;
    };
    std::vector<Ring> rings;
    for (int i = -8; i <= 8; ++i) {
        const float fi = static_cast<float>(i);
        const float weight = normal_cdf((fi + 0.75f) / 2.5f) - normal_cdf((fi - 0.75f) / 2.5f);
        // A 1-DIP stroke round the card inset by i + 1.
        const Ring ring{static_cast<float>(-(fi + 1.5f) * s), static_cast<float>(-(fi + 0.5f) * s),
                        cut_colour(hex("#74e5ff"), 0.6f * a255(38) * weight)};
        if (ring.colour[0] > 0) rings.push_back(ring);
    }
    if (rings.empty()) return DrawResult{};
    const double L = (c.left + t.x0) * s, T = (c.top + t.y0) * s, R = (c.right + t.x0) * s, B = (c.bottom + t.y0) * s;
    // The outline's corners are whole quarter circles of the radius.
    if (!(c.width() > 28 && c.height() > 28)) return std::nullopt;
    const double radius = 14 * s;
    auto sigma = [&](double cx, double cy) {
        const double dx = std::max(L + radius - cx, cx - (R - radius)), dy = std::max(T + radius - cy, cy - (B - radius));
        return static_cast<float>(std::hypot(std::max(dx, 0.0), std::max(dy, 0.0)) + std::min(std::max(dx, dy), 0.0) -
                                  radius);
    };
    auto pixel = [&](float d) -> std::uint32_t {
        std::array<float, 4> v{};
        for (const Ring& ring : rings) {
            const float cover = std::min(d + 0.5f, ring.hi) - std::max(d - 0.5f, ring.lo);
            if (!(cover > 0)) continue;
            const float under = 1 - ring.colour[0] * cover;
            for (std::size_t k = 0; k < 4; ++k) v[k] = ring.colour[k] * cover + v[k] * under;
        }
        auto level = [](float x) { return static_cast<std::uint32_t>(x * 255 + 0.5f); };
        return level(v[0]) << 24 | level(v[1]) << 16 | level(v[2]) << 8 | level(v[3]);
    };
    const float out = rings.front().hi + 0.5f, in = -rings.back().lo + 0.5f;  // reach past and inside the outline
    auto down = [](double v) { return static_cast<std::int32_t>(std::floor(v)); };
    auto up = [](double v) { return static_cast<std::int32_t>(std::ceil(v)); };
    const std::int32_t x0 = down(L - out), y0 = down(T - out), x1 = up(R + out), y1 = up(B + out);
    // Rows down to the corners' ends hold the top; between them the sides.
    const std::int32_t top_end = up(T + std::max<double>(radius, in)), bottom_from = down(B - std::max<double>(radius, in));
    const std::int32_t left_end = up(L + in), right_from = down(R - in);
    if (!(top_end < bottom_from && left_end < right_from)) return std::nullopt;
    const auto w = static_cast<std::uint32_t>(x1 - x0), h = static_cast<std::uint32_t>(y1 - y0);
    std::vector<std::uint32_t>& image = skin_caches(fc).comet_glow;
    if (image.size() < std::size_t{w} * h) image.resize(std::size_t{w} * h);
    auto row_at = [&](std::int32_t y) { return image.data() + std::size_t(y - y0) * w - x0; };
    // The straight run of a top or bottom row: its columns' centres lie
    // between the corners, where the distance is the row's own.
    const std::int32_t run_from = up(L + radius - 0.5), run_to = down(R - radius + 0.5);
    for (std::int32_t y = y0; y < y1; ++y) {
        std::uint32_t* row = row_at(y);
        const double cy = y + 0.5;
        if (y >= top_end && y < bottom_from) {
            // A side row: the first one worked out, the rest copies.
            if (y > top_end) {
                std::copy(row_at(top_end) + x0, row_at(top_end) + left_end, row + x0);
                std::copy(row_at(top_end) + right_from, row_at(top_end) + x1, row + right_from);
                continue;
            }
            for (std::int32_t x = x0; x < left_end; ++x) row[x] = pixel(sigma(x + 0.5, cy));
            for (std::int32_t x = right_from; x < x1; ++x) row[x] = pixel(sigma(x + 0.5, cy));
            continue;
        }
        for (std::int32_t x = x0; x < std::min(run_from, x1); ++x) row[x] = pixel(sigma(x + 0.5, cy));
        if (run_from < run_to) std::fill(row + run_from, row + run_to, pixel(sigma(run_from + 0.5, cy)));
        for (std::int32_t x = std::max(run_to, run_from); x < x1; ++x) row[x] = pixel(sigma(x + 0.5, cy));
    }
    const float px = static_cast<float>(1 / s);
    platform::CanvasPath on;
    auto rect = [&](std::int32_t l, std::int32_t tp, std::int32_t r, std::int32_t b) {
        const float dl = l * px - t.x0, dt = tp * px - t.y0, dr = r * px - t.x0, db = b * px - t.y0;
        on.move_to(dl, dt);
        on.line_to(dr, dt);
        on.line_to(dr, db);
        on.line_to(dl, db);
        on.close();
    };
    rect(x0, y0, x1, top_end);
    rect(x0, bottom_from, x1, y1);
    rect(x0, top_end, left_end, bottom_from);
    rect(right_from, top_end, x1, bottom_from);
    return target.fill_path_image(on, {image.data(), w, h}, {px, 0, 0, px, x0 * px - t.x0, y0 * px - t.y0}, 1);
}

DrawResult comet_layer(FrameCanvas& fc, const RectF& c, float opacity) {
    if (auto r = fill_card(fc, c, CornerRadii::all(14), "#111324", opacity); !r) return r;
    const Transform m = fc.target->transform();
    if (fc.keep_pictures && moves_only(m) && fc.target->dpi() >= 96)
        if (const std::optional<DrawResult> halo = comet_halo(fc, c)) {
            if (!*halo) return *halo;
            return stroke_rounded_rect(fc, inflate(c, -0.25f), CornerRadii::all(13.75f), hex("#ffffff", a255(38)),
                                       1.5f);
        }
    // A faint Gaussian halo across the edge, 17 one-DIP rings.
    for (int i = -8; i <= 8; ++i) {
        const float fi = static_cast<float>(i);
        const float weight = normal_cdf((fi + 0.75f) / 2.5f) - normal_cdf((fi - 0.75f) / 2.5f);
        if (auto r = stroke_rounded_rect(fc, inflate(c, -(fi + 0.5f)), CornerRadii::all(13.5f - fi),
                                         hex("#74e5ff", 0.6f * a255(38) * weight), 1);
            !r)
            return r;
    }
    return stroke_rounded_rect(fc, inflate(c, -0.25f), CornerRadii::all(13.75f), hex("#ffffff", a255(38)), 1.5f);
}

// Where a comet is at clock t, as a part of the way round.
float comet_at(const Comet& comet, float t, bool animations) {
    return fractional_part(t / 3.6f + (animations ? comet.phase_offset : 0.0f));
}

// The trail's points round the track: its two ends and, between them, the
// points of a fixed ring about 1.5 DIP apart. The ring's points stay put as
// the trail moves on, so from one frame to the next the trail's stroke
// changes near its ends only. Along a straight side a point only continues
// the line: with round joins the stroke is the same without it, and far
// cheaper to trace.
std::vector<PointF> comet_trail(const RectF& track, float perimeter, const Comet& comet, float at) {
    const int ring = std::max(1, static_cast<int>(std::ceil(perimeter / 1.5f)));
    const float step = perimeter / static_cast<float>(ring);
    const float from = perimeter * at, to = from + perimeter * comet.tail;
    std::vector<PointF> points{point_on_rounded_perimeter(track, from)};
    auto add = [&](const PointF& p) {
        if (points.size() >= 2) {
            const PointF& a = points[points.size() - 2];
            const PointF& b = points.back();
            const bool along_x = a.y == b.y && b.y == p.y && (b.x - a.x) * (p.x - b.x) > 0;
            const bool along_y = a.x == b.x && b.x == p.x && (b.y - a.y) * (p.y - b.y) > 0;
            if (along_x || along_y) {
                points.back() = p;
                return;
            }
        }
        points.push_back(p);
    };
    for (int k = static_cast<int>(std::floor(from / step)) + 1; static_cast<float>(k) * step < to; ++k)
        if (static_cast<float>(k) * step > from)
            add(point_on_rounded_perimeter(track, static_cast<float>((k % ring + ring) % ring) * step));
    add(point_on_rounded_perimeter(track, to));
    return points;
}

// The widest of a trail's strokes: its glow's outermost ring.
constexpr float kCometReach = 8 + 2.2f / 2 + 1;

// Boxes round a trail's points, a few points each: a trail round a corner
// is covered by boxes along its sides, not one box over the corner.
void add_trail_boxes(std::vector<RectF>& out, const std::vector<PointF>& points) {
    constexpr std::size_t kPerBox = 8;
    for (std::size_t i = 0; i + 1 < points.size() || i == 0; i += kPerBox) {
        RectF box{points[i].x, points[i].y, points[i].x, points[i].y};
        for (std::size_t k = i; k < points.size() && k <= i + kPerBox; ++k)
            box = {std::min(box.left, points[k].x), std::min(box.top, points[k].y), std::max(box.right, points[k].x),
                   std::max(box.bottom, points[k].y)};
        out.push_back(inflate(box, kCometReach));
        if (points.size() == 1) break;
    }
}

// The boxes a comet's trail changes in between two places round the track.
// A trail moved on by less than its length changes where its two ends swept
// (and the ring's points next to them); otherwise it is the old trail and
// the new one.
void add_comet_changes(std::vector<RectF>& out, const RectF& track, float perimeter, const Comet& comet, float a,
                       float b) {
    if (a == b) return;
    const float moved = b > a ? b - a : b - a + 1;
    if (!(moved < comet.tail)) {
        add_trail_boxes(out, comet_trail(track, perimeter, comet, a));
        add_trail_boxes(out, comet_trail(track, perimeter, comet, b));
        return;
    }
    const float margin = 2.0f / perimeter;  // past the ring's nearest points
    for (const float end : {a, a + comet.tail}) {
        const Comet swept{comet.colour, 0, moved + 2 * margin, comet.core};
        add_trail_boxes(out, comet_trail(track, perimeter, swept, end - margin));
    }
}

// The trail's pieces that come within `reach` of a part, as one path. A
// long straight segment (a side) is cut to the parts' reach; pieces that
// meet at a point go on as one line, so the stroke keeps its join there,
// and a piece's cut ends lie more than a stroke's width from every part.
CanvasPath trail_near(const std::vector<PointF>& points, const std::vector<RectF>& parts, float reach) {
    CanvasPath path;
    bool open = false;
    std::vector<std::pair<float, float>> spans;
    for (std::size_t k = 0; k + 1 < points.size(); ++k) {
        const PointF &p = points[k], &q = points[k + 1];
        spans.clear();
        for (const RectF& r : parts) {
            const RectF near = inflate(r, reach);
            if (std::max(p.x, q.x) <= near.left || std::min(p.x, q.x) >= near.right ||
                std::max(p.y, q.y) <= near.top || std::min(p.y, q.y) >= near.bottom)
                continue;
            // Only a side is worth cutting; it runs along x or along y.
            float from = 0, to = 1;
            if (p.y == q.y && std::fabs(q.x - p.x) > 2 * reach) {
                from = std::clamp((near.left - p.x) / (q.x - p.x), 0.0f, 1.0f);
                to = std::clamp((near.right - p.x) / (q.x - p.x), 0.0f, 1.0f);
            } else if (p.x == q.x && std::fabs(q.y - p.y) > 2 * reach) {
                from = std::clamp((near.top - p.y) / (q.y - p.y), 0.0f, 1.0f);
                to = std::clamp((near.bottom - p.y) / (q.y - p.y), 0.0f, 1.0f);
            }
            spans.emplace_back(std::min(from, to), std::max(from, to));
        }
        if (spans.empty()) {
            open = false;
            continue;
        }
        std::ranges::sort(spans);
        auto at = [&](float t) {
            if (t == 0) return p;
            if (t == 1) return q;
            return PointF{p.x + (q.x - p.x) * t, p.y + (q.y - p.y) * t};
        };
        std::size_t i = 0;
        while (i < spans.size()) {
            auto [from, to] = spans[i];
            for (++i; i < spans.size() && spans[i].first <= to; ++i) to = std::max(to, spans[i].second);
            if (!(open && from == 0)) {
                const PointF a = at(from);
                path.move_to(a.x, a.y);
            }
            const PointF b = at(to);
            path.line_to(b.x, b.y);
            open = to == 1;
        }
    }
    return path;
}

// The glow's eight rings round a trail of `core` width, widest first: each
// one's colour as the compositor takes it (premultiplied, cut to 16 bits
// and then to 8) and how far from the trail's line its edge lies, in
// device pixels.
struct GlowRing {
    float edge;
    std::array<float, 4> colour;  // alpha, red, green, blue
};
std::vector<GlowRing> comet_glow_rings(float core, float intensity, double s) {
    const Rgba cyan = hex("#74e5ff");
    std::vector<GlowRing> rings;
    for (int k = 8; k >= 1; --k) {
        const float fk = static_cast<float>(k);
        const float weight = normal_cdf((fk + 0.5f) / 2.5f) - normal_cdf((fk - 0.5f) / 2.5f);
        const double alpha = 0.6f * weight * intensity;
        auto cut = [alpha](double c) { return static_cast<float>(static_cast<int>(c * alpha * 65535 + 0.5) >> 8) / 255; };
        const GlowRing ring{static_cast<float>((2 * fk + core) / 2 * s + 0.5), {cut(1), cut(cyan.r), cut(cyan.g), cut(cyan.b)}};
        if (ring.colour[0] > 0) rings.push_back(ring);
    }
    return rings;
}

// A trail whose glow comet_glow works out, and its core's width.
struct GlowTrail {
    const std::vector<PointF>* points;
    float core;
};

// As the render loop draws, a trail's glow is worked out pixel by pixel
// from each pixel's distance to the trail's line: round-capped strokes with
// round joins are the points within half their width of it, and the rings,
// all of one colour, stack as one image over the frame. Eight wide strokes
// cost Cairo far more. Trails whose glows keep apart go in one image.
// Within `parts` (card DIP) only, when given.
DrawResult comet_glow(FrameCanvas& fc, std::span<const GlowTrail> trails, float intensity,
                      const std::vector<RectF>* parts) {
    platform::Canvas& frame = *fc.target;
    const Transform t = frame.transform();
    const double s = frame.dpi() / 96.0;
    struct Box {
        std::int32_t left, top, right, bottom;
        std::size_t trail;
    };
    // Each trail's rings, the glow's reach past its line, the line in device
    // pixels, and the rings wholly covering a pixel as they stack, for 0 to
    // all of them.
    struct Glow {
        std::vector<GlowRing> rings;
        float reach = 0;
        std::vector<PointF> line;
        std::vector<std::array<float, 4>> stacked;
    };
    std::vector<Glow> glows(trails.size());
    std::vector<Box> wanted;
    if (parts)
        for (const RectF& r : *parts)
            wanted.push_back({static_cast<std::int32_t>(std::floor((r.left + t.x0) * s)),
                              static_cast<std::int32_t>(std::floor((r.top + t.y0) * s)),
                              static_cast<std::int32_t>(std::ceil((r.right + t.x0) * s)),
                              static_cast<std::int32_t>(std::ceil((r.bottom + t.y0) * s)), 0});
    const auto width = static_cast<std::int32_t>(frame.pixel_width()),
               height = static_cast<std::int32_t>(frame.pixel_height());
    std::vector<Box> boxes;
    auto down = [](float v) { return static_cast<std::int32_t>(std::floor(v)); };
    auto up = [](float v) { return static_cast<std::int32_t>(std::ceil(v)); };
    // Boxes round runs of the line no more than a few pixels across (or one
    // long straight piece), grown by the glow's reach: few pixels of theirs
    // lie out of it.
    constexpr float kRun = 24;
    for (std::size_t n = 0; n < trails.size(); ++n) {
        Glow& glow = glows[n];
        glow.rings = comet_glow_rings(trails[n].core, intensity, s);
        if (glow.rings.empty() || trails[n].points->empty()) continue;
        const float reach = glow.reach = glow.rings.front().edge;
        std::array<float, 4> stack{};
        glow.stacked.push_back(stack);
        for (const GlowRing& ring : glow.rings) {
            for (std::size_t c = 0; c < 4; ++c) stack[c] = ring.colour[c] + stack[c] * (1 - ring.colour[0]);
            glow.stacked.push_back(stack);
        }
        std::vector<PointF>& line = glow.line;
        for (const PointF& p : *trails[n].points)
            line.push_back({static_cast<float>((p.x + t.x0) * s), static_cast<float>((p.y + t.y0) * s)});
        if (line.size() == 1) line.push_back(line.front());
        auto add_box = [&](Box box) {
            box = {std::max(box.left, 0), std::max(box.top, 0), std::min(box.right, width),
                   std::min(box.bottom, height), n};
            if (!parts) {
                if (box.left < box.right && box.top < box.bottom) boxes.push_back(box);
                return;
            }
            for (const Box& w : wanted) {
                const Box in{std::max(box.left, w.left), std::max(box.top, w.top), std::min(box.right, w.right),
                             std::min(box.bottom, w.bottom), n};
                if (in.left < in.right && in.top < in.bottom) boxes.push_back(in);
            }
        };
        for (std::size_t i = 0; i + 1 < line.size();) {
            float l = std::min(line[i].x, line[i + 1].x), r = std::max(line[i].x, line[i + 1].x);
            float tp = std::min(line[i].y, line[i + 1].y), b = std::max(line[i].y, line[i + 1].y);
            std::size_t j = i + 1;
            const Box grown{down(l - reach), down(tp - reach), up(r + reach), up(b + reach), n};
            if (r - l <= kRun && b - tp <= kRun) {
                while (j + 1 < line.size()) {
                    const PointF& q = line[j + 1];
                    const float nl = std::min(l, q.x), nr = std::max(r, q.x), nt = std::min(tp, q.y),
                                nb = std::max(b, q.y);
                    if (nr - nl > kRun || nb - nt > kRun) break;
                    l = nl, r = nr, tp = nt, b = nb;
                    ++j;
                }
                add_box({down(l - reach), down(tp - reach), up(r + reach), up(b + reach), n});
            } else if (tp == b || l == r) {
                // A side: its middle, out of reach of every other piece, apart
                // from its two ends.
                const bool across = tp == b;
                const std::int32_t from = up((across ? l : tp) + reach), to = down((across ? r : b) - reach);
                if (from < to && across) {
                    add_box({grown.left, grown.top, from, grown.bottom, n});
                    add_box({from, grown.top, to, grown.bottom, n});
                    add_box({to, grown.top, grown.right, grown.bottom, n});
                } else if (from < to) {
                    add_box({grown.left, grown.top, grown.right, from, n});
                    add_box({grown.left, from, grown.right, to, n});
                    add_box({grown.left, to, grown.right, grown.bottom, n});
                } else {
                    add_box(grown);
                }
            } else {
                add_box(grown);
            }
            i = j;
        }
    }
    if (boxes.empty()) return {};
    Box all = boxes.front();
    for (const Box& b : boxes)
        all = {std::min(all.left, b.left), std::min(all.top, b.top), std::max(all.right, b.right),
               std::max(all.bottom, b.bottom), 0};
    const auto w = static_cast<std::uint32_t>(all.right - all.left), h = static_cast<std::uint32_t>(all.bottom - all.top);
    std::vector<std::uint32_t>& image = skin_caches(fc).comet_glow;
    if (image.size() < std::size_t{w} * h) image.resize(std::size_t{w} * h);
    struct Piece {
        float ax, ay, vx, vy, inv;
    };
    std::vector<Piece> near;
    platform::CanvasPath on;
    const float px = static_cast<float>(1 / s);
    for (const Box& box : boxes) {
        const Glow& glow = glows[box.trail];
        const float reach = glow.reach, reach2 = reach * reach;
        // The rings one over the other at a distance from the line, as the
        // strokes compose: those wholly over the pixel (the widest), then
        // the one or two its edge crosses.
        auto glow_at = [&glow, reach](float d) -> std::uint32_t {
            if (!(d < reach)) return 0;
            std::size_t i = 0;
            while (i < glow.rings.size() && glow.rings[i].edge - d >= 1) ++i;
            std::array<float, 4> c = glow.stacked[i];
            for (; i < glow.rings.size() && glow.rings[i].edge > d; ++i) {
                const GlowRing& ring = glow.rings[i];
                const float cover = ring.edge - d;
                const float under = 1 - ring.colour[0] * cover;
                for (std::size_t k = 0; k < 4; ++k) c[k] = ring.colour[k] * cover + c[k] * under;
            }
            auto level = [](float v) { return static_cast<std::uint32_t>(v * 255 + 0.5f); };
            return level(c[0]) << 24 | level(c[1]) << 16 | level(c[2]) << 8 | level(c[3]);
        };
        near.clear();
        const std::vector<PointF>& line = glow.line;
        for (std::size_t k = 0; k + 1 < line.size(); ++k) {
            const PointF &a = line[k], &b = line[k + 1];
            if (std::max(a.x, b.x) + reach <= static_cast<float>(box.left) ||
                std::min(a.x, b.x) - reach >= static_cast<float>(box.right) ||
                std::max(a.y, b.y) + reach <= static_cast<float>(box.top) ||
                std::min(a.y, b.y) - reach >= static_cast<float>(box.bottom))
                continue;
            const float vx = b.x - a.x, vy = b.y - a.y, len2 = vx * vx + vy * vy;
            near.push_back({a.x, a.y, vx, vy, len2 > 0 ? 1 / len2 : 0});
        }
        auto pixel_at = [&](float cx, float cy) -> std::uint32_t {
            float d2 = reach2;
            for (const Piece& p : near) {
                const float wx = cx - p.ax, wy = cy - p.ay;
                const float u = std::clamp((wx * p.vx + wy * p.vy) * p.inv, 0.0f, 1.0f);
                const float dx = wx - u * p.vx, dy = wy - u * p.vy;
                d2 = std::min(d2, dx * dx + dy * dy);
            }
            return d2 < reach2 ? glow_at(std::sqrt(d2)) : 0;
        };
        // In a side's middle the glow runs along it: one row, or one
        // column, worked out stands for all.
        const Piece* side = near.size() == 1 ? &near.front() : nullptr;
        auto within = [](float v, float a, float len) { return len >= 0 ? v >= a && v <= a + len : v >= a + len && v <= a; };
        const bool rows_alike = side && side->vx == 0 && within(static_cast<float>(box.top) + 0.5f, side->ay, side->vy) &&
                                within(static_cast<float>(box.bottom) - 0.5f, side->ay, side->vy);
        const bool columns_alike = side && side->vy == 0 &&
                                   within(static_cast<float>(box.left) + 0.5f, side->ax, side->vx) &&
                                   within(static_cast<float>(box.right) - 0.5f, side->ax, side->vx);
        for (std::int32_t y = box.top; y < box.bottom; ++y) {
            std::uint32_t* row = image.data() + std::size_t(y - all.top) * w - all.left;
            const float cy = static_cast<float>(y) + 0.5f;
            if (rows_alike && y > box.top) {
                std::copy(row - w + box.left, row - w + box.right, row + box.left);
                continue;
            }
            if (columns_alike) {
                std::fill(row + box.left, row + box.right, glow_at(std::fabs(cy - side->ay)));
                continue;
            }
            for (std::int32_t x = box.left; x < box.right; ++x) row[x] = pixel_at(static_cast<float>(x) + 0.5f, cy);
        }
        const RectF r{static_cast<float>(box.left) * px - t.x0, static_cast<float>(box.top) * px - t.y0,
                      static_cast<float>(box.right) * px - t.x0, static_cast<float>(box.bottom) * px - t.y0};
        on.move_to(r.left, r.top);
        on.line_to(r.right, r.top);
        on.line_to(r.right, r.bottom);
        on.line_to(r.left, r.bottom);
        on.close();
    }
    const Transform placement{px, 0, 0, px, static_cast<float>(all.left) * px - t.x0,
                              static_cast<float>(all.top) * px - t.y0};
    return frame.fill_path_image(on, {image.data(), w, h}, placement, 1);
}

DrawResult comet(FrameCanvas& fc, const Frame& f) {
    const RectF& c = f.card;
    // The face and halo are the first thing drawn on the frame's cleared parts.
    if (auto r = draw_kept_picture(fc, card_key("comet", c, f.opacity), inflate(c, 9), std::nullopt,
                                   [&] { return comet_layer(fc, c, f.opacity); }, 1, true);
        !r)
        return r;
    platform::Canvas& frame = *fc.target;

    // As the render loop draws a few parts again, the trails are traced near
    // those parts only: inside them their strokes are the same.
    std::vector<RectF> parts;
    const Transform m = frame.transform();
    const bool by_parts = fc.damage && fc.redraw_part && fc.redraw_part->target == fc.target && m.xx == 1 &&
                          m.yy == 1 && m.xy == 0 && m.yx == 0;
    if (by_parts)
        for (const DipRect& d : *fc.damage) parts.push_back({d.left - m.x0, d.top - m.y0, d.right - m.x0, d.bottom - m.y0});

    // The glow is worked out per pixel of a frame that is moved, not turned
    // or scaled.
    const bool by_glow = fc.keep_pictures && m.xx == 1 && m.yy == 1 && m.xy == 0 && m.yx == 0;
    const float intensity = 0.45f + 0.55f * f.effect;
    const RectF track = inflate(c, -1);
    const float perimeter = rounded_perimeter_length(track);
    const platform::StrokeStyle round{.round_caps = true, .round_joins = true};
    std::vector<PointF> trails[std::size(kComets)];
    for (std::size_t n = 0; n < std::size(kComets); ++n)
        trails[n] = comet_trail(track, perimeter, kComets[n], comet_at(kComets[n], f.t, f.animations));
    // Glows that keep apart (the comets run half a lap apart) go in one
    // image ahead of both cores: a core meets no glow but its own.
    auto box_of = [](const std::vector<PointF>& points) {
        RectF b{points.front().x, points.front().y, points.front().x, points.front().y};
        for (const PointF& p : points)
            b = {std::min(b.left, p.x), std::min(b.top, p.y), std::max(b.right, p.x), std::max(b.bottom, p.y)};
        return inflate(b, kCometReach + 1);
    };
    const RectF a = box_of(trails[0]), b = box_of(trails[1]);
    const bool apart = a.right <= b.left || b.right <= a.left || a.bottom <= b.top || b.bottom <= a.top;
    if (by_glow && apart) {
        const GlowTrail both[] = {{&trails[0], kComets[0].core}, {&trails[1], kComets[1].core}};
        if (auto r = comet_glow(fc, both, intensity, by_parts ? &parts : nullptr); !r) return r;
    }
    for (std::size_t n = 0; n < std::size(kComets); ++n) {
        const Comet& comet = kComets[n];
        const std::vector<PointF>& points = trails[n];
        CanvasPath whole;
        if (!by_parts) {
            whole.move_to(points.front().x, points.front().y);
            for (std::size_t k = 1; k < points.size(); ++k) whole.line_to(points[k].x, points[k].y);
        }
        // A stroke's pieces reach past the parts by its half width and a
        // pixel. Each piece is stroked on its own, over its own few rows and
        // columns: where two pieces' strokes would meet lies outside the parts.
        auto stroke = [&](Rgba colour, float width) -> DrawResult {
            if (!by_parts) return frame.stroke_path_styled(whole, colour, width, round);
            const CanvasPath near = trail_near(points, parts, width / 2 + 1.5f);
            CanvasPath piece;
            for (std::size_t i = 0; i <= near.segments.size(); ++i) {
                const bool ends = i == near.segments.size() || near.segments[i].kind == platform::PathSegment::Kind::Move;
                if (ends && !piece.segments.empty()) {
                    if (auto r = frame.stroke_path_styled(piece, colour, width, round); !r) return r;
                    piece = {};
                }
                if (i < near.segments.size()) piece.segments.push_back(near.segments[i]);
            }
            return {};
        };
        if (by_glow) {
            const GlowTrail own[] = {{&points, comet.core}};
            if (!apart)
                if (auto r = comet_glow(fc, own, intensity, by_parts ? &parts : nullptr); !r) return r;
            if (auto r = stroke(hex(comet.colour, intensity), comet.core); !r) return r;
            continue;
        }
        for (int k = 8; k >= 1; --k) {
            const float fk = static_cast<float>(k);
            const float weight = normal_cdf((fk + 0.5f) / 2.5f) - normal_cdf((fk - 0.5f) / 2.5f);
            const float alpha = 0.6f * weight * intensity;
            // The outer rings let a level or less through: redrawn by parts
            // they are left out, the widest strokes of all.
            if (by_parts && alpha * 255 < 1.5f) continue;
            if (auto r = stroke(hex("#74e5ff", alpha), 2 * fk + comet.core); !r) return r;
        }
        if (auto r = stroke(hex(comet.colour, intensity), comet.core); !r) return r;
    }
    return {};
}

}  // namespace

float skin_clock(const FrameCanvas& fc) { return skin_clock(fc.clock_origin, fc.frame_instant, fc.animations); }

DrawResult draw_rotating_border(FrameCanvas& fc, const RectF& rect, float t, float opacity) {
    auto border = [&] {
        return in_rim(fc, rect, [&](const CanvasPath& outline) {
            return fill_path_conic(fc, outline, 0, (rect.left + rect.right) / 2, (rect.top + rect.bottom) / 2,
                                   1.5f * std::max(rect.width(), rect.height()), fractional_part(t / 9) * 360, opacity);
        });
    };
    // The rim is a band 2 DIP wide round the card, but a layer samples the
    // turned texture all over the card: drawn as the render loop draws, the
    // band's pixels are worked out in its corners and along its sides only.
    const platform::Transform m = fc.target->transform();
    const std::optional<BorderStrips> strips = border_strips(rect, fc.target->dpi());
    if (!fc.keep_pictures || m.xx != 1 || m.yy != 1 || m.xy != 0 || m.yx != 0 || !strips) return border();
    char key[128];
    std::snprintf(key, sizeof key, "rim:%a,%a,%a,%a", static_cast<double>(rect.left), static_cast<double>(rect.top),
                  static_cast<double>(rect.right), static_cast<double>(rect.bottom));
    SkinCaches& caches = skin_caches(fc);
    const RectF outer = strips->outer;
    return fill_turning_pixels(
        fc, caches.prism_border, key, outer, (rect.left + rect.right) / 2, (rect.top + rect.bottom) / 2,
        [&] {
            return in_rim(fc, rect, [&](const CanvasPath&) { return fc.target->fill_rect(outer, {1, 1, 1, 1}); });
        },
        0, strips->strips, fractional_part(t / 9), opacity);
}

std::optional<std::vector<RectF>> animated_changes(FrameCanvas& fc, const SubtitleDesign& design, const RectF& c,
                                                   float t0, float t1) {
    const std::string_view theme = design.theme;
    const bool off = !fc.animations;
    if (theme == "stickerpop") return nice_badge_changes(fc, c, t0, t1);
    if (theme == "signal") return signal_meter_changes(c.top, c.right, t0, t1, off);
    if (theme == "sweep") return radar_sweep_changes(c, t0, t1, off, radar_trail_always_worked_out(fc, c, off));
    if (theme == "prism") {
        if (fractional_part(t0 / 9) == fractional_part(t1 / 9)) return std::vector<RectF>{};
        const std::optional<BorderStrips> strips = border_strips(c, fc.target->dpi());
        if (!strips) return std::vector<RectF>{inflate(c, 2)};
        return std::vector<RectF>(strips->strips.begin(), strips->strips.end());
    }
    if (theme == "aurora") {
        if (aurora_pulse_step(t0, design.effect_strength, !off) == aurora_pulse_step(t1, design.effect_strength, !off))
            return std::vector<RectF>{};
        // The halo breathes round the card, which cuts it out, and the rim
        // along the card's edge; the face inside the rim does not change.
        const RectF all{0, 0, c.right + 32, c.bottom + 32};
        const std::optional<BorderStrips> strips = border_strips(c, fc.target->dpi());
        if (!strips) return std::vector<RectF>{all};
        const RectF& o = strips->outer;
        std::vector<RectF> out{{all.left, all.top, all.right, o.top},
                               {all.left, o.bottom, all.right, all.bottom},
                               {all.left, o.top, o.left, o.bottom},
                               {o.right, o.top, all.right, o.bottom}};
        out.insert(out.end(), strips->strips.begin(), strips->strips.end());
        return out;
    }
    if (theme == "glitch") {
        const float p0 = fractional_part(t0 / 4.6f), p1 = fractional_part(t1 / 4.6f);
        // A jolt moves the whole card; a broken outline moves round it.
        if (glitch_jolt(p0) != GlitchJolt{} || glitch_jolt(p1) != GlitchJolt{} || glitch_split(p0) != glitch_split(p1))
            return std::nullopt;
        const RectF a = glitch_band(c, t0), b = glitch_band(c, t1);
        if (a == b) return std::vector<RectF>{};
        // Two places of one band across the card: while they meet, one box
        // holds just the two, and one box is the cheapest clip.
        const RectF ga = inflate(a, 1), gb = inflate(b, 1);
        if (ga.top <= gb.bottom && gb.top <= ga.bottom)
            return std::vector<RectF>{{ga.left, std::min(ga.top, gb.top), ga.right, std::max(ga.bottom, gb.bottom)}};
        return std::vector<RectF>{ga, gb};
    }
    if (theme == "jelly") {
        // The whole body wobbles, a few DIP at most past the card; drawn by
        // its edges, only they change.
        const float p0 = fractional_part(t0 / 5.2f), p1 = fractional_part(t1 / 5.2f);
        if (p0 == p1) return std::vector<RectF>{};
        if (jelly_by_edges(fc, *fc.target)) {
            // Each frame copies its edges as far as its own squash reaches.
            const JellySquash a = jelly_squash_of(jelly_pose(p0)), b = jelly_squash_of(jelly_pose(p1));
            return jelly_edges_grown(c, fc.target->dpi(), 1, {std::max(a.x, b.x), std::max(a.y, b.y)});
        }
        return std::vector<RectF>{inflate(c, 4)};
    }
    if (theme == "comet") {
        const RectF track = inflate(c, -1);
        const float perimeter = rounded_perimeter_length(track);
        std::vector<RectF> out;
        for (const Comet& comet : kComets)
            add_comet_changes(out, track, perimeter, comet, comet_at(comet, t0, !off), comet_at(comet, t1, !off));
        return out;
    }
    return std::vector<RectF>{};
}

std::optional<float> animation_resting_until(const SubtitleDesign& design, float t) {
    if (design.theme == "stickerpop") return badge_resting_until(t);
    if (design.theme == "aurora") return aurora_resting_until(t, design.effect_strength);
    return std::nullopt;
}

DrawResult draw_animated_background(FrameCanvas& fc, const SubtitleDesign& design, const RectF& card) {
    using Painter = DrawResult (*)(FrameCanvas&, const Frame&);
    static constexpr struct {
        std::string_view theme;
        Painter paint;
    } kThemes[] = {{"stickerpop", stickerpop}, {"aurora", aurora}, {"signal", signal}, {"glitch", glitch},
                   {"prism", prism},           {"jelly", jelly},   {"sweep", sweep},   {"comet", comet}};
    for (const auto& theme : kThemes) {
        if (theme.theme != design.theme) continue;
        const Frame f{card, skin_clock(fc), static_cast<float>(std::min(design.opacity, 100u)) / 100.0f,
                      design.effect_strength, fc.animations};
        return theme.paint(fc, f);
    }
    return {};
}

}  // namespace tsr
