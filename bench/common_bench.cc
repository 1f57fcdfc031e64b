#include <benchmark/benchmark.h>

#include "common/platform.h"

namespace {

void BM_RandomU64(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(corvane::platform::random_u64());
}
BENCHMARK(BM_RandomU64);

}  // namespace
