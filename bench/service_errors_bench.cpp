#include <benchmark/benchmark.h>

#include <string>

#include "client/auth/errors.hpp"

namespace {

// A known detail near the end of the table, an unknown one of a common
// length, and a whole failed reply as the request functions see it.
void BM_MapServiceErrorKnown(benchmark::State& state) {
    const std::string detail = "内容审核暂时不可用，资料未发布，请稍后重试";
    for (auto _ : state) benchmark::DoNotOptimize(tsr::map_service_error(detail));
}
BENCHMARK(BM_MapServiceErrorKnown);

void BM_MapServiceErrorUnknown(benchmark::State& state) {
    const std::string detail = "invalid phone numbers";
    for (auto _ : state) benchmark::DoNotOptimize(tsr::map_service_error(detail));
}
BENCHMARK(BM_MapServiceErrorUnknown);

void BM_ErrorMessageForStatus(benchmark::State& state) {
    const std::string body = R"({"detail":"verification code expired","request_id":"0f3a9c"})";
    for (auto _ : state) benchmark::DoNotOptimize(tsr::error_message_for_status(400, body, false));
}
BENCHMARK(BM_ErrorMessageForStatus);

}  // namespace
BENCHMARK_MAIN();
