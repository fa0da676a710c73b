#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "bench/bench_display.hpp"
#include "bench/bench_fonts.hpp"
#include "bench/caption_text.hpp"
#include "common/testing/subtitle_samples.hpp"
#include "platform/overlay_display.hpp"
#include "platform/process.hpp"
#include "subtitle/caption_cut.hpp"
#include "subtitle/frame_drawing.hpp"
#include "subtitle/lane_router.hpp"
#include "subtitle/skin_metrics.hpp"
#include "subtitle/skins/skin_primitives.hpp"
#include "subtitle/window_placement.hpp"

// The paint of whole overlay frames for every theme with still captions:
// the layout pass (kept while the captions stay), the card with both lanes'
// rows of text, its ornaments and moving background, and the picture put
// into the overlay window on an X display, called in a loop of its own. The
// renderer's frame loop, its events and a moving caption are not in it:
// render_loop_bench measures those on the built program. The frame is 720
// DIP wide (a design 656 wide inside its margins) at 96 DPI, with the
// settings' height of 160; the clock moves a frame interval on each time.
// The figure is the calling thread's own time: the X server copies the
// picture in its own process.

namespace {

using namespace tsr;
using namespace std::chrono_literals;
using tsr::bench::fonts;

using tsr::bench::bench_display;

SubtitleEvent final_line(std::string source, std::string turn, std::string zh, std::string en) {
    SubtitleEvent e;
    e.kind = "subtitle";
    e.source = std::move(source);
    e.turn_id = std::move(turn);
    e.client_turn_seq = 1;
    e.zh = std::move(zh);
    e.en = std::move(en);
    return e;
}

// The render thread's share of one overlay: its window, text, lanes,
// placement and the stores a frame keeps for the next.
struct OverlayFrame {
    std::shared_ptr<platform::OverlayDisplay> display;
    std::unique_ptr<platform::Canvas> measure_canvas;
    std::optional<bench::CaptionText> caption;
    std::unique_ptr<LaneRouter> lanes;
    Placement placement;
    FrameLayoutCache layout;
    FrameStore store;
    std::shared_ptr<SkinCaches> skin_caches = std::make_shared<SkinCaches>();
    OverlayFlags flags{LockState::Locked, std::nullopt, false, std::nullopt};
    CanvasMaker make_canvas = [](std::uint32_t w, std::uint32_t h, float dpi) {
        return platform::make_cairo_canvas(w, h, dpi);
    };
    Instant origin = std::chrono::steady_clock::now();
    Instant now = origin + 1s;
    std::string error;

    explicit OverlayFrame(std::string_view theme) {
        auto opened = platform::open_overlay_display();
        if (!opened) {
            error = opened.error();
            return;
        }
        display = std::move(*opened);
        auto canvas = platform::make_cairo_canvas(1, 1, 96);
        if (!canvas) {
            error = canvas.error();
            return;
        }
        measure_canvas = std::move(*canvas);
        caption.emplace(*measure_canvas);

        RenderSettings s = testing::sample_render_settings();
        s.overlay_width = 720;
        s.overlay_height = 160;
        lanes = std::make_unique<LaneRouter>(s, now, make_cached_text_measurer(caption->text));
        SubtitleDesign d = testing::sample_design();
        d.theme = theme;
        d.width = 656;
        d.scale = 100;
        d.font_id = "system";  // the start-up face: no design font to load here
        lanes->set_design(d);
        SubtitleEvent running;
        running.kind = "status";
        running.source = "system";
        running.running = true;
        for (const SubtitleEvent& e :
             {running, final_line("cable", "t1", "转 B，他们在包点架了狙。", "Rotate to B, they are stacking site."),
              final_line("me", "m1", "收到，我去 A 点。", "Copy, heading to A.")})
            if (auto applied = lanes->apply_translation(e, now); !applied) {
                error = applied.error();
                return;
            }
        lanes->mark_drawn(now);
        store.make_canvas = make_canvas;
        store.blur_region = [this](std::span<const platform::PixelRect> region) {
            return display->set_blur_behind(region);
        };
        placement.content_width = 720;
        placement.content_height = 160;
        placement.size_changed = true;
        placement.visible = true;
        if (auto shown = display->show(true); !shown) error = shown.error();
    }

    // One turn of the render loop that draws: layout, picture, present.
    std::string frame() {
        now += 16ms;
        const auto drawn_design = design_snapshot(lanes->lanes());
        if (auto laid = compute_frame_layout(layout, placement, lanes->state(), caption->tools, drawn_design, 96, now,
                                             make_canvas);
            !laid)
            return laid.error();
        FrameCanvas fc{placement.back_buffer.get(), caption->text, &caption->tools, drawn_design, now, false, false, std::nullopt};
        fc.skin_caches = skin_caches;
        fc.animations = true;
        fc.clock_origin = origin;
        fc.keep_pictures = true;  // as the render loop draws
        if (auto drawn = draw_frame(fc, store, lanes->state(), flags, placement.content_width,
                                    layout.layout->content_height, *layout.layout, now);
            !drawn)
            return drawn.error();
        return present();
    }

    // The picture goes out once the last one is on screen; waiting for that
    // is the X server's time, not the render thread's.
    std::string present() {
        while (true) {
            auto presented = display->present(*placement.back_buffer);
            if (!presented) return presented.error();
            if (*presented) break;
            if (auto waited = display->wait(display->now() + 100ms); !waited) return waited.error();
            while (true) {
                auto input = display->next_input();
                if (!input) return input.error();
                if (!*input) break;
            }
        }
        std::pair<WriterSender, WriterReceiver> events = make_channel<WriterItem>(64);
        PublishedVisibility visibility;
        PlacementLink link{*display, events.first, visibility};
        if (auto committed = commit_window_size(placement, link, true, true, false, true); !committed)
            return committed.error();
        return {};
    }
};

// The timed frames alone, for a profiler to pick out (callgrind's
// --toggle-collect=*measured_frame*).
[[gnu::noinline]] std::string measured_frame(OverlayFrame& f) { return f.frame(); }

void BM_StillCaptionPaint(benchmark::State& st, std::string_view theme) {
    if (!fonts().error.empty()) return st.SkipWithError(fonts().error.c_str());
    if (!bench_display().error().empty()) return st.SkipWithError(bench_display().error().c_str());
    OverlayFrame f(theme);
    if (!f.error.empty()) return st.SkipWithError(f.error.c_str());
    // Warm: the fonts unpacked, the layouts, layers and textures made.
    for (int i = 0; i < 8; ++i)
        if (auto e = f.frame(); !e.empty()) return st.SkipWithError(e.c_str());
    for (auto _ : st)
        if (auto e = measured_frame(f); !e.empty()) return st.SkipWithError(e.c_str());
    st.SetLabel(std::to_string(f.placement.content_width) + "x" + std::to_string(f.placement.content_height));
}

// The longest caption the pipe carries: about 900 KB of text in one line.
std::string longest_caption() {
    std::string text;
    while (text.size() < 900'000) text += "很长的一句话，";
    return text;
}

// The reader thread's cut of the longest caption to what a screen can show
// (bound_caption_text), before it is queued for the render thread: what the
// length costs, well inside the 3 s a command may take; the render thread
// never sees more than the cut text.
void BM_LongestCaptionCut(benchmark::State& st) {
    const std::string caption = longest_caption();
    std::string text;
    for (auto _ : st) {
        st.PauseTiming();
        text = caption;  // the buffer kept: the copy costs no allocation
        st.ResumeTiming();
        if (!bound_caption_text(text)) return st.SkipWithError("the longest caption was not cut");
        benchmark::DoNotOptimize(text.data());
    }
    st.SetLabel(std::to_string(text.size()) + " bytes kept");
}
BENCHMARK(BM_LongestCaptionCut)->Unit(benchmark::kMillisecond);

// The layout pass of the longest caption the render thread can be given:
// the longest one as the reader thread cuts it, in a plain overlay on a
// 1080-pixel work area. The layout keeps its newest text that fits the
// screen.
void BM_LongestCaptionLayout(benchmark::State& st) {
    if (!fonts().error.empty()) return st.SkipWithError(fonts().error.c_str());
    auto canvas = platform::make_cairo_canvas(1, 1, 96);
    if (!canvas) return st.SkipWithError(canvas.error().c_str());
    bench::CaptionText caption(**canvas);
    RendererState state;
    state.lanes = create_lane_state(testing::sample_render_settings(), std::chrono::steady_clock::now());
    state.lanes.team_status = kTeamShowing;
    state.lanes.team_zh = longest_caption();
    if (!bound_caption_text(state.lanes.team_zh)) return st.SkipWithError("the longest caption was not cut");
    CanvasMaker make_canvas = [](std::uint32_t w, std::uint32_t h, float dpi) {
        return platform::make_cairo_canvas(w, h, dpi);
    };
    for (auto _ : st) {
        Placement placement;
        placement.content_width = 600;
        FrameLayoutCache layout;
        caption.cache.clear();  // a new caption: nothing laid out yet
        auto laid = compute_frame_layout(layout, placement, state, caption.tools, std::nullopt, 96,
                                         std::chrono::steady_clock::now(), make_canvas,
                                         [] { return std::optional<float>(1040); });
        if (!laid) return st.SkipWithError(laid.error().c_str());
        benchmark::DoNotOptimize(layout.layout->content_height);
    }
}
BENCHMARK(BM_LongestCaptionLayout)->Unit(benchmark::kMillisecond);

const bool registered = [] {
    for (std::string_view theme : kSubtitleThemeIds)
        benchmark::RegisterBenchmark(("BM_StillCaptionPaint/" + std::string(theme)).c_str(), BM_StillCaptionPaint, theme)
            ->Unit(benchmark::kMillisecond);
    return true;
}();

}  // namespace

BENCHMARK_MAIN();
