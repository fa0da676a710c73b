#include "subtitle/skins/skin_primitives.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace tsr {

namespace {

constexpr float kQuarterCircle = 0.5522848f;

}  // namespace

platform::Transform scale_about(float sx, float sy, float cx, float cy) {
    return {sx, 0, 0, sy, cx - sx * cx, cy - sy * cy};
}

platform::Transform translation(float dx, float dy) { return {1, 0, 0, 1, dx, dy}; }

SkinCaches& skin_caches(FrameCanvas& fc) {
    if (!fc.skin_caches) fc.skin_caches = std::make_shared<SkinCaches>();
    return *fc.skin_caches;
}

KeptPicture* KeptPictures::find(std::string_view key) {
    auto it = std::ranges::find_if(pictures_, [&](const KeptPicture& p) { return p.key == key; });
    if (it == pictures_.end()) return nullptr;
    if (std::next(it) != pictures_.end()) {
        KeptPicture hit = std::move(*it);
        pictures_.erase(it);
        pictures_.push_back(std::move(hit));
    }
    return &pictures_.back();
}

KeptPicture& KeptPictures::insert(KeptPicture picture) {
    std::erase_if(pictures_, [&](const KeptPicture& p) { return p.key == picture.key; });
    if (pictures_.size() >= kCapacity) pictures_.pop_front();
    pictures_.push_back(std::move(picture));
    return pictures_.back();
}

DrawResult draw_kept_picture(FrameCanvas& fc, std::string_view key, const platform::RectF& bounds,
                             const std::optional<platform::RectF>& hole, const std::function<DrawResult()>& paint) {
    platform::Canvas& frame = *fc.target;
    const platform::Transform t = frame.transform();
    if (!fc.keep_pictures || t.xx != 1 || t.yy != 1 || t.xy != 0 || t.yx != 0) return paint();
    const double s = frame.dpi() / 96.0;
    auto px_floor = [&](float dip, float offset) { return static_cast<std::int32_t>(std::floor((dip + offset) * s)); };
    auto px_ceil = [&](float dip, float offset) { return static_cast<std::int32_t>(std::ceil((dip + offset) * s)); };
    const std::int32_t l = px_floor(bounds.left, t.x0), top = px_floor(bounds.top, t.y0);
    const std::int32_t r = px_ceil(bounds.right, t.x0), b = px_ceil(bounds.bottom, t.y0);
    if (r <= l || b <= top) return {};
    auto dip = [&](std::int32_t px) { return static_cast<float>(px / s); };

    char place[96];
    std::snprintf(place, sizeof place, "@%a,%a/%u", static_cast<double>(t.x0), static_cast<double>(t.y0),
                  static_cast<unsigned>(frame.dpi()));
    std::string full(key);
    full += place;
    SkinCaches& caches = skin_caches(fc);
    KeptPicture* kept = caches.pictures.find(full);
    if (!kept) {
        auto made = frame.make_similar(dip(r - l), dip(b - top));
        if (!made) return std::unexpected(made.error());
        platform::Canvas& picture = **made;
        picture.set_transform(translation(t.x0 - dip(l), t.y0 - dip(top)));
        picture.clear({0, 0, 0, 0});
        fc.target = &picture;
        const DrawResult drawn = paint();
        fc.target = &frame;
        if (!drawn) return drawn;
        picture.set_transform({});
        kept = &caches.pictures.insert({std::move(full), std::move(*made), l, top});
    }

    // Copied pixel for pixel, around the hole when there is one.
    std::vector<std::array<std::int32_t, 4>> parts;
    std::int32_t hl = r, ht = b, hr = l, hb = top;
    if (hole) {
        hl = std::max(px_ceil(hole->left, t.x0), l);
        ht = std::max(px_ceil(hole->top, t.y0), top);
        hr = std::min(px_floor(hole->right, t.x0), r);
        hb = std::min(px_floor(hole->bottom, t.y0), b);
    }
    if (hr > hl && hb > ht) {
        parts = {{l, top, r, ht}, {l, hb, r, b}, {l, ht, hl, hb}, {hr, ht, r, hb}};
    } else {
        parts = {{l, top, r, b}};
    }
    frame.set_transform({});
    DrawResult copied;
    for (const auto& [pl, pt, pr, pb] : parts) {
        if (pr <= pl || pb <= pt) continue;
        const platform::RectF to{dip(pl), dip(pt), dip(pr), dip(pb)};
        const platform::RectF from{dip(pl - kept->left), dip(pt - kept->top), dip(pr - kept->left), dip(pb - kept->top)};
        copied = frame.draw_canvas_part(*kept->target, from, to, 1);
        if (!copied) break;
    }
    frame.set_transform(t);
    return copied;
}

SharedPath build_rounded_path(SkinCaches& caches, const platform::RectF& rect, const CornerRadii& radii,
                              bool cut_corners) {
    const PathKey key{rect, radii, cut_corners ? 1u : 0u};
    if (SharedPath hit = caches.path_geometries.find(key)) return hit;
    const CornerRadii c = clamp_radii(rect, radii);
    const float l = rect.left, t = rect.top, r = rect.right, b = rect.bottom;
    const float r0 = c.top_left, r1 = c.top_right, r2 = c.bottom_right, r3 = c.bottom_left;
    auto path = std::make_shared<platform::CanvasPath>();
    path->move_to(l + r0, t);
    if (cut_corners) {
        path->line_to(r - r1, t);
        path->line_to(r, t + r1);
        path->line_to(r, b - r2);
        path->line_to(r - r2, b);
        path->line_to(l + r3, b);
        path->line_to(l, b - r3);
        path->line_to(l, t + r0);
        path->line_to(l + r0, t);
    } else {
        const float k = kQuarterCircle;
        path->line_to(r - r1, t);
        path->curve_to(r - r1 + k * r1, t, r, t + r1 - k * r1, r, t + r1);
        path->line_to(r, b - r2);
        path->curve_to(r, b - r2 + k * r2, r - r2 + k * r2, b, r - r2, b);
        path->line_to(l + r3, b);
        path->curve_to(l + r3 - k * r3, b, l, b - r3 + k * r3, l, b - r3);
        path->line_to(l, t + r0);
        path->curve_to(l, t + r0 - k * r0, l + r0 - k * r0, t, l + r0, t);
    }
    path->close();
    caches.path_geometries.insert(key, path);
    return path;
}

DrawResult fill_path(FrameCanvas& fc, const platform::CanvasPath& path, Rgba colour) {
    return fc.target->fill_path(path, colour);
}

DrawResult stroke_rounded_rect(FrameCanvas& fc, const platform::RectF& rect, const CornerRadii& radii, Rgba colour,
                               float width) {
    const float h = width / 2;
    const SharedPath path = build_rounded_path(skin_caches(fc), inflate(rect, -h), grow_radii(radii, -h));
    return fc.target->stroke_path(*path, colour, width);
}

DrawResult fill_stroke_rounded_rect(FrameCanvas& fc, const platform::RectF& rect, const CornerRadii& radii, Rgba fill,
                                    Rgba stroke, float width) {
    const SharedPath path = build_rounded_path(skin_caches(fc), rect, radii);
    if (auto r = fc.target->fill_path(*path, fill); !r) return r;
    return stroke_rounded_rect(fc, rect, radii, stroke, width);
}

DrawResult draw_drop_shadow(FrameCanvas& fc, const platform::RectF& rect, const CornerRadii& radii, float dx, float dy,
                            float blur, Rgba colour) {
    SkinCaches& caches = skin_caches(fc);
    const platform::RectF shadow{rect.left + dx, rect.top + dy, rect.right + dx, rect.bottom + dy};
    const ShadowClipKey key{rect, radii, dx, dy, blur};
    std::shared_ptr<const ShadowClip> clip = caches.shadow_clips.find(key);
    if (!clip) {
        ShadowClip made{.cut_out = build_rounded_path(caches, rect, radii)};
        if (blur <= 0) {
            made.shape = build_rounded_path(caches, shadow, radii);
        } else {
            const float g = 2 * blur + std::fabs(dx) + std::fabs(dy);
            made.shape = build_rounded_path(caches, inflate(rect, g), CornerRadii{});
        }
        clip = std::make_shared<const ShadowClip>(std::move(made));
        caches.shadow_clips.insert(key, clip);
    }
    fc.target->push_layer({clip->shape.get(), clip->cut_out.get()}, 1);
    DrawResult drawn;
    if (!(blur > 0)) {
        // A hard copy: the moved shape, seen only where it leaves the card.
        drawn = fc.target->fill_path(*clip->shape, colour);
    } else {
        for (const BlurRing& ring : shadow_rings(blur, rect.width(), rect.height())) {
            const SharedPath path =
                build_rounded_path(caches, inflate(shadow, ring.offset), grow_radii(radii, ring.offset));
            drawn = fc.target->stroke_path(*path, with_alpha(colour, colour.a * ring.factor), 1.05f);
            if (!drawn) break;
        }
    }
    auto popped = fc.target->pop_layer();
    if (!drawn) return drawn;
    return popped;
}

DrawResult draw_inner_glow(FrameCanvas& fc, const platform::RectF& rect, const CornerRadii& radii, float blur,
                           Rgba colour) {
    for (const BlurRing& ring : glow_rings(blur))
        if (auto r = stroke_rounded_rect(fc, inflate(rect, ring.offset), grow_radii(radii, ring.offset),
                                         with_alpha(colour, colour.a * ring.factor), 1);
            !r)
            return r;
    return {};
}

DrawResult fill_top_rim(FrameCanvas& fc, const platform::RectF& rect, const CornerRadii& radii, Rgba colour) {
    SkinCaches& caches = skin_caches(fc);
    const platform::RectF inner = inflate(rect, -2);
    const CornerRadii r = grow_radii(radii, -2);
    const SharedPath band = build_rounded_path(caches, inner, r);
    const SharedPath below = build_rounded_path(caches, {inner.left, inner.top + 3, inner.right, inner.bottom + 3}, r);
    fc.target->push_layer({band.get(), below.get()}, 1);
    DrawResult drawn = fc.target->fill_path(*band, colour);
    auto popped = fc.target->pop_layer();
    if (!drawn) return drawn;
    return popped;
}

platform::Transform rotation_about(float degrees, float cx, float cy) {
    const float a = degrees * 0.017453292f, c = std::cos(a), s = std::sin(a);
    return {c, s, -s, c, cx - c * cx + s * cy, cy - s * cx - c * cy};
}

DrawResult fill_path_conic(FrameCanvas& fc, const platform::CanvasPath& path, int variant, float cx, float cy,
                           float size, float angle, float opacity) {
    const std::vector<std::uint32_t>& texture = conic_texture(variant);
    const float k = size / static_cast<float>(kConicTextureSize);
    const platform::Transform scaled{k, 0, 0, k, cx - size / 2, cy - size / 2};
    return fc.target->fill_path_image(path, {texture.data(), kConicTextureSize, kConicTextureSize},
                                      rotation_about(angle, cx, cy).after(scaled), opacity);
}

DrawResult fill_linear_gradient(FrameCanvas& fc, const platform::RectF& rect, float angle,
                                std::vector<platform::GradientStop> stops) {
    const GradientLine line = linear_gradient_line(rect, angle);
    return fc.target->fill_rect_gradient(rect, {line.x0, line.y0, line.x1, line.y1, std::move(stops)});
}

CachedTextResult layout_skin_text(FrameCanvas& fc, std::string_view text, float size, std::uint16_t weight,
                                  float letter_spacing) {
    TextContext& tc = fc.text;
    const TextLayoutKey key{TextLayoutKey::Kind::SkinText,
                            {float_bits(size), weight, float_bits(letter_spacing), 0, 0, 0}};
    if (CachedText hit = tc.cache.find(key, text)) return hit;
    if (!tc.fonts.default_font) return std::unexpected(std::string(kNoDefaultFontMessage));
    const platform::TextStyle style{.size = size,
                                    .weight = weight,
                                    .max_width = 4096,
                                    .max_height = 256,
                                    .letter_spacing = letter_spacing,
                                    .single_line = true};
    auto made = layout_in_font(tc, text, style, *tc.fonts.default_font);
    if (!made) return std::unexpected(made.error());
    CachedText layout(std::move(*made));
    tc.cache.insert(key, text, layout);
    return layout;
}

DrawResult draw_skin_text_line(FrameCanvas& fc, std::string_view text, const platform::RectF& rect, float size,
                               std::uint16_t weight, Rgba colour) {
    auto layout = layout_skin_text(fc, text, size, weight, 0);
    if (!layout) return std::unexpected(layout.error());
    const float h = (*layout)->metrics().height;
    return draw_text_layout(fc, **layout, rect.left, rect.top + (rect.height() - h) / 2, colour);
}

DrawResult draw_small_label(FrameCanvas& fc, std::string_view text, float x, float y, const LabelStyle& style) {
    auto layout = layout_skin_text(fc, text, 8, 400, 1);
    if (!layout) return std::unexpected(layout.error());
    const float w = (*layout)->metrics().width, h = (*layout)->metrics().height;
    if (auto r = fill_rounded_rect(fc, {x, y, x + w + 2 * style.padding, y + h + 4}, 3, style.fill); !r) return r;
    return draw_text_layout(fc, **layout, x + style.padding, y + 2, style.text);
}

}  // namespace tsr
