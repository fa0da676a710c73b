// The capture path: the resampler alone, and 48 kHz stereo F32 in 10 ms
// blocks through the sink to 3200-byte chunks. One second of audio per
// iteration, so iterations per second is the real-time factor.
#include <benchmark/benchmark.h>

#include <cmath>

#include "client/capture.hpp"

namespace {

void BM_CaptureResampler(benchmark::State& state) {
    const auto rate = std::uint32_t(state.range(0));
    // One second of mono input: 48000 samples for Arg(48000).
    std::vector<float> input(rate);
    for (std::size_t i = 0; i < input.size(); ++i) input[i] = float(8000 * std::sin(0.05 * double(i)));
    tsr::CaptureResampler r(rate);
    std::vector<std::uint8_t> out;
    // Reserved once; clear() keeps the capacity, so the timed loop does not pay for regrowing the
    // buffer.
    out.reserve(64000);
    for (auto _ : state) {
        out.clear();
        for (float s : input) r.push(s, out);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(std::int64_t(state.iterations()) * rate);
    // Each iteration is one second of audio, so iterations over measured time is the speed against
    // real time: 500 iterations in one second read as 500.
    state.counters["realtime_x"] =
        benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CaptureResampler)->Arg(48000)->Arg(44100)->Unit(benchmark::kMillisecond);

void BM_CapturePath48kStereo(benchmark::State& state) {
    // 10 ms at 48 kHz is 480 frames, times two channels gives 960 interleaved floats. The i / 2
    // below gives both channels of a frame the same value.
    std::vector<float> block(960);
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = float(0.3 * std::sin(0.05 * double(i / 2)));
    auto queue = std::make_shared<tsr::CaptureQueue>(200);
    tsr::CaptureSink sink(true);
    sink.configure(48000, 2, true);
    sink.attach(queue, true);
    auto at = tsr::Instant{};
    for (auto _ : state) {
        // 100 blocks of 10 ms make the one second that realtime_x counts on. The timestamp runs on
        // across iterations, so the sink sees one unbroken stream.
        for (int b = 0; b < 100; ++b) {
            at += std::chrono::milliseconds(10);
            sink.push_samples({tsr::platform::audio::SampleFormat::F32, block.data(), block.size()}, at, *queue, true);
        }
        // Emptied after each second, so chunks do not pile up from one iteration to the next.
        queue->discard_all();
    }
    state.counters["realtime_x"] =
        benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CapturePath48kStereo)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
