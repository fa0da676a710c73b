// A lane queue must stay cheap per subtitle even when it is nearly full: the
// goal is under 20 µs for one enqueue (with its advance) on a queue that holds
// 255 entries, with a fit test that costs nothing, so the queue's own work is
// what is measured.
#include <benchmark/benchmark.h>

#include <string>

#include "subtitle/subtitle_queue.hpp"

namespace {

using tsr::SubtitleEvent;

SubtitleEvent subtitle(const char* kind, std::string turn, std::uint64_t seq) {
    SubtitleEvent e;
    e.kind = kind;
    e.source = "cable";
    e.en = "Rotate to B, they are stacking site.";
    e.zh = "转 B，他们在包点架了狙。";
    e.turn_id = std::move(turn);
    e.client_turn_seq = seq;
    return e;
}

void BM_EnqueueOnANearlyFullQueue(benchmark::State& state) {
    const tsr::FitTest free_fit = [](std::string_view, std::string_view) -> tsr::FitAnswer { return true; };
    const auto now = tsr::Instant{} + std::chrono::hours(1);
    auto queue = tsr::make_subtitle_queue(false, false);
    // 254 finals on screen and drawn, and one partial: 255 entries.
    for (std::uint64_t i = 0; i < 254; ++i)
        (void)tsr::enqueue_subtitle(queue, subtitle("subtitle", "f" + std::to_string(i), i), now, free_fit);
    (void)tsr::mark_shown_subtitles(queue, now);
    std::uint64_t seq = 1000;
    (void)tsr::enqueue_subtitle(queue, subtitle("subtitle_partial", "p", seq), now, free_fit);

    // Each new partial supersedes the previous one, so the queue stays at 255.
    std::vector<SubtitleEvent> next;
    for (int i = 0; i < 1024; ++i) next.push_back(subtitle("subtitle_partial", "p" + std::to_string(i), ++seq));
    std::size_t i = 0;
    for (auto _ : state) {
        SubtitleEvent e = next[i++ % next.size()];
        e.client_turn_seq = ++seq;
        auto changed = tsr::enqueue_subtitle(queue, std::move(e), now, free_fit);
        if (!changed) state.SkipWithError(changed.error().c_str());
        benchmark::DoNotOptimize(changed);
    }
    if (queue.visible.size() + queue.pending.size() != 255) state.SkipWithError("the queue did not stay at 255");
}
BENCHMARK(BM_EnqueueOnANearlyFullQueue)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
