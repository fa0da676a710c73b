#include "subtitle/skins/skin_animated.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <cstdio>
#include <string_view>
#include <vector>

#include "subtitle/skins/skin_decorations.hpp"
#include "subtitle/skins/skin_motion.hpp"
#include "subtitle/skins/skin_primitives.hpp"

namespace tsr {

namespace {

using platform::CanvasPath;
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

// A picture of the whole drawing surface kept between frames: drawn by
// `paint` when the surface's size changed or the picture was marked stale,
// then copied at `opacity`.
template <class Paint>
DrawResult draw_cached_layer(FrameCanvas& fc, SkinLayerCache& layer, const RectF& card, float opacity, Paint paint,
                             std::optional<RectF> clear = std::nullopt) {
    platform::Canvas& frame = *fc.target;
    const float wl = card.right + 32, hl = card.bottom + 32;
    if (!layer.target || layer.width != wl || layer.height != hl || layer.target->dpi() != frame.dpi()) {
        auto made = TSR_TRY(frame.make_similar(wl, hl));
        layer = {std::move(made), wl, hl, false};
    }
    if (!layer.drawn) {
        platform::Canvas& picture = *layer.target;
        picture.set_transform({});
        picture.clear({0, 0, 0, 0});
        fc.target = &picture;
        const DrawResult drawn = paint();
        fc.target = &frame;
        if (!drawn) return drawn;
        layer.drawn = true;
    }
    // Where the picture is clear (`clear`) nothing needs copying.
    return copy_around(fc, *layer.target, {0, 0, wl, hl}, clear, opacity);
}

// The still card under a moving ornament, as a kept picture.
DrawResult still_card(FrameCanvas& fc, std::string_view name, const Frame& f, const std::function<DrawResult()>& paint) {
    char key[128];
    std::snprintf(key, sizeof key, ":%a,%a,%a,%a:%a", static_cast<double>(f.card.left), static_cast<double>(f.card.top),
                  static_cast<double>(f.card.right), static_cast<double>(f.card.bottom), static_cast<double>(f.opacity));
    return draw_kept_picture(fc, std::string(name) + key, inflate(f.card, 8), std::nullopt, paint);
}

DrawResult stickerpop(FrameCanvas& fc, const Frame& f) {
    const CornerRadii radii{17, 17, 5, 17};  // the bottom-right corner is the bubble's point
    if (auto r = still_card(fc, "stickerpop", f,
                            [&]() -> DrawResult {
                                if (auto r = draw_drop_shadow(fc, f.card, radii, 3, 4, 0, hex("#c599b4", a255(77))); !r)
                                    return r;
                                if (auto r = fill_card(fc, f.card, radii, "#fff2f8", f.opacity); !r) return r;
                                return stroke_rounded_rect(fc, f.card, radii, hex("#c592b1"), 2);
                            });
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
    if (auto r = draw_kept_picture(fc, key, inflate(c, 1), std::nullopt,
                                   [&]() -> DrawResult {
                                       if (auto r = fill_card(fc, c, radii, "#091d21", f.opacity); !r) return r;
                                       fc.target->push_layer({outline.get(), nullptr}, 1);
                                       return popped(fc, draw_radar_grid(fc, c));
                                   },
                                   1, true);
        !r)
        return r;
    if (auto r = draw_radar_sweep(fc, *outline, c, f.t, f.effect, !f.animations, false); !r) return r;
    std::snprintf(key, sizeof key, "sweep-rim:%a,%a,%a,%a:%a", static_cast<double>(c.left),
                  static_cast<double>(c.top), static_cast<double>(c.right), static_cast<double>(c.bottom),
                  static_cast<double>(f.effect));
    return draw_kept_picture(fc, key, inflate(c, 2), inflate(c, -14), [&]() -> DrawResult {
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
    });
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
// stands where it is.
DrawResult draw_kept_face(FrameCanvas& fc, std::string_view name, const Frame& f, const CornerRadii& radii,
                          std::string_view face, Rgba rim) {
    const RectF& c = f.card;
    return draw_kept_picture(fc, card_key(name, c, f.opacity), inflate(c, 1), std::nullopt, [&]() -> DrawResult {
        if (auto r = fill_card(fc, c, radii, face, f.opacity); !r) return r;
        return stroke_rounded_rect(fc, c, radii, rim, 1);
    });
}

DrawResult prism(FrameCanvas& fc, const Frame& f) {
    const CornerRadii radii = CornerRadii::all(14);
    const RectF& c = f.card;
    // Only the border turns: the shadow, the face and the inner glow (dozens
    // of soft strokes each) are one picture per card size, copied.
    if (auto r = draw_kept_picture(fc, card_key("prism", c, f.opacity), inflate(c, 32), std::nullopt,
                                   [&]() -> DrawResult {
                                       if (auto r = draw_drop_shadow(fc, c, radii, 0, 4, 22, hex("#5752a3", a255(44)));
                                           !r)
                                           return r;
                                       if (auto r = fill_card(fc, c, radii, "#1a1c31", f.opacity); !r) return r;
                                       if (auto r = stroke_rounded_rect(fc, c, radii, hex("#b5b5fa", a255(85)), 1); !r)
                                           return r;
                                       return draw_inner_glow(fc, c, radii, 24, hex("#9791ea", a255(10)));
                                   });
        !r)
        return r;
    return draw_rotating_border(fc, c, f.t, f.effect);
}

DrawResult aurora(FrameCanvas& fc, const Frame& f) {
    const float p = aurora_pulse(f.t, f.effect, f.animations);
    const CornerRadii radii = CornerRadii::all(14);
    const RectF& c = f.card;
    // The soft shadows are the costly part and never change for one card
    // size: they are drawn once, the halo's as a whole that breathes.
    SkinCaches& caches = skin_caches(fc);
    if (auto r = draw_cached_layer(
            fc, caches.aurora_shadow, c, 1,
            [&] { return draw_drop_shadow(fc, c, radii, 0, 0, 15, hex("#7e94e7", a255(43))); }, inflate(c, -14));
        !r)
        return r;
    if (auto r = draw_cached_layer(
            fc, caches.aurora_halo, c, p,
            [&]() -> DrawResult {
                auto halo = draw_drop_shadow(fc, c, radii, -5, 2, 22, hex("#7eafe7", 0.4f));
                if (!halo) return halo;
                return draw_drop_shadow(fc, c, radii, 6, -3, 24, hex("#baa8ef", 0.4f));
            },
            inflate(c, -14));
        !r)
        return r;
    // The face under the breathing rim does not change.
    if (auto r = draw_kept_face(fc, "aurora-face", f, radii, "#12262e", hex("#98dce4", a255(84))); !r) return r;
    const float w = c.width(), h = c.height();
    const RectF over{c.left - 2.2f * w, c.top - 2.2f * h, c.right + 2.2f * w, c.bottom + 2.2f * h};
    auto rim = [&](float alpha) {
        return in_rim(fc, c, [&](const CanvasPath&) {
            return fill_linear_gradient(
                fc, over, 115, {{0, hex("#9bede2", alpha)}, {0.5f, hex("#a7a7ef", alpha)}, {1, hex("#b4f6f0", alpha)}});
        });
    };
    // The rim's gradient breathes as a whole: all its stops share the pulse,
    // so as the render loop draws it is drawn once at full strength and
    // copied at the pulse, round the card's clear middle.
    if (!fc.keep_pictures) return rim(p);
    char key[96];
    std::snprintf(key, sizeof key, "aurora-rim:%a,%a,%a,%a", static_cast<double>(c.left), static_cast<double>(c.top),
                  static_cast<double>(c.right), static_cast<double>(c.bottom));
    return draw_kept_picture(fc, key, inflate(c, 1), inflate(c, -15), [&] { return rim(1); }, p);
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

DrawResult glitch_card(FrameCanvas& fc, const Frame& f) {
    const RectF& c = f.card;
    const CornerRadii radii = CornerRadii::all(4);
    // The face only moves with a jolt; the scan band runs over it.
    if (auto r = draw_kept_face(fc, "glitch-face", f, radii, "#14151d", hex("#ffffff", a255(28))); !r) return r;
    const SharedPath outline = build_rounded_path(skin_caches(fc), c, radii);
    fc.target->push_layer({outline.get(), nullptr}, 1);
    const RectF band = glitch_band(c, f.t);
    const Rgba clear{0, 0, 0, 0};
    return popped(fc, fill_linear_gradient(
                          fc, band, 180, {{0, clear}, {0.5f, hex("#74e5ff", a255(38) * f.effect)}, {1, clear}}));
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
    for (const auto& pass : passes) {
        const GlitchSlice& s = pass.slice;
        const RectF moved{c.left + s.dx, c.top + s.dy, c.right + s.dx, c.bottom + s.dy};
        fc.target->push_clip(
            {moved.left - 2, moved.top + s.a * c.height(), moved.right + 2, moved.bottom - s.b * c.height()});
        r = stroke_rounded_rect(fc, moved, CornerRadii::all(4), hex(pass.colour, alpha), width);
        fc.target->pop_clip();
        if (!r) return r;
    }
    return {};
}

// ---- jelly ----

DrawResult jelly_body(FrameCanvas& fc, const Frame& f, const CornerRadii& radii, float p) {
    SkinCaches& caches = skin_caches(fc);
    const RectF& c = f.card;
    const SharedPath body = build_rounded_path(caches, c, radii);
    DrawResult r =
        fill_path_with_gradient(fc, *body, c, 160, {{0, hex("#f8e0ff", f.opacity)}, {1, hex("#d6f0ff", f.opacity)}});
    if (!r) return r;

    const RectF a = inflate(c, -3);
    const CornerRadii ra = grow_radii(radii, -3);
    const SharedPath pa = build_rounded_path(caches, a, ra);
    const SharedPath pb = build_rounded_path(caches, {a.left, a.top - 5, a.right, a.bottom - 5}, ra);
    const SharedPath pc = build_rounded_path(caches, {a.left, a.top + 3, a.right, a.bottom + 3}, ra);
    // A less B: a sliver along the inner bottom; A less C: along the inner top.
    auto sliver = [&](const SharedPath& less, Rgba colour) {
        fc.target->push_layer({pa.get(), less.get()}, 1);
        return popped(fc, fill_path(fc, *pa, colour));
    };
    auto gloss = [&] {
        const float g = ease_two_segment(p);
        const float w = 0.36f * (c.width() - 6);
        return fill_rounded_rect(
            fc,
            {c.left + 19 + 10 * g + 0.06f * w * g, c.top + 10, c.left + 19 + w + 10 * g - 0.06f * w * g, c.top + 18}, 4,
            hex("#ffffff", (0.4f + 0.6f * f.effect) * a255(176)));
    };
    // The highlights, inside the body. They lie in a band along the inner
    // bottom and one along the inner top, so each band gets a layer of its
    // own clipped to it: the layers then cost the bands, not the card, and
    // layers of opacity 1 compose one after the other as they do together.
    auto reach = [](float r1, float r2) { return std::max({r1, r2, 0.0f}); };
    const RectF top_band{c.left, c.top, c.right,
                         std::max(a.top + reach(ra.top_left, ra.top_right) + 3 + 1, c.top + 19)};
    const RectF bottom_band{c.left, a.bottom - reach(ra.bottom_left, ra.bottom_right) - 5 - 1, c.right, c.bottom};
    // The slivers lie inside A, which lies inside the body, and the gloss bar
    // keeps clear of the body's corners: as the render loop draws, the body's
    // layer is left out, as it would cut nothing.
    const bool in_body_anyway = fc.keep_pictures;
    auto in_band = [&](const RectF& band, auto&& draw) -> DrawResult {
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
    return stroke_rounded_rect(fc, c, radii, hex("#fffafe"), 3);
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
        auto made = TSR_TRY(frame.make_similar(frame.dip_width(), frame.dip_height()));
        caches.jelly_target = std::move(made);
    }
    platform::Canvas& picture = *caches.jelly_target;
    picture.set_transform({});
    // Only the card and a pixel or two round it are ever copied out, and
    // the body paints a rim 1.5 DIP past the card at most: that room alone
    // is cleared, not the whole picture.
    picture.push_clip(inflate(f.card, 4));
    picture.clear({0, 0, 0, 0});
    picture.pop_clip();
    fc.target = &picture;
    const DrawResult drawn = jelly_body(fc, f, pose.radii, p);
    fc.target = &frame;
    if (!drawn) return drawn;
    const RectF& c = f.card;
    const Transform saved = frame.transform();
    frame.set_transform(saved.after(scale_about(pose.sx, pose.sy, (c.left + c.right) / 2, (c.top + c.bottom) / 2)));
    // Only the card holds paint: the copy covers it and a pixel around, on
    // whole pixels of the picture.
    const float px = 96.0f / picture.dpi();
    auto down = [&](float v) { return std::floor(v / px - 1) * px; };
    auto up = [&](float v) { return std::ceil(v / px + 1) * px; };
    const RectF part{std::max(down(c.left), 0.0f), std::max(down(c.top), 0.0f),
                     std::min(up(c.right), picture.dip_width()), std::min(up(c.bottom), picture.dip_height())};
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

DrawResult comet_layer(FrameCanvas& fc, const RectF& c, float opacity) {
    if (auto r = fill_card(fc, c, CornerRadii::all(14), "#111324", opacity); !r) return r;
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

// The trail's points 1.5 DIP apart round the track. Along a straight side a
// point only continues the line: with round joins the stroke is the same
// without it, and far cheaper to trace.
std::vector<PointF> comet_trail(const RectF& track, float perimeter, const Comet& comet, float at) {
    const int n = std::max(1, static_cast<int>(std::ceil(perimeter * comet.tail / 1.5f)));
    std::vector<PointF> points{point_on_rounded_perimeter(track, perimeter * at)};
    for (int k = 1; k <= n; ++k) {
        const PointF p = point_on_rounded_perimeter(
            track, perimeter * (at + comet.tail * static_cast<float>(k) / static_cast<float>(n)));
        if (points.size() >= 2) {
            const PointF& a = points[points.size() - 2];
            const PointF& b = points.back();
            const bool along_x = a.y == b.y && b.y == p.y && (b.x - a.x) * (p.x - b.x) > 0;
            const bool along_y = a.x == b.x && b.x == p.x && (b.y - a.y) * (p.y - b.y) > 0;
            if (along_x || along_y) {
                points.back() = p;
                continue;
            }
        }
        points.push_back(p);
    }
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

DrawResult comet(FrameCanvas& fc, const Frame& f) {
    const RectF& c = f.card;
    if (auto r = draw_cached_layer(fc, skin_caches(fc).comet_layer, c, 1, [&] { return comet_layer(fc, c, f.opacity); });
        !r)
        return r;
    platform::Canvas& frame = *fc.target;

    const float intensity = 0.45f + 0.55f * f.effect;
    const RectF track = inflate(c, -1);
    const float perimeter = rounded_perimeter_length(track);
    const platform::StrokeStyle round{.round_caps = true, .round_joins = true};
    for (const Comet& comet : kComets) {
        const std::vector<PointF> points = comet_trail(track, perimeter, comet, comet_at(comet, f.t, f.animations));
        CanvasPath trail;
        trail.move_to(points.front().x, points.front().y);
        for (std::size_t k = 1; k < points.size(); ++k) trail.line_to(points[k].x, points[k].y);
        for (int k = 8; k >= 1; --k) {
            const float fk = static_cast<float>(k);
            const float weight = normal_cdf((fk + 0.5f) / 2.5f) - normal_cdf((fk - 0.5f) / 2.5f);
            if (auto r = frame.stroke_path_styled(trail, hex("#74e5ff", 0.6f * weight * intensity),
                                                  2 * fk + comet.core, round);
                !r)
                return r;
        }
        if (auto r = frame.stroke_path_styled(trail, hex(comet.colour, intensity), comet.core, round); !r)
            return r;
    }
    return {};
}

}  // namespace

float skin_clock(const FrameCanvas& fc) { return skin_clock(fc.clock_origin, fc.frame_instant, fc.animations); }

namespace {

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

}  // namespace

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
    if (theme == "sweep") return radar_sweep_changes(c, t0, t1, off);
    if (theme == "prism") {
        if (fractional_part(t0 / 9) == fractional_part(t1 / 9)) return std::vector<RectF>{};
        const std::optional<BorderStrips> strips = border_strips(c, fc.target->dpi());
        if (!strips) return std::vector<RectF>{inflate(c, 2)};
        return std::vector<RectF>(strips->strips.begin(), strips->strips.end());
    }
    if (theme == "aurora") {
        if (aurora_pulse(t0, design.effect_strength, !off) == aurora_pulse(t1, design.effect_strength, !off))
            return std::vector<RectF>{};
        // The halo and the rim breathe; the card's middle does not.
        const RectF all{0, 0, c.right + 32, c.bottom + 32}, hole = inflate(c, -15);
        if (hole.width() <= 0 || hole.height() <= 0) return std::vector<RectF>{all};
        return std::vector<RectF>{{all.left, all.top, all.right, hole.top},
                                  {all.left, hole.bottom, all.right, all.bottom},
                                  {all.left, hole.top, hole.left, hole.bottom},
                                  {hole.right, hole.top, all.right, hole.bottom}};
    }
    if (theme == "glitch") {
        const float p0 = fractional_part(t0 / 4.6f), p1 = fractional_part(t1 / 4.6f);
        // A jolt moves the whole card; a broken outline moves round it.
        if (glitch_jolt(p0) != GlitchJolt{} || glitch_jolt(p1) != GlitchJolt{} || glitch_split(p0) != glitch_split(p1))
            return std::nullopt;
        const RectF a = glitch_band(c, t0), b = glitch_band(c, t1);
        if (a == b) return std::vector<RectF>{};
        return std::vector<RectF>{inflate(a, 1), inflate(b, 1)};
    }
    if (theme == "jelly") {
        // The whole body wobbles, a few DIP at most past the card.
        if (fractional_part(t0 / 5.2f) == fractional_part(t1 / 5.2f)) return std::vector<RectF>{};
        return std::vector<RectF>{inflate(c, 4)};
    }
    if (theme == "comet") {
        const RectF track = inflate(c, -1);
        const float perimeter = rounded_perimeter_length(track);
        std::vector<RectF> out;
        for (const Comet& comet : kComets) {
            const float a = comet_at(comet, t0, !off), b = comet_at(comet, t1, !off);
            if (a == b) continue;
            add_trail_boxes(out, comet_trail(track, perimeter, comet, a));
            add_trail_boxes(out, comet_trail(track, perimeter, comet, b));
        }
        return out;
    }
    return std::vector<RectF>{};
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
