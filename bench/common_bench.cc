/*
 * Times random numbers, BLAKE3 hashing at two sizes and UUIDv7 generation, keeping each result
 * alive through DoNotOptimize.
 */
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "common/blake3.h"
#include "common/platform.h"
#include "common/uuid.h"

namespace {

void BM_RandomU64(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(corvane::platform::random_u64());
}
BENCHMARK(BM_RandomU64);

// The input is filled before the timed loop; throughput comes from iterations times size.
void blake3_of_size(benchmark::State& state, std::size_t size) {
  std::vector<std::uint8_t> input(size);
  for (std::size_t i = 0; i < size; ++i) input[i] = static_cast<std::uint8_t>(i % 251);
  for (auto _ : state) benchmark::DoNotOptimize(corvane::blake3::hash(input));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

void BM_Blake3_1KiB(benchmark::State& state) { blake3_of_size(state, 1024); }
BENCHMARK(BM_Blake3_1KiB);

void BM_Blake3_1MiB(benchmark::State& state) { blake3_of_size(state, 1024 * 1024); }
BENCHMARK(BM_Blake3_1MiB);

// One generator serves the whole loop, so its construction is not timed.
void BM_UuidV7(benchmark::State& state) {
  corvane::uuid::V7Generator gen;
  for (auto _ : state) benchmark::DoNotOptimize(gen.next());
}
BENCHMARK(BM_UuidV7);

}  // namespace
