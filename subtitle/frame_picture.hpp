#pragma once
// A frame kept as the calls its painters made on the window's canvas, so
// that the next frame is drawn again only where its calls differ from the
// last one's: where two lists of calls draw alike, the pixels are alike, so
// the buffer keeps the last frame there. A growing caption changes the
// lines it grew by, a fade the glyphs it fades. Render thread only.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "platform/canvas.hpp"
#include "subtitle/caption_skin.hpp"

namespace tsr {

struct PictureOp {
    enum class Kind : std::uint8_t { State, Draw, Text };
    Kind kind = Kind::Draw;
    // What the call draws, its arguments and the state it is drawn in (a
    // text's without its layout and fades, which are compared by lines).
    std::uint64_t print = 0;
    platform::RectF bounds{};  // window DIP, within the clip in force
    std::shared_ptr<const platform::CanvasText> text;
    platform::Transform transform{};
    float x = 0, y = 0;
    float alpha = 1;  // the colour's, which unfaded glyphs take
    std::vector<platform::TextFade> fades;
    // Drawn inside a clip edge that cuts pixels: how Cairo blends the edge
    // depends on every glyph of the draw.
    bool cut_clip = false;
    std::function<platform::CanvasResult(platform::Canvas&)> replay;
};

struct FramePicture {
    std::vector<PictureOp> ops;
    // The canvas it was drawn on, at its revision once drawn: a picture
    // compares only with what that canvas still shows.
    const platform::Canvas* target = nullptr;
    std::uint64_t revision = 0;
};

// Takes the calls made on it in order, for `target`; queries and text
// layout go to `target`, which is not drawn on.
class PictureRecorder final : public platform::Canvas {
  public:
    explicit PictureRecorder(platform::Canvas& target);

    // A call it could not keep (a text that cannot be shared): the picture
    // cannot be drawn later, the frame is drawn the plain way.
    bool complete() const { return complete_; }
    FramePicture take();
    // Room for the calls of a frame like the last one.
    void reserve(std::size_t calls) { ops_.reserve(calls); }

    float dpi() const override { return target_.dpi(); }
    std::uint32_t pixel_width() const override { return target_.pixel_width(); }
    std::uint32_t pixel_height() const override { return target_.pixel_height(); }
    std::uint64_t revision() const override { return target_.revision(); }
    void clear(platform::Rgba colour) override;
    platform::CanvasResult fill_rect(const platform::RectF& rect, platform::Rgba colour, float radius) override;
    platform::CanvasResult stroke_rect(const platform::RectF& rect, platform::Rgba colour, float line_width,
                                       float radius) override;
    platform::Transform transform() const override { return transform_; }
    void set_transform(const platform::Transform& transform) override;
    tsr::Result<std::unique_ptr<platform::CanvasText>> layout(std::string_view text, const platform::TextStyle& style,
                                                              const platform::FontFace* face) override {
        return target_.layout(text, style, face);
    }
    tsr::Result<std::unique_ptr<platform::CanvasText>> layout_appended(const platform::CanvasText& before,
                                                                       std::string_view text,
                                                                       const platform::TextStyle& style,
                                                                       const platform::FontFace* face) override {
        return target_.layout_appended(before, text, style, face);
    }
    platform::CanvasResult draw_text(const platform::CanvasText& text, float x, float y, platform::Rgba colour,
                                     std::span<const platform::TextFade> fades) override;
    void push_clip(const platform::RectF& rect) override;
    void push_clip_rects(std::span<const platform::RectF> rects) override;
    void pop_clip() override;
    platform::CanvasResult draw_canvas(const platform::Canvas& source, float x, float y) override;
    std::uint32_t pixel(std::uint32_t x, std::uint32_t y) const override { return target_.pixel(x, y); }
    platform::CanvasResult fill_path(const platform::CanvasPath& path, platform::Rgba colour) override;
    platform::CanvasResult stroke_path(const platform::CanvasPath& path, platform::Rgba colour,
                                       float line_width) override;
    platform::CanvasResult fill_rect_gradient(const platform::RectF& rect,
                                              const platform::LinearGradient& gradient) override;
    platform::CanvasResult stroke_path_dashed(const platform::CanvasPath& path, platform::Rgba colour,
                                              float line_width, std::span<const float> dashes) override;
    platform::CanvasResult fill_path_image(const platform::CanvasPath& path, const platform::CanvasImageRef& image,
                                           const platform::Transform& placement, float opacity) override;
    void push_layer(const platform::LayerMask& mask, float opacity) override;
    platform::CanvasResult pop_layer() override;
    platform::CanvasMade make_similar(float width, float height) const override {
        return target_.make_similar(width, height);
    }
    platform::CanvasMade decode_png(std::span<const unsigned char> png) const override {
        return target_.decode_png(png);
    }
    platform::CanvasResult draw_canvas_part(const platform::Canvas& source, const platform::RectF& from,
                                            const platform::RectF& to, float opacity) override;
    platform::CanvasResult stroke_path_styled(const platform::CanvasPath& path, platform::Rgba colour,
                                              float line_width, const platform::StrokeStyle& style) override;

  private:
    void state(std::uint64_t print, std::function<platform::CanvasResult(platform::Canvas&)> replay);
    void draw(std::uint64_t print, const platform::RectF& local, float reach,
              std::function<platform::CanvasResult(platform::Canvas&)> replay);
    platform::RectF in_window(const platform::RectF& local, float reach) const;
    void push_bounds(const platform::RectF& window, bool cuts);
    bool cuts_pixels(const platform::RectF& local) const;

    platform::Canvas& target_;
    platform::Transform transform_{};
    std::vector<platform::RectF> clips_;  // window DIP, innermost last
    std::vector<bool> cut_clips_;         // whether any clip so far cuts pixels
    std::vector<PictureOp> ops_;
    bool complete_ = true;
    // The last clear of the whole canvas to nothing, while no other clear
    // followed it, and how many layers are open.
    std::optional<std::size_t> cleared_at_;
    int layers_ = 0;
};

// The parts (window DIP, whole pixels at `dpi`) where `now` may leave other
// pixels than `before` left; none when the two differ in the order or the
// state of their calls, or where the parts would be most of the window.
std::optional<std::vector<DipRect>> picture_changes(const FramePicture& before, const FramePicture& now,
                                                    float dpi);

// Makes the picture's calls on `target`: all of them, or inside `parts`
// those that reach them.
platform::CanvasResult replay_picture(const FramePicture& picture, platform::Canvas& target,
                                      const std::optional<std::vector<DipRect>>& parts);

}  // namespace tsr
