/*
 * Records a frame's canvas calls as a list of ops, finds where two such lists would paint
 * differently, and replays a list whole or only over those places. The recorder mirrors the
 * transform, the clips and the layer depth so that it can give a draw its bounds in the window
 * while nothing is painted yet. An op carries a print, a hash of its arguments, and a function
 * that makes the call again on a real canvas. picture_changes walks two pictures op by op, and its
 * answer goes to replay_picture, where nullopt means draw everything and an empty list means draw
 * nothing.
 */
#include "subtitle/frame_picture.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <span>
#include <string_view>

namespace tsr {

namespace {

using platform::CanvasResult;
using platform::RectF;

// Ink reaches a little past the boxes of glyphs and the edges of shapes
// (antialiasing, overhangs, accents above a tight line height).
constexpr float kTextReach = 8;
constexpr float kEdgeReach = 1;

// A running 64-bit hash that depends on the order of what is added. Matching prints are taken as
// the same call, so an argument that alters the pixels has to be added; a text's content and fades
// are the exception, as text_changes compares those itself.
class Print {
  public:
    Print& add(std::uint64_t v) {
        h_ ^= v + 0x9e3779b97f4a7c15ull + (h_ << 6) + (h_ >> 2);
        h_ *= 1099511628211ull;
        return *this;
    }
    // Floats go in by their bits, so 0.0 and -0.0 give different prints. That costs a needless
    // redraw at worst.
    Print& add(float v) { return add(static_cast<std::uint64_t>(std::bit_cast<std::uint32_t>(v))); }
    Print& add(const RectF& r) { return add(r.left).add(r.top).add(r.right).add(r.bottom); }
    Print& add(const platform::Rgba& c) { return add(c.r).add(c.g).add(c.b).add(c.a); }
    Print& add(const platform::Transform& t) { return add(t.xx).add(t.yx).add(t.xy).add(t.yy).add(t.x0).add(t.y0); }
    Print& add(const platform::CanvasPath& p) {
        add(static_cast<std::uint64_t>(p.segments.size()));
        for (const platform::PathSegment& s : p.segments)
            add(static_cast<std::uint64_t>(s.kind)).add(s.x1).add(s.y1).add(s.x2).add(s.y2).add(s.x3).add(s.y3);
        return *this;
    }
    // A canvas by identity and revision; one that does not count its
    // revisions never draws alike twice.
    Print& add(const platform::Canvas& c) {
        // Revision 0 stands for a canvas that does not count. The complement takes the made-up
        // numbers from the top of the range, ~1 and then ~2, far from small real revisions.
        static std::uint64_t uncounted = 0;
        add(static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(&c)));
        return add(c.revision() ? c.revision() : ~++uncounted);
    }
    std::uint64_t value() const { return h_; }

  private:
    std::uint64_t h_ = 1469598103934665603ull;
};

// Goes first into a print, so that two kinds of call with the same arguments, such as a plain and
// a styled stroke, hash apart.
enum Call : std::uint64_t {
    kClear = 1, kFillRect, kStrokeRect, kTransform, kText, kClip, kClipRects, kPopClip, kCanvas, kFillPath,
    kStrokePath, kGradient, kDashed, kImage, kLayer, kPopLayer, kCanvasPart, kStyled
};

RectF unite(const RectF& a, const RectF& b) {
    return {std::min(a.left, b.left), std::min(a.top, b.top), std::max(a.right, b.right), std::max(a.bottom, b.bottom)};
}
// Rectangles that lie apart give an inverted result: 0..10 with 20..30 gives left 20 and right 10.
// Further intersecting keeps it inverted, and empty() is the test for it.
RectF intersect(const RectF& a, const RectF& b) {
    return {std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right), std::min(a.bottom, b.bottom)};
}
// Written with negations so that a NaN edge counts as empty too.
bool empty(const RectF& r) { return !(r.right > r.left) || !(r.bottom > r.top); }
RectF inflate(const RectF& r, float by) { return {r.left - by, r.top - by, r.right + by, r.bottom + by}; }
RectF moved(const RectF& r, float x, float y) { return {r.left + x, r.top + y, r.right + x, r.bottom + y}; }

// The upright box around the four mapped corners. Under a turn it is larger than the shape itself:
// a square of side 10 turned by 45 degrees gets a box about 14.1 wide.
RectF mapped(const platform::Transform& t, const RectF& r) {
    const std::array<float, 4> xs{t.map_x(r.left, r.top), t.map_x(r.right, r.top), t.map_x(r.right, r.bottom),
                                  t.map_x(r.left, r.bottom)};
    const std::array<float, 4> ys{t.map_y(r.left, r.top), t.map_y(r.right, r.top), t.map_y(r.right, r.bottom),
                                  t.map_y(r.left, r.bottom)};
    return {std::ranges::min(xs), std::ranges::min(ys), std::ranges::max(xs), std::ranges::max(ys)};
}

std::uint32_t byte_at(std::string_view text, std::uint32_t units) {
    return static_cast<std::uint32_t>(platform::utf8_index_of_utf16(text, units));
}

struct ByteFade {
    std::uint32_t start, end;  // bytes of the text, or of a line from its start
    float alpha;
    bool operator==(const ByteFade&) const = default;
};

// Turns the fades' UTF-16 positions into byte ranges, the unit in which lines are given. The
// length is counted from the fade's own first byte: in "éab" a fade of start 1 and length 1 covers
// bytes 2 to 3, since é takes two bytes but one unit.
std::vector<ByteFade> byte_fades(const PictureOp& op) {
    std::vector<ByteFade> out;
    const std::string_view text = op.text->text();
    platform::Utf16Offsets byte_of(text);
    for (const platform::TextFade& f : op.fades) {
        const auto from = static_cast<std::uint32_t>(byte_of(f.start));
        out.push_back({from, from + byte_at(text.substr(from), f.length), f.alpha});
    }
    return out;
}

// The fades over a line's bytes, in the order given (the last one wins
// where they overlap).
std::vector<ByteFade> fades_on(std::span<const ByteFade> fades, const platform::TextLinePrint& line) {
    std::vector<ByteFade> out;
    for (const ByteFade& f : fades) {
        const std::uint32_t from = std::max(f.start, line.start), to = std::min(f.end, line.end);
        // Rebased to the line's start, so a line that merely moved within the text compares equal:
        // a fade over bytes 12..15 of a line at 10..20 becomes 2..5.
        if (from < to) out.push_back({from - line.start, to - line.start, f.alpha});
    }
    return out;
}

// Where along a line the glyphs' alpha changes: the canvas draws a run's
// glyphs of one alpha in one call, and a call of other glyphs may blend
// them apart from a level or two (Cairo's mask for overlapping boxes).
std::vector<std::uint32_t> alpha_cuts(std::span<const ByteFade> fades, float base, std::uint32_t length) {
    std::vector<std::uint32_t> cuts{0, length};
    for (const ByteFade& f : fades) cuts.insert(cuts.end(), {f.start, f.end});
    std::ranges::sort(cuts);
    cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
    auto alpha_at = [&](std::uint32_t at) {
        float a = base;
        for (const ByteFade& f : fades)
            if (at >= f.start && at < f.end) a = f.alpha;
        return a;
    };
    std::vector<std::uint32_t> out;
    for (std::size_t i = 1; i + 1 < cuts.size(); ++i)
        if (cuts[i] < length && alpha_at(cuts[i]) != alpha_at(cuts[i - 1])) out.push_back(cuts[i]);
    return out;
}

// Collects the boxes to draw again. Boxes are cropped to the target and empty ones dropped, so an
// empty list means that nothing visible changed.
class Changes {
  public:
    explicit Changes(const platform::Canvas& target) : whole_{0, 0, target.dip_width(), target.dip_height()} {}
    void add(const RectF& r) {
        const RectF in = intersect(r, whole_);
        if (!empty(in)) parts_.push_back(in);
    }
    // A text's line in the window: its box, or the part its fades cover.
    void add_line(const PictureOp& op, const RectF& box) {
        // The reach is added before the transform here, so a scale of 2 turns 8 into 16. The op's
        // own bounds then cap it, which also keeps the box inside the clip that held when the text
        // was recorded.
        add(intersect(mapped(op.transform, inflate(moved(box, op.x, op.y), kTextReach)), op.bounds));
    }
    void add_fades(const PictureOp& op, std::span<const platform::TextFade> fades) {
        for (const platform::TextFade& f : fades)
            for (const RectF& b : op.text->range_boxes(f.start, f.length)) add_line(op, b);
    }
    std::vector<RectF>& parts() { return parts_; }
    const RectF& whole() const { return whole_; }

  private:
    RectF whole_;
    std::vector<RectF> parts_;
};

// Where two draws of text differ, line by line: a line of the same glyphs
// at the same place differs only where its fades do.
void text_changes(Changes& changes, const PictureOp& a, const PictureOp& b) {
    // The print covers position, colour, transform and clip box. If it differs, the lines cannot
    // be matched up, and both the old and the new area count as changed. The same goes for any
    // change of text or fades under a clip that cuts through pixels.
    if (a.print != b.print || (a.cut_clip && (a.text != b.text || a.fades != b.fades))) {
        changes.add(a.bounds);
        changes.add(b.bounds);
        return;
    }
    if (a.text == b.text && a.fades == b.fades) return;
    const std::vector<platform::TextLinePrint> la = a.text->line_prints(), lb = b.text->line_prints();
    // Filled together at the first line that needs them, so fb is set whenever fa is, and texts
    // without such a line skip the conversion.
    std::optional<std::vector<ByteFade>> fa, fb;
    for (std::size_t i = 0; i < std::max(la.size(), lb.size()); ++i) {
        if (i >= la.size()) {
            changes.add_line(b, lb[i].box);
            continue;
        }
        if (i >= lb.size()) {
            changes.add_line(a, la[i].box);
            continue;
        }
        // Boxes are relative to the text's origin. They can be compared directly because equal
        // prints have already shown the same x, y and transform.
        const bool same_glyphs =
            la[i].print == lb[i].print && la[i].box == lb[i].box &&
            a.text->text().substr(la[i].start, la[i].end - la[i].start) ==
                b.text->text().substr(lb[i].start, lb[i].end - lb[i].start);
        if (!same_glyphs) {
            changes.add_line(a, la[i].box);
            changes.add_line(b, lb[i].box);
            continue;
        }
        // Equal fades settle the matter only if the line covers the same bytes. After an edit
        // further up, the same fade positions may fall on other glyphs of this line.
        const bool same_bytes = la[i].start == lb[i].start && la[i].end == lb[i].end;
        if (a.fades == b.fades && same_bytes) continue;
        if (!fa) fa = byte_fades(a), fb = byte_fades(b);
        const std::vector<ByteFade> on_a = fades_on(*fa, la[i]), on_b = fades_on(*fb, lb[i]);
        if (on_a == on_b) continue;
        const std::uint32_t length = la[i].end - la[i].start;
        if (alpha_cuts(on_a, a.alpha, length) != alpha_cuts(on_b, b.alpha, length)) {
            // The glyphs go out in other calls: the line is drawn again.
            changes.add_line(a, la[i].box);
            changes.add_line(b, lb[i].box);
            continue;
        }
        // The glyphs stay: only those whose fade changed are drawn again.
        std::vector<platform::TextFade> gone, come;
        for (const platform::TextFade& f : a.fades)
            if (std::ranges::find(b.fades, f) == b.fades.end()) gone.push_back(f);
        for (const platform::TextFade& f : b.fades)
            if (std::ranges::find(a.fades, f) == a.fades.end()) come.push_back(f);
        // A fade whose order alone changed is told by neither list.
        if (gone.empty() && come.empty()) {
            // One box will do, as same_glyphs has shown that both lines have the same one.
            changes.add_line(a, la[i].box);
            continue;
        }
        changes.add_fades(a, gone);
        changes.add_fades(b, come);
    }
}

}  // namespace

// Both stacks start with an entry for the whole target and always have the same height. The pops
// leave this first entry in place, so back() is valid everywhere.
PictureRecorder::PictureRecorder(platform::Canvas& target) : target_(target) {
    clips_.push_back({0, 0, target.dip_width(), target.dip_height()});
    cut_clips_.push_back(false);
}

// Hands over the ops only. The picture's target is not filled in here, and picture_changes gives
// nullopt for a picture that has none.
FramePicture PictureRecorder::take() {
    FramePicture out;
    out.ops = std::move(ops_);
    ops_.clear();
    return out;
}

// The reach is added after the transform, in window units, and the clip is applied last, so ink
// past a shape's edge is counted but nothing outside the clip is.
RectF PictureRecorder::in_window(const RectF& local, float reach) const {
    return intersect(inflate(mapped(transform_, local), reach), clips_.back());
}

// A state op gets no bounds, since replay_picture runs it wherever the changes lie.
void PictureRecorder::state(std::uint64_t print, std::function<CanvasResult(platform::Canvas&)> replay) {
    ops_.push_back({.kind = PictureOp::Kind::State, .print = print, .replay = std::move(replay)});
}

// The print leaves out the transform and the clips. picture_changes gives up as soon as a state op
// differs, so draws that get compared ran under the same state.
void PictureRecorder::draw(std::uint64_t print, const RectF& local, float reach,
                           std::function<CanvasResult(platform::Canvas&)> replay) {
    ops_.push_back({.kind = PictureOp::Kind::Draw,
                    .print = print,
                    .bounds = in_window(local, reach),
                    .replay = std::move(replay)});
}

// A cut is inherited: whatever is pushed inside a clip that cuts pixels counts as cut too, even if
// its own edges are whole.
void PictureRecorder::push_bounds(const RectF& window, bool cuts) {
    clips_.push_back(intersect(window, clips_.back()));
    cut_clips_.push_back(cuts || cut_clips_.back());
}

bool PictureRecorder::cuts_pixels(const RectF& local) const {
    const platform::Transform& t = transform_;
    if (t.yx != 0 || t.xy != 0) return true;
    const double s = target_.dpi() / 96.0;
    const RectF r = mapped(t, local);
    auto whole = [&](float v) {
        const double px = v * s;
        return std::abs(px - std::round(px)) < 1e-3;
    };
    return !(whole(r.left) && whole(r.top) && whole(r.right) && whole(r.bottom));
}

// Notes the index of the last fully transparent clear of the whole target, for draw_canvas_part.
// The index is taken before the push, so it is that of the clear itself. A transparent clear under
// a clip leaves the note alone; it is recorded as a draw, so the later scan still sees its bounds.
void PictureRecorder::clear(platform::Rgba c) {
    if (clips_.size() == 1 && c.r == 0 && c.g == 0 && c.b == 0 && c.a == 0)
        cleared_at_ = ops_.size();
    else if (clips_.size() == 1 || !(c.a == 0))
        cleared_at_.reset();
    ops_.push_back({.kind = PictureOp::Kind::Draw,
                    .print = Print().add(kClear).add(c).value(),
                    .bounds = clips_.back(),
                    .replay = [c](platform::Canvas& t) -> CanvasResult {
                        t.clear(c);
                        return {};
                    }});
}

// Like the other recording calls, it reports success because nothing has been drawn yet; a failure
// shows up in replay_picture. The arguments are captured by value, as the op outlives this call.
CanvasResult PictureRecorder::fill_rect(const RectF& r, platform::Rgba c, float radius) {
    draw(Print().add(kFillRect).add(r).add(c).add(radius).value(), r, kEdgeReach,
         [=](platform::Canvas& t) { return t.fill_rect(r, c, radius); });
    return {};
}

// Half of the line lies outside the rectangle: with a width of 4 and a left edge at 10 the ink
// starts at 8, and the reach takes the bounds to 7.
CanvasResult PictureRecorder::stroke_rect(const RectF& r, platform::Rgba c, float line_width, float radius) {
    draw(Print().add(kStrokeRect).add(r).add(c).add(line_width).add(radius).value(), inflate(r, line_width / 2),
         kEdgeReach, [=](platform::Canvas& t) { return t.stroke_rect(r, c, line_width, radius); });
    return {};
}

// Replaces the transform rather than adding to it. The copy kept here must match what the target
// will have at this point of the replay, or the bounds of later draws would be off.
void PictureRecorder::set_transform(const platform::Transform& m) {
    transform_ = m;
    state(Print().add(kTransform).add(m).value(), [m](platform::Canvas& t) -> CanvasResult {
        t.set_transform(m);
        return {};
    });
}

CanvasResult PictureRecorder::draw_text(const platform::CanvasText& text, float x, float y, platform::Rgba c,
                                        std::span<const platform::TextFade> fades) {
    // The op holds shared ownership, so the text lives as long as the picture does. A text that
    // cannot be shared is not recorded at all, and complete_ tells that the picture lacks it.
    std::shared_ptr<const platform::CanvasText> shared = text.share();
    if (!shared) {
        complete_ = false;
        return {};
    }
    RectF box{x, y, x, y};
    // The first line replaces the starting point instead of being united with it; otherwise the
    // box would stretch to (x, y) even where no line lies.
    bool any = false;
    for (const platform::TextLinePrint& line : shared->line_prints()) {
        box = any ? unite(box, moved(line.box, x, y)) : moved(line.box, x, y);
        any = true;
    }
    PictureOp op{.kind = PictureOp::Kind::Text,
                 .bounds = in_window(box, kTextReach),
                 .text = shared,
                 .transform = transform_,
                 .x = x,
                 .y = y,
                 .alpha = c.a,
                 .fades = {fades.begin(), fades.end()},
                 .cut_clip = cut_clips_.back()};
    // The text and its fades are left out on purpose, or a single changed fade would make
    // text_changes take the whole text as changed.
    op.print = Print().add(kText).add(x).add(y).add(c).add(transform_).add(clips_.back()).value();
    op.replay = [shared, x, y, c, fades = op.fades](platform::Canvas& t) { return t.draw_text(*shared, x, y, c, fades); };
    ops_.push_back(std::move(op));
    return {};
}

void PictureRecorder::push_clip(const RectF& r) {
    state(Print().add(kClip).add(r).value(), [r](platform::Canvas& t) -> CanvasResult {
        t.push_clip(r);
        return {};
    });
    // Clips are kept as upright boxes in the window. For a turned clip the box is larger than the
    // clip itself, so the bounds may come out too large but not too small.
    push_bounds(mapped(transform_, r), cuts_pixels(r));
}

// The bounds follow the one box around all the rectangles, gaps included: 0..10 and 90..100 count
// as 0..100. Empty rectangles still go into the print and the replay, but widen nothing and cut
// nothing. The span is copied because its memory belongs to the caller.
void PictureRecorder::push_clip_rects(std::span<const RectF> rects) {
    Print p;
    p.add(kClipRects);
    std::optional<RectF> all;
    bool cuts = false;
    for (const RectF& r : rects) {
        p.add(r);
        if (empty(r)) continue;
        all = all ? unite(*all, r) : r;
        cuts = cuts || cuts_pixels(r);
    }
    state(p.value(), [kept = std::vector<RectF>(rects.begin(), rects.end())](platform::Canvas& t) -> CanvasResult {
        t.push_clip_rects(kept);
        return {};
    });
    push_bounds(all ? mapped(transform_, *all) : RectF{}, cuts);
}

void PictureRecorder::pop_clip() {
    state(Print().add(kPopClip).value(), [](platform::Canvas& t) -> CanvasResult {
        t.pop_clip();
        return {};
    });
    if (clips_.size() > 1) clips_.pop_back(), cut_clips_.pop_back();
}

// The source is held by reference, so it must outlive the picture, and a replay shows what it
// holds at that time. Its revision in the print is what reveals new content at the same address.
CanvasResult PictureRecorder::draw_canvas(const platform::Canvas& source, float x, float y) {
    draw(Print().add(kCanvas).add(source).add(x).add(y).value(),
         {x, y, x + source.dip_width(), y + source.dip_height()}, kEdgeReach,
         [&source, x, y](platform::Canvas& t) { return t.draw_canvas(source, x, y); });
    return {};
}

CanvasResult PictureRecorder::fill_path(const platform::CanvasPath& path, platform::Rgba c) {
    draw(Print().add(kFillPath).add(path).add(c).value(), path.bounds(), kEdgeReach,
         [path, c](platform::Canvas& t) { return t.fill_path(path, c); });
    return {};
}

// A stroke's miter reaches up to five line widths past its path (Cairo's
// limit of 10).
CanvasResult PictureRecorder::stroke_path(const platform::CanvasPath& path, platform::Rgba c, float line_width) {
    draw(Print().add(kStrokePath).add(path).add(c).add(line_width).value(), inflate(path.bounds(), 5 * line_width),
         kEdgeReach, [path, c, line_width](platform::Canvas& t) { return t.stroke_path(path, c, line_width); });
    return {};
}

// Just the two round flags of the style go into the print. Another field of StrokeStyle that
// alters the stroke would have to be added here, or a change of it would go unnoticed.
CanvasResult PictureRecorder::stroke_path_styled(const platform::CanvasPath& path, platform::Rgba c, float line_width,
                                                 const platform::StrokeStyle& style) {
    draw(Print().add(kStyled).add(path).add(c).add(line_width).add(std::uint64_t{style.round_caps}).add(
                 std::uint64_t{style.round_joins}).value(),
         inflate(path.bounds(), 5 * line_width), kEdgeReach,
         [path, c, line_width, style](platform::Canvas& t) { return t.stroke_path_styled(path, c, line_width, style); });
    return {};
}

CanvasResult PictureRecorder::fill_rect_gradient(const RectF& r, const platform::LinearGradient& g) {
    Print p;
    p.add(kGradient).add(r).add(g.x0).add(g.y0).add(g.x1).add(g.y1);
    for (const platform::GradientStop& s : g.stops) p.add(s.position).add(s.colour);
    draw(p.value(), r, kEdgeReach, [r, g](platform::Canvas& t) { return t.fill_rect_gradient(r, g); });
    return {};
}

CanvasResult PictureRecorder::stroke_path_dashed(const platform::CanvasPath& path, platform::Rgba c, float line_width,
                                                 std::span<const float> dashes) {
    Print p;
    p.add(kDashed).add(path).add(c).add(line_width);
    for (float d : dashes) p.add(d);
    draw(p.value(), inflate(path.bounds(), 5 * line_width), kEdgeReach,
         [path, c, line_width, kept = std::vector<float>(dashes.begin(), dashes.end())](platform::Canvas& t) {
             return t.stroke_path_dashed(path, c, line_width, kept);
         });
    return {};
}

// The image's pixels may have changed where they lie: such a fill never
// counts as drawn alike.
CanvasResult PictureRecorder::fill_path_image(const platform::CanvasPath& path, const platform::CanvasImageRef& image,
                                              const platform::Transform& placement, float opacity) {
    // Shared by all recorders, so two frames get different prints for the same fill and its bounds
    // are added to the changes each time.
    static std::uint64_t fills = 0;
    draw(Print().add(kImage).add(++fills).value(), path.bounds(), kEdgeReach,
         [path, image, placement, opacity](platform::Canvas& t) {
             return t.fill_path_image(path, image, placement, opacity);
         });
    return {};
}

// The mask only points at its paths, so they are copied, and the replay points at the op's own
// copies. Whether each path is present goes into the print first, so that the same path as shape
// and as cut-out hashes apart. The shape narrows the bounds; a cut-out does not, but either marks
// the layer as cutting pixels.
void PictureRecorder::push_layer(const platform::LayerMask& mask, float opacity) {
    std::optional<platform::CanvasPath> shape, cut;
    if (mask.shape) shape = *mask.shape;
    if (mask.cut_out) cut = *mask.cut_out;
    Print p;
    p.add(kLayer).add(opacity).add(std::uint64_t{shape.has_value()}).add(std::uint64_t{cut.has_value()});
    if (shape) p.add(*shape);
    if (cut) p.add(*cut);
    state(p.value(), [shape, cut, opacity](platform::Canvas& t) -> CanvasResult {
        t.push_layer({shape ? &*shape : nullptr, cut ? &*cut : nullptr}, opacity);
        return {};
    });
    ++layers_;
    push_bounds(shape && !shape->segments.empty() ? inflate(mapped(transform_, shape->bounds()), kEdgeReach)
                                                  : clips_.back(),
                shape || cut);
}

// Layers and clips share one stack of bounds, so they have to be popped in the reverse order of
// their pushes.
CanvasResult PictureRecorder::pop_layer() {
    state(Print().add(kPopLayer).value(), [](platform::Canvas& t) { return t.pop_layer(); });
    if (layers_ > 0) --layers_;
    if (clips_.size() > 1) clips_.pop_back(), cut_clips_.pop_back();
    return {};
}

CanvasResult PictureRecorder::draw_canvas_part(const platform::Canvas& source, const RectF& from, const RectF& to,
                                               float opacity) {
    // Onto pixels nothing was drawn on since the clear, on whole pixels
    // without a turn: put rather than blended, as draw_kept_picture does.
    const platform::Transform& m = transform_;
    bool onto_clear = cleared_at_ && opacity == 1 && layers_ == 0 && !cut_clips_.back() && m.xx == 1 && m.yy == 1 &&
                      m.xy == 0 && m.yx == 0 && !cuts_pixels(to);
    // Checks the draws recorded after the clear; one whose bounds meet this window rules out
    // putting. Both sides include their reach, so a canvas ending at 100 reaches 101 and a
    // neighbour starting at 100 reaches back to 99: they meet, and the second is blended. With
    // plain edges the gap must be at least 2.
    if (onto_clear) {
        const RectF window = in_window(to, kEdgeReach);
        for (std::size_t i = *cleared_at_ + 1; onto_clear && i < ops_.size(); ++i) {
            const PictureOp& op = ops_[i];
            if (op.kind == PictureOp::Kind::State) continue;
            onto_clear = empty(intersect(op.bounds, window));
        }
    }
    draw(Print().add(kCanvasPart).add(source).add(from).add(to).add(opacity).value(), to, kEdgeReach,
         [&source, from, to, opacity, onto_clear](platform::Canvas& t) {
             return onto_clear ? t.put_canvas_part(source, from, to) : t.draw_canvas_part(source, from, to, opacity);
         });
    return {};
}

// Ops are paired by index, so an op added or removed makes the count differ and ends in nullopt, a
// full redraw. So does a differing state op, because it affects draws after it whose own prints
// are equal.
std::optional<std::vector<DipRect>> picture_changes(const FramePicture& before, const FramePicture& now, float dpi) {
    if (!now.target || before.target != now.target || before.ops.size() != now.ops.size()) return std::nullopt;
    Changes changes(*now.target);
    for (std::size_t i = 0; i < now.ops.size(); ++i) {
        const PictureOp& a = before.ops[i];
        const PictureOp& b = now.ops[i];
        if (a.kind != b.kind) return std::nullopt;
        switch (b.kind) {
        case PictureOp::Kind::State:
            if (a.print != b.print) return std::nullopt;
            break;
        case PictureOp::Kind::Draw:
            // Both places count: the old one has to be painted over and the new one drawn.
            if (a.print != b.print || !(a.bounds == b.bounds)) {
                changes.add(a.bounds);
                changes.add(b.bounds);
            }
            break;
        case PictureOp::Kind::Text: text_changes(changes, a, b); break;
        }
    }
    // On whole pixels (a clip edge inside a pixel would blend it partly),
    // and in one box when they are many.
    const double s = std::max(dpi, 1.0f) / 96.0;
    auto down = [&](float v) { return static_cast<float>(std::floor(v * s) / s); };
    auto up = [&](float v) { return static_cast<float>(std::ceil(v * s) / s); };
    std::vector<RectF>& parts = changes.parts();
    constexpr std::size_t kMostParts = 8;
    if (parts.size() > kMostParts) {
        RectF all = parts.front();
        for (const RectF& r : parts) all = unite(all, r);
        parts = {all};
    }
    std::vector<DipRect> out;
    for (const RectF& r : parts) out.push_back({down(r.left), down(r.top), up(r.right), up(r.bottom)});
    // Apart: where clip boxes overlap, Cairo draws into them once per box.
    auto overlap = [](const DipRect& a, const DipRect& b) {
        return a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
    };
    // Starts over after each merge, since the grown box may now meet one that was already passed.
    // With 0..10, 20..30 and 5..25, the first and last become 0..25, which then meets 20..30 and
    // ends as 0..30. A merge removes one box, so the loop ends.
    for (bool merged = true; merged;) {
        merged = false;
        for (std::size_t i = 0; i < out.size() && !merged; ++i)
            for (std::size_t j = i + 1; j < out.size() && !merged; ++j)
                if (overlap(out[i], out[j])) {
                    out[i] = {std::min(out[i].left, out[j].left), std::min(out[i].top, out[j].top),
                              std::max(out[i].right, out[j].right), std::max(out[i].bottom, out[j].bottom)};
                    out.erase(out.begin() + static_cast<std::ptrdiff_t>(j));
                    merged = true;
                }
    }
    double area = 0;
    // The boxes no longer overlap, so the sum counts no area twice. Above 60 percent of the target
    // the answer is a full redraw: for 1000 by 500, more than 300000.
    for (const DipRect& d : out) area += static_cast<double>(d.right - d.left) * (d.bottom - d.top);
    const RectF& whole = changes.whole();
    if (area > 0.6 * whole.width() * whole.height()) return std::nullopt;
    return out;
}

CanvasResult replay_picture(const FramePicture& picture, platform::Canvas& target,
                            const std::optional<std::vector<DipRect>>& parts) {
    // The parts are in window units, so the transform is reset before they become a clip.
    target.set_transform({});
    if (parts) {
        // Returns before the clip is pushed, so no pop is owed.
        if (parts->empty()) return {};
        std::vector<RectF> clip;
        for (const DipRect& d : *parts) clip.push_back({d.left, d.top, d.right, d.bottom});
        target.push_clip_rects(clip);
    }
    auto reaches = [&](const RectF& b) {
        if (!parts) return true;
        for (const DipRect& d : *parts)
            if (b.left < d.right && b.right > d.left && b.top < d.bottom && b.bottom > d.top) return true;
        return false;
    };
    CanvasResult result;
    for (const PictureOp& op : picture.ops) {
        // State ops run even when no draw near them is reached: skipping one would unbalance the
        // clips and layers or leave later draws under a wrong transform.
        if (op.kind != PictureOp::Kind::State && !reaches(op.bounds)) continue;
        // A failed op does not stop the replay, so the pops still run. The first failure is the
        // one returned.
        if (auto r = op.replay(target); !r && result) result = r;
    }
    if (parts) target.pop_clip();
    target.set_transform({});
    return result;
}

}  // namespace tsr
