// One channel's audio through the real voice segmenter and the Opus uplink
// encoder, on continuous speech. Goal: at least 50x real time on one core
// (the "audio_seconds" rate). Profiled, about 70% of the time is libopus
// itself: at complexity 10 the SILK noise-shaping quantiser with delayed
// decision runs as plain C in Debian's 1.3.1 (no SSE4.1 paths built), and
// that alone holds the encoder near 36x on a quiet core; our own framing and
// packing does not show.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "client/carried/carried.hpp"
#include "client/translator/cable_segment.hpp"
#include "shared/audio-uplink/codec.hpp"
#include "tests/voice/speech_audio.hpp"

namespace {

using namespace tsr;

std::vector<std::uint8_t> speech_bytes() {
    std::vector<std::int16_t> all;
    auto sentence = testing_support::spoken(
        "Push the middle lane together, the enemy jungler was seen near the dragon pit a moment ago. "
        "Hold your ultimate until they commit, then we take the tower and reset.");
    for (int i = 0; i < 3; ++i) all.insert(all.end(), sentence.begin(), sentence.end());
    return testing_support::as_bytes(all);
}

void BM_SegmentAndEncode(benchmark::State& state) {
    auto folder = std::filesystem::temp_directory_path() / ("tsr-bench-voice-" + std::to_string(::getpid()));
    ::setenv("TESSARIN_LOCALAPPDATA", folder.c_str(), 1);
    static const auto bytes = speech_bytes();
    if (bytes.empty()) {
        state.SkipWithError("espeak-ng or sox gave no audio");
        return;
    }
    ClientAudioConfig config{1, 0.5f, 0.35f, 300, 500, 200, 0.5f, 100};
    auto seg = create_cable_segmenter(config, carried_vad_factory());
    if (!seg) {
        state.SkipWithError(seg.error().c_str());
        return;
    }
    std::uint64_t packets = 0;
    std::uint64_t segment = 0;
    for (auto _ : state) {
        std::optional<audio_uplink::UplinkEncoder> encoder;
        auto t = std::chrono::steady_clock::time_point(std::chrono::seconds(1));
        for (std::size_t at = 0; at < bytes.size(); at += 3200) {
            std::size_t len = std::min<std::size_t>(3200, bytes.size() - at);
            auto events = seg->process(std::span(bytes).subspan(at, len), t);
            t += std::chrono::milliseconds(100);
            for (auto& e : *events) {
                if (auto* a = std::get_if<segment::Audio>(&e)) {
                    if (!encoder) encoder.emplace(*audio_uplink::UplinkEncoder::create(++segment));
                    packets += encoder->push_pcm(a->bytes)->size();
                } else if (std::holds_alternative<segment::End>(e) && encoder) {
                    packets += encoder->finish()->size();
                    encoder.reset();
                }
            }
        }
        seg->reset();
    }
    benchmark::DoNotOptimize(packets);
    state.counters["audio_seconds"] =
        benchmark::Counter(double(bytes.size()) / 32000.0 * double(state.iterations()), benchmark::Counter::kIsRate);
    std::filesystem::remove_all(folder);
}
BENCHMARK(BM_SegmentAndEncode)->Unit(benchmark::kMillisecond)->UseRealTime();

// The two halves alone: where the time goes.
void BM_EncodeOnly(benchmark::State& state) {
    static const auto bytes = speech_bytes();
    std::uint64_t id = 0;
    for (auto _ : state) {
        auto enc = audio_uplink::UplinkEncoder::create(++id);
        // One segment holds at most 60 s.
        benchmark::DoNotOptimize(enc->push_pcm(std::span(bytes).first(std::min<std::size_t>(bytes.size(), 1'920'000))));
    }
    state.counters["audio_seconds"] = benchmark::Counter(
        double(std::min<std::size_t>(bytes.size(), 1'920'000)) / 32000.0 * double(state.iterations()),
        benchmark::Counter::kIsRate);
}
BENCHMARK(BM_EncodeOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
