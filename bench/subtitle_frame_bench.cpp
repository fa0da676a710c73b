/*
 * Measures what it costs to turn one translation request into a subtitle frame and back, purely in
 * memory. One benchmark writes the frame, one reads a frame written beforehand, and the third does
 * both in each iteration, so it can be set against the first two. They all start from the same
 * sample request.
 */
#include <benchmark/benchmark.h>

#include "common/subtitle_protocol.hpp"
#include "common/testing/subtitle_samples.hpp"

namespace {

// A teammate's final line, as the session queues it for the caption.
tsr::Request translation_request() { return {0, tsr::command::Translation{tsr::testing::sample_final_subtitle()}}; }

void BM_TranslationFrameEncode(benchmark::State& state) {
    const tsr::Request request = translation_request();
    for (auto _ : state) {
        tsr::MemoryWriter out;
        benchmark::DoNotOptimize(tsr::write_subtitle_command(out, request));
        benchmark::DoNotOptimize(out.data.data());
    }
}
BENCHMARK(BM_TranslationFrameEncode);

void BM_TranslationFrameDecode(benchmark::State& state) {
    tsr::MemoryWriter out;
    if (!tsr::write_subtitle_command(out, translation_request())) state.SkipWithError("encode failed");
    tsr::MemoryReader in(out.data);
    for (auto _ : state) {
        // Puts the reader back at the start of the one frame; without it the second iteration
        // would begin at its end and have nothing to decode.
        in.rewind();
        auto request = tsr::read_request_frame(in);
        // The outer result tells whether reading worked and the inner one whether a request came
        // out, so both are checked.
        if (!request || !*request) state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(request);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.data.size()));
}
BENCHMARK(BM_TranslationFrameDecode);

void BM_TranslationFrameRoundTrip(benchmark::State& state) {
    const tsr::Request request = translation_request();
    for (auto _ : state) {
        tsr::MemoryWriter out;
        (void)tsr::write_subtitle_command(out, request);
        // The writer is made anew in each iteration, so its buffer can be given up here.
        tsr::MemoryReader in(std::move(out.data));
        auto back = tsr::read_request_frame(in);
        if (!back || !*back) state.SkipWithError("round trip failed");
        benchmark::DoNotOptimize(back);
    }
}
BENCHMARK(BM_TranslationFrameRoundTrip);

}  // namespace

BENCHMARK_MAIN();
