#include <benchmark/benchmark.h>

#include <chrono>
#include <optional>

#include "bench/bench_fonts.hpp"
#include "bench/loop_frame.hpp"
#include "common/testing/subtitle_samples.hpp"
#include "subtitle/skins/skin_animated.hpp"
#include "subtitle/skins/skin_coverage.hpp"
#include "subtitle/skins/skin_primitives.hpp"
#include "subtitle/skins/skin_resample.hpp"

namespace {

using namespace tsr;
using tsr::bench::fonts;

// A moving card's background in a 664 × 230 DIP overlay at scale 100, the
// clock a frame interval further each time, painted the plain way: no
// picture kept and no damage, every part painted on every frame. The render
// loop never draws so (BM_MovingCardAsTheLoopDraws is its frame); this is
// the painters' own cost, and what the kept pictures save.
void BM_MovingCardPaintedWhole(benchmark::State& st, const char* theme) {
    if (!fonts().error.empty()) return st.SkipWithError(fonts().error.c_str());
    auto canvas = platform::make_cairo_canvas(664, 230, 96);
    if (!canvas) return st.SkipWithError(canvas.error().c_str());
    TextLayoutCache cache;
    TextContext tc{**canvas, fonts().slots, cache};
    FrameCanvas fc{canvas->get(), tc, nullptr};
    SubtitleDesign design = testing::sample_design();
    design.theme = theme;
    design.scale = 100;
    const platform::RectF card{32, 32, 664 - 32, 230 - 32};
    fc.clock_origin = std::chrono::steady_clock::now();
    fc.frame_instant = fc.clock_origin;
    // Warm: fonts unpacked, textures and offscreen pictures made.
    if (auto r = draw_animated_background(fc, design, card); !r) return st.SkipWithError(r.error().c_str());
    for (auto _ : st) {
        fc.frame_instant += std::chrono::milliseconds(16);
        (*canvas)->clear({0, 0, 0, 0});
        if (auto r = draw_animated_background(fc, design, card); !r) return st.SkipWithError(r.error().c_str());
    }
}

// As the render loop draws: pictures kept, a 720 × 383 DIP overlay (a card
// with two rows and a history), the damage the card gives cleared.
void BM_MovingCardAsTheLoopDraws(benchmark::State& st, const char* theme) {
    bench::LoopFrame loop(720, 383, theme);
    if (!loop.error.empty()) return st.SkipWithError(loop.error.c_str());
    platform::Canvas& canvas = *loop.canvas;
    FrameCanvas& fc = *loop.fc;
    const SubtitleDesign& design = loop.design;
    const platform::RectF card{32, 32, 720 - 32, 383 - 32};
    fc.clock_origin = std::chrono::steady_clock::now();
    fc.frame_instant = fc.clock_origin;
    if (auto r = draw_animated_background(fc, design, card); !r) return st.SkipWithError(r.error().c_str());
    for (auto _ : st) {
        const auto before = fc.frame_instant;
        fc.frame_instant += std::chrono::milliseconds(16);
        const float t0 = std::chrono::duration<float>(before - fc.clock_origin).count();
        auto parts = animated_changes(fc, design, card, t0, skin_clock(fc));
        std::vector<platform::RectF> clip = parts ? *parts : std::vector<platform::RectF>{{0, 0, 720, 383}};
        canvas.push_clip_rects(clip);
        canvas.clear({0, 0, 0, 0});
        auto r = draw_animated_background(fc, design, card);
        canvas.pop_clip();
        if (!r) return st.SkipWithError(r.error().c_str());
    }
}

// The same with the card a line taller every 8 frames (25 or 30 DIP, as a
// growing caption makes it), from 160 to 460 DIP and again: what a new
// card height costs counts with the frames.
void BM_GrowingCardAsTheLoopDraws(benchmark::State& st, const char* theme) {
    bench::LoopFrame loop(720, 480, theme);
    if (!loop.error.empty()) return st.SkipWithError(loop.error.c_str());
    platform::Canvas& canvas = *loop.canvas;
    FrameCanvas& fc = *loop.fc;
    const SubtitleDesign& design = loop.design;
    fc.clock_origin = std::chrono::steady_clock::now();
    fc.frame_instant = fc.clock_origin;
    float height = 160;
    int frame = 0, grown = 0;
    for (auto _ : st) {
        const auto before = fc.frame_instant;
        fc.frame_instant += std::chrono::milliseconds(16);
        std::optional<std::vector<platform::RectF>> parts;
        if (++frame % 8 == 0) {
            height += ++grown % 2 ? 25.0f : 30.0f;
            if (height > 460) height = 160;
        } else {
            const float t0 = std::chrono::duration<float>(before - fc.clock_origin).count();
            parts = animated_changes(fc, design, {32, 32, 720 - 32, height - 32}, t0, skin_clock(fc));
        }
        const platform::RectF card{32, 32, 720 - 32, height - 32};
        std::vector<platform::RectF> clip = parts ? *parts : std::vector<platform::RectF>{{0, 0, 720, height}};
        canvas.push_clip_rects(clip);
        canvas.clear({0, 0, 0, 0});
        auto r = draw_animated_background(fc, design, card);
        canvas.pop_clip();
        if (!r) return st.SkipWithError(r.error().c_str());
    }
}

BENCHMARK_CAPTURE(BM_MovingCardAsTheLoopDraws, jelly, "jelly")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_MovingCardAsTheLoopDraws, sweep, "sweep")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_GrowingCardAsTheLoopDraws, sweep, "sweep")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_GrowingCardAsTheLoopDraws, jelly, "jelly")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_MovingCardAsTheLoopDraws, aurora, "aurora")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_GrowingCardAsTheLoopDraws, aurora, "aurora")->Unit(benchmark::kMillisecond);

// The worked-out coverage of one jelly corner's body on its posed box
// (31 x 37 pixels at 96 DPI), the radius moving a little each time;
// "simple": the outline known not to overlap itself, as jelly's body and rim.
void BM_CornerCoverage(benchmark::State& st, bool simple) {
    SkinCaches caches;
    std::vector<std::uint8_t> alpha;
    float r = 18;
    for (auto _ : st) {
        r = r > 26 ? 18 : r + 0.09f;
        const SharedPath path = build_rounded_path(caches, {32, 32, 688, 351}, CornerRadii::all(r));
        const CoverageShape shapes[] = {{path.get(), false, simple}};
        shape_coverage(shapes, 96, {29, 29, 60, 66}, alpha);
        benchmark::DoNotOptimize(alpha.data());
    }
}
BENCHMARK_CAPTURE(BM_CornerCoverage, general, false)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_CornerCoverage, simple, true)->Unit(benchmark::kMicrosecond);

BENCHMARK_CAPTURE(BM_MovingCardPaintedWhole, stickerpop, "stickerpop")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_MovingCardPaintedWhole, aurora, "aurora")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_MovingCardPaintedWhole, signal, "signal")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_MovingCardPaintedWhole, glitch, "glitch")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_MovingCardPaintedWhole, prism, "prism")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_MovingCardPaintedWhole, jelly, "jelly")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_MovingCardPaintedWhole, sweep, "sweep")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_MovingCardPaintedWhole, comet, "comet")->Unit(benchmark::kMillisecond);

// Jelly's squashed copy of a 720 x 432 picture's edges (strips along the
// card's sides, as its clip holds them): through the canvas, or worked out
// on the pixels.
void BM_SquashedEdgesCopy(benchmark::State& st, bool in_place) {
    auto source = platform::make_cairo_canvas(720, 432, 96);
    auto target = platform::make_cairo_canvas(720, 432, 96);
    if (!source || !target) return st.SkipWithError("no canvas");
    if (auto lent = (*source)->lend_pixels()) {
        std::uint32_t s = 1;
        for (int y = 0; y < 432; ++y) {
            auto* row = reinterpret_cast<std::uint32_t*>(lent->data + static_cast<std::ptrdiff_t>(y) * lent->stride);
            for (int x = 0; x < 720; ++x) row[x] = (s = s * 1664525u + 1013904223u) | 0xff000000u;
        }
        (*source)->pixels_written();
    }
    const platform::RectF edges[] = {{28, 28, 692, 44}, {28, 386, 692, 404}, {28, 28, 38, 404}, {682, 28, 692, 404},
                                     {28, 28, 62, 70}, {658, 28, 692, 70}, {28, 360, 62, 404}, {658, 360, 692, 404}};
    const platform::RectF to{28, 28, 692, 404};
    const float sx = 0.996f, sy = 1.003f, cx = 360, cy = 216;
    const platform::RectF from{cx + (to.left - cx) / sx, cy + (to.top - cy) / sy, cx + (to.right - cx) / sx,
                               cy + (to.bottom - cy) / sy};
    for (auto _ : st) {
        (*target)->push_clip_rects(edges);
        if (!in_place || !put_scaled_in_place(**target, **source, from, to))
            benchmark::DoNotOptimize((*target)->put_canvas_part(**source, from, to));
        (*target)->pop_clip();
    }
}
BENCHMARK_CAPTURE(BM_SquashedEdgesCopy, canvas, false)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_SquashedEdgesCopy, in_place, true)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
