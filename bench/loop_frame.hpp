#pragma once
// A Cairo frame set up as the render loop draws a card: 96 DPI, pictures
// kept, the sample design in one theme at 100 %.
#include <memory>
#include <optional>
#include <string>

#include "bench/bench_fonts.hpp"
#include "common/testing/subtitle_samples.hpp"
#include "subtitle/frame_canvas.hpp"
#include "subtitle/text_layout_cache.hpp"

namespace tsr::bench {

struct LoopFrame {
    std::unique_ptr<platform::Canvas> canvas;
    TextLayoutCache cache;
    std::optional<FrameCanvas> fc;
    SubtitleDesign design;
    std::string error;  // empty once the frame is ready

    LoopFrame(std::uint32_t width, std::uint32_t height, const char* theme) {
        if (!fonts().error.empty()) {
            error = fonts().error;
            return;
        }
        auto made = platform::make_cairo_canvas(width, height, 96);
        if (!made) {
            error = made.error();
            return;
        }
        canvas = std::move(*made);
        fc.emplace(canvas.get(), TextContext{*canvas, fonts().slots, cache}, nullptr);
        fc->keep_pictures = true;
        design = testing::sample_design();
        design.theme = theme;
        design.scale = 100;
    }
    LoopFrame(const LoopFrame&) = delete;
    LoopFrame& operator=(const LoopFrame&) = delete;
};

}  // namespace tsr::bench
