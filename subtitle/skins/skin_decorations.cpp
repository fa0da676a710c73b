#include "subtitle/skins/skin_decorations.hpp"


#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <optional>

#include "subtitle/skins/skin_motion.hpp"

namespace tsr {

namespace {

using platform::RectF;
using platform::Transform;

// Pops the painter's layer on every way out; a failure inside wins.
DrawResult pop_after(FrameCanvas& fc, DrawResult drawn) {
    auto popped = fc.target->pop_layer();
    if (!drawn) return drawn;
    return popped;
}

Transform scale_about(float k, float cx, float cy) { return {k, 0, 0, k, cx - k * cx, cy - k * cy}; }

// A box grown out to whole device pixels under an upright transform `t`:
// clipped there, Cairo fills and composes through a region, with no mask
// for the clip's cut pixels.
RectF on_device_pixels(const RectF& box, const Transform& t) {
    if (t.xy != 0 || t.yx != 0 || !(t.xx > 0) || !(t.yy > 0)) return box;
    auto x = [&](double device) { return static_cast<float>((device - t.x0) / t.xx); };
    auto y = [&](double device) { return static_cast<float>((device - t.y0) / t.yy); };
    return {x(std::floor(t.xx * box.left + t.x0)), y(std::floor(t.yy * box.top + t.y0)),
            x(std::ceil(t.xx * box.right + t.x0)), y(std::ceil(t.yy * box.bottom + t.y0))};
}

DrawResult draw_badge(FrameCanvas& fc, const RectF& card, const BadgePose& pose, const Transform& saved) {
    auto text = TSR_TRY(layout_skin_text(fc, "NICE!", 11, 850, 0));
    const float w = text->metrics().width;
    const RectF badge{card.right - 36 - w, card.top - 15, card.right - 12, card.top + 11.3f};
    const Transform hop{1, 0, 0, 1, 0, pose.offset};
    const float cx = (badge.left + badge.right) / 2, cy = (badge.top + badge.bottom) / 2;
    fc.target->set_transform(saved.after(rotation_about(pose.angle, cx, cy).after(hop)));
    const CornerRadii radii = CornerRadii::all(6);
    // As the render loop draws, the hard shadow is the moved outline filled
    // whole: the badge's opaque face covers it but for its edge pixels, and
    // a clip of the face's cut-out costs Cairo as much as the rest together.
    const Rgba shade = hex("#72576c", a255(56));
    DrawResult r =
        fc.keep_pictures
            ? fill_path(fc,
                        *build_rounded_path(skin_caches(fc),
                                            {badge.left + 1, badge.top + 3, badge.right + 1, badge.bottom + 3}, radii),
                        shade)
            : draw_drop_shadow(fc, badge, radii, 1, 3, 0, shade);
    if (r) r = fill_path(fc, *build_rounded_path(skin_caches(fc), badge, radii), hex("#fff3b0"));
    if (r) r = stroke_rounded_rect(fc, badge, radii, hex("#fffaf0"), 2);
    if (r)
        r = draw_skin_text_line(fc, "NICE!", {badge.left + 12, badge.top + 6, badge.right - 12, badge.bottom - 6}, 11,
                                850, hex("#67404e"));
    fc.target->set_transform(saved);
    return r;
}

DrawResult draw_star(FrameCanvas& fc, const RectF& card, const BadgePose& pose, const Transform& saved) {
    auto star = TSR_TRY(layout_skin_text(fc, "✦", 28, 400, 0));
    const RectF box{card.left - 8, card.bottom - 17, card.left - 8 + star->metrics().width, card.bottom + 11};
    const float cx = (box.left + box.right) / 2, cy = (box.top + box.bottom) / 2;
    fc.target->set_transform(
        saved.after(rotation_about(pose.star_angle, cx, cy).after(scale_about(pose.star_scale, cx, cy))));
    // A white sticker border, then the star itself.
    static constexpr float kBorder[4][2] = {{2, 0}, {-2, 0}, {0, 2}, {0, -2}};
    DrawResult r;
    for (const auto& [dx, dy] : kBorder) {
        r = draw_skin_text_line(fc, "✦", {box.left + dx, box.top + dy, box.right + dx, box.bottom + dy}, 28, 400,
                                hex("#ffffff"));
        if (!r) break;
    }
    if (r) r = draw_skin_text_line(fc, "✦", box, 28, 400, hex("#a370ac"));
    fc.target->set_transform(saved);
    return r;
}

}  // namespace

RectF badge_reach(FrameCanvas& fc, const RectF& card, const BadgePose& pose) {
    auto text = layout_skin_text(fc, "NICE!", 11, 850, 0);
    const float w = text ? (*text)->metrics().width : 0;
    const RectF badge{card.right - 36 - w, card.top - 15, card.right - 12, card.top + 11.3f};
    const float cx = (badge.left + badge.right) / 2, cy = (badge.top + badge.bottom) / 2 + pose.offset;
    const float r = std::hypot(badge.width() / 2, badge.height() / 2) + 6;  // its shadow and stroke too
    return {cx - r, cy - r, cx + r, cy + r};
}
RectF star_reach(FrameCanvas& fc, const RectF& card, const BadgePose& pose) {
    auto star = layout_skin_text(fc, "✦", 28, 400, 0);
    const float w = star ? (*star)->metrics().width : 0;
    const RectF box{card.left - 8, card.bottom - 17, card.left - 8 + w, card.bottom + 11};
    const float cx = (box.left + box.right) / 2, cy = (box.top + box.bottom) / 2;
    const float r = std::hypot(box.width() / 2, box.height() / 2) * std::max(pose.star_scale, 1.0f) + 4;
    return {cx - r, cy - r, cx + r, cy + r};
}

std::vector<RectF> nice_badge_changes(FrameCanvas& fc, const RectF& card, float t0, float t1) {
    const BadgePose a = badge_pose(t0), b = badge_pose(t1);
    std::vector<RectF> out;
    if (a.angle != b.angle || a.offset != b.offset)
        out.insert(out.end(), {badge_reach(fc, card, a), badge_reach(fc, card, b)});
    if (a.star_scale != b.star_scale || a.star_angle != b.star_angle)
        out.insert(out.end(), {star_reach(fc, card, a), star_reach(fc, card, b)});
    return out;
}

DrawResult draw_nice_badge(FrameCanvas& fc, const RectF& card, float t, float effect) {
    const BadgePose pose = badge_pose(t);
    const Transform saved = fc.target->transform();
    if (!fc.keep_pictures) {
        fc.target->push_layer({}, effect);
        DrawResult r = draw_badge(fc, card, pose, saved);
        if (r) r = draw_star(fc, card, pose, saved);
        return pop_after(fc, r);
    }
    // As the render loop draws: the badge and the star lie in opposite
    // corners, so each gets a layer of its own as large as its reach rather
    // than one as large as the frame; apart, they compose the same.
    // Each is clipped to its reach: one that misses the parts drawn again
    // this frame need not be drawn. The reach has room round the ink, so
    // growing it to whole pixels leaves the ink as it is.
    auto layer = [&](const RectF& reach, auto&& draw) -> DrawResult {
        if (outside_redrawn_parts(fc, reach)) return {};
        fc.target->push_clip(on_device_pixels(reach, saved));
        fc.target->push_layer({}, effect);
        DrawResult r = pop_after(fc, draw());
        fc.target->pop_clip();
        return r;
    };
    if (auto r = layer(badge_reach(fc, card, pose), [&] { return draw_badge(fc, card, pose, saved); }); !r) return r;
    return layer(star_reach(fc, card, pose), [&] { return draw_star(fc, card, pose, saved); });
}

namespace {

RectF signal_chip(float top, float right) { return {right - 57, top - 12, right - 12, top + 11}; }

}  // namespace

std::vector<RectF> signal_meter_changes(float top, float right, float t0, float t1, bool animation_off) {
    if (signal_bar_half_heights(t0, animation_off) == signal_bar_half_heights(t1, animation_off)) return {};
    return {inflate(signal_chip(top, right), 2)};
}

DrawResult draw_signal_meter(FrameCanvas& fc, float top, float right, float t, bool animation_off, float effect) {
    const RectF chip = signal_chip(top, right);
    // The layer need be no larger than the chip.
    if (fc.keep_pictures) fc.target->push_clip(inflate(chip, 2));
    fc.target->push_layer({}, effect);
    const CornerRadii radii = CornerRadii::all(5);
    DrawResult r = fill_path(fc, *build_rounded_path(skin_caches(fc), chip, radii), hex("#203e47"));
    if (r) r = stroke_rounded_rect(fc, chip, radii, hex("#8debd9"), 1);
    const float cy = (chip.top + chip.bottom) / 2;
    const auto heights = signal_bar_half_heights(t, animation_off);
    for (std::size_t i = 0; r && i < heights.size(); ++i) {
        const float x = chip.left + 9 + 6 * static_cast<float>(i);
        r = fill_rounded_rect(fc, {x, cy - heights[i], x + 3, cy + heights[i]}, 1.5f, hex("#b2f3e8"));
    }
    r = pop_after(fc, r);
    if (fc.keep_pictures) fc.target->pop_clip();
    return r;
}

DrawResult draw_edge_bar(FrameCanvas& fc, const platform::CanvasPath& outline, float left, float top, float bottom) {
    fc.target->push_layer({&outline, nullptr}, 1);
    return pop_after(fc, fill_rect(fc, {left, top, left + 3, bottom}, hex("#8eebd9")));
}

DrawResult draw_radar_grid(FrameCanvas& fc, const RectF& c) {
    const Rgba grid = hex("#6ff0d0", a255(16));
    DrawResult r;
    for (float x = c.left + 1; r && x < c.right; x += 18) r = fill_rect(fc, {x, c.top, x + 1, c.bottom}, grid);
    for (float y = c.top + 1; r && y < c.bottom; y += 18) r = fill_rect(fc, {c.left, y, c.right, y + 1}, grid);
    return r;
}

namespace {

// Texture turns (clockwise from straight up) where the trail is not clear,
// and margins: a sampled texture's texels straddle its edges; a pixel worked
// out has ink only when its middle's turn does.
struct TrailSpan {
    float from, to, margin;
};
constexpr TrailSpan kSampledTrail{0.8055556f - 0.01f, 1.0f + 0.01f, 3};
constexpr TrailSpan kWorkedOutTrail{0.8055556f - 0.001f, 1.0f + 0.001f, 1};
constexpr float kTwoPi = 6.2831855f;

RectF trail_box(float cx, float cy, float reach, float turn, const TrailSpan& span) {
    float left = cx, top = cy, right = cx, bottom = cy;
    auto take = [&](float a) {
        const float x = cx + reach * std::sin(kTwoPi * a), y = cy - reach * std::cos(kTwoPi * a);
        left = std::min(left, x), right = std::max(right, x), top = std::min(top, y), bottom = std::max(bottom, y);
    };
    const float from = turn + span.from, to = turn + span.to;
    take(from);
    take(to);
    for (float axis = std::ceil(from * 4) / 4; axis < to; axis += 0.25f) take(axis);
    return inflate({left, top, right, bottom}, span.margin);
}

}  // namespace

RectF radar_trail_box(float cx, float cy, float reach, float turn) {
    return trail_box(cx, cy, reach, turn, kSampledTrail);
}

std::vector<RectF> radar_trail_bands(float cx, float cy, float reach, float turn, const RectF& card, float band,
                                     bool worked_out) {
    const TrailSpan& trail = worked_out ? kWorkedOutTrail : kSampledTrail;
    const RectF wedge = trail_box(cx, cy, reach, turn, trail);
    const RectF box{std::max(wedge.left, card.left), std::max(wedge.top, card.top), std::min(wedge.right, card.right),
                    std::min(wedge.bottom, card.bottom)};
    const float grid_top = card.top;
    const float from = turn + trail.from, span = trail.to - trail.from;
    const float edges[2][2] = {{std::sin(kTwoPi * from), -std::cos(kTwoPi * from)},
                               {std::sin(kTwoPi * (from + span)), -std::cos(kTwoPi * (from + span))}};
    // Whether the direction (x, y), y down, lies clockwise of the first edge
    // and anticlockwise of the second: the wedge is less than a half turn.
    auto within = [&](float x, float y) {
        return edges[0][0] * y - edges[0][1] * x >= 0 && x * edges[1][1] - y * edges[1][0] >= 0;
    };
    std::vector<RectF> out;
    for (float y = grid_top + std::floor((box.top - grid_top) / band) * band; y < box.bottom; y += band) {
        const float top = std::max(y, box.top), bottom = std::min(y + band, box.bottom);
        if (!(bottom > top)) continue;
        // The wedge between the rows a margin round the band is convex: its
        // widest points are among its corners and the arc's side points.
        const float y0 = top - trail.margin, y1 = bottom + trail.margin;
        float left = INFINITY, right = -INFINITY;
        auto take = [&](float x, float py) {
            if (py >= y0 && py <= y1) left = std::min(left, x), right = std::max(right, x);
        };
        take(cx, cy);
        for (const auto& e : edges) {
            take(cx + reach * e[0], cy + reach * e[1]);
            if (e[1] == 0) continue;
            for (const float line : {y0, y1}) {
                const float along = (line - cy) / e[1];
                if (along >= 0 && along <= reach) take(cx + along * e[0], line);
            }
        }
        for (const float line : {y0, y1}) {
            const float dy = line - cy;
            if (std::fabs(dy) > reach) continue;
            const float dx = std::sqrt(reach * reach - dy * dy);
            for (const float x : {cx - dx, cx + dx})
                if (within(x - cx, dy)) take(x, line);
        }
        for (const float side : {1.0f, -1.0f})
            if (within(side, 0)) take(cx + side * reach, cy);
        left = std::max(left - trail.margin, box.left), right = std::min(right + trail.margin, box.right);
        if (left < right) out.push_back({left, top, right, bottom});
    }
    return out;
}

namespace {

// The radar's centre and reach on a card.
struct Radar {
    float w, h, cx, cy, reach;
    explicit Radar(const RectF& c)
        : w(c.right - c.left - 2), h(c.bottom - c.top - 2), cx(c.left + 1 + 0.18f * w), cy((c.top + c.bottom) / 2),
          reach(0.9f * w) {}
};

struct Blip {
    RectF dot;
    float cx, cy, q;
    Rgba red;
};

// Where blip i lies on a card.
std::pair<float, float> radar_blip_centre(const RectF& c, int i) {
    const Radar radar(c);
    const float fi = static_cast<float>(i);
    return {c.left + 1 + radar.w * (0.46f + 0.17f * fi) + 2.5f, c.top + 1 + radar.h * (0.28f + 0.19f * fi) + 2.5f};
}

// Blip i at clock t; none while it is faded out, as nothing is drawn then.
std::optional<Blip> radar_blip_at(const RectF& c, int i, float t) {
    const RadarBlip blip = radar_blip(i, t);
    if (!(blip.alpha > 0)) return std::nullopt;
    const auto [bx, by] = radar_blip_centre(c, i);
    const float q = blip.radius;
    return Blip{{bx - q, by - q, bx + q, by + q}, bx, by, q, hex("#ff606d", blip.alpha)};
}

// The trail's wedge in bands of rows: those a frame changes, and the finer
// ones whose pixels are worked out.
constexpr float kChangedBand = 16, kDrawnBand = 4;

// A blip's soft shadow: its outermost ring lies three sigma (1.5 blur) and
// half its line past the dot, its soft edge a pixel further.
constexpr float kBlipBlur = 6;
RectF blip_reach(const Blip& b) { return inflate(b.dot, std::ceil(1.5f * kBlipBlur) + 2); }

}  // namespace

namespace {

// The trail is worked out when the rings and the blips (those at clock t,
// or with `t` none each at its largest) lie well inside the card.
bool trail_worked_out(const FrameCanvas& fc, const RectF& c, std::optional<float> t, bool animation_off,
                      bool with_grid) {
    const Radar radar(c);
    const platform::Transform m = fc.target->transform();
    const RectF inner = inflate(c, -6);
    auto inside = [&](const RectF& r) {
        return r.left >= inner.left && r.top >= inner.top && r.right <= inner.right && r.bottom <= inner.bottom;
    };
    bool plain = fc.keep_pictures && !with_grid && m.xx == 1 && m.yy == 1 && m.xy == 0 && m.yx == 0 &&
                 inside({radar.cx - 13, radar.cy - 13, radar.cx + 13, radar.cy + 13});
    // 2.5 DIP times the scale track's top, 1.2, and some room for rounding.
    constexpr float kLargestBlip = 3.25f;
    for (int i = 0; plain && !animation_off && i < 3; ++i) {
        if (t) {
            if (auto blip = radar_blip_at(c, i, *t)) plain = inside(inflate(blip->dot, 13));
        } else {
            const auto [bx, by] = radar_blip_centre(c, i);
            plain = inside({bx - kLargestBlip - 13, by - kLargestBlip - 13, bx + kLargestBlip + 13,
                            by + kLargestBlip + 13});
        }
    }
    return plain;
}

}  // namespace

bool radar_trail_worked_out(const FrameCanvas& fc, const RectF& c, float t, bool animation_off, bool with_grid) {
    return trail_worked_out(fc, c, t, animation_off, with_grid);
}

bool radar_trail_always_worked_out(const FrameCanvas& fc, const RectF& c, bool animation_off) {
    return trail_worked_out(fc, c, std::nullopt, animation_off, false);
}

std::vector<RectF> radar_sweep_changes(const RectF& c, float t0, float t1, bool animation_off, bool worked_out) {
    const Radar radar(c);
    std::vector<RectF> out;
    const float turn0 = fractional_part(t0 / 4.2f), turn1 = fractional_part(t1 / 4.2f);
    if (turn0 != turn1) {
        // A band's box round both wedges: they overlap but for a sliver.
        std::vector<RectF> bands =
            radar_trail_bands(radar.cx, radar.cy, radar.reach, turn0, c, kChangedBand, worked_out);
        for (const RectF& b : radar_trail_bands(radar.cx, radar.cy, radar.reach, turn1, c, kChangedBand, worked_out)) {
            auto row = [&](const RectF& r) { return std::floor((r.top - c.top) / kChangedBand); };
            auto same = std::ranges::find_if(bands, [&](const RectF& a) { return row(a) == row(b); });
            if (same == bands.end())
                bands.push_back(b);
            else
                *same = {std::min(same->left, b.left), std::min(same->top, b.top), std::max(same->right, b.right),
                         std::max(same->bottom, b.bottom)};
        }
        out.insert(out.end(), bands.begin(), bands.end());
    }
    for (int i = 0; !animation_off && i < 3; ++i) {
        const RadarBlip a = radar_blip(i, t0), b = radar_blip(i, t1);
        if (a.alpha == b.alpha && a.radius == b.radius) continue;
        for (const float t : {t0, t1})
            if (auto blip = radar_blip_at(c, i, t)) out.push_back(blip_reach(*blip));
    }
    return out;
}

DrawResult draw_radar_sweep(FrameCanvas& fc, const platform::CanvasPath& outline, const RectF& c, float t,
                            float effect, bool animation_off, bool with_grid, const RadarFace* face) {
    const Radar radar(c);
    const float w = radar.w;
    const float cx = radar.cx, cy = radar.cy;
    const float reach = radar.reach;
    const float turn = fractional_part(t / 4.2f);
    // The trail's texture is clear but for its wedge: only the wedge's box is
    // drawn.
    const RectF box = radar_trail_box(cx, cy, reach, turn);
    auto rings = [&]() -> DrawResult {
        if (auto r = stroke_rounded_rect(fc, {cx - 10, cy - 10, cx + 10, cy + 10}, CornerRadii::all(10),
                                         hex("#6ff0d0", a255(20)), 5);
            !r)
            return r;
        return stroke_rounded_rect(fc, {cx - 5, cy - 5, cx + 5, cy + 5}, CornerRadii::all(5), hex("#8ff0d2", a255(170)),
                                   1);
    };
    std::vector<Blip> blips;
    for (int i = 0; !animation_off && i < 3; ++i)
        if (auto blip = radar_blip_at(c, i, t)) blips.push_back(*blip);
    auto dots = [&]() -> DrawResult {
        for (const Blip& b : blips)
            if (auto r = draw_round_shadow(fc, b.cx, b.cy, b.q, kBlipBlur, b.red, b.red); !r) return r;
        return {};
    };

    // A wide card drawn as the render loop draws: the rings and blips lie
    // well inside its rounded corners, so nothing needs the outline as a
    // layer. The trail covers the card, or on a tall one the part of it the
    // texture's disc reaches.
    auto disc_holds = [](const RectF& card) {
        const Radar r(card);
        auto in_disc = [&](float x, float y) { return std::hypot(x - r.cx, y - r.cy) <= r.reach - 1; };
        return in_disc(card.left, card.top) && in_disc(card.right, card.top) && in_disc(card.left, card.bottom) &&
               in_disc(card.right, card.bottom);
    };
    const bool disc_holds_card = disc_holds(c);
    if (radar_trail_worked_out(fc, c, t, animation_off, with_grid)) {
        char rings_key[96];
        std::snprintf(rings_key, sizeof rings_key, "radar-rings:%a,%a", static_cast<double>(cx), static_cast<double>(cy));
        // The cover is the card's outline, or the disc's part of it; cards
        // alike above a row have outlines alike there.
        auto trail_key = [](char* out, std::size_t size, bool outline, const RectF& card) {
            std::snprintf(out, size, "%s:%a,%a,%a,%a", outline ? "radar" : "radar-disc", static_cast<double>(card.left),
                          static_cast<double>(card.top), static_cast<double>(card.right),
                          static_cast<double>(card.bottom));
        };
        char key[128], earlier[128] = "";
        trail_key(key, sizeof key, disc_holds_card, c);
        const bool alike = face && !face->earlier.empty() && disc_holds_card && disc_holds(face->earlier_card);
        if (alike) trail_key(earlier, sizeof earlier, true, face->earlier_card);
        const std::vector<RectF> parts = radar_trail_bands(cx, cy, reach, turn, c, kDrawnBand, true);
        // The trail is worked out over the face's pixels and put with it.
        const KeptPicture* under =
            face ? TSR_TRY(kept_picture(fc, face->key, face->bounds, face->paint, face->earlier, face->alike_above))
                 : nullptr;
        auto cover = [&]() -> DrawResult {
            if (disc_holds_card) return fc.target->fill_path(outline, {1, 1, 1, 1});
            const SharedPath disc = build_rounded_path(
                skin_caches(fc), {cx - reach, cy - reach, cx + reach, cy + reach}, CornerRadii::all(reach));
            fc.target->push_layer({&outline, nullptr}, 1);
            return pop_after(fc, fc.target->fill_path(*disc, {1, 1, 1, 1}));
        };
        if (auto r = fill_turning_pixels(fc, skin_caches(fc).radar_trail, key, c, cx, cy, cover, 1, parts, turn, effect,
                                         under, earlier, alike ? face->alike_above : 0);
            !r)
            return r;
        // The rings at the centre do not move.
        if (auto r = draw_kept_picture(fc, rings_key, {cx - 14, cy - 14, cx + 14, cy + 14}, std::nullopt, rings); !r)
            return r;
        return dots();
    }

    if (face)
        if (auto r = draw_kept_picture(fc, face->key, face->bounds, std::nullopt, face->paint, 1, true); !r) return r;
    fc.target->push_layer({&outline, nullptr}, 1);
    DrawResult r = with_grid ? draw_radar_grid(fc, c) : DrawResult{};
    if (r) {
        const SharedPath disc =
            build_rounded_path(skin_caches(fc), {cx - reach, cy - reach, cx + reach, cy + reach}, CornerRadii::all(reach));
        fc.target->push_clip(box);
        r = fill_path_conic(fc, *disc, 1, cx, cy, 1.8f * w, turn * 360, effect);
        fc.target->pop_clip();
    }
    if (r) r = rings();
    if (r) r = dots();
    return pop_after(fc, r);
}

DrawResult draw_stitched_outline(FrameCanvas& fc, const RectF& card) {
    static constexpr float kDashes[] = {3, 3};
    const SharedPath path = build_rounded_path(skin_caches(fc), inflate(card, -0.5f), CornerRadii::all(2.5f));
    return fc.target->stroke_path_dashed(*path, hex("#b7a782"), 1, kDashes);
}

DrawResult draw_tape_strip(FrameCanvas& fc, const RectF& strip) {
    const Transform saved = fc.target->transform();
    fc.target->set_transform(
        saved.after(rotation_about(-4, (strip.left + strip.right) / 2, (strip.top + strip.bottom) / 2)));
    DrawResult r = fill_rect(fc, {strip.left, strip.top, strip.right, strip.bottom},
                             {186 / 255.0f, 206 / 255.0f, 187 / 255.0f, a255(173)});
    fc.target->set_transform(saved);
    return r;
}

}  // namespace tsr
