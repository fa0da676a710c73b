#pragma once
// The text layout and the caption tools a bench lays frames out and draws
// them with, over a canvas that outlives them. It stays where it was built:
// the tools point into it.
#include <memory>

#include "bench/bench_fonts.hpp"
#include "subtitle/caption_skin.hpp"
#include "subtitle/skin_metrics.hpp"
#include "subtitle/text_layout_cache.hpp"

namespace tsr::bench {

struct CaptionText {
    TextLayoutCache cache;
    TextContext text;
    std::unique_ptr<platform::TextMeasurer> measurer;
    std::unique_ptr<CaptionSkin> skin;
    CaptionTools tools;

    explicit CaptionText(platform::Canvas& canvas)
        : text{canvas, fonts().slots, cache},
          measurer(make_cached_text_measurer(text)),
          skin(make_skin_metrics(text)),
          tools{*measurer, *skin} {}
    CaptionText(const CaptionText&) = delete;
    CaptionText& operator=(const CaptionText&) = delete;
};

}  // namespace tsr::bench
