// The coefficient blob reader off the real-time path: the whole parse of a
// 16056-byte blob, and the stability check of its 802 columns alone (run on
// the watcher's thread or at initialisation, never on the audio thread).
#include <benchmark/benchmark.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "engine/filterbank/builtin_tables.h"
#include "tuning/coefficient_blob.h"

namespace {

std::vector<unsigned char> builtinBlob() {
  std::vector<unsigned char> blob(velcvx::kBlobBytes, 0);
  const int32_t* tables[] = {velcvx::factorySet.b0, velcvx::factorySet.b1, velcvx::factorySet.b2,
                             velcvx::factorySet.negA1, velcvx::factorySet.negA2};
  for (std::size_t t = 0; t < 5; ++t) {
    for (std::size_t j = 0; j < velcvx::kBlobTableEntries; ++j) {
      const auto word = std::bit_cast<uint32_t>(static_cast<float>(tables[t][j]) / 268435456.0f);
      std::memcpy(&blob[velcvx::kBlobB0Offset + t * velcvx::kBlobTableBytes + 4 * j], &word, 4);
    }
  }
  return blob;
}

void BM_ParseCoefficientBlob(benchmark::State& state) {
  const std::vector<unsigned char> bytes = builtinBlob();
  auto blob = std::make_unique<velcvx::CoefficientBlob>();
  for (auto _ : state) {
    benchmark::DoNotOptimize(velcvx::parseCoefficientBlob(bytes.data(), bytes.size(), *blob));
    benchmark::ClobberMemory();
  }
}

void BM_StabilityCheckOnly(benchmark::State& state) {
  const std::vector<unsigned char> bytes = builtinBlob();
  auto blob = std::make_unique<velcvx::CoefficientBlob>();
  velcvx::parseCoefficientBlob(bytes.data(), bytes.size(), *blob);
  for (auto _ : state) {
    benchmark::DoNotOptimize(velcvx::firstUnstableEntry(blob->negA1, blob->negA2));
    benchmark::ClobberMemory();
  }
}

}  // namespace

BENCHMARK(BM_ParseCoefficientBlob);
BENCHMARK(BM_StabilityCheckOnly);
BENCHMARK_MAIN();
