#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "vuzudori-vederozu/furigana.hpp"

namespace {

// A 40-character line of the user's own Japanese speech with numbers and
// counters. Goal: under 1 ms a line.
void BM_AnnotateFortyCharLine(benchmark::State& state) {
    auto analyzer = vuzudori::FuriganaAnalyzer::create();
    if (!analyzer) std::abort();
    const std::string line = "昨日は友達と3月1日に新しいゲーム機で12本の映画を見て、1,000円払ったよ。";
    for (auto _ : state) benchmark::DoNotOptimize((*analyzer)->annotate(line));
}
BENCHMARK(BM_AnnotateFortyCharLine)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
