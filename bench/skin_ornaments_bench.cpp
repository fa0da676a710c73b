#include <benchmark/benchmark.h>

#include "subtitle/skins/skin_decorations.hpp"

namespace {

using namespace tsr;

// The moving ornaments drawn on a 664 × 230 DIP frame at scale 100: the
// radar screen of "sweep" (a rotating texture fill, a grid and three blips)
// and the level meter of "signal", painted the plain way: no picture kept,
// the radar's grid drawn with it, every part on every frame. The render loop
// keeps pictures and draws the radar over a kept face; its sweep frame is
// skin_animation_bench's BM_MovingCardAsTheLoopDraws/sweep.
struct OrnamentFrame {
    std::unique_ptr<platform::Canvas> canvas;
    subtitle::FontSlots fonts;
    TextLayoutCache cache;
    std::optional<TextContext> tc;
    std::optional<FrameCanvas> fc;
    std::string error;
    const platform::RectF card{32, 32, 632, 198};

    OrnamentFrame() {
        auto made = platform::make_cairo_canvas(664, 230, 96);
        if (!made) {
            error = made.error();
            return;
        }
        canvas = std::move(*made);
        tc.emplace(TextContext{*canvas, fonts, cache});
        fc.emplace(FrameCanvas{canvas.get(), *tc, nullptr});
    }
};

void BM_RadarSweepPaintedWhole(benchmark::State& st) {
    OrnamentFrame f;
    if (!f.error.empty()) return st.SkipWithError(f.error.c_str());
    const SharedPath outline = build_rounded_path(skin_caches(*f.fc), f.card, CornerRadii::all(12));
    float t = 0;
    for (auto _ : st) {
        f.canvas->clear({0, 0, 0, 0});
        auto r = draw_radar_sweep(*f.fc, *outline, f.card, t, 1, false);
        if (!r) return st.SkipWithError(r.error().c_str());
        t += 0.016f;
    }
}
BENCHMARK(BM_RadarSweepPaintedWhole)->Unit(benchmark::kMillisecond);

void BM_SignalMeterPaintedWhole(benchmark::State& st) {
    OrnamentFrame f;
    if (!f.error.empty()) return st.SkipWithError(f.error.c_str());
    float t = 0;
    for (auto _ : st) {
        f.canvas->clear({0, 0, 0, 0});
        auto r = draw_signal_meter(*f.fc, f.card.top, f.card.right, t, false, 1);
        if (!r) return st.SkipWithError(r.error().c_str());
        t += 0.016f;
    }
}
BENCHMARK(BM_SignalMeterPaintedWhole)->Unit(benchmark::kMillisecond);

// The two textures are made once per process: later asks cost nothing.
void BM_ConicTextureAgain(benchmark::State& st) {
    conic_texture(0);
    conic_texture(1);
    for (auto _ : st) {
        benchmark::DoNotOptimize(conic_texture(0).data());
        benchmark::DoNotOptimize(conic_texture(1).data());
    }
}
BENCHMARK(BM_ConicTextureAgain);

}  // namespace

BENCHMARK_MAIN();
