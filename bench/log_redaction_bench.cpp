/*
 * Times redaction of one fixed message, built before the timed loop, and reports throughput in
 * bytes.
 */
#include <benchmark/benchmark.h>

#include <string>

#include "client/diagnostics.hpp"

namespace {

// A 1,200-character message with the things redaction looks for scattered in.
std::string sample_message() {
    std::string msg;
    const char* words[] = {"request", "Authorization:", "Bearer", "abc.def", "url=https://x/cb?access_token=1",
                           "eyJhbGciOi.eyJzdWIi.sig", "sk-test", "结果", "ok", "status=200"};
    std::size_t i = 0;
    while (tsr::char_count(msg) < 1200) {
        // The 10 must match the entries in words; a larger number would read past the array.
        msg += words[i++ % 10];
        msg += ' ';
    }
    // The last word added can overshoot 1,200 characters, hence the cut.
    return tsr::truncate_chars(msg, 1200);
}

void BM_RedactLogText1200(benchmark::State& state) {
    const std::string msg = sample_message();
    for (auto _ : state) benchmark::DoNotOptimize(tsr::redact_log_text(msg, 1200));
    // Bytes, not characters: 结果 counts as two characters but six bytes in UTF-8.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * msg.size()));
}
BENCHMARK(BM_RedactLogText1200);

}  // namespace

BENCHMARK_MAIN();
