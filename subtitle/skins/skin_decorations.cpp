#include "subtitle/skins/skin_decorations.hpp"

#include "subtitle/skins/skin_motion.hpp"
#include "subtitle/skins/skin_primitives.hpp"

namespace tsr {

namespace {

using platform::RectF;
using platform::Transform;

// The layer's pop result only counts when everything inside it succeeded.
DrawResult popped(FrameCanvas& fc, DrawResult inside) {
    auto pop = fc.target->pop_layer();
    if (!inside) return inside;
    return pop;
}

DrawResult badge_and_star(FrameCanvas& fc, const RectF& card, float t) {
    const BadgePose pose = badge_pose(t);
    auto text = layout_skin_text(fc, "NICE!", 11, 850, 0);
    if (!text) return std::unexpected(text.error());
    const float w = (*text)->metrics().width;
    const RectF badge{card.right - 36 - w, card.top - 15, card.right - 12, card.top + 11.3f};
    const CornerRadii radii = CornerRadii::all(6);
    const Transform saved = fc.target->transform();
    fc.target->set_transform(
        saved.after(rotation_about(pose.angle, (badge.left + badge.right) / 2, (badge.top + badge.bottom) / 2)
                        .after(translation(0, pose.offset))));
    DrawResult r = draw_drop_shadow(fc, badge, radii, 1, 3, 0, hex_colour("#72576c", a255(56)));
    if (r) r = fill_path(fc, *build_rounded_path(skin_caches(fc), badge, radii), hex_colour("#fff3b0"));
    if (r) r = stroke_rounded_rect(fc, badge, radii, hex_colour("#fffaf0"), 2);
    if (r)
        r = draw_skin_text_line(fc, "NICE!", {badge.left + 12, badge.top + 6, badge.right - 12, badge.bottom - 6}, 11,
                                850, hex_colour("#67404e"));
    fc.target->set_transform(saved);
    if (!r) return r;

    auto star = layout_skin_text(fc, "✦", 28, 400, 0);
    if (!star) return std::unexpected(star.error());
    const RectF box{card.left - 8, card.bottom - 17, card.left - 8 + (*star)->metrics().width, card.bottom + 11};
    const float cx = (box.left + box.right) / 2, cy = (box.top + box.bottom) / 2;
    fc.target->set_transform(saved.after(
        rotation_about(pose.star_angle, cx, cy).after(scale_about(pose.star_scale, pose.star_scale, cx, cy))));
    // A white sticker border round the violet star.
    constexpr float kBorder[][2] = {{2, 0}, {-2, 0}, {0, 2}, {0, -2}};
    for (const auto& d : kBorder) {
        r = draw_skin_text_line(fc, "✦", {box.left + d[0], box.top + d[1], box.right + d[0], box.bottom + d[1]}, 28,
                                400, hex_colour("#ffffff"));
        if (!r) break;
    }
    if (r) r = draw_skin_text_line(fc, "✦", box, 28, 400, hex_colour("#a370ac"));
    fc.target->set_transform(saved);
    return r;
}

}  // namespace

DrawResult draw_nice_badge(FrameCanvas& fc, const RectF& card, float t, float effect) {
    fc.target->push_layer({}, effect);
    return popped(fc, badge_and_star(fc, card, t));
}

DrawResult draw_signal_meter(FrameCanvas& fc, float top, float right, float t, bool animation_off, float effect) {
    fc.target->push_layer({}, effect);
    const RectF chip{right - 57, top - 12, right - 12, top + 11};
    DrawResult r =
        fill_path(fc, *build_rounded_path(skin_caches(fc), chip, CornerRadii::all(5)), hex_colour("#203e47"));
    if (r) r = stroke_rounded_rect(fc, chip, CornerRadii::all(5), hex_colour("#8debd9"), 1);
    const float cy = (chip.top + chip.bottom) / 2;
    const auto heights = signal_bar_half_heights(t, animation_off);
    for (std::size_t i = 0; r && i < heights.size(); ++i) {
        const float x = chip.left + 9 + 6 * static_cast<float>(i);
        r = fill_rounded_rect(fc, {x, cy - heights[i], x + 3, cy + heights[i]}, 1.5f, hex_colour("#b2f3e8"));
    }
    return popped(fc, r);
}

DrawResult draw_edge_bar(FrameCanvas& fc, const platform::CanvasPath& outline, float left, float top, float bottom) {
    fc.target->push_layer({&outline, nullptr}, 1);
    return popped(fc, fill_rect(fc, {left, top, left + 3, bottom}, hex_colour("#8eebd9")));
}

namespace {

DrawResult radar_inside(FrameCanvas& fc, const RectF& c, float t, float effect, bool animation_off) {
    const Rgba grid = hex_colour("#6ff0d0", a255(16));
    DrawResult r;
    for (float x = c.left + 1; r && x < c.right; x += 18) r = fill_rect(fc, {x, c.top, x + 1, c.bottom}, grid);
    for (float y = c.top + 1; r && y < c.bottom; y += 18) r = fill_rect(fc, {c.left, y, c.right, y + 1}, grid);
    if (!r) return r;
    const float w = c.width() - 2, h = c.height() - 2;
    const float cx = c.left + 1 + 0.18f * w, cy = (c.top + c.bottom) / 2;
    const float radius = 0.9f * w;
    // The circle as a rounded square whose corners are all round.
    const SharedPath disc = build_rounded_path(skin_caches(fc), {cx - radius, cy - radius, cx + radius, cy + radius},
                                               CornerRadii::all(radius));
    r = fc.target->fill_path_texture(*disc,
                                     conic_texture_paint(1, cx, cy, 1.8f * w, fractional_part(t / 4.2f) * 360, effect));
    if (r)
        r = stroke_rounded_rect(fc, {cx - 10, cy - 10, cx + 10, cy + 10}, CornerRadii::all(10),
                                hex_colour("#6ff0d0", a255(20)), 5);
    if (r)
        r = stroke_rounded_rect(fc, {cx - 5, cy - 5, cx + 5, cy + 5}, CornerRadii::all(5),
                                hex_colour("#8ff0d2", a255(170)), 1);
    if (!r || animation_off) return r;
    for (int i = 0; i < 3; ++i) {
        const BlipPose blip = radar_blip(t, i);
        const float fi = static_cast<float>(i);
        const float bx = c.left + 1 + w * (0.46f + 0.17f * fi) + 2.5f, by = c.top + 1 + h * (0.28f + 0.19f * fi) + 2.5f;
        const float br = blip.radius;
        const RectF dot{bx - br, by - br, bx + br, by + br};
        const Rgba red = hex_colour("#ff606d", blip.alpha);
        if (auto glow = draw_drop_shadow(fc, dot, CornerRadii::all(br), 0, 0, 6, red); !glow) return glow;
        if (auto d = fill_rounded_rect(fc, {dot.left, dot.top, dot.right, dot.bottom}, br, red); !d) return d;
    }
    return {};
}

}  // namespace

DrawResult draw_radar_sweep(FrameCanvas& fc, const platform::CanvasPath& outline, const RectF& card, float t,
                            float effect, bool animation_off) {
    fc.target->push_layer({&outline, nullptr}, 1);
    return popped(fc, radar_inside(fc, card, t, effect, animation_off));
}

DrawResult draw_stitched_outline(FrameCanvas& fc, const RectF& card) {
    const SharedPath path = build_rounded_path(skin_caches(fc), inflate(card, -0.5f), CornerRadii::all(2.5f));
    return fc.target->stroke_path_styled(*path, hex_colour("#b7a782"), 1, {.round_joins = true, .dashes = {3, 3}});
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
