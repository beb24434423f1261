// Append throughput of the text buffer: building a 1 MB buffer from an empty
// one, the way a received mail is collected line by line (bffr_strcat) and
// the way byte-wise writers fill it (bffr_nextstor).  Growth starts from the
// small capacity the connection uses, so doubling is part of the cost.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "lib/buffer.h"
#include "lib/owners.h"

namespace {

constexpr std::size_t kOneMegabyte = 1 << 20;

// Printable text cut into lines of `linelen` bytes ending in CR LF.
std::vector<std::string> lines(std::size_t linelen) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> byte(0x20, 0x7E);
  std::vector<std::string> out;
  std::size_t total = 0;
  while (total < kOneMegabyte) {
    std::string l(linelen - 2, ' ');
    for (auto& c : l) c = static_cast<char>(byte(rng));
    l += "\r\n";
    total += l.size();
    out.push_back(std::move(l));
  }
  return out;
}

void BM_StrcatAppend(benchmark::State& state) {
  const auto text = lines(static_cast<std::size_t>(state.range(0)));
  std::size_t bytes = 0;
  for (const auto& l : text) bytes += l.size();
  for (auto _ : state) {
    bffr_ptr b(bffr_create(2048));
    if (!b) {
      state.SkipWithError("out of memory");
      return;
    }
    for (const auto& l : text) bffr_strcat(b.get(), l.c_str());
    benchmark::DoNotOptimize(b->base);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
}
BENCHMARK(BM_StrcatAppend)->Arg(16)->Arg(80)->Arg(1024);

void BM_NextstorAppend(benchmark::State& state) {
  const auto text = lines(80);
  std::string flat;
  for (const auto& l : text) flat += l;
  for (auto _ : state) {
    bffr_ptr b(bffr_create(2048));
    if (!b) {
      state.SkipWithError("out of memory");
      return;
    }
    for (char c : flat) bffr_nextstor(b.get(), c);
    benchmark::DoNotOptimize(b->base);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(flat.size()));
}
BENCHMARK(BM_NextstorAppend);

}  // namespace

BENCHMARK_MAIN();
