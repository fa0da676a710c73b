#pragma once
// The render thread that draws: it opens the overlay window, lays out, draws
// and presents each due frame, applies the render commands with their effects
// on the window, and turns pointer input into drags, moves and presses. It
// sleeps on the display until a message, a posted command or the next
// deadline; an unchanged overlay never wakes.
#include <chrono>
#include <functional>
#include <memory>

#include "common/result.hpp"
#include "platform/overlay_display.hpp"
#include "subtitle/frame_drawing.hpp"
#include "subtitle/render_thread.hpp"
#include "subtitle/subtitle_fonts.hpp"

namespace tsr {

inline constexpr std::string_view kNoProcessorMessage = "字幕线程没有可用处理器。";

class OverlayRenderThread final : public RenderThread {
  public:
    using DisplayResult = tsr::Result<std::shared_ptr<platform::OverlayDisplay>>;
    struct Options {
        std::function<DisplayResult()> open_display;
        // The back buffer and the fixed-height canvas; unless told, the
        // display's frame canvas and a Cairo image.
        CanvasMaker make_canvas;
        // Where the fonts are read from; beside the program unless told.
        std::function<subtitle::FontDirResult()> font_dir;
        // Text in the system's faces of the fonts' families instead of the
        // loaded files, which then are never unpacked (tests that draw no
        // glyphs they look at).
        bool fonts_by_family = false;
        // Tests of a busy machine: each command costs the render thread this
        // much more.
        std::chrono::milliseconds command_delay{0};
    };
    explicit OverlayRenderThread(Options options);
    SubtitleResult run(RenderThreadContext context) override;

  private:
    Options options_;
};

// The X11 display beside the program. TESSARIN_TEST_RENDER_DELAY_MS (1 to
// 1000) slows each command down, as a game beside the overlay does.
OverlayRenderThread::Options x11_overlay_options();

}  // namespace tsr
