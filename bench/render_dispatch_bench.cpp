#include <benchmark/benchmark.h>

#include "common/testing/subtitle_samples.hpp"
#include "subtitle/request_dispatch.hpp"

namespace {

// The caption stream's path from the reader thread into the render thread's
// queue: check, wrap and post a teammate's line, then take it off again.
void BM_TranslationDispatch(benchmark::State& state) {
    auto [tx, rx] = tsr::make_channel<tsr::RenderRequest>(tsr::kRenderCommandCapacity);
    auto wakeup = std::make_shared<tsr::RenderWakeup>();
    wakeup->publish([] { return tsr::SubtitleResult{}; });
    const tsr::RenderCommandSender sender{std::move(tx), wakeup};
    const tsr::Command command = tsr::command::Translation{tsr::testing::sample_final_subtitle()};
    for (auto _ : state) {
        if (!tsr::dispatch_request(command, sender)) state.SkipWithError("dispatch failed");
        auto posted = rx.try_recv();
        benchmark::DoNotOptimize(posted);
    }
}
BENCHMARK(BM_TranslationDispatch);

}  // namespace

BENCHMARK_MAIN();
