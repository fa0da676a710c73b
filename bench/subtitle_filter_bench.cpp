#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "client/subtitle_filter/subtitle_filter.hpp"

namespace {

// A 200-byte subtitle line of mixed Japanese, Latin and Chinese text with a
// few blocked words in it. Goal: under 50 µs a line with the "ja" filter.
std::string line_200() {
    std::string s = "今日のゲームはfucking最高だったけど、あいつはマジでデブだし嫌い。牛奶也好喝 hello world ok ";
    while (s.size() < 200) s += "x";
    s.resize(200);
    return s;
}

void BM_MaskLineJapaneseFilter(benchmark::State& state) {
    auto filter = tsr::build_subtitle_filter("ja", {"noob", "菜鸡"});
    if (!filter) std::abort();
    const std::string line = line_200();
    for (auto _ : state) benchmark::DoNotOptimize(tsr::mask_subtitle_text(*filter, line));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * line.size()));
}
BENCHMARK(BM_MaskLineJapaneseFilter)->Unit(benchmark::kMicrosecond);

void BM_BuildJapaneseFilter(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(tsr::build_subtitle_filter("ja", {"noob"}));
}
BENCHMARK(BM_BuildJapaneseFilter)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
