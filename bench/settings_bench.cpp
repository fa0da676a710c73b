#include <benchmark/benchmark.h>

#include <string>

#include "client/settings.hpp"

namespace {

// A full record with the largest word list a save accepts.
tsr::Settings big_record() {
    tsr::Settings s = tsr::default_settings(false);
    for (int i = 0; i < 100; ++i) s.custom_blocked_words.push_back("屏蔽词" + std::to_string(i));
    return s;
}

// Every reader copies under the read lock; the copy is what the lock is held for.
void BM_ReadSettingsCopy(benchmark::State& state) {
    tsr::SettingsStore store("/nonexistent/settings.json", big_record(), false);
    for (auto _ : state) benchmark::DoNotOptimize(tsr::read_settings(store));
}
BENCHMARK(BM_ReadSettingsCopy);

void BM_ParseSettingsFileStrict(benchmark::State& state) {
    const std::string text = tsr::settings_file_text(big_record());
    for (auto _ : state) benchmark::DoNotOptimize(tsr::parse_settings_json(text, false));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseSettingsFileStrict);

void BM_SerializeSettings(benchmark::State& state) {
    const tsr::Settings s = big_record();
    for (auto _ : state) benchmark::DoNotOptimize(tsr::serialize_settings(s));
}
BENCHMARK(BM_SerializeSettings);

}  // namespace

BENCHMARK_MAIN();
