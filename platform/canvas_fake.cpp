/*
 * Records canvas calls instead of rasterising them: a drawing call that succeeds appends one
 * CanvasOp to ops, in call order, so what was asked for can be read back afterwards. Most ops
 * carry a copy of the transform in force next to their untransformed rectangle, and a reader who
 * wants the place on the canvas has to apply one to the other. Text is sized by a fixed measurer,
 * and layout hands out a FixedCanvasText that draw_text later reads its box from. Two one-shot
 * switches, fail_next_draw and fail_next_make, make the next text draw or the next canvas creation
 * return an error.
 */
#include <algorithm>
#include <cmath>
#include <iterator>
#include <utility>

#include "common/result.hpp"
#include "platform/canvas.hpp"

namespace tsr::platform {

namespace {

class FixedCanvasText final : public CanvasText {
  public:
    FixedCanvasText(std::string text, TextLayoutMetrics metrics, std::string font)
        : text_(std::move(text)), metrics_(std::move(metrics)), font_(std::move(font)) {}
    const TextLayoutMetrics& metrics() const override { return metrics_; }
    std::string_view text() const override { return text_; }
    // One run stands for one line, as wide as the whole text whatever the alignment, with the tops
    // running on from the heights before. Heights 20 and 24 give boxes from 0 to 20 and from 20 to
    // 44; no heights give no runs.
    std::vector<GlyphRun> glyph_runs() const override {
        std::vector<GlyphRun> runs;
        float top = 0;
        for (float h : metrics_.line_heights) {
            runs.push_back({{0, top, metrics_.width, top + h}, font_});
            top += h;
        }
        return runs;
    }

  private:
    std::string text_;
    TextLayoutMetrics metrics_;
    std::string font_;
};

}  // namespace

RecordingCanvas::RecordingCanvas(float dpi, std::uint32_t width_px, std::uint32_t height_px)
    : dpi_(dpi), width_px_(width_px), height_px_(height_px), measurer_(make_fixed_text_measurer()) {}

void RecordingCanvas::clear(Rgba colour) { ops.push_back({.kind = CanvasOp::Kind::Clear, .colour = colour}); }

CanvasResult RecordingCanvas::fill_rect(const RectF& rect, Rgba colour, float radius) {
    ops.push_back(
        {.kind = CanvasOp::Kind::FillRect, .rect = rect, .colour = colour, .radius = radius, .transform = transform_});
    return {};
}

CanvasResult RecordingCanvas::stroke_rect(const RectF& rect, Rgba colour, float line_width, float radius) {
    ops.push_back({.kind = CanvasOp::Kind::StrokeRect,
                   .rect = rect,
                   .colour = colour,
                   .radius = radius,
                   .line_width = line_width,
                   .transform = transform_});
    return {};
}

tsr::Result<std::unique_ptr<CanvasText>> RecordingCanvas::layout(std::string_view text,
                                                                                const TextStyle& requested,
                                                                                const FontFace* face) {
    TextStyle style = requested;
    // A face overrides the requested font, and does so before the op is recorded, so the op, the
    // measurement and the returned text all name the same family.
    if (face) style.font = face->family();
    // Recorded before the measurer is asked, so the op is there whatever the measurement gives.
    ops.push_back({.kind = CanvasOp::Kind::Layout, .text = std::string(text), .style = style});
    auto m = TSR_TRY(measurer_->layout_text({.text = text,
                                             .font = style.font,
                                             .size = style.size,
                                             .weight = style.weight,
                                             .max_width = style.max_width,
                                             .max_height = style.max_height,
                                             .align = style.align}));
    // A fixed line height replaces the measured ones but leaves width and line count as measured.
    // Three lines at a line height of 24 give a height of 72.
    if (style.line_height) {
        for (float& h : m.line_heights) h = *style.line_height;
        m.height = *style.line_height * static_cast<float>(m.line_count);
    }
    return std::make_unique<FixedCanvasText>(std::string(text), std::move(m), style.font);
}

CanvasResult RecordingCanvas::draw_text(const CanvasText& text, float x, float y, Rgba colour,
                                        std::span<const TextFade> fades) {
    // A planned failure is used up by one draw and leaves no op behind, so ops holds just the
    // texts that were drawn.
    if (fail_next_draw) {
        std::string error = std::move(*fail_next_draw);
        // Moving the string out leaves the optional still holding a value; without the reset every
        // later draw would fail too.
        fail_next_draw.reset();
        return std::unexpected(std::move(error));
    }
    ops.push_back({.kind = CanvasOp::Kind::DrawText,
                   .rect = {x, y, x + text.metrics().width, y + text.metrics().height},
                   .colour = colour,
                   .transform = transform_,
                   .text = std::string(text.text()),
                   .fades = {fades.begin(), fades.end()}});
    return {};
}

void RecordingCanvas::push_clip(const RectF& rect) {
    ops.push_back({.kind = CanvasOp::Kind::PushClip, .rect = rect});
}

// Recorded as the rectangles' bounds, each rectangle a part of the path.
void RecordingCanvas::push_clip_rects(std::span<const RectF> rects) {
    // With no rectangles this still appends an op, with an empty path, so pushes and pops in ops
    // stay in pairs.
    CanvasOp op{.kind = CanvasOp::Kind::PushClip};
    for (std::size_t i = 0; i < rects.size(); ++i) {
        const RectF& r = rects[i];
        // The first rectangle is taken as it is, so that the default box of a new op never enters
        // the union. Boxes {0, 0, 10, 10} and {20, 5, 30, 15} give {0, 0, 30, 15}, with two closed
        // outlines in the path.
        op.rect = i == 0 ? r
                         : RectF{std::min(op.rect.left, r.left), std::min(op.rect.top, r.top),
                                 std::max(op.rect.right, r.right), std::max(op.rect.bottom, r.bottom)};
        op.path.move_to(r.left, r.top);
        op.path.line_to(r.right, r.top);
        op.path.line_to(r.right, r.bottom);
        op.path.line_to(r.left, r.bottom);
        op.path.close();
    }
    ops.push_back(std::move(op));
}

void RecordingCanvas::pop_clip() { ops.push_back({.kind = CanvasOp::Kind::PopClip}); }

CanvasResult RecordingCanvas::draw_canvas(const Canvas& source, float x, float y) {
    // The source's pixels are turned into units of 96 to the inch: 400 pixels at 192 dpi cover 200
    // units.
    const float scale = 96 / source.dpi();
    ops.push_back({.kind = CanvasOp::Kind::DrawCanvas,
                   .rect = {x, y, x + static_cast<float>(source.pixel_width()) * scale,
                            y + static_cast<float>(source.pixel_height()) * scale}});
    return {};
}

CanvasResult RecordingCanvas::fill_path(const CanvasPath& path, Rgba colour) {
    ops.push_back(
        {.kind = CanvasOp::Kind::FillPath, .rect = path.bounds(), .colour = colour, .transform = transform_, .path = path});
    return {};
}

CanvasResult RecordingCanvas::stroke_path(const CanvasPath& path, Rgba colour, float line_width) {
    ops.push_back({.kind = CanvasOp::Kind::StrokePath,
                   .rect = path.bounds(),
                   .colour = colour,
                   .line_width = line_width,
                   .transform = transform_,
                   .path = path});
    return {};
}

CanvasResult RecordingCanvas::fill_rect_gradient(const RectF& rect, const LinearGradient& gradient) {
    // The plain colour is that of the last stop, or a default one without stops; the whole
    // gradient is kept beside it.
    ops.push_back({.kind = CanvasOp::Kind::FillGradient,
                   .rect = rect,
                   .colour = gradient.stops.empty() ? Rgba{} : gradient.stops.back().colour,
                   .transform = transform_,
                   .gradient = gradient});
    return {};
}

CanvasResult RecordingCanvas::stroke_path_dashed(const CanvasPath& path, Rgba colour, float line_width,
                                                std::span<const float> dashes) {
    ops.push_back({.kind = CanvasOp::Kind::StrokeDashed,
                   .rect = path.bounds(),
                   .colour = colour,
                   .line_width = line_width,
                   .transform = transform_,
                   .path = path,
                   .dashes = {dashes.begin(), dashes.end()}});
    return {};
}

CanvasResult RecordingCanvas::fill_path_image(const CanvasPath& path, const CanvasImageRef& image,
                                             const Transform& placement, float opacity) {
    // The op copies the image reference, not the pixels it points to, so those have to stay alive
    // for as long as someone reads them through the op.
    ops.push_back({.kind = CanvasOp::Kind::FillImage,
                   .rect = path.bounds(),
                   .transform = transform_,
                   .path = path,
                   .opacity = opacity,
                   .placement = placement,
                   .image = image});
    return {};
}

void RecordingCanvas::push_layer(const LayerMask& mask, float opacity) {
    CanvasOp op{.kind = CanvasOp::Kind::PushLayer, .transform = transform_, .opacity = opacity};
    // The shapes are copied into the op, so the mask need not outlive the call. Without a shape
    // the op keeps its default path and box.
    if (mask.shape) {
        op.path = *mask.shape;
        op.rect = mask.shape->bounds();
    }
    if (mask.cut_out) op.cut_out = *mask.cut_out;
    ops.push_back(std::move(op));
}

// Nothing checks that a layer is open: an unmatched pop shows up in ops and is not reported as an
// error.
CanvasResult RecordingCanvas::pop_layer() {
    ops.push_back({.kind = CanvasOp::Kind::PopLayer});
    return {};
}

}  // namespace tsr::platform

namespace tsr::platform {

namespace {

// Reads four bytes, the highest first, so at + 3 must lie inside the span. Widening before the
// shift keeps a top byte of 0x80 or more out of the sign bit of an int. Bytes 0, 0, 1, 64 give
// 320.
std::uint32_t big_endian(std::span<const unsigned char> b, std::size_t at) {
    return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) | (std::uint32_t{b[at + 2]} << 8) |
           std::uint32_t{b[at + 3]};
}

}  // namespace

// Hands over the planned failure and clears it in one step, so one setting fails one creation. It
// is called from const methods, which is why it can be const itself.
std::optional<std::string> RecordingCanvas::take_make_failure() const {
    return std::exchange(fail_next_make, std::nullopt);
}

// Width and height come in units and are turned into pixels at this canvas's dpi, which the new
// canvas keeps.
CanvasMade RecordingCanvas::make_similar(float width, float height) const {
    if (auto failed = take_make_failure()) return std::unexpected(std::move(*failed));
    return std::make_unique<RecordingCanvas>(dpi_, pixels_covering(width, dpi_), pixels_covering(height, dpi_));
}

// Reads the size and decodes no pixels. A PNG opens with an 8-byte signature, then the header
// chunk's length and type, 4 bytes each, so the width lies at byte 16 and the height at 20. The
// result is an empty canvas of that size at 96 dpi.
CanvasMade RecordingCanvas::decode_png(std::span<const unsigned char> png) const {
    if (auto failed = take_make_failure()) return std::unexpected(std::move(*failed));
    static constexpr unsigned char kSignature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    // The length is tested first: both the signature comparison and the two reads up to byte 23
    // rely on it.
    if (png.size() < 24 || !std::equal(std::begin(kSignature), std::end(kSignature), png.begin()))
        return std::unexpected(failure_text("不是 PNG 图像", 0x88982F50u));
    return std::make_unique<RecordingCanvas>(96, big_endian(png, 16), big_endian(png, 20));
}

// The source goes unrecorded; the op tells only which box was taken, where it went and how opaque
// it was.
CanvasResult RecordingCanvas::draw_canvas_part(const Canvas&, const RectF& from, const RectF& to, float opacity) {
    ops.push_back({.kind = CanvasOp::Kind::DrawCanvasPart,
                   .rect = to,
                   .transform = transform_,
                   .opacity = opacity,
                   .from = from});
    return {};
}

// Uses the same kind as stroke_path, so a reader tells the two apart by stroke_style, not by kind.
CanvasResult RecordingCanvas::stroke_path_styled(const CanvasPath& path, Rgba colour, float line_width,
                                                 const StrokeStyle& style) {
    ops.push_back({.kind = CanvasOp::Kind::StrokePath,
                   .rect = path.bounds(),
                   .colour = colour,
                   .line_width = line_width,
                   .transform = transform_,
                   .path = path,
                   .stroke_style = style});
    return {};
}

}  // namespace tsr::platform
