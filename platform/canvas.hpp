#pragma once
// The renderer's drawing surface: an off-screen premultiplied ARGB image whose
// painters work in DIP (the device scale is DPI / 96), with laid-out text that
// can be drawn many times and faded by UTF-16 ranges per draw. Render thread
// only. The recording fake keeps every call for tests.
#include <algorithm>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "platform/font_face.hpp"
#include "platform/text_layout.hpp"

namespace tsr::platform {

struct Rgba {
    float r = 0, g = 0, b = 0, a = 1;
    friend bool operator==(const Rgba&, const Rgba&) = default;
};

struct RectF {
    float left = 0, top = 0, right = 0, bottom = 0;
    float width() const { return right - left; }
    float height() const { return bottom - top; }
    friend bool operator==(const RectF&, const RectF&) = default;
};

// An affine map of DIP points: x' = xx·x + xy·y + x0, y' = yx·x + yy·y + y0.
struct Transform {
    float xx = 1, yx = 0, xy = 0, yy = 1, x0 = 0, y0 = 0;
    friend bool operator==(const Transform&, const Transform&) = default;
    float map_x(float x, float y) const { return xx * x + xy * y + x0; }
    float map_y(float x, float y) const { return yx * x + yy * y + y0; }
    // This map applied after `first`.
    Transform after(const Transform& first) const {
        return {xx * first.xx + xy * first.yx, yx * first.xx + yy * first.yx, xx * first.xy + xy * first.yy,
                yx * first.xy + yy * first.yy, map_x(first.x0, first.y0), map_y(first.x0, first.y0)};
    }
};

// Text alpha over a UTF-16 code-unit range of the text, for one draw only.
struct TextFade {
    std::uint32_t start = 0;
    std::uint32_t length = 0;
    float alpha = 1;
    friend bool operator==(const TextFade&, const TextFade&) = default;
};

// utf8_index_of_utf16 for many offsets into one text: each walks on from
// the last one asked for when it is no smaller (a reveal's fades come in
// order), from the start otherwise.
class Utf16Offsets {
  public:
    explicit Utf16Offsets(std::string_view text) : text_(text) {}
    std::size_t operator()(std::uint32_t units) {
        if (units < seen_) i_ = 0, seen_ = 0;
        while (i_ < text_.size() && seen_ < units) {
            const auto c = static_cast<unsigned char>(text_[i_]);
            const std::size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
            seen_ += len == 4 ? 2 : 1;
            i_ = std::min(text_.size(), i_ + len);
        }
        return i_;
    }

  private:
    std::string_view text_;
    std::size_t i_ = 0;
    std::uint32_t seen_ = 0;
};

// Where a fade's UTF-16 code-unit offset falls in the UTF-8 text, as a byte
// index (clamped to the text's end).
inline std::size_t utf8_index_of_utf16(std::string_view text, std::uint32_t units) {
    return Utf16Offsets(text)(units);
}

enum class TextWrap : std::uint8_t { Word, Char, WordChar };

struct TextStyle {
    std::string font = "system";  // a family name or a font id
    float size = 16;              // DIP
    std::uint16_t weight = 400;
    float max_width = 4096;
    float max_height = 65536;
    TextAlign align = TextAlign::Leading;
    TextWrap wrap = TextWrap::WordChar;
    std::optional<float> line_height;  // uniform spacing, DIP
    float letter_spacing = 0;          // DIP after each character
    bool single_line = false;          // no wrapping at all
    friend bool operator==(const TextStyle&, const TextStyle&) = default;
};

struct GlyphRun {
    RectF box;          // relative to the layout's origin, DIP
    std::string font;   // the family the run was drawn with
};

struct TextLinePrint {
    RectF box;  // relative to the layout's origin, DIP
    std::uint32_t start = 0, end = 0;  // bytes of the text
    std::uint64_t print = 0;
    friend bool operator==(const TextLinePrint&, const TextLinePrint&) = default;
};

// One laid-out text. Never changed once made: draws fade a copy.
class CanvasText : public std::enable_shared_from_this<CanvasText> {
  public:
    virtual ~CanvasText() = default;
    virtual const TextLayoutMetrics& metrics() const = 0;
    virtual std::string_view text() const = 0;
    virtual std::vector<GlyphRun> glyph_runs() const = 0;
    // Where the UTF-16 range's glyphs lie (relative to the layout's origin)
    // when a faded draw leaves every glyph where it is; else, or when the
    // text cannot tell, every run's box.
    virtual std::vector<RectF> range_boxes(std::uint32_t start, std::uint32_t length) const {
        (void)start;
        (void)length;
        std::vector<RectF> boxes;
        for (const GlyphRun& run : glyph_runs()) boxes.push_back(run.box);
        return boxes;
    }
    // Each line's glyphs as a print (alike prints draw alike pixels), the
    // box holding its ink and the byte range of the text it shows. A text
    // that cannot tell gives one line of the whole text, printed by it.
    virtual std::vector<TextLinePrint> line_prints() const;
    // The same layout held on its own, for a draw made later; none when the
    // text cannot be shared.
    virtual std::shared_ptr<const CanvasText> share() const { return weak_from_this().lock(); }
    // How many of its lines an earlier layout lent it (see layout_appended).
    virtual std::size_t lent_lines() const { return 0; }
};

// An outline in DIP: figures of lines and cubic Beziers, each closed at its
// Close (an open figure is only stroked).
struct PathSegment {
    enum class Kind : std::uint8_t { Move, Line, Curve, Close } kind{};
    float x1 = 0, y1 = 0, x2 = 0, y2 = 0, x3 = 0, y3 = 0;  // a line or move uses (x1, y1)
    friend bool operator==(const PathSegment&, const PathSegment&) = default;
};
struct CanvasPath {
    std::vector<PathSegment> segments;
    void move_to(float x, float y) { segments.push_back({PathSegment::Kind::Move, x, y}); }
    void line_to(float x, float y) { segments.push_back({PathSegment::Kind::Line, x, y}); }
    void curve_to(float x1, float y1, float x2, float y2, float x3, float y3) {
        segments.push_back({PathSegment::Kind::Curve, x1, y1, x2, y2, x3, y3});
    }
    void close() { segments.push_back({PathSegment::Kind::Close}); }
    // The box of every point named, control points included.
    RectF bounds() const;
    friend bool operator==(const CanvasPath&, const CanvasPath&) = default;
};

struct GradientStop {
    float position = 0;  // 0..1 along the line
    Rgba colour;
    friend bool operator==(const GradientStop&, const GradientStop&) = default;
};
// A linear gradient from (x0, y0) to (x1, y1), the end colours held beyond.
struct LinearGradient {
    float x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    std::vector<GradientStop> stops;
    friend bool operator==(const LinearGradient&, const LinearGradient&) = default;
};

// A bitmap of premultiplied 0xAARRGGBB pixels, rows of `width`; its owner
// keeps the pixels alive while it is drawn.
struct CanvasImageRef {
    const std::uint32_t* pixels = nullptr;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// What a layer lets through: the inside of `shape`, less the inside of
// `cut_out` when it has one.
struct LayerMask {
    const CanvasPath* shape = nullptr;
    const CanvasPath* cut_out = nullptr;
};

using CanvasResult = tsr::Result<void>;

struct StrokeStyle {
    bool round_caps = false;
    bool round_joins = false;
    friend bool operator==(const StrokeStyle&, const StrokeStyle&) = default;
};

class Canvas;
using CanvasMade = tsr::Result<std::unique_ptr<Canvas>>;

// A canvas's own pixels lent for writing in place: premultiplied 32-bit rows
// `stride` bytes apart, and the boxes of device pixels (right and bottom
// exclusive) the clip lets drawing reach; nothing outside them may change.
struct LentPixels {
    struct Box {
        std::int32_t left = 0, top = 0, right = 0, bottom = 0;
    };
    unsigned char* data = nullptr;
    int stride = 0;
    std::vector<Box> boxes;
};

class Canvas {
  public:
    virtual ~Canvas() = default;
    virtual float dpi() const = 0;
    virtual std::uint32_t pixel_width() const = 0;
    virtual std::uint32_t pixel_height() const = 0;

    virtual void clear(Rgba colour) = 0;
    virtual CanvasResult fill_rect(const RectF& rect, Rgba colour, float radius = 0) = 0;
    // The outline of the rectangle, centred on its edges.
    virtual CanvasResult stroke_rect(const RectF& rect, Rgba colour, float line_width, float radius = 0) = 0;
    // What every later drawing is mapped through, in DIP.
    virtual Transform transform() const = 0;
    virtual void set_transform(const Transform& transform) = 0;
    // With a face, style.font is ignored: the face's family list is used.
    virtual tsr::Result<std::unique_ptr<CanvasText>> layout(std::string_view text,
                                                                           const TextStyle& style,
                                                                           const FontFace* face = nullptr) = 0;
    // The same as layout(text, style, face) where `before` was laid out so
    // and its text is the start of `text`; a canvas may reuse its lines.
    virtual tsr::Result<std::unique_ptr<CanvasText>> layout_appended(const CanvasText& before, std::string_view text,
                                                                     const TextStyle& style,
                                                                     const FontFace* face = nullptr) {
        (void)before;
        return layout(text, style, face);
    }
    // Draws at (x, y) in DIP; fades apply to this draw only.
    virtual CanvasResult draw_text(const CanvasText& text, float x, float y, Rgba colour,
                                   std::span<const TextFade> fades = {}) = 0;
    virtual void push_clip(const RectF& rect) = 0;
    // Later drawing is kept inside the union of the rectangles (none: all
    // of it is clipped away); pop_clip ends it.
    virtual void push_clip_rects(std::span<const RectF> rects) = 0;
    virtual void pop_clip() = 0;
    // Another canvas's picture, pixel for pixel, with its top left at (x, y).
    virtual CanvasResult draw_canvas(const Canvas& source, float x, float y) = 0;
    // Premultiplied 0xAARRGGBB at a device pixel; 0 outside.
    virtual std::uint32_t pixel(std::uint32_t x, std::uint32_t y) const = 0;
    // The smallest box (DIP, whole pixels) outside which every pixel is
    // clear; none when all are. A canvas that cannot tell gives all of it.
    virtual std::optional<RectF> painted_bounds() const {
        return RectF{0, 0, static_cast<float>(pixel_width()) * 96 / dpi(), static_cast<float>(pixel_height()) * 96 / dpi()};
    }
    // Paths, filled by the non-zero rule; strokes are centred on the outline.
    virtual CanvasResult fill_path(const CanvasPath& path, Rgba colour) = 0;
    virtual CanvasResult stroke_path(const CanvasPath& path, Rgba colour, float line_width) = 0;
    virtual CanvasResult fill_rect_gradient(const RectF& rect, const LinearGradient& gradient) = 0;
    // Dashes and gaps in multiples of the line width, with flat ends.
    virtual CanvasResult stroke_path_dashed(const CanvasPath& path, Rgba colour, float line_width,
                                            std::span<const float> dashes) = 0;
    // The inside of the path painted with the image, placed by `placement`
    // (image pixels to DIP), smoothed, its edge pixels held beyond it.
    virtual CanvasResult fill_path_image(const CanvasPath& path, const CanvasImageRef& image,
                                         const Transform& placement, float opacity) = 0;
    // Later drawing goes to a layer that pop_layer composites through the
    // mask at the opacity. Layers nest; every push has its pop.
    virtual void push_layer(const LayerMask& mask, float opacity) = 0;
    virtual CanvasResult pop_layer() = 0;

    // An empty canvas of the same kind at this one's DPI, `width` × `height`
    // DIP (whole pixels, rounded up).
    virtual CanvasMade make_similar(float width, float height) const = 0;
    // A PNG picture as a canvas at 96 DPI (one DIP per pixel).
    virtual CanvasMade decode_png(std::span<const unsigned char> png) const = 0;
    // The `from` part of another canvas (in its DIP) drawn into `to`,
    // sampled linearly, at the opacity.
    virtual CanvasResult draw_canvas_part(const Canvas& source, const RectF& from, const RectF& to,
                                          float opacity) = 0;
    // The same at full opacity onto a part of this canvas that is clear: a
    // canvas may put the pixels in place rather than blend them.
    virtual CanvasResult put_canvas_part(const Canvas& source, const RectF& from, const RectF& to) {
        return draw_canvas_part(source, from, to, 1);
    }
    // fill_path_image at full opacity onto a part of this canvas that is
    // clear, the path's inside on whole pixels: a canvas may put the image's
    // pixels in place rather than blend them.
    virtual CanvasResult put_path_image(const CanvasPath& path, const CanvasImageRef& image,
                                        const Transform& placement) {
        return fill_path_image(path, image, placement, 1);
    }
    // The canvas's pixels to write in place, when no layer is open and the
    // clip is boxes of whole pixels; none otherwise. pixels_written() once
    // they are written.
    virtual std::optional<LentPixels> lend_pixels() { return std::nullopt; }
    virtual void pixels_written() {}
    // A stroke with round ends or joins where the style asks for them.
    virtual CanvasResult stroke_path_styled(const CanvasPath& path, Rgba colour, float line_width,
                                            const StrokeStyle& style) = 0;
    // Changes (to a number never given before, by any canvas) whenever
    // something is drawn on the canvas; 0 for a canvas that does not count.
    virtual std::uint64_t revision() const { return 0; }
    // Size of the canvas in DIP.
    float dip_width() const { return static_cast<float>(pixel_width()) * 96 / dpi(); }
    float dip_height() const { return static_cast<float>(pixel_height()) * 96 / dpi(); }
};

// Cairo image surface with grayscale text antialiasing; fonts through Pango.
// Fails with the library's text and its status code.
tsr::Result<std::unique_ptr<Canvas>> make_cairo_canvas(std::uint32_t width_px,
                                                                     std::uint32_t height_px, float dpi);
// The same on pixels it does not own: premultiplied 32-bit rows `stride`
// bytes apart, cleared here, kept by `owner` for as long as the canvas lives.
tsr::Result<std::unique_ptr<Canvas>> make_cairo_canvas_on(unsigned char* pixels, std::uint32_t width_px,
                                                          std::uint32_t height_px, int stride, float dpi,
                                                          std::shared_ptr<void> owner);

// Fixed text metrics (those of make_fixed_text_measurer) and no pixels.
struct CanvasOp {
    enum class Kind : std::uint8_t {
        Clear,
        FillRect,
        StrokeRect,
        Layout,
        DrawText,
        PushClip,
        PopClip,
        DrawCanvas,
        FillPath,
        StrokePath,
        PushLayer,
        PopLayer,
        FillGradient,
        StrokeDashed,
        FillImage,
        DrawCanvasPart
    } kind{};
    RectF rect{};  // for paths and layers, the bounds of the path (the layer's shape)
    Rgba colour{};
    float radius = 0;
    float line_width = 0;
    Transform transform{};  // in force when the op was recorded
    std::string text;
    TextStyle style{};
    std::vector<TextFade> fades;
    CanvasPath path;     // filled, stroked, or the layer's shape
    CanvasPath cut_out;  // a layer's
    float opacity = 1;   // a layer's
    LinearGradient gradient;
    std::vector<float> dashes;    // a dashed stroke's
    Transform placement{};        // an image fill's
    CanvasImageRef image{};       // an image fill's
    StrokeStyle stroke_style;
    RectF from{};  // the source part of a canvas draw
};

class RecordingCanvas : public Canvas {
  public:
    explicit RecordingCanvas(float dpi = 96, std::uint32_t width_px = 0, std::uint32_t height_px = 0);
    float dpi() const override { return dpi_; }
    std::uint32_t pixel_width() const override { return width_px_; }
    std::uint32_t pixel_height() const override { return height_px_; }
    void clear(Rgba colour) override;
    CanvasResult fill_rect(const RectF& rect, Rgba colour, float radius = 0) override;
    CanvasResult stroke_rect(const RectF& rect, Rgba colour, float line_width, float radius = 0) override;
    Transform transform() const override { return transform_; }
    void set_transform(const Transform& transform) override { transform_ = transform; }
    tsr::Result<std::unique_ptr<CanvasText>> layout(std::string_view text, const TextStyle& style,
                                                                   const FontFace* face = nullptr) override;
    CanvasResult draw_text(const CanvasText& text, float x, float y, Rgba colour,
                           std::span<const TextFade> fades = {}) override;
    void push_clip(const RectF& rect) override;
    void push_clip_rects(std::span<const RectF> rects) override;
    void pop_clip() override;
    CanvasResult draw_canvas(const Canvas& source, float x, float y) override;
    std::uint32_t pixel(std::uint32_t, std::uint32_t) const override { return 0; }
    CanvasResult fill_path(const CanvasPath& path, Rgba colour) override;
    CanvasResult stroke_path(const CanvasPath& path, Rgba colour, float line_width) override;
    CanvasResult fill_rect_gradient(const RectF& rect, const LinearGradient& gradient) override;
    CanvasResult stroke_path_dashed(const CanvasPath& path, Rgba colour, float line_width,
                                    std::span<const float> dashes) override;
    CanvasResult fill_path_image(const CanvasPath& path, const CanvasImageRef& image, const Transform& placement,
                                 float opacity) override;
    void push_layer(const LayerMask& mask, float opacity) override;
    CanvasResult pop_layer() override;
    CanvasMade make_similar(float width, float height) const override;
    // Reads the PNG header only; the picture draws nothing.
    CanvasMade decode_png(std::span<const unsigned char> png) const override;
    CanvasResult draw_canvas_part(const Canvas& source, const RectF& from, const RectF& to, float opacity) override;
    CanvasResult stroke_path_styled(const CanvasPath& path, Rgba colour, float line_width,
                                    const StrokeStyle& style) override;

    std::vector<CanvasOp> ops;
    // The next make_similar or decode_png fails with this text once.
    mutable std::optional<std::string> fail_next_make;
    // The next draw_text fails with this text once.
    std::optional<std::string> fail_next_draw;

  private:
    std::optional<std::string> take_make_failure() const;
    float dpi_;
    std::uint32_t width_px_, height_px_;
    Transform transform_;
    std::unique_ptr<TextMeasurer> measurer_;
};

// Whole device pixels covering `dip` DIP at `dpi`.
std::uint32_t pixels_covering(float dip, float dpi);

// "text (0x…)" in the failure form of the drawing code: eight upper-case
// hexadecimal digits; the code alone when the text is empty.
std::string failure_text(std::string_view message, std::uint32_t code);
// A failed system call: 0x80070000 | errno.
std::string errno_failure_text(int error);

}  // namespace tsr::platform
