// Throughput of getatoken, the tokenizer every mail passes through: over
// the mails of ../shared/corpus (skipped when it is absent) and over a
// synthetic text.  Mails are loaded before timing starts, so only the
// tokenizing is measured.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench/corpus_files.h"
#include "lib/buffer.h"
#include "lib/buffer_scan.h"
#include "lib/owners.h"

namespace {

struct Text {
  bffr_ptr buf;
  uint32_t size;  // length before the tokenizer appends its NULs
};

std::vector<Text> load_corpus() {
  std::vector<Text> texts;
  for (const auto& f : qvaebench::corpus_files()) {
    bffr_ptr b(bffr_create(256));
    if (b && bffr_load(b.get(), f.c_str())) {
      uint32_t n = bffr_size(b.get());
      texts.push_back({std::move(b), n});
    }
  }
  return texts;
}

// Reads every word of the text as the engine does, then cuts the NULs the
// reading appended so that each pass sees the same text.
size_t tokenize(Text& t, char* word) {
  size_t words = 0;
  bffr_reset(t.buf.get());
  for (getatoken(t.buf.get(), word); word[0] != '\0'; getatoken(t.buf.get(), word)) ++words;
  uint32_t grown = bffr_size(t.buf.get());
  if (t.size > 0 && grown > t.size) {
    bffr_goto(t.buf.get(), static_cast<int>(t.size));
    bffr_dele(t.buf.get(), grown - t.size);
  }
  return words;
}

// Runs `words` (the words it reads from one text) over every text per pass.
template <class Words>
void run(benchmark::State& state, std::vector<Text>& texts, Words words) {
  int64_t bytes = 0;
  for (const auto& t : texts) bytes += t.size;
  size_t total = 0;
  for (auto _ : state) {
    for (auto& t : texts) total += words(t);
    benchmark::DoNotOptimize(total);
  }
  state.SetBytesProcessed(state.iterations() * bytes);
  state.counters["words/pass"] = static_cast<double>(total) / static_cast<double>(state.iterations());
}

void run(benchmark::State& state, std::vector<Text>& texts) {
  char word[QVAE_WORD_SIZE];
  run(state, texts, [&word](Text& t) { return tokenize(t, word); });
}

// The corpus's texts; nullptr, the benchmark skipped, without a corpus.
std::vector<Text>* corpus_texts(benchmark::State& state) {
  static std::vector<Text> texts = load_corpus();
  if (!texts.empty()) return &texts;
  state.SkipWithError("corpus not found under ../shared/corpus");
  for (auto _ : state) {
  }
  return nullptr;
}

void BM_GetatokenCorpus(benchmark::State& state) {
  if (std::vector<Text>* texts = corpus_texts(state)) run(state, *texts);
}
BENCHMARK(BM_GetatokenCorpus)->Unit(benchmark::kMillisecond);

// The same words through the word source the engine reads them with
// (getatoken_each), handed to a sink that only counts them.
void BM_WordSourceCorpus(benchmark::State& state) {
  std::vector<Text>* texts = corpus_texts(state);
  if (texts == nullptr) return;
  run(state, *texts, [](Text& t) {
    size_t n = 0;
    getatoken_each(
        t.buf->base, t.size, [](void* ctx, const char*, std::size_t) { ++*static_cast<size_t*>(ctx); }, &n);
    return n;
  });
}
BENCHMARK(BM_WordSourceCorpus)->Unit(benchmark::kMillisecond);

// About 1 MB of mail-like text: words, numbers, punctuation, 8-bit bytes.
void BM_GetatokenSynthetic(benchmark::State& state) {
  static std::vector<Text> texts = [] {
    std::mt19937 rng(7);
    const char* pieces[] = {"the ",
                            "Received: ",
                            "from ",
                            "mail.example.com ",
                            "$19.99 ",
                            "don't ",
                            "e-mail ",
                            "na\xEFve ",
                            "<a href=\"http://x.y/z?q=1\"> ",
                            "\r\n",
                            "0x4F3A ",
                            "CLICK!!! ",
                            "\t",
                            "=?UTF-8?B?SGVsbG8=?= "};
    std::string s;
    while (s.size() < (1u << 20)) s += pieces[rng() % std::size(pieces)];
    bffr_ptr b(bffr_create(256));
    for (char c : s) bffr_nextstor(b.get(), c);
    std::vector<Text> v;
    v.push_back({std::move(b), static_cast<uint32_t>(s.size())});
    return v;
  }();
  run(state, texts);
}
BENCHMARK(BM_GetatokenSynthetic)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
