#include "common/result.hpp"
#include "subtitle/skins/skin_primitives.hpp"

#include "platform/overlay_window.hpp"
#include "subtitle/skins/skin_coverage.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <utility>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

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

namespace {

bool moves_only(const platform::Transform& t) { return t.xx == 1 && t.yy == 1 && t.xy == 0 && t.yx == 0; }

// Device pixels of the frame covering `r` (in the frame's user space).
struct PixelBox {
    std::int32_t left = 0, top = 0, right = 0, bottom = 0;
    bool empty() const { return right <= left || bottom <= top; }
};
PixelBox covering(const platform::RectF& r, const platform::Transform& t, double s) {
    return {static_cast<std::int32_t>(std::floor((r.left + t.x0) * s)),
            static_cast<std::int32_t>(std::floor((r.top + t.y0) * s)),
            static_cast<std::int32_t>(std::ceil((r.right + t.x0) * s)),
            static_cast<std::int32_t>(std::ceil((r.bottom + t.y0) * s))};
}
PixelBox inside(const platform::RectF& r, const platform::Transform& t, double s) {
    return {static_cast<std::int32_t>(std::ceil((r.left + t.x0) * s)),
            static_cast<std::int32_t>(std::ceil((r.top + t.y0) * s)),
            static_cast<std::int32_t>(std::floor((r.right + t.x0) * s)),
            static_cast<std::int32_t>(std::floor((r.bottom + t.y0) * s))};
}

// Whether the frame draws any of `box` (its device pixels): drawn whole, or
// by parts one of which meets it.
bool drawn_again(const FrameCanvas& fc, const PixelBox& box, double s) {
    if (!fc.damage || !fc.redraw_part || fc.redraw_part->target != fc.target) return true;
    return std::ranges::any_of(*fc.damage, [&](const DipRect& d) {
        return d.left * s < box.right && box.left < d.right * s && d.top * s < box.bottom && box.top < d.bottom * s;
    });
}

// `paint` drawn once into a picture of the pixels `box` of the frame
// covers, at the frame's place in them.
platform::CanvasMade paint_picture(FrameCanvas& fc, const PixelBox& box, double s,
                                   const std::function<DrawResult()>& paint) {
    platform::Canvas& frame = *fc.target;
    const platform::Transform t = frame.transform();
    auto dip = [&](std::int32_t px) { return static_cast<float>(px / s); };
    auto made = TSR_TRY(frame.make_similar(dip(std::max(box.right - box.left, 1)), dip(std::max(box.bottom - box.top, 1))));
    platform::Canvas& picture = *made;
    picture.set_transform(translation(t.x0 - dip(box.left), t.y0 - dip(box.top)));
    picture.clear({0, 0, 0, 0});
    fc.target = &picture;
    const DrawResult drawn = paint();
    fc.target = &frame;
    TSR_CHECK(drawn);
    picture.set_transform({});
    return made;
}

}  // namespace

tsr::Result<KeptPicture*> kept_picture(FrameCanvas& fc, std::string_view key,
                                                      const platform::RectF& bounds,
                                                      const std::function<DrawResult()>& paint) {
    return kept_picture(fc, key, bounds, paint, {}, 0);
}

tsr::Result<KeptPicture*> kept_picture(FrameCanvas& fc, std::string_view key, const platform::RectF& bounds,
                                       const std::function<DrawResult()>& paint, std::string_view earlier,
                                       float alike_above) {
    platform::Canvas& frame = *fc.target;
    const platform::Transform t = frame.transform();
    const double s = frame.dpi() / 96.0;
    const PixelBox box = covering(bounds, t, s);
    char place[96];
    std::snprintf(place, sizeof place, "@%a,%a/%u", static_cast<double>(t.x0), static_cast<double>(t.y0),
                  static_cast<unsigned>(frame.dpi()));
    std::string full(key);
    full += place;
    SkinCaches& caches = skin_caches(fc);
    if (KeptPicture* kept = caches.pictures.find(full)) return kept;
    const KeptPicture* before = nullptr;
    std::int32_t rows = 0;
    if (!earlier.empty() && earlier != key)
        if (before = caches.pictures.find(std::string(earlier) + place); before) {
            auto image = TSR_TRY(platform::canvas_image(*before->target));
            const auto alike = static_cast<std::int32_t>(std::floor((alike_above + t.y0) * s)) - box.top;
            if (before->left == box.left && before->top == box.top && image.width == box.right - box.left)
                rows = std::clamp(alike, 0, std::min(image.height, box.bottom - box.top));
        }
    if (rows == 0) {
        auto made = TSR_TRY(paint_picture(fc, box, s, paint));
        return &caches.pictures.insert({std::move(full), std::move(made), box.left, box.top});
    }
    // The alike rows put as they are, the rest painted under a clip of
    // whole device rows, which leaves each painted pixel as it would be.
    auto dip = [&](std::int32_t px) { return static_cast<float>(px / s); };
    const std::int32_t width = box.right - box.left, height = box.bottom - box.top;
    auto made = TSR_TRY(frame.make_similar(dip(width), dip(height)));
    platform::Canvas& picture = *made;
    picture.set_transform({});
    picture.clear({0, 0, 0, 0});
    TSR_CHECK(picture.put_canvas_part(*before->target, {0, 0, dip(width), dip(rows)}, {0, 0, dip(width), dip(rows)}));
    picture.push_clip({0, dip(rows), dip(width), dip(height)});
    picture.set_transform(translation(t.x0 - dip(box.left), t.y0 - dip(box.top)));
    fc.target = &picture;
    const DrawResult drawn = paint();
    fc.target = &frame;
    picture.pop_clip();
    TSR_CHECK(drawn);
    picture.set_transform({});
    return &caches.pictures.insert({std::move(full), std::move(made), box.left, box.top, before->key, rows});
}

namespace {

// How many stretched paintings are kept: a card's shadows and glow, and the
// halo of a moving card.
constexpr std::size_t kStretchedKept = 8;

// Where a stretched picture of `rect` lies on the frame.
struct StretchPlace {
    PixelBox box;
    std::int32_t middle_top = 0, middle_bottom = 0;
    std::int32_t top_rows() const { return middle_top - box.top; }
    std::int32_t bottom_rows() const { return box.bottom - middle_bottom; }
    std::int32_t middle_rows() const { return middle_bottom - middle_top; }
};

StretchPlace stretch_place(const platform::RectF& rect, const platform::RectF& reach, float zone,
                           const platform::Transform& t, double s) {
    StretchPlace p;
    p.box = covering({rect.left - reach.left, rect.top - reach.top, rect.right + reach.right, rect.bottom + reach.bottom},
                     t, s);
    p.middle_top = static_cast<std::int32_t>(std::ceil((rect.top + zone + t.y0) * s));
    p.middle_bottom = static_cast<std::int32_t>(std::floor((rect.bottom - zone + t.y0) * s));
    return p;
}

// A kept painting's rows: its first one and its alike ones, as device rows
// of the frame it was painted for.
struct PaintedRows {
    const platform::Canvas& picture;
    std::int32_t top, middle_top, middle_bottom;
};

// A stretched picture at `now` copied pixel for pixel onto the untransformed
// frame: `top`'s rows down to the alike ones, `middle`'s alike rows in runs,
// then `bottom`'s rows from its row `bottom_from`.
DrawResult copy_stretched_rows(platform::Canvas& frame, const StretchPlace& now, double s, const PaintedRows& top,
                               const PaintedRows& middle, const PaintedRows& bottom, std::int32_t bottom_from) {
    auto dip = [&](std::int32_t px) { return static_cast<float>(px / s); };
    const float width = dip(now.box.right - now.box.left);
    auto copy = [&](const PaintedRows& p, std::int32_t from_top, std::int32_t to_top, std::int32_t n) -> DrawResult {
        if (n <= 0) return {};
        const platform::RectF from{0, dip(from_top - p.top), width, dip(from_top - p.top + n)};
        const platform::RectF to{dip(now.box.left), dip(to_top), dip(now.box.right), dip(to_top + n)};
        return frame.draw_canvas_part(p.picture, from, to, 1);
    };
    DrawResult r = copy(top, top.top, now.box.top, now.top_rows());
    const std::int32_t run = middle.middle_bottom - middle.middle_top;
    for (std::int32_t y = now.middle_top; r && y < now.middle_bottom; y += run)
        r = copy(middle, middle.middle_top, y, std::min(run, now.middle_bottom - y));
    if (r) r = copy(bottom, bottom_from, now.middle_bottom, now.bottom_rows());
    return r;
}

// What `paint` draws for `rect` as the render loop draws, its rows alike
// from `zone` DIP below the rectangle's top to `zone` above its bottom, and
// nothing beyond `reach` (left, top, right and bottom DIP past it). A taller
// or shorter rectangle at the same place and pixel phase is drawn from the
// painting kept for the first one: its top, the alike rows repeated and its
// bottom, each pixel as painted. `key` names the painting's other inputs.
DrawResult draw_stretched(FrameCanvas& fc, std::string_view key, const platform::RectF& rect,
                          const platform::RectF& reach, float zone, const std::function<DrawResult()>& paint) {
    platform::Canvas& frame = *fc.target;
    const platform::Transform t = frame.transform();
    if (!fc.keep_pictures || !moves_only(t)) return paint();
    const double s = frame.dpi() / 96.0;
    const StretchPlace now = stretch_place(rect, reach, zone, t, s);
    const PixelBox& box = now.box;
    // Too short to have alike rows: painted.
    if (box.empty() || now.middle_rows() < 2) return paint();
    // Bottoms at the same place in their pixel move the painting's bottom
    // by whole pixels.
    const double bottom_px = (rect.bottom + t.y0) * s;
    char place[192];
    std::snprintf(place, sizeof place, "|%a,%a,%a,~%a@%a,%a/%u", static_cast<double>(rect.left),
                  static_cast<double>(rect.top), static_cast<double>(rect.right), bottom_px - std::floor(bottom_px),
                  static_cast<double>(t.x0), static_cast<double>(t.y0), static_cast<unsigned>(frame.dpi()));
    std::string full(key);
    full += place;
    std::deque<StretchedPicture>& kept = skin_caches(fc).stretched;
    auto it = std::ranges::find_if(kept, [&](const StretchedPicture& p) { return p.key == full; });
    if (it == kept.end()) {
        auto made = TSR_TRY(paint_picture(fc, box, s, paint));
        if (kept.size() >= kStretchedKept) kept.pop_front();
        kept.push_back({std::move(full), std::move(made), box.left, box.top, now.middle_top, now.middle_bottom, box.bottom});
        it = std::prev(kept.end());
    } else if (std::next(it) != kept.end()) {
        StretchedPicture hit = std::move(*it);
        kept.erase(it);
        kept.push_back(std::move(hit));
        it = std::prev(kept.end());
    }
    const StretchedPicture& p = *it;
    const PaintedRows rows{*p.target, p.top, p.middle_top, p.middle_bottom};
    // The bottom moved by whole pixels with the painting's.
    const std::int32_t shift = box.bottom - p.bottom;
    frame.set_transform({});
    DrawResult r = copy_stretched_rows(frame, now, s, rows, rows, rows, now.middle_bottom - shift);
    frame.set_transform(t);
    return r;
}

// The alike device rows painted into a stretched picture's first painting,
// so that a growing card is drawn from few copies, and into the short ones
// made later for a new top or bottom alone.
constexpr std::int32_t kStretchRoom = 192;
constexpr std::int32_t kStretchShortRows = 4;
constexpr std::size_t kStretchedPartsKept = 12;

// The place of an edge in its pixel and the rows between it and the alike
// rows: what the rows of its part depend on.
std::string edge_key(double device, std::int32_t rows) {
    char out[48];
    std::snprintf(out, sizeof out, "%a:%d", device - std::floor(device), rows);
    return out;
}

const unsigned char* picture_row(const platform::CanvasImage& image, std::int32_t y) {
    return image.data + static_cast<std::ptrdiff_t>(y) * image.stride;
}

// Whether the picture's rows [from, to) are all its row `from`.
bool rows_all_alike(const platform::Canvas& picture, std::int32_t from, std::int32_t to) {
    auto image = platform::canvas_image(picture);
    if (!image || !image->data || from < 0 || to > image->height || to - from < 1) return false;
    const auto bytes = static_cast<std::size_t>(image->width) * 4;
    for (std::int32_t y = from + 1; y < to; ++y)
        if (std::memcmp(picture_row(*image, y), picture_row(*image, from), bytes) != 0) return false;
    return true;
}

// Whether two parts' alike rows are the same pixels.
bool same_middle(const StretchedPart& a, const StretchedPart& b) {
    if (&a == &b) return true;
    auto ia = platform::canvas_image(*a.target), ib = platform::canvas_image(*b.target);
    if (!ia || !ib || !ia->data || !ib->data || ia->width != ib->width) return false;
    return std::memcmp(picture_row(*ia, a.middle_top - a.top), picture_row(*ib, b.middle_top - b.top),
                       static_cast<std::size_t>(ia->width) * 4) == 0;
}

}  // namespace

tsr::Result<bool> draw_stretched_picture(FrameCanvas& fc, std::string_view key, const platform::RectF& rect,
                                         const platform::RectF& reach, float zone,
                                         const std::function<DrawResult(const platform::RectF&)>& paint) {
    platform::Canvas& frame = *fc.target;
    const platform::Transform t = frame.transform();
    if (!fc.keep_pictures || !moves_only(t)) return false;
    const double s = frame.dpi() / 96.0;
    const StretchPlace now = stretch_place(rect, reach, zone, t, s);
    if (now.box.empty() || now.middle_rows() < 2) return false;
    char columns[256];
    std::snprintf(columns, sizeof columns, "|%a,%a,%a,%a:%a|%a,%a@%a/%u", static_cast<double>(reach.left),
                  static_cast<double>(reach.top), static_cast<double>(reach.right), static_cast<double>(reach.bottom),
                  static_cast<double>(zone), static_cast<double>(rect.left), static_cast<double>(rect.right),
                  static_cast<double>(t.x0), static_cast<unsigned>(frame.dpi()));
    const std::string middle_key = std::string(key) + columns;
    const std::string top_key = edge_key((rect.top + t.y0) * s, now.top_rows());
    const std::string bottom_key = edge_key((rect.bottom + t.y0) * s, now.bottom_rows());
    std::deque<StretchedPart>& kept = skin_caches(fc).stretched_parts;
    auto find = [&](auto&& wanted) -> StretchedPart* {
        StretchedPart* best = nullptr;
        for (StretchedPart& p : kept)
            if (p.middle_key == middle_key && wanted(p) &&
                (!best || p.middle_bottom - p.middle_top > best->middle_bottom - best->middle_top))
                best = &p;
        return best;
    };
    auto dip = [&](std::int32_t px) { return static_cast<float>(px / s); };
    // `painted` (of `rect`'s columns) painted and kept; its rows serve the
    // tops and bottoms they are alike to this rectangle's in.
    auto add = [&](const platform::RectF& painted, bool serves_top, bool serves_bottom) -> DrawResult {
        const StretchPlace at = stretch_place(painted, reach, zone, t, s);
        const std::string painted_top = edge_key((painted.top + t.y0) * s, at.top_rows());
        const std::string painted_bottom = edge_key((painted.bottom + t.y0) * s, at.bottom_rows());
        serves_top = serves_top && painted_top == top_key;
        serves_bottom = serves_bottom && painted_bottom == bottom_key;
        if (at.box.left != now.box.left || at.box.right != now.box.right || at.middle_rows() < 1 ||
            !(serves_top || serves_bottom))
            return {};
        // Painted straight in: pictures kept inside it (its shadows') would
        // be for this place alone, never met again. A part serving one edge
        // is read there and in its alike rows only: the rest is not painted,
        // under a clip of whole device rows that leaves each painted pixel
        // as it would be.
        auto made = TSR_TRY(paint_picture(fc, at.box, s, [&]() -> DrawResult {
            const bool keep = std::exchange(fc.keep_pictures, false);
            const bool clipped = !(serves_top && serves_bottom);
            const std::int32_t from = serves_top ? at.box.top : at.middle_top;
            const std::int32_t to = serves_bottom ? at.box.bottom : at.middle_bottom;
            if (clipped)
                fc.target->push_clip({dip(at.box.left) - t.x0, dip(from) - t.y0, dip(at.box.right) - t.x0, dip(to) - t.y0});
            const DrawResult drawn = paint(painted);
            if (clipped) fc.target->pop_clip();
            fc.keep_pictures = keep;
            return drawn;
        }));
        // Rows found unlike serve nothing.
        if (!rows_all_alike(*made, at.middle_top - at.box.top, at.middle_bottom - at.box.top)) return {};
        if (kept.size() >= kStretchedPartsKept) kept.pop_front();
        kept.push_back({middle_key, serves_top ? painted_top : std::string(), serves_bottom ? painted_bottom : std::string(),
                        std::move(made), at.box.top, at.middle_top, at.middle_bottom, at.box.bottom});
        return {};
    };
    auto rows = [&](std::int32_t n) { return static_cast<float>(n / s); };
    if (!find([](const StretchedPart&) { return true; })) {
        // The first painting: taller by whole device rows, which keeps the
        // bottom's place in its pixel.
        platform::RectF taller = rect;
        if (const std::int32_t more = kStretchRoom - now.middle_rows(); more > 0)
            taller.bottom = static_cast<float>(rect.bottom + more / s);
        TSR_TRY(add(taller, true, true));
    }
    // A new top or bottom alone is painted for a short rectangle that ends
    // as this one does there.
    const float short_height = 2 * zone + rows(kStretchShortRows + 2);
    // A new top and bottom both (a moved rectangle) are painted together
    // for a short rectangle shorter than this one by whole device rows,
    // which keeps the bottom's place in its pixel.
    if (!find([&](const StretchedPart& p) { return p.top_key == top_key; })) {
        const bool with_bottom = !find([&](const StretchedPart& p) { return p.bottom_key == bottom_key; });
        const auto less = static_cast<std::int32_t>(std::floor((rect.height() - short_height) * s));
        const float bottom = with_bottom ? (less > 0 ? static_cast<float>(rect.bottom - less / s) : rect.bottom)
                                         : std::min(rect.bottom, rect.top + short_height);
        TSR_TRY(add({rect.left, rect.top, rect.right, bottom}, true, with_bottom));
    }
    if (!find([&](const StretchedPart& p) { return p.bottom_key == bottom_key; }))
        TSR_TRY(add({rect.left, std::max(rect.top, rect.bottom - short_height), rect.right, rect.bottom}, false, true));
    const StretchedPart* top = find([&](const StretchedPart& p) { return p.top_key == top_key; });
    const StretchedPart* bottom = find([&](const StretchedPart& p) { return p.bottom_key == bottom_key; });
    const StretchedPart* middle = find([](const StretchedPart&) { return true; });
    if (!top || !bottom || !middle || !same_middle(*top, *middle) || !same_middle(*bottom, *middle)) return false;
    // Used last, gone last.
    for (const StretchedPart* used : {middle, top, bottom}) {
        auto it = std::ranges::find_if(kept, [&](const StretchedPart& p) { return &p == used; });
        if (it != kept.end() && std::next(it) != kept.end()) std::rotate(it, std::next(it), kept.end());
    }
    top = find([&](const StretchedPart& p) { return p.top_key == top_key; });
    bottom = find([&](const StretchedPart& p) { return p.bottom_key == bottom_key; });
    middle = find([](const StretchedPart&) { return true; });
    auto rows_of = [](const StretchedPart& p) {
        return PaintedRows{*p.target, p.top, p.middle_top, p.middle_bottom};
    };
    frame.set_transform({});
    const DrawResult r = copy_stretched_rows(frame, now, s, rows_of(*top), rows_of(*middle), rows_of(*bottom),
                                             bottom->middle_bottom);
    frame.set_transform(t);
    TSR_CHECK(r);
    return true;
}

void add_box(platform::CanvasPath& path, const platform::RectF& box) {
    path.move_to(box.left, box.top);
    path.line_to(box.right, box.top);
    path.line_to(box.right, box.bottom);
    path.line_to(box.left, box.bottom);
    path.close();
}

DrawResult copy_around(FrameCanvas& fc, const platform::Canvas& picture, const platform::RectF& whole,
                       const std::optional<platform::RectF>& hole, float opacity, bool onto_clear) {
    platform::Canvas& frame = *fc.target;
    const platform::Transform t = frame.transform();
    const double s = frame.dpi() / 96.0;
    // Strips on the picture's own pixels need a move by whole pixels.
    const bool whole_pixels = std::round(t.x0 * s) == t.x0 * s && std::round(t.y0 * s) == t.y0 * s;
    if (!fc.keep_pictures || !hole || !moves_only(t) || !whole_pixels)
        return frame.draw_canvas_part(picture, whole, whole, opacity);
    const PixelBox box = covering(whole, t, s);
    PixelBox h = inside(*hole, t, s);
    h = {std::max(h.left, box.left), std::max(h.top, box.top), std::min(h.right, box.right),
         std::min(h.bottom, box.bottom)};
    // A hole the frame does not draw again costs more in copies round it
    // than it saves.
    if (h.empty() || !drawn_again(fc, h, s))
        return onto_clear && opacity == 1 ? frame.put_canvas_part(picture, whole, whole)
                                          : frame.draw_canvas_part(picture, whole, whole, opacity);
    auto dip = [&](std::int32_t px) { return static_cast<float>(px / s); };
    const PixelBox parts[] = {{box.left, box.top, box.right, h.top},
                              {box.left, h.bottom, box.right, box.bottom},
                              {box.left, h.top, h.left, h.bottom},
                              {h.right, h.top, box.right, h.bottom}};
    for (const PixelBox& p : parts) {
        if (p.empty()) continue;
        // The picture lies at the frame's own coordinates.
        const platform::RectF r{dip(p.left) - t.x0, dip(p.top) - t.y0, dip(p.right) - t.x0, dip(p.bottom) - t.y0};
        if (auto copied = onto_clear && opacity == 1 ? frame.put_canvas_part(picture, r, r)
                                                     : frame.draw_canvas_part(picture, r, r, opacity);
            !copied)
            return copied;
    }
    return {};
}

bool outside_redrawn_parts(const FrameCanvas& fc, const platform::RectF& box) {
    if (!fc.damage || !fc.redraw_part || fc.redraw_part->target != fc.target) return false;
    const platform::Transform t = fc.target->transform();
    const float xs[] = {t.map_x(box.left, box.top), t.map_x(box.right, box.top), t.map_x(box.right, box.bottom),
                        t.map_x(box.left, box.bottom)};
    const float ys[] = {t.map_y(box.left, box.top), t.map_y(box.right, box.top), t.map_y(box.right, box.bottom),
                        t.map_y(box.left, box.bottom)};
    const float l = *std::ranges::min_element(xs), r = *std::ranges::max_element(xs);
    const float top = *std::ranges::min_element(ys), b = *std::ranges::max_element(ys);
    for (const DipRect& d : *fc.damage)
        if (d.left < r && l < d.right && d.top < b && top < d.bottom) return false;
    return true;
}

namespace {

// A kept picture's parts copied in the frame's own lent pixels, as the
// canvas would copy them (put where `by_put` or `put_part` says so at full
// strength, otherwise blended at `opacity`): each canvas copy costs more in
// its call than in its pixels. False, with nothing written, when the frame
// does not lend its pixels, `opacity` is not one of a byte's steps or a part
// leaves the picture.
template <class Missed>
bool copy_kept_in_place(platform::Canvas& frame, const KeptPicture& kept, const std::vector<PixelBox>& parts,
                        const PixelBox* put_part, float opacity, bool by_put, const Missed& missed) {
    const long k = std::lround(opacity * 255);
    if (k < 0 || k > 255 || !(std::fabs(opacity * 255 - static_cast<float>(k)) < 1e-3f)) return false;
    const auto image = platform::canvas_image(*kept.target);
    if (!image || !image->data || image->stride % 4 != 0) return false;
    // The canvas copies from DIP boxes; only where those hold whole pixels
    // exactly is its copy pixel for pixel, as this one is.
    const double s = frame.dpi() / 96.0;
    auto on_grid = [s](std::int32_t px) {
        return static_cast<double>(static_cast<float>(px / s)) * s == static_cast<double>(px);
    };
    for (const PixelBox& p : parts)
        if (!p.empty() && (p.left < kept.left || p.top < kept.top || p.right - kept.left > image->width ||
                           p.bottom - kept.top > image->height ||
                           !std::ranges::all_of(std::array{p.left, p.top, p.right, p.bottom, p.left - kept.left,
                                                           p.top - kept.top, p.right - kept.left, p.bottom - kept.top},
                                                on_grid)))
            return false;
    std::optional<platform::LentPixels> lent = frame.lend_pixels();
    if (!lent) return false;
    for (const PixelBox& p : parts) {
        if (p.empty() || missed(p)) continue;
        const bool plain_put = (&p == put_part || by_put) && opacity == 1;
        for (const platform::LentPixels::Box& b : lent->boxes) {
            const std::int32_t x0 = std::max(p.left, b.left), x1 = std::min(p.right, b.right);
            const std::int32_t y0 = std::max(p.top, b.top), y1 = std::min(p.bottom, b.bottom);
            if (x0 >= x1 || y0 >= y1) continue;
            const auto n = static_cast<std::size_t>(x1 - x0);
            for (std::int32_t y = y0; y < y1; ++y) {
                auto* out = reinterpret_cast<std::uint32_t*>(lent->data + static_cast<std::ptrdiff_t>(y) * lent->stride) + x0;
                const auto* from = reinterpret_cast<const std::uint32_t*>(
                                       image->data + static_cast<std::ptrdiff_t>(y - kept.top) * image->stride) +
                                   (x0 - kept.left);
                if (plain_put)
                    std::memcpy(out, from, n * 4);
                else
                    over_at_row(from, out, static_cast<std::uint32_t>(k), out, n);
            }
        }
    }
    frame.pixels_written();
    return true;
}

}  // namespace

DrawResult draw_kept_picture(FrameCanvas& fc, std::string_view key, const platform::RectF& bounds,
                             const std::optional<platform::RectF>& hole, const std::function<DrawResult()>& paint,
                             float opacity, bool onto_clear, bool put_hole) {
    platform::Canvas& frame = *fc.target;
    const platform::Transform t = frame.transform();
    if (!fc.keep_pictures || !moves_only(t)) return paint();
    const double s = frame.dpi() / 96.0;
    const PixelBox box = covering(bounds, t, s);
    if (box.empty()) return {};
    auto kept = TSR_TRY(kept_picture(fc, key, bounds, paint));

    // Copied pixel for pixel, around the hole when there is one.
    std::vector<PixelBox> parts{box};
    PixelBox put{};
    if (hole) {
        PixelBox h = inside(*hole, t, s);
        h = {std::max(h.left, box.left), std::max(h.top, box.top), std::min(h.right, box.right),
             std::min(h.bottom, box.bottom)};
        if (!h.empty() && (put_hole || drawn_again(fc, h, s)))
            parts = {{box.left, box.top, box.right, h.top},
                     {box.left, h.bottom, box.right, box.bottom},
                     {box.left, h.top, h.left, h.bottom},
                     {h.right, h.top, box.right, h.bottom}};
        if (!h.empty() && put_hole) put = h;
    }
    auto dip = [&](std::int32_t px) { return static_cast<float>(px / s); };
    // A part that misses all the frame's parts drawn again would be clipped
    // away whole: it is not begun.
    auto missed = [&](const PixelBox& p) {
        if (!fc.damage || !fc.redraw_part || fc.redraw_part->target != &frame) return false;
        for (const DipRect& d : *fc.damage)
            if (p.left < d.right * s && d.left * s < p.right && p.top < d.bottom * s && d.top * s < p.bottom) return false;
        return true;
    };
    if (!put.empty()) parts.push_back(put);
    if (copy_kept_in_place(frame, *kept, parts, put.empty() ? nullptr : &parts.back(), opacity, onto_clear, missed))
        return {};
    frame.set_transform({});
    DrawResult copied;
    for (const PixelBox& p : parts) {
        if (p.empty() || missed(p)) continue;
        const platform::RectF to{dip(p.left), dip(p.top), dip(p.right), dip(p.bottom)};
        const platform::RectF from{dip(p.left - kept->left), dip(p.top - kept->top),
                                   dip(p.right - kept->left), dip(p.bottom - kept->top)};
        const bool by_put = (&p == &parts.back() && !put.empty()) || onto_clear;
        copied = by_put && opacity == 1 ? frame.put_canvas_part(*kept->target, from, to)
                                        : frame.draw_canvas_part(*kept->target, from, to, opacity);
        if (!copied) break;
    }
    frame.set_transform(t);
    return copied;
}

namespace {

void add_rounded_rect(platform::CanvasPath* path, const platform::RectF& rect, const CornerRadii& radii,
                      bool cut_corners) {
    const CornerRadii c = clamp_radii(rect, radii);
    const float l = rect.left, t = rect.top, r = rect.right, b = rect.bottom;
    const float r0 = c.top_left, r1 = c.top_right, r2 = c.bottom_right, r3 = c.bottom_left;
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
}

}  // namespace

SharedPath build_rounded_path(SkinCaches& caches, const platform::RectF& rect, const CornerRadii& radii,
                              bool cut_corners) {
    const PathKey key{rect, radii, cut_corners ? 1u : 0u};
    if (SharedPath hit = caches.path_geometries.find(key)) return hit;
    auto path = std::make_shared<platform::CanvasPath>();
    add_rounded_rect(path.get(), rect, radii, cut_corners);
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
    auto paint = [&]() -> DrawResult {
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
    };
    // Between the corners every row of a soft shadow is alike: the rings'
    // horizontal edges there lie inside the card, which cuts them out, while
    // the shadow moves sideways by less than the corners. Another height has
    // the same rings when neither height leaves one out.
    const float reach = 2 * blur + std::fabs(dx) + std::fabs(dy);
    const float ring_reach = std::ceil(3 * blur / 2);
    const float corner = std::max({radii.top_left, radii.top_right, radii.bottom_right, radii.bottom_left, 0.0f});
    if (!(blur > 0) || !(rect.height() > 2 * ring_reach + 1) || !(rect.width() > 2 * ring_reach + 1) ||
        !(std::fabs(dx) + 1 <= corner))
        return paint();
    char name[192];
    std::snprintf(name, sizeof name, "shadow:%a,%a,%a,%a:%a,%a,%a:%a,%a,%a,%a", static_cast<double>(radii.top_left),
                  static_cast<double>(radii.top_right), static_cast<double>(radii.bottom_right),
                  static_cast<double>(radii.bottom_left), static_cast<double>(dx), static_cast<double>(dy),
                  static_cast<double>(blur), static_cast<double>(colour.r), static_cast<double>(colour.g),
                  static_cast<double>(colour.b), static_cast<double>(colour.a));
    return draw_stretched(fc, name, rect, {reach - dx, reach - dy, reach + dx, reach + dy},
                          corner + std::fabs(dy) + 2, paint);
}

std::int32_t drop_shadow_rows_alike(const platform::RectF& a, const platform::RectF& b, const CornerRadii& radii,
                                    float dx, float dy, float blur, float dpi) {
    if (a.left != b.left || a.top != b.top || a.right != b.right) return 0;
    // Both drawn from one stretched painting (the conditions above and in
    // draw_stretched): their rows agree down to the first one's bottom part.
    const double s = dpi / 96.0;
    const float reach = 2 * blur + std::fabs(dx) + std::fabs(dy);
    const float ring_reach = std::ceil(3 * blur / 2);
    const float corner = std::max({radii.top_left, radii.top_right, radii.bottom_right, radii.bottom_left, 0.0f});
    const float zone = corner + std::fabs(dy) + 2;
    std::int32_t rows = std::numeric_limits<std::int32_t>::max();
    for (const platform::RectF& r : {a, b}) {
        if (!(blur > 0) || !(r.height() > 2 * ring_reach + 1) || !(r.width() > 2 * ring_reach + 1) ||
            !(std::fabs(dx) + 1 <= corner))
            return 0;
        const auto middle_top = static_cast<std::int32_t>(std::ceil((r.top + zone) * s));
        const auto middle_bottom = static_cast<std::int32_t>(std::floor((r.bottom - zone) * s));
        const PixelBox box = covering({r.left - reach + dx, r.top - reach + dy, r.right + reach + dx,
                                       r.bottom + reach + dy},
                                      {}, s);
        if (box.empty() || middle_bottom - middle_top < 2) return 0;
        rows = std::min(rows, middle_bottom);
    }
    const double pa = a.bottom * s, pb = b.bottom * s;
    if (pa - std::floor(pa) != pb - std::floor(pb)) return 0;
    return rows;
}

namespace {

constexpr std::size_t kRoundShadowsKept = 96;

// A premultiplied pixel times a coverage, rounded as the compositor does;
// two channels a multiply, each in its own 16 bits.
std::uint32_t times_cover(std::uint32_t pixel, std::uint32_t cover) {
    if (cover == 255) return pixel;
    auto mul = [cover](std::uint32_t two) {
        const std::uint32_t t = two * cover + 0x00800080;
        return ((t + ((t >> 8) & 0x00FF00FF)) >> 8) & 0x00FF00FF;
    };
    return mul(pixel & 0x00FF00FF) | mul((pixel >> 8) & 0x00FF00FF) << 8;
}

// A premultiplied pixel over another, rounded as the compositor does.
inline std::uint32_t blend_over(std::uint32_t top, std::uint32_t below) {
    const std::uint32_t rest = 255 - (top >> 24);
    if (rest == 255) return below;
    std::uint32_t rb = (below & 0x00FF00FF) * rest + 0x00800080;
    rb = ((rb + ((rb >> 8) & 0x00FF00FF)) >> 8) & 0x00FF00FF;
    std::uint32_t ag = ((below >> 8) & 0x00FF00FF) * rest + 0x00800080;
    ag = (ag + ((ag >> 8) & 0x00FF00FF)) & 0xFF00FF00;
    // Premultiplied channels never pass their alpha, so the sum cannot carry.
    return (rb | ag) + top;
}

// A colour as the canvas fills with it: channels premultiplied to 16 bits,
// then cut to 8.
std::uint32_t solid_pixel(Rgba c) {
    auto to16 = [](double d) { return static_cast<std::uint32_t>(d * 65535.0 + 0.5); };
    const double a = std::clamp(static_cast<double>(c.a), 0.0, 1.0);
    auto channel = [&](float v) { return to16(std::clamp(static_cast<double>(v), 0.0, 1.0) * a) >> 8; };
    return (to16(a) >> 8) << 24 | channel(c.r) << 16 | channel(c.g) << 8 | channel(c.b);
}

// Two premultiplied pixels' channels weighted (16 bits of fraction) and
// summed, rounded and held to 255; `b` null stands for clear pixels.
inline void weigh_plain(const std::uint32_t* a, const std::uint32_t* b, std::uint32_t n, std::uint32_t wa,
                        std::uint32_t wb, std::uint32_t* out) {
    for (std::uint32_t x = 0; x < n; ++x) {
        const std::uint32_t p = a[x], q = b ? b[x] : 0;
        std::uint32_t v = 0;
        for (int c = 0; c < 32; c += 8)
            v |= std::min<std::uint32_t>((((p >> c) & 0xFF) * wa + ((q >> c) & 0xFF) * wb + 0x8000) >> 16, 255) << c;
        out[x] = v;
    }
}

#if defined(__x86_64__) && defined(__GNUC__)
// Two pixels a step, each channel in its own 32 bits; the packs hold the
// sums to 255.
__attribute__((target("avx2"))) void weigh_wide(const std::uint32_t* a, const std::uint32_t* b, std::uint32_t n,
                                                 std::uint32_t wa, std::uint32_t wb, std::uint32_t* out) {
    const __m256i va = _mm256_set1_epi32(static_cast<int>(wa)), vb = _mm256_set1_epi32(static_cast<int>(wb));
    const __m256i half = _mm256_set1_epi32(0x8000);
    std::uint32_t x = 0;
    for (; x + 2 <= n; x += 2) {
        __m256i sum = _mm256_add_epi32(
            _mm256_mullo_epi32(_mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(a + x))), va),
            half);
        if (b)
            sum = _mm256_add_epi32(
                sum, _mm256_mullo_epi32(
                         _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(b + x))), vb));
        sum = _mm256_srli_epi32(sum, 16);
        const __m128i words = _mm_packus_epi32(_mm256_castsi256_si128(sum), _mm256_extracti128_si256(sum, 1));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + x), _mm_packus_epi16(words, words));
    }
    weigh_plain(a + x, b ? b + x : nullptr, n - x, wa, wb, out + x);
}
#endif

void weigh_pixels(const std::uint32_t* a, const std::uint32_t* b, std::uint32_t n, std::uint32_t wa,
                  std::uint32_t wb, std::uint32_t* out) {
#if defined(__x86_64__) && defined(__GNUC__)
    static const bool wide = __builtin_cpu_supports("avx2");
    if (wide) return weigh_wide(a, b, n, wa, wb, out);
#endif
    weigh_plain(a, b, n, wa, wb, out);
}

void over_at_plain(const std::uint32_t* top, const std::uint32_t* below, std::uint32_t opacity, std::uint32_t* out,
                   std::size_t n) {
    // Held to 255 a channel, as the compositor's add is, for any pixels.
    auto times = [](std::uint32_t v, std::uint32_t by) {
        const std::uint32_t t = v * by + 0x80;
        return (t + (t >> 8)) >> 8;
    };
    for (std::size_t x = 0; x < n; ++x) {
        const std::uint32_t rest = 255 - times(top[x] >> 24, opacity);
        std::uint32_t v = 0;
        for (int c = 0; c < 32; c += 8)
            v |= std::min<std::uint32_t>(times((top[x] >> c) & 0xFF, opacity) + times((below[x] >> c) & 0xFF, rest),
                                         255)
                 << c;
        out[x] = v;
    }
}

#if defined(__x86_64__) && defined(__GNUC__)
// Channels in 16 bits times a byte, rounded as the compositor does.
__attribute__((target("avx2"), always_inline)) inline __m256i times_wide(__m256i v, __m256i by) {
    return _mm256_mulhi_epu16(_mm256_add_epi16(_mm256_mullo_epi16(v, by), _mm256_set1_epi16(0x80)),
                              _mm256_set1_epi16(0x101));
}
__attribute__((target("avx2"), always_inline)) inline __m256i alphas_wide(__m256i v) {
    return _mm256_shufflehi_epi16(_mm256_shufflelo_epi16(v, _MM_SHUFFLE(3, 3, 3, 3)), _MM_SHUFFLE(3, 3, 3, 3));
}
// Eight pixels' channels each in its own 16 bits; the pack holds the sums
// to 255 as the compositor's saturating add does.
__attribute__((target("avx2"), always_inline)) inline __m256i over_at_eight(__m256i t, __m256i b, __m256i k) {
    const __m256i zero = _mm256_setzero_si256(), full = _mm256_set1_epi16(0xFF);
    const __m256i tl = times_wide(_mm256_unpacklo_epi8(t, zero), k);
    const __m256i th = times_wide(_mm256_unpackhi_epi8(t, zero), k);
    const __m256i bl = times_wide(_mm256_unpacklo_epi8(b, zero), _mm256_xor_si256(alphas_wide(tl), full));
    const __m256i bh = times_wide(_mm256_unpackhi_epi8(b, zero), _mm256_xor_si256(alphas_wide(th), full));
    return _mm256_packus_epi16(_mm256_add_epi16(tl, bl), _mm256_add_epi16(th, bh));
}
__attribute__((target("avx2"))) void over_at_wide(const std::uint32_t* top, const std::uint32_t* below,
                                                   std::uint32_t opacity, std::uint32_t* out, std::size_t n) {
    const __m256i k = _mm256_set1_epi16(static_cast<short>(opacity));
    // Eight clear pixels leave the lower ones, eight opaque ones at full
    // strength cover them: most of a kept picture is one or the other.
    const __m256i opaque = _mm256_set1_epi32(static_cast<int>(0xFF000000u));
    const bool covering = opacity == 255;
    std::size_t x = 0;
    for (; x + 8 <= n; x += 8) {
        const __m256i t = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(top + x));
        if (_mm256_testz_si256(t, t)) {
            if (out != below)
                _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + x),
                                    _mm256_loadu_si256(reinterpret_cast<const __m256i*>(below + x)));
            continue;
        }
        if (covering && _mm256_testc_si256(t, opaque)) {
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + x), t);
            continue;
        }
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(below + x));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + x), over_at_eight(t, b, k));
    }
    // The last few through masked loads, which touch nothing past them, and
    // stored one by one: masked stores are slow on some machines.
    if (x < n) {
        const __m256i lanes = _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(n - x)),
                                                 _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
        const __m256i t = _mm256_maskload_epi32(reinterpret_cast<const int*>(top + x), lanes);
        const __m256i b = _mm256_maskload_epi32(reinterpret_cast<const int*>(below + x), lanes);
        alignas(32) std::uint32_t last[8];
        _mm256_store_si256(reinterpret_cast<__m256i*>(last), over_at_eight(t, b, k));
        for (std::size_t i = 0; x + i < n; ++i) out[x + i] = last[i];
    }
}
#endif

}  // namespace

void over_at_row(const std::uint32_t* top, const std::uint32_t* below, std::uint32_t opacity, std::uint32_t* out,
                 std::size_t n, bool allow_wide) {
#if defined(__x86_64__) && defined(__GNUC__)
    static const bool wide = __builtin_cpu_supports("avx2");
    if (wide && allow_wide) return over_at_wide(top, below, opacity, out, n);
#else
    (void)allow_wide;
#endif
    over_at_plain(top, below, opacity, out, n);
}

DrawResult draw_round_shadow(FrameCanvas& fc, float cx, float cy, float radius, float blur, Rgba colour,
                             std::optional<Rgba> dot_colour) {
    platform::Canvas& frame = *fc.target;
    const platform::Transform t = frame.transform();
    const platform::RectF dot{cx - radius, cy - radius, cx + radius, cy + radius};
    if (!fc.keep_pictures || !moves_only(t) || !(blur > 0) || !(radius > 0) || !(colour.a > 0)) {
        if (auto r = draw_drop_shadow(fc, dot, CornerRadii::all(radius), 0, 0, blur, colour); !r || !dot_colour)
            return r;
        return fill_rounded_rect(fc, {dot.left, dot.top, dot.right, dot.bottom}, radius, *dot_colour);
    }
    const double s = frame.dpi() / 96.0;
    SkinCaches& caches = skin_caches(fc);
    // The outermost ring's edge lies 3 sigma and half a line past the circle.
    const float reach = std::ceil(1.5f * blur) + 1;
    // The centre's pixel and its place in it, on the rasteriser's grid; a
    // picture is painted for a centre at that place.
    const double dev_x = (cx + t.x0) * s, dev_y = (cy + t.y0) * s;
    std::int32_t pixel_x = static_cast<std::int32_t>(std::floor(dev_x)),
                 pixel_y = static_cast<std::int32_t>(std::floor(dev_y));
    std::int32_t phase_x = static_cast<std::int32_t>(std::lround((dev_x - pixel_x) * 256)),
                 phase_y = static_cast<std::int32_t>(std::lround((dev_y - pixel_y) * 256));
    if (phase_x == 256) ++pixel_x, phase_x = 0;
    if (phase_y == 256) ++pixel_y, phase_y = 0;
    const float painted_x = static_cast<float>((pixel_x + phase_x / 256.0) / s - t.x0),
                painted_y = static_cast<float>((pixel_y + phase_y / 256.0) / s - t.y0);
    auto picture = [&](float r) -> tsr::Result<const RoundShadowPicture*> {
        const RoundShadowPicture::Key key{r, blur, colour.r, colour.g, colour.b, frame.dpi(), phase_x, phase_y};
        auto& kept = caches.round_shadows;
        if (auto it = std::ranges::find_if(kept, [&](const RoundShadowPicture& p) { return p.key == key; });
            it != kept.end())
            return &*it;
        const platform::RectF circle{painted_x - r, painted_y - r, painted_x + r, painted_y + r};
        const PixelBox box = covering(inflate(circle, reach), t, s);
        auto made = TSR_TRY(paint_picture(fc, box, s, [&]() -> DrawResult {
            const CornerRadii radii = CornerRadii::all(r);
            for (const BlurRing& ring : shadow_rings(blur, circle.width(), circle.height())) {
                const SharedPath path =
                    build_rounded_path(caches, inflate(circle, ring.offset), grow_radii(radii, ring.offset));
                if (auto drawn = fc.target->stroke_path(*path, with_alpha(colour, ring.factor), 1.05f); !drawn)
                    return drawn;
            }
            return {};
        }));
        auto image = TSR_TRY(platform::canvas_image(*made));
        RoundShadowPicture p{key, box.left - pixel_x, box.top - pixel_y,
                             static_cast<std::uint32_t>(std::max(image.width, 0)),
                             static_cast<std::uint32_t>(std::max(image.height, 0)), {}};
        p.pixels.resize(std::size_t{p.width} * p.height);
        for (std::uint32_t y = 0; y < p.height; ++y)
            std::memcpy(p.pixels.data() + std::size_t{y} * p.width,
                        image.data + static_cast<std::size_t>(y) * static_cast<std::size_t>(image.stride),
                        std::size_t{p.width} * 4);
        if (kept.size() >= kRoundShadowsKept) kept.pop_front();
        kept.push_back(std::move(p));
        return &kept.back();
    };
    const float low = std::floor(radius / kRoundShadowStep) * kRoundShadowStep;
    const float w = (radius - low) / kRoundShadowStep;
    const RoundShadowPicture* high = w > 0 ? TSR_TRY(picture(low + kRoundShadowStep)) : nullptr;
    const RoundShadowPicture* under = TSR_TRY(picture(low));
    const RoundShadowPicture& out = high ? *high : *under;
    if (out.width == 0 || out.height == 0) return {};
    // The two pictures' pixels weighted, 16 bits of fraction; the smaller
    // radius's picture lies inside the larger one's.
    const auto weight = [&](float f) { return static_cast<std::uint32_t>(std::lround(colour.a * f * 65536)); };
    const std::uint32_t w_out = weight(high ? w : 1), w_under = high ? weight(1 - w) : 0;
    std::vector<std::uint32_t>& blend = caches.round_shadow_blend;
    blend.resize(std::size_t{out.width} * out.height);
    // The smaller picture's columns within the larger's.
    const std::int64_t under_from = std::clamp<std::int64_t>(std::int64_t{under->left} - out.left, 0, out.width),
                       under_to = std::clamp<std::int64_t>(std::int64_t{under->left} + under->width - out.left,
                                                           under_from, out.width);
    for (std::uint32_t y = 0; y < out.height; ++y) {
        const std::uint32_t* from = out.pixels.data() + std::size_t{y} * out.width;
        std::uint32_t* to = blend.data() + std::size_t{y} * out.width;
        const std::int64_t uy = std::int64_t{out.top} + y - under->top;
        if (!(high && uy >= 0 && uy < under->height && under_from < under_to)) {
            weigh_pixels(from, nullptr, out.width, w_out, 0, to);
            continue;
        }
        const auto a = static_cast<std::uint32_t>(under_from), b = static_cast<std::uint32_t>(under_to);
        const std::uint32_t* below = under->pixels.data() + static_cast<std::size_t>(uy) * under->width +
                                     static_cast<std::size_t>(std::int64_t{out.left} + a - under->left);
        weigh_pixels(from, nullptr, a, w_out, 0, to);
        weigh_pixels(from + a, below, b - a, w_out, w_under, to + a);
        weigh_pixels(from + b, nullptr, out.width - b, w_out, 0, to + b);
    }
    // The shadow never covers the circle: a hole in the picture's box. The
    // plain way's rings are drawn through it into a layer that is copied
    // through it again, so its edge pixels let less through: the blend is
    // scaled by the hole's coverage twice, rounded as the canvas rounds a
    // fill through it. The dot goes over it here too, and the box is put on
    // the frame in one fill: each canvas call costs far more than these
    // few hundred pixels.
    const float px = static_cast<float>(1 / s);
    const std::int32_t left = pixel_x + out.left, top = pixel_y + out.top;
    const platform::RectF on{left * px - t.x0, top * px - t.y0, (left + out.width) * px - t.x0,
                             (top + out.height) * px - t.y0};
    // The coverages are worked out untransformed, the outlines moved as the
    // frame moves them, over the circle's own pixels and one more round
    // them: beyond, the hole lets all through and the dot covers nothing.
    // Not kept: the radius moves on every frame, and kept outlines would
    // only be pushed out by circles never drawn again.
    platform::CanvasPath circle;
    add_rounded_rect(&circle, {dot.left + t.x0, dot.top + t.y0, dot.right + t.x0, dot.bottom + t.y0},
                     CornerRadii::all(radius), false);
    auto before = [&](float v) { return static_cast<int>(std::floor(static_cast<double>(v) * s)) - 1; };
    auto past = [&](float v) { return static_cast<int>(std::ceil(static_cast<double>(v) * s)) + 1; };
    const int right = left + static_cast<int>(out.width), bottom = top + static_cast<int>(out.height);
    const PixelRect near{std::max(before(dot.left + t.x0), left), std::max(before(dot.top + t.y0), top),
                         std::min(past(dot.right + t.x0), right), std::min(past(dot.bottom + t.y0), bottom)};
    std::uint32_t ink = 0;
    std::vector<std::uint8_t>& outside = caches.round_shadow_outside;
    std::vector<std::uint8_t>& inside = caches.round_shadow_inside;
    if (near.width() > 0 && near.height() > 0) {
        // The hole is the box less the circle: what the circle's cover
        // leaves of each pixel, worked out with it.
        const CoverageShape in_dot[] = {{&circle, false, true}};
        shape_coverage(in_dot, frame.dpi(), near, inside, &outside);
        if (dot_colour) ink = solid_pixel(*dot_colour);
        for (int y = near.top; y < near.bottom; ++y)
            for (int x = near.left; x < near.right; ++x) {
                const auto i = static_cast<std::size_t>(y - near.top) * static_cast<std::size_t>(near.width()) +
                               static_cast<std::size_t>(x - near.left);
                std::uint32_t& v =
                    blend[static_cast<std::size_t>(y - top) * out.width + static_cast<std::size_t>(x - left)];
                v = times_cover(times_cover(v, outside[i]), outside[i]);
                if (dot_colour && inside[i]) v = blend_over(times_cover(ink, inside[i]), v);
            }
    }
    platform::CanvasPath box;
    add_box(box, on);
    const platform::Transform placement{px, 0, 0, px, left * px - t.x0, top * px - t.y0};
    return frame.fill_path_image(box, {blend.data(), out.width, out.height}, placement, 1);
}

DrawResult draw_inner_glow(FrameCanvas& fc, const platform::RectF& rect, const CornerRadii& radii, float blur,
                           Rgba colour) {
    auto paint = [&]() -> DrawResult {
        for (const BlurRing& ring : glow_rings(blur))
            if (auto r = stroke_rounded_rect(fc, inflate(rect, ring.offset), grow_radii(radii, ring.offset),
                                             with_alpha(colour, colour.a * ring.factor), 1);
                !r)
                return r;
        return {};
    };
    // The rings' horizontal edges lie within `blur` of the top and bottom.
    const float corner = std::max({radii.top_left, radii.top_right, radii.bottom_right, radii.bottom_left, 0.0f});
    const float count = std::ceil(blur);
    if (!(blur > 0) || !(rect.height() > 2 * count + 2) || !(rect.width() > 2 * count + 2)) return paint();
    char name[192];
    std::snprintf(name, sizeof name, "glow:%a,%a,%a,%a:%a:%a,%a,%a,%a", static_cast<double>(radii.top_left),
                  static_cast<double>(radii.top_right), static_cast<double>(radii.bottom_right),
                  static_cast<double>(radii.bottom_left), static_cast<double>(blur), static_cast<double>(colour.r),
                  static_cast<double>(colour.g), static_cast<double>(colour.b), static_cast<double>(colour.a));
    return draw_stretched(fc, name, rect, {1, 1, 1, 1}, std::max(corner, count) + 2, paint);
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

namespace {

constexpr std::uint32_t kTurnSteps = 4096;
static_assert(kTurnSteps == 1u << 12, "the wide rows index the tables by shifts");

// conic_colour at the middle of each of kTurnSteps parts of a turn.
const std::array<std::uint32_t, kTurnSteps>& turn_colours(int variant) {
    static const auto make = [](int v) {
        std::array<std::uint32_t, kTurnSteps> out{};
        for (std::uint32_t i = 0; i < kTurnSteps; ++i)
            out[i] = conic_colour(v, (static_cast<float>(i) + 0.5f) / kTurnSteps);
        return out;
    };
    static const std::array<std::uint32_t, kTurnSteps> colours[2] = {make(0), make(1)};
    return colours[variant == 0 ? 0 : 1];
}

// The turn (0 to 1, clockwise from straight up) towards (x, y), y down:
// atan2 by a polynomial good to 2e-6 radians, a fiftieth of a step of the
// 16-bit turn, and without branches so a row goes through in vector lanes.
inline float turn_towards(float x, float y) {
    const float ax = std::fabs(x), ay = std::fabs(y);
    const float big = std::max(ax, ay), small = std::min(ax, ay);
    const float a = big > 0 ? small / big : 0.0f, a2 = a * a;
    float r = a * (0.99997722f + a2 * (-0.33262284f + a2 * (0.19354039f + a2 * (-0.11642645f +
                                                                             a2 * (0.05264727f + a2 * -0.01171909f)))));
    r = ax > ay ? 1.5707964f - r : r;
    r = y > 0 ? 3.1415927f - r : r;
    r = x < 0 ? -r : r;
    const float u = r * (1 / 6.2831855f);
    return u < 0 ? u + 1 : u;
}

// A row's 16-bit turns from the centre, columns from..to: `column` is the
// box's first column from the centre's pixel, `dx`'s offset to the pixel's
// middle added to each.
inline void turns_row_plain(std::int64_t column, double to_middle_x, float dy, std::uint32_t from, std::uint32_t to,
                            std::uint16_t* turns) {
    for (std::uint32_t x = from; x < to; ++x) {
        const auto dx = static_cast<float>(static_cast<double>(column + x) + to_middle_x);
        const auto u = static_cast<std::int32_t>(turn_towards(dx, dy) * 65536 + 0.5f);
        turns[x] = static_cast<std::uint16_t>(u & 0xFFFF);
    }
}

#if defined(__x86_64__) && defined(__GNUC__)
// Eight columns at a time, each step of turn_towards in its lanes in the
// same order, so the turns come out the same to the bit.
__attribute__((target("avx2"))) void turns_row_wide(std::int64_t column, double to_middle_x, float dy,
                                                     std::uint32_t from, std::uint32_t to, std::uint16_t* turns) {
    std::uint32_t x = from;
    if (column + from >= INT32_MIN && column + to <= INT32_MAX) {
        const __m256 sign = _mm256_set1_ps(-0.0f), zero = _mm256_setzero_ps(), one = _mm256_set1_ps(1);
        const __m256 vy = _mm256_set1_ps(dy), ay = _mm256_andnot_ps(sign, vy);
        const __m256 below = _mm256_cmp_ps(vy, zero, _CMP_GT_OQ);
        const __m256d middle = _mm256_set1_pd(to_middle_x);
        const __m128i step = _mm_setr_epi32(0, 1, 2, 3);
        for (; x + 8 <= to; x += 8) {
            const auto first = static_cast<std::int32_t>(column + x);
            const __m128i c0 = _mm_add_epi32(_mm_set1_epi32(first), step);
            const __m128i c1 = _mm_add_epi32(c0, _mm_set1_epi32(4));
            const __m256 vx = _mm256_set_m128(_mm256_cvtpd_ps(_mm256_add_pd(_mm256_cvtepi32_pd(c1), middle)),
                                              _mm256_cvtpd_ps(_mm256_add_pd(_mm256_cvtepi32_pd(c0), middle)));
            const __m256 ax = _mm256_andnot_ps(sign, vx);
            // std::max and std::min: the first unless the second is larger
            // (smaller).
            const __m256 big = _mm256_blendv_ps(ax, ay, _mm256_cmp_ps(ax, ay, _CMP_LT_OQ));
            const __m256 small = _mm256_blendv_ps(ax, ay, _mm256_cmp_ps(ay, ax, _CMP_LT_OQ));
            const __m256 a = _mm256_and_ps(_mm256_div_ps(small, big), _mm256_cmp_ps(big, zero, _CMP_GT_OQ));
            const __m256 a2 = _mm256_mul_ps(a, a);
            __m256 p = _mm256_add_ps(_mm256_set1_ps(0.05264727f), _mm256_mul_ps(a2, _mm256_set1_ps(-0.01171909f)));
            p = _mm256_add_ps(_mm256_set1_ps(-0.11642645f), _mm256_mul_ps(a2, p));
            p = _mm256_add_ps(_mm256_set1_ps(0.19354039f), _mm256_mul_ps(a2, p));
            p = _mm256_add_ps(_mm256_set1_ps(-0.33262284f), _mm256_mul_ps(a2, p));
            p = _mm256_add_ps(_mm256_set1_ps(0.99997722f), _mm256_mul_ps(a2, p));
            __m256 r = _mm256_mul_ps(a, p);
            r = _mm256_blendv_ps(r, _mm256_sub_ps(_mm256_set1_ps(1.5707964f), r), _mm256_cmp_ps(ax, ay, _CMP_GT_OQ));
            r = _mm256_blendv_ps(r, _mm256_sub_ps(_mm256_set1_ps(3.1415927f), r), below);
            r = _mm256_blendv_ps(r, _mm256_xor_ps(r, sign), _mm256_cmp_ps(vx, zero, _CMP_LT_OQ));
            __m256 u = _mm256_mul_ps(r, _mm256_set1_ps(1 / 6.2831855f));
            u = _mm256_blendv_ps(u, _mm256_add_ps(u, one), _mm256_cmp_ps(u, zero, _CMP_LT_OQ));
            const __m256i k = _mm256_cvttps_epi32(_mm256_add_ps(_mm256_mul_ps(u, _mm256_set1_ps(65536)),
                                                                 _mm256_set1_ps(0.5f)));
            // The low 16 bits of each, as the plain way keeps them.
            const __m256i low = _mm256_and_si256(k, _mm256_set1_epi32(0xFFFF));
            const __m128i packed = _mm_packus_epi32(_mm256_castsi256_si128(low), _mm256_extracti128_si256(low, 1));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(turns + x), packed);
        }
    }
    turns_row_plain(column, to_middle_x, dy, x, to, turns);
}
#endif

void turns_row(std::int64_t column, double to_middle_x, float dy, std::uint32_t from, std::uint32_t to,
               std::uint16_t* turns) {
#if defined(__x86_64__) && defined(__GNUC__)
    static const bool wide = __builtin_cpu_supports("avx2");
    if (wide) return turns_row_wide(column, to_middle_x, dy, from, to, turns);
#endif
    turns_row_plain(column, to_middle_x, dy, from, to, turns);
}

// Columns from..to of a texture row wholly over the picture's pixels: its
// commonest pixels look the blend up, the others are blended.
struct OverRow {
    const std::uint16_t* turns;
    const std::uint8_t* kind;
    const std::uint32_t* below;
    const std::uint32_t* strong;
    const std::uint32_t* over;  // kCommon tables of kTurnSteps
    std::uint16_t behind;
    std::uint32_t common;  // kinds below it have a table
};

inline void over_row_plain(const OverRow& r, std::uint32_t from, std::uint32_t to, std::uint32_t* out) {
    for (std::uint32_t x = from; x < to; ++x) {
        const std::uint32_t i = static_cast<std::uint16_t>(r.turns[x] - r.behind) >> 4, k = r.kind[x];
        out[x] = k < r.common ? r.over[k * kTurnSteps + i] : blend_over(r.strong[i], r.below[x]);
    }
}

#if defined(__x86_64__) && defined(__GNUC__)
// Eight columns at a time, their tables' pixels gathered; eight holding one
// of the other pixels go the plain way.
__attribute__((target("avx2"))) void over_row_wide(const OverRow& r, std::uint32_t from, std::uint32_t to,
                                                    std::uint32_t* out) {
    const __m256i behind = _mm256_set1_epi32(r.behind), low16 = _mm256_set1_epi32(0xFFFF);
    const __m256i last = _mm256_set1_epi32(static_cast<int>(r.common) - 1);
    std::uint32_t x = from;
    for (; x + 8 <= to; x += 8) {
        const __m256i k = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(r.kind + x)));
        if (!_mm256_testz_si256(_mm256_cmpgt_epi32(k, last), _mm256_cmpgt_epi32(k, last))) {
            over_row_plain(r, x, x + 8, out);
            continue;
        }
        const __m256i t = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(r.turns + x)));
        const __m256i i = _mm256_srli_epi32(_mm256_and_si256(_mm256_sub_epi32(t, behind), low16), 4);
        const __m256i at = _mm256_add_epi32(_mm256_slli_epi32(k, 12), i);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + x),
                            _mm256_i32gather_epi32(reinterpret_cast<const int*>(r.over), at, 4));
    }
    over_row_plain(r, x, to, out);
}
#endif

// The first column from `from` on whose pixel is not `v`, or `to`.
std::uint32_t run_end(const std::uint32_t* row, std::uint32_t from, std::uint32_t to, std::uint32_t v) {
    std::uint32_t x = from;
#if defined(__SSE2__)
    const __m128i want = _mm_set1_epi32(static_cast<int>(v));
    for (; x + 4 <= to; x += 4) {
        const __m128i got = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + x));
        if (_mm_movemask_epi8(_mm_cmpeq_epi32(got, want)) != 0xFFFF) break;
    }
#endif
    while (x < to && row[x] == v) ++x;
    return x;
}

// Bytes from..to of a row `n` long set to k; the grid's short runs cost
// more in a call than in stores that run on past them, into the row's
// later runs, set after.
void fill_run(std::uint8_t* row, std::uint32_t from, std::uint32_t to, std::uint32_t n, std::uint8_t k) {
    std::uint32_t x = from;
#if defined(__SSE2__)
    const __m128i all = _mm_set1_epi8(static_cast<char>(k));
    for (; x < to && x + 16 <= n; x += 16) _mm_storeu_si128(reinterpret_cast<__m128i*>(row + x), all);
#endif
    if (x < to) std::memset(row + x, k, to - x);
}

// The alpha bytes of `n` premultiplied pixels.
void alphas_of(const std::uint32_t* pixels, std::uint32_t n, std::uint8_t* out) {
    std::uint32_t x = 0;
#if defined(__SSE2__)
    for (; x + 16 <= n; x += 16) {
        __m128i v[4];
        for (int k = 0; k < 4; ++k)
            v[k] = _mm_srli_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(pixels + x + 4 * k)), 24);
        const __m128i low = _mm_packs_epi32(v[0], v[1]), high = _mm_packs_epi32(v[2], v[3]);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x), _mm_packus_epi16(low, high));
    }
#endif
    for (; x < n; ++x) out[x] = static_cast<std::uint8_t>(pixels[x] >> 24);
}

void over_row(const OverRow& r, std::uint32_t from, std::uint32_t to, std::uint32_t* out) {
#if defined(__x86_64__) && defined(__GNUC__)
    static const bool wide = __builtin_cpu_supports("avx2");
    if (wide) return over_row_wide(r, from, to, out);
#endif
    over_row_plain(r, from, to, out);
}

// The kinds of the picture's rows from `from` on, by the kept commonest
// pixels.
void fill_kinds(TurningPixels& kept, const platform::CanvasImage& beneath, std::uint32_t from) {
    const auto uw = static_cast<std::uint32_t>(beneath.width), uh = static_cast<std::uint32_t>(beneath.height);
    const std::size_t n = kept.common_count;
    auto kind_of = [&](std::uint32_t v) {
        std::uint8_t k = 0;
        while (k < n && v != kept.common[k]) ++k;
        return k < n ? k : static_cast<std::uint8_t>(TurningPixels::kCommon);
    };
    for (std::uint32_t y = from; y < uh; ++y) {
        const auto* row = reinterpret_cast<const std::uint32_t*>(beneath.data + static_cast<std::size_t>(y) *
                                                                               static_cast<std::size_t>(beneath.stride));
        std::uint8_t* kind = kept.common_kind.data() + std::size_t{y} * uw;
        // A face is long runs of one pixel: a run's kind is its first's,
        // and its end is found four pixels a compare.
        for (std::uint32_t x = 0; x < uw;) {
            const std::uint32_t v = row[x];
            const std::uint32_t end = run_end(row, x + 1, uw, v);
            fill_run(kind, x, end, uw, kind_of(v));
            x = end;
        }
    }
}

}  // namespace

DrawResult fill_turning_pixels(FrameCanvas& fc, TurningPixels& kept, std::string_view key,
                               const platform::RectF& bounds, float cx, float cy,
                               const std::function<DrawResult()>& cover, int variant,
                               std::span<const platform::RectF> parts, float turn, float opacity,
                               const KeptPicture* under, std::string_view earlier, float alike_above) {
    platform::Canvas& target = *fc.target;
    const platform::Transform t = target.transform();
    const double s = target.dpi() / 96.0;
    char at[96], place[160];
    std::snprintf(at, sizeof at, "@%a,%a/%u", static_cast<double>(t.x0), static_cast<double>(t.y0),
                  static_cast<unsigned>(target.dpi()));
    std::snprintf(place, sizeof place, ":%a,%a:%d%s", static_cast<double>(cx), static_cast<double>(cy), variant, at);
    std::string full(key);
    full += place;
    const double centre_dx = (cx + t.x0) * s, centre_dy = (cy + t.y0) * s;
    const auto centre_x = static_cast<std::int32_t>(std::floor(centre_dx)),
               centre_y = static_cast<std::int32_t>(std::floor(centre_dy));
    const double phase_x = centre_dx - centre_x, phase_y = centre_dy - centre_y;
    if (kept.key != full) {
        const PixelBox box = covering(bounds, t, s);
        TurningPixels made{full, {}, box.left, box.top, static_cast<std::uint32_t>(std::max(box.right - box.left, 1)),
                           static_cast<std::uint32_t>(std::max(box.bottom - box.top, 1)), {}, {}, {}, {}, {}, {}, {}};
        const std::size_t n = std::size_t{made.width} * made.height;
        made.turns.assign(n, 0);
        made.known.assign(made.height, {});
        made.whole_from.assign(made.height, 0);
        made.whole_to.assign(made.height, 0);
        made.shape = std::string(key) + at;
        made.cover.assign(n, 0);
        // The earlier shape's rows alike with this one's, taken as they are.
        std::uint32_t rows = 0;
        if (!earlier.empty() && kept.shape.size() == earlier.size() + std::strlen(at) &&
            kept.shape.starts_with(earlier) && kept.shape.ends_with(at) && kept.left == made.left &&
            kept.top == made.top && kept.width == made.width &&
            kept.cover.size() == std::size_t{kept.width} * kept.height) {
            const std::int64_t alike = static_cast<std::int64_t>(std::floor((alike_above + t.y0) * s)) - made.top;
            rows = static_cast<std::uint32_t>(
                std::clamp<std::int64_t>(alike, 0, std::min(kept.height, made.height)));
            std::memcpy(made.cover.data(), kept.cover.data(), std::size_t{rows} * made.width);
            std::copy_n(kept.whole_from.begin(), rows, made.whole_from.begin());
            std::copy_n(kept.whole_to.begin(), rows, made.whole_to.begin());
        }
        // The shape's coverage below them, from the shape painted once in
        // white on whole device rows.
        if (rows < made.height) {
            const std::uint32_t painted_rows = made.height - rows;
            auto shape = TSR_TRY(
                target.make_similar(static_cast<float>(made.width / s), static_cast<float>(painted_rows / s)));
            shape->set_transform(translation(static_cast<float>(t.x0 - made.left / s),
                                             static_cast<float>(t.y0 - (std::int64_t{made.top} + rows) / s)));
            shape->clear({0, 0, 0, 0});
            fc.target = shape.get();
            const DrawResult painted = cover();
            fc.target = &target;
            if (!painted) return painted;
            auto image = TSR_TRY(platform::canvas_image(*shape));
            const std::uint32_t image_rows = std::min(painted_rows, static_cast<std::uint32_t>(std::max(image.height, 0))),
                                image_columns =
                                    std::min(made.width, static_cast<std::uint32_t>(std::max(image.width, 0)));
            for (std::uint32_t y = 0; y < image_rows; ++y)
                alphas_of(reinterpret_cast<const std::uint32_t*>(image.data + static_cast<std::size_t>(y) *
                                                                                 static_cast<std::size_t>(image.stride)),
                          image_columns, made.cover.data() + std::size_t{rows + y} * made.width);
        }
        for (std::uint32_t y = rows; y < made.height; ++y) {
            const std::uint8_t* row = made.cover.data() + std::size_t{y} * made.width;
            const std::uint8_t* const end_of_row = row + made.width;
            for (const std::uint8_t* at = row; at < end_of_row;) {
                at = std::find(at, end_of_row, std::uint8_t{255});
                if (at == end_of_row) break;
                const std::uint8_t* end = std::find_if(at, end_of_row, [](std::uint8_t v) { return v != 255; });
                const auto x = static_cast<std::uint32_t>(at - row), e = static_cast<std::uint32_t>(end - row);
                if (e - x > made.whole_to[y] - made.whole_from[y]) made.whole_from[y] = x, made.whole_to[y] = e;
                at = end;
            }
        }
        // The frame's own pixels are only wanted without a picture beneath.
        made.centre_x = centre_x, made.centre_y = centre_y;
        made.phase_x = phase_x, made.phase_y = phase_y;
        // Directions worked out about a centre at the same place in its
        // pixel, at the same offsets from the centre.
        auto take = [&](std::int32_t left, std::int32_t top, std::int32_t from_x, std::int32_t from_y,
                        std::uint32_t width, std::uint32_t height, const std::vector<std::uint16_t>& turns,
                        const std::vector<std::array<std::uint32_t, 4>>& known) {
            const std::int64_t sx = std::int64_t{made.left} - centre_x - (std::int64_t{left} - from_x),
                               sy = std::int64_t{made.top} - centre_y - (std::int64_t{top} - from_y);
            const std::int64_t from = std::max<std::int64_t>(-sx, 0),
                               to = std::min<std::int64_t>(std::int64_t{width} - sx, made.width);
            for (std::uint32_t y = 0; y < made.height && from < to; ++y) {
                const std::int64_t oy = std::int64_t{y} + sy;
                if (oy < 0 || oy >= height) continue;
                const std::size_t at = std::size_t{y} * made.width + static_cast<std::size_t>(from),
                                  was = static_cast<std::size_t>(oy) * width + static_cast<std::size_t>(from + sx);
                const auto count = static_cast<std::size_t>(to - from);
                std::memcpy(made.turns.data() + at, turns.data() + was, count * 2);
                std::size_t n_runs = 0;
                for (std::size_t k = 0; k < 4; k += 2) {
                    const std::int64_t kf = std::max<std::int64_t>(std::int64_t{known[oy][k]} - sx, from),
                                       kt = std::min<std::int64_t>(std::int64_t{known[oy][k + 1]} - sx, to);
                    if (kf >= kt) continue;
                    made.known[y][n_runs] = static_cast<std::uint32_t>(kf);
                    made.known[y][n_runs + 1] = static_cast<std::uint32_t>(kt);
                    n_runs += 2;
                }
            }
        };
        const bool same_place = kept.phase_x == phase_x && kept.phase_y == phase_y;
        const TurningPixels::Directions& other = kept.other;
        if (same_place && !kept.turns.empty())
            take(kept.left, kept.top, kept.centre_x, kept.centre_y, kept.width, kept.height, kept.turns, kept.known);
        else if (other.phase_x == phase_x && other.phase_y == phase_y && !other.turns.empty())
            take(other.left, other.top, other.centre_x, other.centre_y, other.width, other.height, other.turns,
                 other.known);
        if (!same_place && !kept.turns.empty())
            made.other = {kept.left,    kept.top,     kept.centre_x,          kept.centre_y,
                          kept.width,   kept.height,  kept.phase_x,           kept.phase_y,
                          std::move(kept.turns), std::move(kept.known)};
        else
            made.other = std::move(kept.other);
        // What was worked out for the picture beneath stays with it.
        made.under_key = std::move(kept.under_key);
        made.under_left = kept.under_left, made.under_top = kept.under_top;
        made.under_width = kept.under_width, made.under_height = kept.under_height;
        made.strong = std::move(kept.strong);
        made.tables_for = kept.tables_for;
        made.common = kept.common;
        made.common_count = kept.common_count;
        made.over_common = std::move(kept.over_common);
        made.common_kind = std::move(kept.common_kind);
        made.common_for = std::move(kept.common_for);
        kept = std::move(made);
    }
    // A pixel's direction is worked out the first time a part holds it; a
    // row keeps two runs of known columns, so a third one is joined to the
    // nearer by working out the columns between.
    // A direction depends on the pixel's offset from the centre's pixel
    // alone, whatever box it is worked out in.
    const double to_middle_x = 0.5 - phase_x, to_middle_y = 0.5 - phase_y;
    auto work_out = [&](std::uint32_t y, std::uint32_t from, std::uint32_t to) {
        std::uint16_t* turns = kept.turns.data() + std::size_t{y} * kept.width;
        const auto dy = static_cast<float>(static_cast<double>(std::int64_t{kept.top} + y - centre_y) + to_middle_y);
        turns_row(std::int64_t{kept.left} - centre_x, to_middle_x, dy, from, to, turns);
    };
    auto know = [&](std::uint32_t y, std::uint32_t from, std::uint32_t to) {
        std::array<std::uint32_t, 4>& runs = kept.known[y];
        std::array<std::pair<std::uint32_t, std::uint32_t>, 3> all;
        std::size_t n = 0;
        for (std::size_t k = 0; k < 4; k += 2)
            if (runs[k] < runs[k + 1]) all[n++] = {runs[k], runs[k + 1]};
        // The new run's columns that neither known run holds.
        std::uint32_t at = from;
        for (std::size_t k = 0; k < n && at < to; ++k) {
            if (all[k].second <= at) continue;
            if (all[k].first >= to) break;
            if (all[k].first > at) work_out(y, at, all[k].first);
            at = std::max(at, all[k].second);
        }
        if (at < to) work_out(y, at, to);
        // The runs joined where they meet or overlap.
        all[n++] = {from, to};
        std::sort(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n));
        std::size_t m = 0;
        for (std::size_t k = 1; k < n; ++k) {
            if (all[k].first <= all[m].second)
                all[m].second = std::max(all[m].second, all[k].second);
            else
                all[++m] = all[k];
        }
        n = m + 1;
        if (n == 3) {
            const std::size_t gap = all[1].first - all[0].second <= all[2].first - all[1].second ? 0 : 1;
            work_out(y, all[gap].second, all[gap + 1].first);
            all[gap].second = all[gap + 1].second;
            if (gap == 0) all[1] = all[2];
            n = 2;
        }
        runs = {};
        for (std::size_t k = 0; k < n; ++k) runs[2 * k] = all[k].first, runs[2 * k + 1] = all[k].second;
    };
    const auto& colours = turn_colours(variant);
    const auto behind = static_cast<std::uint16_t>(std::lround(static_cast<double>(turn) * 65536) & 0xFFFF);
    const float px = static_cast<float>(1 / s);
    const platform::Transform placement{px, 0, 0, px, kept.left * px - t.x0, kept.top * px - t.y0};

    // The picture beneath, when the texture is worked out over it: it must
    // hold the whole box. The texture's strength is an 8-bit alpha, as the
    // compositor takes it.
    const auto strength = static_cast<std::uint32_t>(std::lround(std::clamp(opacity, 0.0f, 1.0f) * 65535.0)) >> 8;
    constexpr std::size_t kCommon = TurningPixels::kCommon;
    platform::CanvasImage beneath{};
    if (under) {
        auto image = TSR_TRY(platform::canvas_image(*under->target));
        const bool holds = under->left <= kept.left && under->top <= kept.top &&
                           std::int64_t{kept.left} + kept.width <= std::int64_t{under->left} + image.width &&
                           std::int64_t{kept.top} + kept.height <= std::int64_t{under->top} + image.height;
        if (holds && image.width > 0 && image.height > 0) {
            beneath = image;
        } else {
            const platform::RectF whole{under->left * px, under->top * px, (under->left + image.width) * px,
                                        (under->top + image.height) * px};
            target.set_transform({});
            auto put = target.put_canvas_part(*under->target, {0, 0, image.width * px, image.height * px}, whole);
            target.set_transform(t);
            if (!put) return put;
            under = nullptr;
        }
    }
    const auto uw = static_cast<std::uint32_t>(beneath.width), uh = static_cast<std::uint32_t>(beneath.height);
    auto beneath_row = [&](std::uint32_t y) {
        return reinterpret_cast<const std::uint32_t*>(beneath.data + static_cast<std::size_t>(y) *
                                                                         static_cast<std::size_t>(beneath.stride));
    };
    // The part's pixels that lie in the kept box: columns, then rows.
    auto in_box = [&](const platform::RectF& part) {
        const PixelBox p = covering(part, t, s);
        return std::array<std::uint32_t, 4>{
            static_cast<std::uint32_t>(std::clamp<std::int64_t>(p.left - kept.left, 0, kept.width)),
            static_cast<std::uint32_t>(std::clamp<std::int64_t>(p.right - kept.left, 0, kept.width)),
            static_cast<std::uint32_t>(std::clamp<std::int64_t>(p.top - kept.top, 0, kept.height)),
            static_cast<std::uint32_t>(std::clamp<std::int64_t>(p.bottom - kept.top, 0, kept.height))};
    };
    // Over a picture, with parts one to a row (the bands of a wedge): the
    // frame's own pixels, when it lends them, take the picture and the
    // texture straight, nothing composed beforehand and copied after.
    std::optional<platform::LentPixels> lent;
    std::vector<std::uint32_t> row_from, row_to;
    if (under && kept.left >= 0 && kept.top >= 0) {
        row_from.assign(kept.height, 0);
        row_to.assign(kept.height, 0);
        bool one_a_row = true;
        for (const platform::RectF& part : parts) {
            const auto [x0, x1, y0, y1] = in_box(part);
            if (x1 <= x0 || y1 <= y0) continue;
            for (std::uint32_t y = y0; y < y1 && one_a_row; ++y) {
                one_a_row = row_from[y] == row_to[y];
                row_from[y] = x0, row_to[y] = x1;
            }
        }
        if (one_a_row) lent = target.lend_pixels();
    }
    // The rows of the kinds kept for the last picture beneath that this one
    // shares with it.
    std::uint32_t kinds_alike = 0;
    if (under) {
        if (kept.under_key != under->key || kept.under_left != under->left || kept.under_top != under->top ||
            kept.under_width != uw || kept.under_height != uh) {
            if (!under->alike_of.empty() && kept.common_for == under->alike_of && kept.under_left == under->left &&
                kept.under_top == under->top && kept.under_width == uw &&
                kept.common_kind.size() == std::size_t{uw} * kept.under_height)
                kinds_alike = static_cast<std::uint32_t>(
                    std::clamp<std::int64_t>(under->alike_rows, 0, std::min(uh, kept.under_height)));
            kept.under_key = under->key;
            kept.under_left = under->left, kept.under_top = under->top;
            kept.under_width = uw, kept.under_height = uh;
            kept.composed.clear();
        }
        if (lent) {
            // What is composed goes stale: made again when next wanted.
            kept.composed.clear();
        } else if (kept.composed.size() != std::size_t{uw} * uh) {
            kept.composed.resize(std::size_t{uw} * uh);
            for (std::uint32_t y = 0; y < uh; ++y)
                std::memcpy(kept.composed.data() + std::size_t{y} * uw, beneath_row(y), std::size_t{uw} * 4);
            kept.worked_from.assign(uh, 0);
            kept.worked_to.assign(uh, 0);
            kept.worked_in.assign(uh, 0);
            kept.pass = 0;
        }
        if (!lent && ++kept.pass == 0) std::ranges::fill(kept.worked_in, 0), kept.pass = 1;
        // The colours at the strength, and blended over the picture's two
        // commonest pixels (a face's own colour and its lines').
        const std::uint32_t tables_for = strength << 8 | static_cast<std::uint32_t>(variant);
        bool tables_stale = false;
        if (kept.strong.size() != kTurnSteps || kept.tables_for != tables_for) {
            kept.strong.resize(kTurnSteps);
            for (std::uint32_t i = 0; i < kTurnSteps; ++i) kept.strong[i] = times_cover(colours[i], strength);
            kept.tables_for = tables_for;
            tables_stale = true;
        }
        if (kept.common_for != kept.under_key && kinds_alike > 0) {
            // The same commonest pixels stand for the rows below too.
            kept.common_kind.resize(std::size_t{uw} * uh);
            fill_kinds(kept, beneath, kinds_alike);
            kept.common_for = kept.under_key;
        } else if (kept.common_for != kept.under_key) {
            std::vector<std::pair<std::uint32_t, std::uint32_t>> counts;  // pixel, times seen
            for (std::uint32_t y = uh / 2 % 7; y < uh; y += 7)
                for (std::uint32_t x = y % 5; x < uw; x += 5) {
                    const std::uint32_t v = beneath_row(y)[x];
                    auto it = std::ranges::find_if(counts, [v](const auto& c) { return c.first == v; });
                    if (it != counts.end())
                        ++it->second;
                    else if (counts.size() < 64)
                        counts.push_back({v, 1});
                }
            std::ranges::sort(counts, [](const auto& l, const auto& r) { return l.second > r.second; });
            // Fewer colours than kept: the rest stand for none.
            const std::size_t n = std::min(counts.size(), kCommon);
            for (std::size_t k = 0; k < kCommon; ++k) kept.common[k] = k < n ? counts[k].first : 0;
            kept.common_count = n;
            kept.common_kind.resize(std::size_t{uw} * uh);
            fill_kinds(kept, beneath, 0);
            kept.common_for = kept.under_key;
            tables_stale = true;
        }
        if (tables_stale) {
            kept.over_common.resize(kCommon * kTurnSteps);
            for (std::size_t k = 0; k < kCommon; ++k)
                for (std::uint32_t i = 0; i < kTurnSteps; ++i)
                    kept.over_common[k * kTurnSteps + i] = blend_over(kept.strong[i], kept.common[k]);
        }
    }
    auto restore = [&](std::uint32_t row, std::uint32_t from, std::uint32_t to) {
        if (from < to)
            std::memcpy(kept.composed.data() + std::size_t{row} * kept.under_width + from, beneath_row(row) + from,
                        std::size_t{to - from} * 4);
    };
    const std::uint32_t ux = static_cast<std::uint32_t>(kept.left - kept.under_left),
                        uy = static_cast<std::uint32_t>(kept.top - kept.under_top);
    auto know_row = [&](std::uint32_t y, std::uint32_t x0, std::uint32_t x1) {
        if (const auto& runs = kept.known[y]; !(x0 >= runs[0] && x1 <= runs[1]) && !(x0 >= runs[2] && x1 <= runs[3]))
            know(y, x0, x1);
    };
    // Row y's columns x0 to x1 over the picture's own pixels, as the frame
    // would blend them, into out (column x at out[x]); its commonest pixels
    // look the blend up.
    auto over_picture = [&](std::uint32_t y, std::uint32_t x0, std::uint32_t x1, std::uint32_t* out) {
        const std::size_t row = std::size_t{y} * kept.width;
        const std::uint16_t* turns = kept.turns.data() + row;
        const std::uint8_t* cover = kept.cover.data() + row;
        const std::uint32_t a = std::clamp(kept.whole_from[y], x0, x1), b = std::clamp(kept.whole_to[y], a, x1);
        auto colour = [&](std::uint32_t x) { return static_cast<std::uint16_t>(turns[x] - behind) >> 4; };
        const std::uint32_t* below = beneath_row(uy + y) + ux;
        const std::uint32_t* strong = kept.strong.data();
        const std::uint32_t* over = kept.over_common.data();
        const std::uint8_t* kind = kept.common_kind.data() + std::size_t{uy + y} * uw + ux;
        auto edge = [&](std::uint32_t from, std::uint32_t to) {
            for (std::uint32_t x = from; x < to; ++x)
                out[x] = cover[x] == 0
                             ? below[x]
                             : blend_over(times_cover(times_cover(colours[colour(x)], cover[x]), strength), below[x]);
        };
        edge(x0, a);
        over_row({turns, kind, below, strong, over, behind, static_cast<std::uint32_t>(kCommon)}, a, b, out);
        edge(b, x1);
    };
    if (lent) {
        for (std::uint32_t y = 0; y < kept.height; ++y)
            if (row_from[y] < row_to[y]) know_row(y, row_from[y], row_to[y]);
        const std::int64_t ul = kept.under_left, ut = kept.under_top;
        for (const platform::LentPixels::Box& box : lent->boxes) {
            const std::int64_t l = std::max<std::int64_t>(box.left, ul), r = std::min<std::int64_t>(box.right, ul + uw);
            const std::int64_t top = std::max<std::int64_t>(box.top, ut),
                               bottom = std::min<std::int64_t>(box.bottom, ut + uh);
            for (std::int64_t dy = top; l < r && dy < bottom; ++dy) {
                auto* dst = reinterpret_cast<std::uint32_t*>(lent->data + dy * lent->stride);
                const std::uint32_t* below = beneath_row(static_cast<std::uint32_t>(dy - ut));
                auto put = [&](std::int64_t from, std::int64_t to) {
                    if (from < to)
                        std::memcpy(dst + from, below + (from - ul), static_cast<std::size_t>(to - from) * 4);
                };
                // This row's texture, in the frame's columns.
                std::int64_t f = l, e = l;
                const std::int64_t y = dy - kept.top;
                if (y >= 0 && y < kept.height && row_from[y] < row_to[y]) {
                    f = std::clamp<std::int64_t>(kept.left + row_from[y], l, r);
                    e = std::clamp<std::int64_t>(kept.left + row_to[y], f, r);
                }
                put(l, f);
                if (f < e)
                    over_picture(static_cast<std::uint32_t>(y), static_cast<std::uint32_t>(f - kept.left),
                                 static_cast<std::uint32_t>(e - kept.left), dst + kept.left);
                put(e, r);
            }
        }
        target.pixels_written();
        return {};
    }

    // Whole pixels: the clip of rectangles on the grid costs nothing, and
    // all the parts go in one copy.
    platform::CanvasPath on;
    for (const platform::RectF& part : parts) {
        const auto [x0, x1, y0, y1] = in_box(part);
        if (x1 <= x0 || y1 <= y0) continue;
        for (std::uint32_t y = y0; y < y1; ++y) {
            const std::size_t row = std::size_t{y} * kept.width;
            std::uint16_t* turns = kept.turns.data() + row;
            const std::uint8_t* cover = kept.cover.data() + row;
            know_row(y, x0, x1);
            const std::uint32_t a = std::clamp(kept.whole_from[y], x0, x1), b = std::clamp(kept.whole_to[y], a, x1);
            auto colour = [&](std::uint32_t x) { return static_cast<std::uint16_t>(turns[x] - behind) >> 4; };
            if (under) {
                over_picture(y, x0, x1, kept.composed.data() + std::size_t{uy + y} * uw + ux);
                // What the last frame worked out beyond this span is taken
                // off again, once a row.
                const std::uint32_t r = uy + y, f = ux + x0, e = ux + x1;
                std::uint32_t &wf = kept.worked_from[r], &we = kept.worked_to[r];
                if (kept.worked_in[r] != kept.pass) {
                    restore(r, wf, std::min(we, f));
                    restore(r, std::max(wf, e), we);
                    kept.worked_in[r] = kept.pass;
                    wf = f, we = e;
                } else {
                    wf = std::min(wf, f), we = std::max(we, e);
                }
            } else {
                if (kept.pixels.size() != std::size_t{kept.width} * kept.height)
                    kept.pixels.assign(std::size_t{kept.width} * kept.height, 0);
                std::uint32_t* out = kept.pixels.data() + row;
                auto edge = [&](std::uint32_t from, std::uint32_t to) {
                    for (std::uint32_t x = from; x < to; ++x)
                        out[x] = cover[x] == 0 ? 0 : times_cover(colours[colour(x)], cover[x]);
                };
                edge(x0, a);
                for (std::uint32_t x = a; x < b; ++x) out[x] = colours[colour(x)];
                edge(b, x1);
            }
        }
        if (under) continue;
        const platform::RectF r{(kept.left + x0) * px - t.x0, (kept.top + y0) * px - t.y0,
                                (kept.left + x1) * px - t.x0, (kept.top + y1) * px - t.y0};
        add_box(on, r);
    }
    if (under) {
        // Rows this frame left alone lose the last frame's texture.
        for (std::uint32_t r = 0; r < uh; ++r)
            if (kept.worked_in[r] != kept.pass && kept.worked_from[r] < kept.worked_to[r]) {
                restore(r, kept.worked_from[r], kept.worked_to[r]);
                kept.worked_from[r] = kept.worked_to[r] = 0;
            }
        const platform::RectF box{kept.under_left * px - t.x0, kept.under_top * px - t.y0,
                                  (kept.under_left + uw) * px - t.x0, (kept.under_top + uh) * px - t.y0};
        platform::CanvasPath whole;
        add_box(whole, box);
        const platform::Transform at{px, 0, 0, px, box.left, box.top};
        return target.put_path_image(whole, {kept.composed.data(), uw, uh}, at);
    }
    if (on.segments.empty()) return {};
    return target.fill_path_image(on, {kept.pixels.data(), kept.width, kept.height}, placement, opacity);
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

namespace {

// One row of a written gradient: pixel i takes the colour at
// start + inc * i (cut to a whole step) of the line, the end colours beyond
// the table of colours between first and last.
struct GradientRow {
    std::uint32_t* out;
    std::int32_t n;
    std::int64_t start;
    double inc;
    const std::uint32_t* colours;
    std::int64_t first, last;
    std::uint32_t before, beyond;
};

void gradient_row_plain(const GradientRow& r, std::int32_t from) {
    for (std::int32_t i = from; i < r.n; ++i) {
        const std::int64_t at = r.start + static_cast<std::int64_t>(r.inc * i);
        r.out[i] = at < r.first ? r.before : at >= r.last ? r.beyond : r.colours[static_cast<std::size_t>(at - r.first)];
    }
}

#if defined(__x86_64__) && defined(__GNUC__)
// Eight pixels a step: the same double products, cut the same way, and the
// colours gathered from the table.
__attribute__((target("avx2"))) void gradient_row_wide(const GradientRow& r) {
    const std::int64_t base = r.start - r.first, size = r.last - r.first;
    constexpr std::int64_t kRoom = std::int64_t{1} << 30;
    if (size <= 0 || size > kRoom || base < -kRoom || base > kRoom || !(std::fabs(r.inc) * r.n < 1e9))
        return gradient_row_plain(r, 0);
    const __m256i vbase = _mm256_set1_epi32(static_cast<int>(base)), top = _mm256_set1_epi32(static_cast<int>(size - 1));
    const __m256i zero = _mm256_setzero_si256();
    const __m256i vbefore = _mm256_set1_epi32(static_cast<int>(r.before)), vbeyond = _mm256_set1_epi32(static_cast<int>(r.beyond));
    const __m256d inc = _mm256_set1_pd(r.inc), eight = _mm256_set1_pd(8);
    __m256d lo = _mm256_setr_pd(0, 1, 2, 3), hi = _mm256_setr_pd(4, 5, 6, 7);
    std::int32_t i = 0;
    for (; i + 8 <= r.n; i += 8) {
        const __m128i a = _mm256_cvttpd_epi32(_mm256_mul_pd(inc, lo)), b = _mm256_cvttpd_epi32(_mm256_mul_pd(inc, hi));
        const __m256i at = _mm256_add_epi32(vbase, _mm256_set_m128i(b, a));
        const __m256i below = _mm256_cmpgt_epi32(zero, at), past = _mm256_cmpgt_epi32(at, top);
        const __m256i index = _mm256_min_epi32(_mm256_max_epi32(at, zero), top);
        __m256i px = _mm256_i32gather_epi32(reinterpret_cast<const int*>(r.colours), index, 4);
        px = _mm256_blendv_epi8(px, vbefore, below);
        px = _mm256_blendv_epi8(px, vbeyond, past);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(r.out + i), px);
        lo = _mm256_add_pd(lo, eight);
        hi = _mm256_add_pd(hi, eight);
    }
    gradient_row_plain(r, i);
}
#endif

void gradient_row(const GradientRow& r) {
#if defined(__x86_64__) && defined(__GNUC__)
    static const bool wide = __builtin_cpu_supports("avx2");
    if (wide) return gradient_row_wide(r);
#endif
    gradient_row_plain(r, 0);
}

// The gradient of fill_linear_gradient worked out here into the whole
// pixels `inner` of the picture (moved by `t`, on `dpi`), each as the canvas
// works it out within a level: stops as 16-bit colours, straight colours
// mixed then multiplied by their alpha, the end colours held beyond.
void write_linear_gradient(const platform::LentPixels& lent, const PixelBox& inner, const platform::Transform& t,
                           float dpi, const GradientLine& line, const std::vector<platform::GradientStop>& stops) {
    // Each run between two stops as colour = slope * at + base, in 0..1.
    struct Run {
        std::int64_t from, to;  // 1/65536 of the line
        float as, ab, rs, rb, gs, gb, bs, bb;
    };
    struct Stop {
        std::int64_t at;
        float a, r, g, b;  // 0..255
    };
    std::vector<Stop> ends;
    auto unit_clamped = [](float v) { return std::clamp(static_cast<double>(v), 0.0, 1.0); };
    auto short_of = [&](float v) {
        return static_cast<float>(static_cast<std::uint32_t>(unit_clamped(v) * 65535.0 + 0.5)) * (1.0f / 257.0f);
    };
    for (const platform::GradientStop& s : stops)
        ends.push_back({static_cast<std::int64_t>(std::lround(unit_clamped(s.position) * 65536.0)), short_of(s.colour.a),
                        short_of(s.colour.r), short_of(s.colour.g), short_of(s.colour.b)});
    std::stable_sort(ends.begin(), ends.end(), [](const Stop& a, const Stop& b) { return a.at < b.at; });
    std::vector<Run> runs;
    constexpr std::int64_t kFar = std::numeric_limits<std::int64_t>::max() / 4;
    auto flat = [&](std::int64_t from, std::int64_t to, const Stop& s) {
        runs.push_back({from, to, 0, s.a / 255.0f, 0, s.r / 255.0f, 0, s.g / 255.0f, 0, s.b / 255.0f});
    };
    flat(-kFar, ends.front().at, ends.front());
    for (std::size_t i = 1; i < ends.size(); ++i) {
        const Stop &l = ends[i - 1], &r = ends[i];
        if (r.at <= l.at) continue;
        const float lx = static_cast<float>(l.at) * (1.0f / 65536.0f);
        const float rx = static_cast<float>(r.at) * (1.0f / 65536.0f);
        const float w = 1.0f / (rx - lx);
        auto base = [&](float a, float b) { return (a * rx - b * lx) * w * (1.0f / 255.0f); };
        auto slope = [&](float a, float b) { return (b - a) * w * (1.0f / 255.0f); };
        runs.push_back({l.at, r.at, slope(l.a, r.a), base(l.a, r.a), slope(l.r, r.r), base(l.r, r.r), slope(l.g, r.g),
                        base(l.g, r.g), slope(l.b, r.b), base(l.b, r.b)});
    }
    flat(ends.back().at, kFar, ends.back());
    // On 16.16 fixed points, as the canvas's gradients are: the line's ends,
    // each pixel's centre mapped back to DIP, and the step from pixel to pixel.
    auto fixed = [](double v) { return static_cast<std::int64_t>(std::nearbyint(v * 65536.0)); };
    const std::int64_t x0 = fixed(line.x0), y0 = fixed(line.y0);
    const std::int64_t dx = fixed(line.x1) - x0, dy = fixed(line.y1) - y0;
    const double l = static_cast<double>(dx * dx + dy * dy);
    const double s = dpi / 96.0;
    const std::int64_t unit = fixed(1.0 / s), mx = fixed(-t.x0), my = fixed(-t.y0);
    const double invden = l > 0 ? 65536.0 / l : 0;
    const double inc = static_cast<double>(dx * unit) * invden;
    auto colour = [](const Run& run, std::int64_t at) {
        const float y = static_cast<float>(static_cast<std::int32_t>(at)) * (1.0f / 65536.0f);
        const float a = run.as * y + run.ab;
        const float r = a * (run.rs * y + run.rb), g = a * (run.gs * y + run.gb), b = a * (run.bs * y + run.bb);
        auto eight = [](float v) {
            return static_cast<std::uint32_t>(static_cast<std::int32_t>(v * 255.0f + 0.5f)) & 0xff;
        };
        return eight(a) << 24 | eight(r) << 16 | eight(g) << 8 | eight(b);
    };
    // Every point of the line between the end stops looked up, worked out
    // once for the stops (a growing card keeps them); beyond them the end
    // colours.
    const std::int64_t first = ends.front().at, last = ends.back().at;
    const std::uint32_t before = colour(runs.front(), first), beyond = colour(runs.back(), last);
    thread_local std::vector<std::uint32_t> kept_colours;  // render thread only
    thread_local std::vector<platform::GradientStop> kept_for;
    std::vector<std::uint32_t>& colours = kept_colours;
    if (kept_for != stops || colours.size() != static_cast<std::size_t>(last - first)) {
        colours.resize(static_cast<std::size_t>(last - first));
        for (const Run& run : runs) {
            const std::int64_t from = std::max(run.from, first), to = std::min(run.to, last);
            std::uint32_t* out = colours.data() + (from - first);
            // A plain loop, which the compiler works several points at a time.
            for (std::int64_t i = 0; i < to - from; ++i) out[i] = colour(run, from + i);
        }
        kept_for = stops;
    }
    for (std::int32_t y = inner.top; y < inner.bottom; ++y) {
        auto* row = reinterpret_cast<std::uint32_t*>(lent.data + static_cast<std::ptrdiff_t>(y) * lent.stride);
        auto back = [&](std::int64_t device, std::int64_t move) {
            return (unit * (device * 65536 + 32768) + move * 65536 + 32768) >> 16;
        };
        const std::int64_t vx = back(inner.left, mx), vy = back(y, my);
        const auto start = static_cast<std::int64_t>(
            static_cast<double>(dx * vx + dy * vy - (dx * x0 + dy * y0)) * invden);
        gradient_row({row + inner.left, inner.right - inner.left, start, inc, colours.data(), first, last, before, beyond});
    }
}

// What fill_linear_gradient paints on a clear picture: the pixels the
// rectangle covers whole written here, the part-covered rim left to the
// canvas, which costs a frame of a few pixels instead of the whole picture.
DrawResult paint_linear_gradient(FrameCanvas& fc, const platform::RectF& rect, float angle,
                                 const std::vector<platform::GradientStop>& stops) {
    platform::Canvas& picture = *fc.target;
    const platform::Transform t = picture.transform();
    const double s = picture.dpi() / 96.0;
    const auto w = static_cast<std::int32_t>(picture.pixel_width());
    const auto h = static_cast<std::int32_t>(picture.pixel_height());
    const PixelBox whole = covering(rect, t, s), in = inside(rect, t, s);
    const PixelBox outer{std::max(whole.left, 0), std::max(whole.top, 0), std::min(whole.right, w),
                         std::min(whole.bottom, h)};
    const PixelBox inner{std::max(in.left, outer.left), std::max(in.top, outer.top), std::min(in.right, outer.right),
                         std::min(in.bottom, outer.bottom)};
    if (!moves_only(t) || stops.empty() || inner.empty()) return fill_linear_gradient(fc, rect, angle, stops);
    auto dip = [&](std::int32_t px) { return static_cast<float>(px / s); };
    auto user = [&](const PixelBox& b) {
        return platform::RectF{dip(b.left) - t.x0, dip(b.top) - t.y0, dip(b.right) - t.x0, dip(b.bottom) - t.y0};
    };
    picture.push_clip(user(inner));
    const std::optional<platform::LentPixels> lent = picture.lend_pixels();
    const bool lent_inner = lent && lent->boxes.size() == 1 && lent->boxes[0].left == inner.left &&
                            lent->boxes[0].top == inner.top && lent->boxes[0].right == inner.right &&
                            lent->boxes[0].bottom == inner.bottom;
    if (lent_inner) {
        write_linear_gradient(*lent, inner, t, picture.dpi(), linear_gradient_line(rect, angle), stops);
        picture.pixels_written();
    }
    picture.pop_clip();
    if (!lent_inner) return fill_linear_gradient(fc, rect, angle, stops);
    // The rim as parts of the rectangle itself, not clipped from it: a clip
    // would change how much of a rim pixel the canvas finds covered.
    const platform::RectF i = user(inner);
    const platform::RectF rim[] = {{rect.left, rect.top, rect.right, i.top},
                                   {rect.left, i.bottom, rect.right, rect.bottom},
                                   {rect.left, i.top, i.left, i.bottom},
                                   {i.right, i.top, rect.right, i.bottom}};
    const GradientLine line = linear_gradient_line(rect, angle);
    for (const platform::RectF& part : rim) {
        if (!(part.right > part.left) || !(part.bottom > part.top)) continue;
        if (auto r = picture.fill_rect_gradient(part, {line.x0, line.y0, line.x1, line.y1, stops}); !r) return r;
    }
    return {};
}

}  // namespace

tsr::Result<std::optional<GradientPixels>> kept_gradient(FrameCanvas& fc, const platform::RectF& rect, float angle,
                                                         const std::vector<platform::GradientStop>& stops) {
    if (!fc.keep_pictures || !moves_only(fc.target->transform())) return std::nullopt;
    // Each value by its bits: formatting them as text costs more than the
    // lookup it names, twice a frame on a moving card.
    std::string key = "gradient:";
    key.reserve(key.size() + 9 * (5 + 5 * stops.size()));
    auto add = [&key](float v, char after) {
        char digits[9];
        const auto end = std::to_chars(digits, digits + sizeof digits, std::bit_cast<std::uint32_t>(v), 16).ptr;
        key.append(digits, end);
        key += after;
    };
    add(rect.left, ','), add(rect.top, ','), add(rect.right, ','), add(rect.bottom, ':'), add(angle, ';');
    for (const auto& stop : stops) {
        add(stop.position, ':'), add(stop.colour.r, ','), add(stop.colour.g, ',');
        add(stop.colour.b, ','), add(stop.colour.a, ';');
    }
    const KeptPicture* kept =
        TSR_TRY(kept_picture(fc, key, rect, [&] { return paint_linear_gradient(fc, rect, angle, stops); }));
    auto image = platform::canvas_image(*kept->target);
    if (!image || image->stride != image->width * 4) return std::nullopt;
    return GradientPixels{reinterpret_cast<const std::uint32_t*>(image->data), static_cast<std::uint32_t>(image->width),
                          static_cast<std::uint32_t>(image->height), kept->left, kept->top};
}

tsr::Result<bool> put_gradient_in_place(FrameCanvas& fc, const platform::RectF& rect, float angle,
                                        const std::vector<platform::GradientStop>& stops,
                                        std::span<const platform::RectF> boxes) {
    const std::optional<GradientPixels> kept = TSR_TRY(kept_gradient(fc, rect, angle, stops));
    if (!kept) return false;
    const GradientPixels& g = *kept;
    platform::Canvas& target = *fc.target;
    target.push_clip_rects(boxes);
    const std::optional<platform::LentPixels> lent = target.lend_pixels();
    bool fits = lent.has_value();
    if (lent)
        for (const auto& b : lent->boxes)
            fits = fits && b.left >= g.left && b.top >= g.top && b.right <= g.left + std::int64_t{g.width} &&
                   b.bottom <= g.top + std::int64_t{g.height};
    if (fits && !lent->boxes.empty()) {
        for (const auto& b : lent->boxes)
            for (int y = b.top; y < b.bottom; ++y)
                std::memcpy(lent->data + static_cast<std::ptrdiff_t>(y) * lent->stride + std::ptrdiff_t{b.left} * 4,
                            g.pixels + static_cast<std::size_t>(y - g.top) * g.width + (b.left - g.left),
                            static_cast<std::size_t>(b.right - b.left) * 4);
        target.pixels_written();
    }
    target.pop_clip();
    return fits;
}

DrawResult fill_path_with_gradient(FrameCanvas& fc, const platform::CanvasPath& path, const platform::RectF& rect,
                                   float angle, std::vector<platform::GradientStop> stops) {
    platform::Canvas& target = *fc.target;
    const platform::Transform t = target.transform();
    auto through_layer = [&] {
        target.push_layer({&path, nullptr}, 1);
        DrawResult r = fill_linear_gradient(fc, rect, angle, stops);
        auto popped = target.pop_layer();
        if (!r) return r;
        return popped;
    };
    const std::optional<GradientPixels> kept = TSR_TRY(kept_gradient(fc, rect, angle, stops));
    if (!kept) return through_layer();
    const float px = 96.0f / target.dpi();
    const platform::Transform placement{px, 0, 0, px, kept->left * px - t.x0, kept->top * px - t.y0};
    return target.fill_path_image(path, {kept->pixels, kept->width, kept->height}, placement, 1);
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
    auto made = TSR_TRY(layout_in_font(tc, text, style, *tc.fonts.default_font));
    CachedText layout(std::move(made));
    tc.cache.insert(key, text, layout);
    return layout;
}

DrawResult draw_skin_text_line(FrameCanvas& fc, std::string_view text, const platform::RectF& rect, float size,
                               std::uint16_t weight, Rgba colour) {
    auto layout = TSR_TRY(layout_skin_text(fc, text, size, weight, 0));
    const float h = layout->metrics().height;
    return draw_text_layout(fc, *layout, rect.left, rect.top + (rect.height() - h) / 2, colour);
}

DrawResult draw_small_label(FrameCanvas& fc, std::string_view text, float x, float y, const LabelStyle& style) {
    auto layout = TSR_TRY(layout_skin_text(fc, text, 8, 400, 1));
    const float w = layout->metrics().width, h = layout->metrics().height;
    if (auto r = fill_rounded_rect(fc, {x, y, x + w + 2 * style.padding, y + h + 4}, 3, style.fill); !r) return r;
    return draw_text_layout(fc, *layout, x + style.padding, y + 2, style.text);
}

}  // namespace tsr
