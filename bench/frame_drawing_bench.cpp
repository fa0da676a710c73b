#include <benchmark/benchmark.h>

#include <chrono>

#include "bench/bench_fonts.hpp"
#include "bench/caption_text.hpp"
#include "common/testing/subtitle_samples.hpp"
#include "subtitle/frame_drawing.hpp"
#include "subtitle/lane_test_support.hpp"
#include "subtitle/skin_metrics.hpp"
#include "subtitle/skins/skin_primitives.hpp"

namespace {

using namespace tsr;

using tsr::bench::fonts;

// A 720 DIP two-lane plain caption at scale 100, both lanes showing text.
struct PlainFrame {
    std::unique_ptr<platform::Canvas> canvas;
    std::optional<bench::CaptionText> caption;
    std::optional<FrameCanvas> fc;
    FrameStore store;
    RendererState state;
    std::string error;

    PlainFrame() {
        auto made = platform::make_cairo_canvas(720, 160, 96);
        if (!made) {
            error = made.error();
            return;
        }
        canvas = std::move(*made);
        caption.emplace(*canvas);
        fc.emplace(FrameCanvas{canvas.get(), caption->text, &caption->tools});
        RenderSettings s = testing::sample_render_settings();
        s.overlay_width = 720;
        state.lanes = create_lane_state(s, std::chrono::steady_clock::now());
        lane_testing::show_both_lanes(state.lanes, "转 B，他们在包点架了狙。", "Rotate to B, they are stacking site.",
                                      "收到，我去 A 点。", "Copy, heading to A.");
    }
};

// Both plain rows and the brand label, warm cache.
void BM_PlainRowsAndLabel(benchmark::State& st) {
    if (!fonts().error.empty()) return st.SkipWithError(fonts().error.c_str());
    PlainFrame f;
    if (!f.error.empty()) return st.SkipWithError(f.error.c_str());
    // Warm: the fonts unpacked and the layouts cached.
    if (auto r = paint_card(*f.fc, f.state, 720, 160, {62, 62}); !r) return st.SkipWithError(r.error().c_str());
    for (auto _ : st) {
        f.fc->text_rects.emplace();
        auto r = paint_card(*f.fc, f.state, 720, 160, {62, 62});
        if (!r) return st.SkipWithError(r.error().c_str());
    }
}
BENCHMARK(BM_PlainRowsAndLabel)->Unit(benchmark::kMicrosecond);

// The whole frame with the pointer over the unlocked overlay: clear, card,
// rows, label, lock caption and setup frame. The canvas is set up as the
// render loop sets it, and with the pointer over the window the loop has no
// damage and no picture for it either: every frame is repainted whole.
void BM_DrawFramePlainTwoLanes(benchmark::State& st) {
    if (!fonts().error.empty()) return st.SkipWithError(fonts().error.c_str());
    PlainFrame f;
    if (!f.error.empty()) return st.SkipWithError(f.error.c_str());
    f.fc->keep_pictures = true;
    f.fc->by_picture = true;
    const OverlayFlags flags{LockState::Unlocked, std::nullopt, true, std::nullopt};
    const FrameLayout layout{{62, 62}, 160};
    auto frame = [&] {
        f.fc->fading_rects.emplace();
        f.fc->damage.reset();
        return draw_frame(*f.fc, f.store, f.state, flags, 720, 160, layout, std::chrono::steady_clock::now());
    };
    if (auto r = frame(); !r) return st.SkipWithError(r.error().c_str());
    for (auto _ : st) {
        auto r = frame();
        if (!r) return st.SkipWithError(r.error().c_str());
    }
}
BENCHMARK(BM_DrawFramePlainTwoLanes)->Unit(benchmark::kMicrosecond);

// A moving card with two lanes of text, the clock a frame further each time,
// the whole card painted with its pictures kept as the render loop keeps
// them: the rows come from the text layer (arg 0) or are drawn on every
// frame, as for lines fitted to an overflowing card (arg 1).
void BM_MovingThemeCardWithRows(benchmark::State& st) {
    if (!fonts().error.empty()) return st.SkipWithError(fonts().error.c_str());
    PlainFrame f;
    if (!f.error.empty()) return st.SkipWithError(f.error.c_str());
    SubtitleDesign design = testing::sample_design();
    design.theme = "prism";
    design.scale = 100;
    f.state.lanes.design = design;
    f.fc->drawn_design = design;
    f.fc->skin_caches = std::make_shared<SkinCaches>();
    f.fc->clock_origin = std::chrono::steady_clock::now();
    f.fc->frame_instant = f.fc->clock_origin + std::chrono::seconds(1);
    f.fc->keep_pictures = true;
    f.fc->by_picture = true;
    f.fc->layer_picture = &f.store.layer_picture;  // as draw_frame hands it on
    f.state.content_overflow = st.range(0) == 1;
    f.fc->fading_rects.emplace();
    if (auto r = paint_card(*f.fc, f.state, 720, 160, {62, 62}); !r) return st.SkipWithError(r.error().c_str());
    for (auto _ : st) {
        f.fc->frame_instant += std::chrono::milliseconds(16);
        f.fc->text_rects.emplace();
        f.fc->fading_rects.emplace();
        f.canvas->clear({0, 0, 0, 0});
        auto r = paint_card(*f.fc, f.state, 720, 160, {62, 62});
        if (!r) return st.SkipWithError(r.error().c_str());
    }
}
BENCHMARK(BM_MovingThemeCardWithRows)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
