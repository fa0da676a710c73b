// The capture resampler alone: one second of mono input per iteration, so
// items per second over the rate is the real-time factor per channel.
#include <benchmark/benchmark.h>

#include <cmath>

#include "client/capture_resampler.hpp"

namespace {

void BM_CaptureResampler(benchmark::State& state) {
    const auto rate = std::uint32_t(state.range(0));
    std::vector<float> input(rate);
    for (std::size_t i = 0; i < input.size(); ++i) input[i] = float(8000 * std::sin(0.05 * double(i)));
    tsr::CaptureResampler r(rate);
    std::vector<std::uint8_t> out;
    out.reserve(64000);
    for (auto _ : state) {
        out.clear();
        for (float s : input) r.push(s, out);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(std::int64_t(state.iterations()) * rate);
    state.counters["realtime_x"] =
        benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CaptureResampler)->Arg(48000)->Arg(44100)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
