// Checksum throughput: bffr_crc32 (run on every received mail) against the
// engine's own table-driven and bit-by-bit paths, over a 1 MB buffer.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>

#include "lib/buffer.h"
#include "lib/modelcrc32.h"
#include "lib/owners.h"

namespace {

// 1 << 20 is 1048576 bytes, the size the table-driven and bitwise benchmarks always use and one of
// the two sizes given to BM_BffrCrc32.
constexpr std::size_t kOneMegabyte = 1 << 20;

// The generator has a fixed seed, so every call with the same n returns the same bytes, NUL
// included, and all benchmarks checksum identical input.
std::string randomtext(std::size_t n) {
  std::mt19937 rng(42);
  std::uniform_int_distribution<int> byte(0, 255);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(byte(rng));
  return s;
}

void BM_BffrCrc32(benchmark::State& state) {
  const std::string text = randomtext(static_cast<std::size_t>(state.range(0)));
  bffr_ptr b(bffr_create(64));
  if (!b) {
    state.SkipWithError("out of memory");
    return;
  }
  // The buffer is filled one byte at a time before the timed loop, so only bffr_crc32 itself is
  // measured.
  for (char c : text) bffr_nextstor(b.get(), c);
  for (auto _ : state) benchmark::DoNotOptimize(bffr_crc32(b.get()));
  // Throughput is iterations times text length; for example, 1000 iterations over the 4096-byte
  // argument report 4096000 bytes.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
// Each Arg value reaches the benchmark as state.range(0), so this benchmark runs once over 1 MB
// and once over 4096 bytes.
BENCHMARK(BM_BffrCrc32)->Arg(kOneMegabyte)->Arg(4096);

void BM_EngineTableReflected(benchmark::State& state) {
  const std::string text = randomtext(kOneMegabyte);
  modelcrc32* c = modelcrc32_create();
  if (c == nullptr) {
    state.SkipWithError("out of memory");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(modelcrc32_fastreflectedcrc(c, text.data(), text.size()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
  modelcrc32_destroy(&c);
}
BENCHMARK(BM_EngineTableReflected);

void BM_EngineBitwise(benchmark::State& state) {
  const std::string text = randomtext(kOneMegabyte);
  modelcrc32* c = modelcrc32_create();
  if (c == nullptr) {
    state.SkipWithError("out of memory");
    return;
  }
  for (auto _ : state) {
    // The initialize call sits inside the timed loop, so its cost is counted with every pass over
    // the same 1 MB.
    modelcrc32_initialize(c);
    modelcrc32_block(c, text.data(), text.size());
    benchmark::DoNotOptimize(modelcrc32_crc(c));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
  modelcrc32_destroy(&c);
}
BENCHMARK(BM_EngineBitwise);

}  // namespace

// Supplies main, which runs every benchmark registered above.
BENCHMARK_MAIN();
