/*
 * Times text layout on a Cairo canvas: one line answered from the cache, the same line with the
 * cache emptied, the rows of a plain card laid out and drawn, and a caption that grows partial by
 * partial. Each benchmark makes its own canvas and layout cache and joins them with the shared
 * fonts in a TextContext, through which its layout calls go. A font or canvas error ends the
 * benchmark with that error instead of a time.
 */
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_fonts.hpp"
#include "subtitle/skin_metrics.hpp"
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
    // The call before the loop has already stored a layout for exactly these arguments; changing
    // one here but not there would put a miss into the first iteration.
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
        // Runs inside the timed loop, so emptying the one-entry cache is part of the measured
        // time.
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
            // Even entries are the Chinese lines at size 20 and odd ones the English lines at
            // 17.333334. The cache is not cleared between iterations, so only the first one lays
            // the lines out from nothing.
            auto laid = tsr::layout_text(tc, lines[i], i % 2 ? 17.333334f : 20, i % 2 == 0, false, 520, 4096);
            if (!laid) return state.SkipWithError(laid.error().c_str());
            (void)(*canvas)->draw_text(**laid, 56, y, {1, 1, 1, 1});
            y += (*laid)->metrics().height + 2;
        }
    }
}
BENCHMARK(BM_PlainRowsWarm);

// The teammate's caption as the render loop grows it: each line in ten
// partials (characters of Chinese, words of English) after the finals before
// it.
std::vector<std::string> growing_caption(bool chinese) {
    const std::string_view zh[] = {"转 B，他们在包点架了狙，先别急着冲，等我的闪光弹再一起进。",
                                   "中路有两个人在拉扯，我这边残血，谁来帮我补一下枪？",
                                   "别买了，这把存钱，下回合我们全起长枪打快攻。"};
    const std::string_view en[] = {
        "Rotate to B, they are stacking site with an Operator, wait for my flash and we go in together.",
        "Two of them are playing mid, I am one shot, can someone come trade me?",
        "Don't buy this round, save money, next round we all get rifles and rush."};
    std::vector<std::string> steps;
    std::string finals;
    // Both arrays must have the same length: the conditional needs one array type, and the
    // benchmark uses an index into the Chinese steps for the English ones too. Three lines in ten
    // steps give 30 captions.
    for (std::string_view line : chinese ? zh : en) {
        std::vector<std::size_t> cuts;  // byte ends of the pieces it grows by
        // A Chinese cut falls only before a byte that does not continue a UTF-8 character, so no
        // character is split; an English cut falls before a space. The end of the line is tested
        // first, so line[i] is never read past it.
        for (std::size_t i = 1; i <= line.size(); ++i)
            if (i == line.size() ||
                (chinese ? (static_cast<unsigned char>(line[i]) & 0xC0) != 0x80 : line[i] == ' '))
                cuts.push_back(i);
        for (int step = 1; step <= 10; ++step) {
            // With 15 words, step 1 takes cut 15 * 1 / 10 - 1 = 0 (one word), step 2 takes cut 2
            // (three words) and step 10 takes cut 14, the whole line. A line needs at least ten
            // cuts, or step 1 would index below zero.
            const std::size_t end = cuts[cuts.size() * static_cast<std::size_t>(step) / 10 - 1];
            steps.push_back(finals + std::string(line.substr(0, end)));
        }
        finals += std::string(line) + " ";
    }
    return steps;
}

// Each partial of the growing caption laid out in the caption format: arg 0
// lays every one out whole, arg 1 from the layout of the one before.
void BM_GrowingCaption(benchmark::State& state) {
    if (!fonts().error.empty()) return state.SkipWithError(fonts().error.c_str());
    auto canvas = tsr::platform::make_cairo_canvas(720, 160, 96);
    if (!canvas) return state.SkipWithError(canvas.error().c_str());
    tsr::TextLayoutCache cache;
    tsr::TextContext tc{**canvas, fonts().slots, cache};
    const bool from_last = state.range(0) == 1;
    const auto zh = growing_caption(true), en = growing_caption(false);
    for (auto _ : state) {
        // Without this, every iteration after the first would find the captions of the previous
        // one in the cache, and arg 1 would measure plain hits.
        cache.clear();
        for (std::size_t i = 0; i < zh.size(); ++i) {
            if (!from_last) cache.clear();
            // One step lays out both languages, so the time per step covers two layouts.
            auto primary = tsr::layout_caption_layout(tc, std::nullopt, zh[i], tsr::CaptionRole::Primary, 1, 620);
            auto secondary = tsr::layout_caption_layout(tc, std::nullopt, en[i], tsr::CaptionRole::Secondary, 1, 620);
            if (!primary || !secondary) return state.SkipWithError("layout failed");
            benchmark::DoNotOptimize((*primary)->metrics());
            benchmark::DoNotOptimize((*secondary)->metrics());
        }
    }
    // Seconds per partial; the console shows them with an SI prefix.
    state.counters["time_per_step"] = benchmark::Counter(
        static_cast<double>(zh.size()), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_GrowingCaption)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
