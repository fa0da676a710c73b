#include <benchmark/benchmark.h>

#include <chrono>

#include "bench/bench_fonts.hpp"
#include "bench/loop_frame.hpp"
#include "common/testing/subtitle_samples.hpp"
#include "subtitle/skins/skin_animated.hpp"
#include "subtitle/skins/skin_primitives.hpp"

namespace {

using namespace tsr;
using tsr::bench::fonts;

// The stickerpop card as the render loop draws it on a 720 × 230 DIP frame:
// pictures kept, only the parts the card changes since the last frame drawn
// again. `from`..`to` is the stretch of the badge's 4-s cycle the clock runs
// through, a frame interval a step: its wiggle, or the whole cycle.
void BM_StickerpopCardAsTheLoopDraws(benchmark::State& st, float from, float to) {
    bench::LoopFrame loop(720, 230, "stickerpop");
    if (!loop.error.empty()) return st.SkipWithError(loop.error.c_str());
    platform::Canvas& canvas = *loop.canvas;
    FrameCanvas& fc = *loop.fc;
    const SubtitleDesign& design = loop.design;
    const platform::RectF card{32, 32, 720 - 32, 230 - 32};
    const auto start = std::chrono::steady_clock::now();
    fc.clock_origin = start - std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                  std::chrono::duration<float>(from));
    fc.frame_instant = start;
    if (auto r = draw_animated_background(fc, design, card); !r) return st.SkipWithError(r.error().c_str());
    for (auto _ : st) {
        const float t0 = skin_clock(fc);
        fc.frame_instant += std::chrono::milliseconds(16);
        if (skin_clock(fc) >= to) fc.frame_instant = start;
        auto parts = animated_changes(fc, design, card, t0, skin_clock(fc));
        std::vector<platform::RectF> clip = parts ? *parts : std::vector<platform::RectF>{{0, 0, 720, 230}};
        fc.damage.emplace();
        for (const platform::RectF& p : clip) fc.damage->push_back({p.left, p.top, p.right, p.bottom});
        fc.redraw_part = FrameCanvas::RedrawPart{&canvas, {0, 0, 720, 230}};
        canvas.push_clip_rects(clip);
        canvas.clear({0, 0, 0, 0});
        auto r = draw_animated_background(fc, design, card);
        canvas.pop_clip();
        if (!r) return st.SkipWithError(r.error().c_str());
    }
}

BENCHMARK_CAPTURE(BM_StickerpopCardAsTheLoopDraws, wiggle, 2.8f, 4.0f)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_StickerpopCardAsTheLoopDraws, cycle, 0.0f, 4.0f)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
