#include <benchmark/benchmark.h>

#include <filesystem>

#include "bench/bench_fonts.hpp"
#include "subtitle/text_layout_cache.hpp"

namespace {

using tsr::bench::fonts;

constexpr std::string_view kCaption = "转 B，他们在包点架了狙。Rotate to B, they are stacking site.";

void BM_LayoutTextHit(benchmark::State& state) {
    if (!fonts().error.empty()) return state.SkipWithError(fonts().error.c_str());
    auto canvas = tsr::platform::make_cairo_canvas(600, 160, 96);
    if (!canvas) return state.SkipWithError(canvas.error().c_str());
    tsr::TextLayoutCache cache;
    tsr::TextContext tc{**canvas, fonts().slots, cache};
    (void)tsr::layout_text(tc, kCaption, 20, true, true, 520, 65536);
    for (auto _ : state) benchmark::DoNotOptimize(tsr::layout_text(tc, kCaption, 20, true, true, 520, 65536));
}
BENCHMARK(BM_LayoutTextHit);

void BM_LayoutTextMiss(benchmark::State& state) {
    if (!fonts().error.empty()) return state.SkipWithError(fonts().error.c_str());
    auto canvas = tsr::platform::make_cairo_canvas(600, 160, 96);
    if (!canvas) return state.SkipWithError(canvas.error().c_str());
    tsr::TextLayoutCache cache;
    tsr::TextContext tc{**canvas, fonts().slots, cache};
    for (auto _ : state) {
        cache.clear();
        benchmark::DoNotOptimize(tsr::layout_text(tc, kCaption, 20, true, true, 520, 65536));
    }
}
BENCHMARK(BM_LayoutTextMiss);

// Both lanes' two lines of a plain card from a warm cache, laid out and drawn.
void BM_PlainRowsWarm(benchmark::State& state) {
    if (!fonts().error.empty()) return state.SkipWithError(fonts().error.c_str());
    auto canvas = tsr::platform::make_cairo_canvas(600, 160, 96);
    if (!canvas) return state.SkipWithError(canvas.error().c_str());
    tsr::TextLayoutCache cache;
    tsr::TextContext tc{**canvas, fonts().slots, cache};
    const std::string_view lines[] = {"转 B，他们在包点架了狙。", "Rotate to B, they are stacking site.", "收到，我去 A 点。",
                                      "Copy, heading to A."};
    for (auto _ : state) {
        (*canvas)->clear({0, 0, 0, 0});
        float y = 10;
        for (std::size_t i = 0; i < 4; ++i) {
            auto laid = tsr::layout_text(tc, lines[i], i % 2 ? 17.333334f : 20, i % 2 == 0, false, 520, 4096);
            if (!laid) return state.SkipWithError(laid.error().c_str());
            (void)(*canvas)->draw_text(**laid, 56, y, {1, 1, 1, 1});
            y += (*laid)->metrics().height + 2;
        }
    }
}
BENCHMARK(BM_PlainRowsWarm);

}  // namespace

BENCHMARK_MAIN();
