// One frame of the caption click ring at the largest accepted scale
// (610 × 610 pixels); the goal is under 4 ms per frame.
#include <benchmark/benchmark.h>

#include <vector>

#include "client/subtitle_click_ring.hpp"

static void BM_ClickRingFrameAtScale8(benchmark::State& state) {
    const auto& style = tsr::click_ring_style();
    const std::int32_t side = tsr::click_ring_side(style, 8.0);
    std::vector<std::uint32_t> pixels(static_cast<std::size_t>(side) * static_cast<std::size_t>(side));
    double e = 0.0;
    for (auto _ : state) {
        tsr::render_click_ring_frame(style, 8.0, e, side, pixels);
        benchmark::DoNotOptimize(pixels.data());
        e = e > 0.9 ? 0.0 : e + 0.05;
    }
}
BENCHMARK(BM_ClickRingFrameAtScale8)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
