/*
 * Paints the still card behind the caption text of the classic themes, and the tilted sticker that
 * hangs over a card's corner. The theme name is matched against a table of shadows, radii, fills
 * and borders; the entry found is painted from the bottom up and then gets the extras its theme
 * has in code. Paper has its own routine, and a name found in neither place goes to the animated
 * backgrounds. Still cards pass through a kept picture keyed by size, opacity and theme, so their
 * painting must depend on nothing else.
 */
#include "common/result.hpp"
#include "subtitle/skins/skin_backgrounds.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <optional>

#include "subtitle/scale_metrics.hpp"
#include "subtitle/skins/skin_animated.hpp"
#include "subtitle/skins/skin_decorations.hpp"
#include "subtitle/skins/skin_primitives.hpp"

namespace tsr::embedded {
// Declared without a bound, so the length has to come from sticker_photo_size; sizeof cannot give
// it here.
extern const unsigned char sticker_photo[];
extern const std::size_t sticker_photo_size;
}  // namespace tsr::embedded

namespace tsr {

namespace {

using platform::RectF;
using platform::Transform;

// Offsets and blur are in DIP. A blur of 0 gives a hard copy of the card's shape, as cozy, pixel
// and comic use.
struct Shadow {
    float dx, dy, blur;
    std::string_view colour;
    float alpha;
};

struct Border {
    std::string_view colour;
    float alpha;
    float width;
};

// The card of one classic theme; the extras are drawn after it in code.
struct CardRecipe {
    std::string_view theme;
    std::optional<Shadow> shadow;
    CornerRadii radii;
    std::string_view fill;  // at the design's opacity
    std::optional<Border> border;
};

// An entry without a border must have its own branch in draw_card that returns before the border
// is read, as holo and broadcast do. The theme text is compared exactly, so case and spaces count.
const std::array<CardRecipe, 8> kCards{{
    {"neon", Shadow{0, 0, 13, "#54ddc3", a255(64)}, CornerRadii::all(12), "#0e242c", Border{"#7dddcf", 1, 1}},
    // Dark teal behind scanlines, chamfered at the top-left and bottom-right.
    {"holo", std::nullopt, CornerRadii{12, 0, 12, 0}, "#133443", std::nullopt},
    {"cozy", Shadow{0, 5, 0, "#e5c5c0", 1}, CornerRadii::all(22), "#ffe8e0", Border{"#fffafa", 1, 3}},
    {"glass", Shadow{0, 7, 25, "#657b8b", a255(38)}, CornerRadii::all(12), "#f1f9fd", Border{"#ffffff", a255(201), 1}},
    {"pixel", Shadow{4, 4, 0, "#817192", 1}, CornerRadii::all(3), "#332c43", Border{"#c9b5ed", 1, 3}},
    {"comic", Shadow{4, 4, 0, "#3c3046", 1}, CornerRadii{18, 18, 18, 3}, "#fff9e0", Border{"#3c3046", 1, 2}},
    {"tactical", Shadow{0, 6, 20, "#242336", a255(32)}, CornerRadii::all(12), "#24272f",
     Border{"#ffffff", a255(37), 1}},
    // The panel is painted inside the outline, not as a stroked card.
    {"broadcast", Shadow{0, 6, 20, "#242336", a255(32)}, CornerRadii::all(2), "#211d24", std::nullopt},
}};

// Shared by the holo, broadcast and comic tags; pixel passes its own colours.
const LabelStyle kPaleTag{hex("#ece4d9"), hex("#504955"), 6};

// The outline layer cuts both rectangles to the card's corners. The first failure is held in r
// instead of returned at once, so that the pushed layer is popped on every path; a drawing error
// wins over a pop error.
DrawResult draw_broadcast_panel(FrameCanvas& fc, const platform::CanvasPath& outline, const RectF& card, float alpha) {
    fc.target->push_layer({&outline, nullptr}, 1);
    DrawResult r = fill_rect(fc, {card.left, card.top, card.right, card.bottom}, hex("#211d24", alpha));
    if (r) r = fill_rect(fc, {card.left, card.top, card.left + 4, card.bottom}, hex("#fb827d"));
    auto popped = fc.target->pop_layer();
    if (!r) return r;
    return popped;
}

DrawResult draw_holo_overlay(FrameCanvas& fc, const platform::CanvasPath& outline, const RectF& c, float alpha) {
    fc.target->push_layer({&outline, nullptr}, 1);
    DrawResult r = fill_rect(fc, {c.left, c.top, c.right, c.bottom}, hex("#133443", alpha));
    // 1-DIP lines 4 DIP apart from the bottom up, each clear at its lower edge.
    const Rgba scan{192 / 255.0f, 246 / 255.0f, 1, 0};
    // For a card from 32 to 118 the lines start at y = 113 and step down to 33, which makes 21;
    // the next, at 29, would end above the card and stops the loop.
    for (float y = c.bottom - 5; r && y + 1 > c.top; y -= 4)
        r = fill_linear_gradient(fc, {c.left, y, c.right, y + 1}, 0, {{0, scan}, {1, with_alpha(scan, a255(5))}});
    // The stroke has square corners and is cut by the layer, so the chamfers themselves carry no
    // line.
    if (r) r = stroke_rounded_rect(fc, c, {}, hex("#86dfed"), 1);
    auto popped = fc.target->pop_layer();
    if (!r) return r;
    if (!popped) return popped;
    // The tag starts 11 DIP above the card, outside the outline, so it has to wait until the layer
    // is popped or it would be clipped.
    return draw_small_label(fc, "ECHO RELAY", c.left + 13, c.top - 11, kPaleTag);
}

DrawResult draw_paper(FrameCanvas& fc, const RectF& c, float alpha) {
    if (auto r = draw_drop_shadow(fc, c, CornerRadii::all(3), 3, 4, 0, hex("#d4c8ab")); !r) return r;
    if (auto r = fill_rounded_rect(fc, {c.left, c.top, c.right, c.bottom}, 3, hex("#fff7d8", alpha)); !r) return r;
    if (auto r = draw_stitched_outline(fc, c); !r) return r;
    const float cx = (c.left + c.right) / 2;
    // The tape is 64 by 18 DIP, centred on the card's top edge: with a card from 32 to 368 it
    // spans x 168 to 232 and y 23 to 41.
    if (auto r = draw_tape_strip(fc, {cx - 32, c.top - 9, cx + 32, c.top + 9}); !r) return r;
    return draw_photo_sticker(fc, c.left, c.bottom);
}

// The shadow goes down first, then the face, then the extras on top. Only the face takes alpha;
// shadow, border and extras keep their own opacity.
DrawResult draw_card(FrameCanvas& fc, const CardRecipe& recipe, const RectF& c, float alpha) {
    if (recipe.shadow) {
        const Shadow& s = *recipe.shadow;
        if (auto r = draw_drop_shadow(fc, c, recipe.radii, s.dx, s.dy, s.blur, hex(s.colour, s.alpha)); !r) return r;
    }
    // The path returned here lives until the whole return expression is done, so the reference
    // stays valid during the call.
    if (recipe.theme == "holo")
        return draw_holo_overlay(fc, *build_rounded_path(skin_caches(fc), c, recipe.radii, true), c, alpha);
    if (recipe.theme == "broadcast") {
        const SharedPath outline = build_rounded_path(skin_caches(fc), c, recipe.radii);
        if (auto r = draw_broadcast_panel(fc, *outline, c, alpha); !r) return r;
        return draw_small_label(fc, "LIVE / 队内通讯", c.left + 16, c.top - 12, kPaleTag);
    }
    // Holo and broadcast have returned by now; the entries left all have a border.
    const Border& b = *recipe.border;
    if (auto r = fill_stroke_rounded_rect(fc, c, recipe.radii, hex(recipe.fill, alpha), hex(b.colour, b.alpha), b.width);
        !r)
        return r;
    // The glow follows the inner edge of the 1 DIP border: one DIP in from the card, with radius
    // 11 instead of 12.
    if (recipe.theme == "neon")
        return draw_inner_glow(fc, inflate(c, -1), CornerRadii::all(11), 18, hex("#80e6da", a255(13)));
    if (recipe.theme == "cozy") return draw_caption_sticker(fc, c.left, c.bottom, "( •̀ ω •́ )✧");
    if (recipe.theme == "pixel")
        return draw_small_label(fc, "TEAM COMMS", c.left + 15, c.top - 10, {hex("#c9b5ed"), hex("#3c304f"), 7});
    if (recipe.theme == "comic") {
        if (auto r = draw_small_label(fc, "语音来消息啦", c.left + 14, c.top - 10, kPaleTag); !r) return r;
        return draw_caption_sticker(fc, c.left, c.bottom, "收到！");
    }
    return {};
}

}  // namespace

DrawResult draw_skin_background(FrameCanvas& fc, const SubtitleDesign& design, float width, float height) {
    // Opacity is a percentage held within 1 to 100, so 0 still paints a face at 0.01 and larger
    // values paint it solid.
    const float alpha = static_cast<float>(std::clamp(design.opacity, 1u, 100u)) / 100.0f;
    const RectF card{32, 32, width - 32, height - 32};
    // A still card's face, its shadows, labels and stickers depend on its
    // theme, opacity and size alone.
    auto still = [&](const std::function<DrawResult()>& paint) {
        char key[96];
        // Hexadecimal floats are exact, so widths that differ only in the last bit get different
        // keys. The theme is appended as a string and cannot be cut off by the buffer.
        std::snprintf(key, sizeof key, "card:%a,%a:%u:", static_cast<double>(width), static_cast<double>(height),
                      design.opacity);
        return draw_kept_picture(fc, std::string(key) + design.theme, {0, 0, width, height}, std::nullopt, paint);
    };
    for (const CardRecipe& recipe : kCards)
        if (recipe.theme == design.theme) return still([&] { return draw_card(fc, recipe, card, alpha); });
    if (design.theme == "paper") return still([&] { return draw_paper(fc, card, alpha); });
    return draw_animated_background(fc, design, card);
}

namespace {

// The decoded photo, kept until the skin caches are cleared; a failed
// decode keeps nothing, so the next frame tries again.
tsr::Result<const platform::Canvas*> sticker_photo(FrameCanvas& fc) {
    SkinCaches& caches = skin_caches(fc);
    if (!caches.sticker_photo) {
        caches.sticker_photo = TSR_TRY(fc.target->decode_png({embedded::sticker_photo, embedded::sticker_photo_size}));
    }
    // Covers a decode that reports success but hands back no picture.
    if (!caches.sticker_photo) return std::unexpected(std::string(kStickerPhotoMissing));
    // The caches keep ownership; callers only borrow the pointer.
    return caches.sticker_photo.get();
}

// The photo covering the box, cropped evenly on the longer axis.
DrawResult draw_photo(FrameCanvas& fc, const RectF& box) {
    auto photo = TSR_TRY(sticker_photo(fc));
    const float bw = photo->dip_width(), bh = photo->dip_height();
    // The larger ratio fills the box on both axes. A 94 × 117 photo in a 47 × 39 box gives 0.5 and
    // 0.33, so the scale is 0.5 and the part used is 94 × 78, from y = 19.5 to 97.5.
    const float sx = box.width() / bw, sy = box.height() / bh;
    const float s = std::isnan(std::max(sx, sy)) ? sx : std::max(sx, sy);
    const float fw = box.width() / s, fh = box.height() / s;
    const RectF from{(bw - fw) / 2, (bh - fh) / 2, (bw + fw) / 2, (bh + fh) / 2};
    const SharedPath rounded = build_rounded_path(skin_caches(fc), box, CornerRadii::all(3));
    fc.target->push_layer({rounded.get(), nullptr}, 1);
    DrawResult r = fc.target->draw_canvas_part(*photo, from, box, 1);
    auto popped = fc.target->pop_layer();
    if (!r) return r;
    return popped;
}

// The sticker over the card's lower-left corner: the caption on pale
// yellow, or the photo on white.
DrawResult draw_sticker(FrameCanvas& fc, float x, float y, std::optional<std::string_view> caption) {
    std::optional<CachedText> layout;
    float w = 47, h = 39, p = 3;
    if (caption) {
        // Laid out before the transform changes, because a failure returns straight from here.
        auto laid = TSR_TRY(layout_skin_text(fc, *caption, 12, 900, 0));
        layout = std::move(laid);
        w = (*layout)->metrics().width;
        h = (*layout)->metrics().height;
        p = 7;
    }
    // The box is the content plus padding and a 2 DIP border on each side. For the corner (32,
    // 118), a 36 × 15 caption gives (23, 102, 77, 135) and the photo gives (23, 86, 80, 135).
    const RectF s{x - 9, y + 17 - h - 2 * p - 4, x - 9 + w + 2 * p + 4, y + 17};
    const Transform saved = fc.target->transform();
    // The turn is applied first, about the sticker's own centre, and the caller's transform after
    // it.
    fc.target->set_transform(saved.after(rotation_about(-7, (s.left + s.right) / 2, (s.top + s.bottom) / 2)));
    const Rgba ink = hex("#342638");
    DrawResult r = draw_drop_shadow(fc, s, CornerRadii::all(7), 2, 3, 0, ink);
    if (r) r = fill_stroke_rounded_rect(fc, s, CornerRadii::all(7), hex(layout ? "#fff8cc" : "#ffffff"), ink, 2);
    const RectF inner = inflate(s, -(2 + p));
    // Errors stay in r from here on so that the caller's transform is put back before returning.
    if (r) r = layout ? draw_text_layout(fc, **layout, inner.left, inner.top, hex("#302338")) : draw_photo(fc, inner);
    fc.target->set_transform(saved);
    return r;
}

}  // namespace

DrawResult draw_caption_sticker(FrameCanvas& fc, float x, float y, std::string_view caption) {
    return draw_sticker(fc, x, y, caption);
}

DrawResult draw_photo_sticker(FrameCanvas& fc, float x, float y) { return draw_sticker(fc, x, y, std::nullopt); }

}  // namespace tsr
