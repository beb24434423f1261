// The word dictionaries on the words of ../shared/corpus (skipped when it is
// absent): freqdict_add and the count lookups (one by one and batched) per
// second, the memory per distinct word once the whole corpus is counted, and the word set
// of one message (probdict) that GARY builds for every mail.  The words are
// cut with getatoken before timing starts.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/corpus_files.h"
#include "engine/freqdict.h"
#include "engine/probdict.h"
#include "lib/buffer.h"
#include "lib/buffer_scan.h"
#include "lib/owners.h"
#include "tests/support/crafted_words.h"

namespace {

// Every word of the corpus in mail order, NUL-separated in one block, and
// where each mail's words begin.
struct Words {
  std::string block;
  std::vector<uint32_t> starts;  // offset of each word in block
  std::vector<uint32_t> mails;   // index into starts of each mail's first word
  const char* word(std::size_t i) const { return block.data() + starts[i]; }
};

const Words& corpus_words() {
  static const Words words = [] {
    Words w;
    char word[QVAE_WORD_SIZE];
    bffr_ptr b(bffr_create(2048));
    for (const auto& f : qvaebench::corpus_files()) {
      if (!b || bffr_load(b.get(), f.c_str()) != 1) continue;
      w.mails.push_back(static_cast<uint32_t>(w.starts.size()));
      for (getatoken(b.get(), word); word[0] != 0; getatoken(b.get(), word)) {
        w.starts.push_back(static_cast<uint32_t>(w.block.size()));
        w.block += word;
        w.block += '\0';
      }
    }
    w.mails.push_back(static_cast<uint32_t>(w.starts.size()));
    return w;
  }();
  return words;
}

bool skip_without_corpus(benchmark::State& state, const Words& w) {
  if (!w.starts.empty()) return false;
  state.SkipWithError("corpus not found under ../shared/corpus");
  for (auto _ : state) {
  }
  return true;
}

// Counts every corpus word into a fresh dictionary per pass (what loading
// both folders does to the dictionaries under PAUL).
void BM_FreqdictAdd(benchmark::State& state) {
  const Words& w = corpus_words();
  if (skip_without_corpus(state, w)) return;
  const std::size_t n = w.starts.size();
  freqdict* d = nullptr;
  for (auto _ : state) {
    d = freqdict_create();
    for (std::size_t i = 0; i < n; ++i) freqdict_add(d, w.word(i));
    state.PauseTiming();
    {
      state.counters["distinct"] = d->wordcount;
      state.counters["wordbytes"] = d->nodecount;
      state.counters["heldbytes/word"] = static_cast<double>(d->nodebytes) / d->wordcount;
      freqdict_compact(d);
      state.counters["compactbytes/word"] = static_cast<double>(d->nodebytes) / d->wordcount;
    }
    freqdict_destroy(&d);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}
BENCHMARK(BM_FreqdictAdd)->Unit(benchmark::kMillisecond);

// 30,000 words that share one hash under a known unkeyed mix (what a sender
// can craft against an unkeyed table) against 30,000 other words of the
// same length, counted into a fresh dictionary and each looked up once:
// with the keyed hash both cost the same.  Needs no corpus.
void BM_FreqdictCraftedWords(benchmark::State& state) {
  constexpr std::size_t kWords = 30000;
  std::vector<std::string> words;
  if (state.range(0) == 1) {
    words = qvaetest::CollidingWords(kWords);
  } else {
    for (std::size_t i = 0; i < kWords; ++i) {
      std::string w(7, 'a');
      std::size_t v = i;  // distinct for every i below 26^7
      for (char& c : w) {
        c = static_cast<char>('a' + v % 26);
        v /= 26;
      }
      words.push_back(w);
    }
  }
  for (auto _ : state) {
    freqdict* d = freqdict_create();
    for (const std::string& w : words) freqdict_add(d, w.c_str());
    uint64_t sum = 0;
    for (const std::string& w : words) sum += freqdict_queryfrequency(d, w.c_str());
    benchmark::DoNotOptimize(sum);
    freqdict_destroy(&d);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kWords));
}
BENCHMARK(BM_FreqdictCraftedWords)->ArgName("crafted")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Looks every corpus word up in the dictionary of the whole corpus, as grown
// word by word (compacted:0) and compacted as a folder load leaves it
// (compacted:1).
void BM_FreqdictQueryFrequency(benchmark::State& state) {
  const Words& w = corpus_words();
  if (skip_without_corpus(state, w)) return;
  const std::size_t n = w.starts.size();
  freqdict* d = freqdict_create();
  for (std::size_t i = 0; i < n; ++i) freqdict_add(d, w.word(i));
  if (state.range(0) != 0) freqdict_compact(d);
  uint64_t sum = 0;
  for (auto _ : state) {
    for (std::size_t i = 0; i < n; ++i) sum += freqdict_queryfrequency(d, w.word(i));
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
  freqdict_destroy(&d);
}
BENCHMARK(BM_FreqdictQueryFrequency)->ArgName("compacted")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Counts every corpus word once more into the laid-out dictionary of the
// whole corpus: what saving an analysed mail does to a loaded collection.
void BM_FreqdictAddToLoaded(benchmark::State& state) {
  const Words& w = corpus_words();
  if (skip_without_corpus(state, w)) return;
  const std::size_t n = w.starts.size();
  freqdict* d = freqdict_create();
  for (std::size_t i = 0; i < n; ++i) freqdict_add(d, w.word(i));
  freqdict_compact(d);
  for (auto _ : state) {
    for (std::size_t i = 0; i < n; ++i) freqdict_add(d, w.word(i));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
  freqdict_destroy(&d);
}
BENCHMARK(BM_FreqdictAddToLoaded)->Unit(benchmark::kMillisecond);

// Looks the spam mails' words up in the laid-out dictionary of the ham mails
// only: a mix of found and absent words, as when a new mail is scored.
void BM_FreqdictQueryMixed(benchmark::State& state) {
  const Words& w = corpus_words();
  if (skip_without_corpus(state, w)) return;
  // The ham folder is read first: its mails are the first 2500 (or all but
  // the last fifth when the corpus is laid out otherwise).
  const std::size_t hammails = std::min<std::size_t>(2500, (w.mails.size() - 1) * 4 / 5);
  const std::size_t split = w.mails[hammails];
  freqdict* d = freqdict_create();
  for (std::size_t i = 0; i < split; ++i) freqdict_add(d, w.word(i));
  freqdict_compact(d);
  uint64_t found = 0;
  for (auto _ : state) {
    for (std::size_t i = split; i < w.starts.size(); ++i) found += freqdict_queryfrequency(d, w.word(i)) != 0;
    benchmark::DoNotOptimize(found);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * (w.starts.size() - split)));
  freqdict_destroy(&d);
}
BENCHMARK(BM_FreqdictQueryMixed)->Unit(benchmark::kMillisecond);

// The same lookups 64 at a time, as the scorer asks for a mail's words.
void BM_FreqdictQueryMixedBatch(benchmark::State& state) {
  const Words& w = corpus_words();
  if (skip_without_corpus(state, w)) return;
  const std::size_t hammails = std::min<std::size_t>(2500, (w.mails.size() - 1) * 4 / 5);
  const std::size_t split = w.mails[hammails];
  freqdict* d = freqdict_create();
  for (std::size_t i = 0; i < split; ++i) freqdict_add(d, w.word(i));
  freqdict_compact(d);
  std::vector<const char*> words;
  std::vector<uint32_t> lens;
  for (std::size_t i = split; i < w.starts.size(); ++i) {
    words.push_back(w.word(i));
    lens.push_back(static_cast<uint32_t>(std::char_traits<char>::length(w.word(i))));
  }
  uint32_t counts[64];
  uint64_t found = 0;
  for (auto _ : state) {
    for (std::size_t i = 0; i < words.size(); i += 64) {
      const auto m = static_cast<uint32_t>(std::min<std::size_t>(64, words.size() - i));
      freqdict_querylengths(d, m, words.data() + i, lens.data() + i, counts);
      for (uint32_t k = 0; k < m; ++k) found += counts[k] != 0;
    }
    benchmark::DoNotOptimize(found);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * words.size()));
  freqdict_destroy(&d);
}
BENCHMARK(BM_FreqdictQueryMixedBatch)->Unit(benchmark::kMillisecond);

// GARY's per-mail word set: a probdict per mail, every word added with 1.0,
// iterated once, cleared and destroyed.
void BM_ProbdictWordSetPerMail(benchmark::State& state) {
  const Words& w = corpus_words();
  if (skip_without_corpus(state, w)) return;
  char out[DICT_WORDMAX + 1];
  std::size_t delivered = 0;
  for (auto _ : state) {
    for (std::size_t m = 0; m + 1 < w.mails.size(); ++m) {
      probdict* set = probdict_create();
      for (std::size_t i = w.mails[m]; i < w.mails[m + 1]; ++i) probdict_add(set, w.word(i), 1.0f);
      for (probdict_queryfirstword(set, out); out[0] != 0; probdict_querynextword(set, out)) ++delivered;
      probdict_clear(set);
      probdict_destroy(&set);
    }
    benchmark::DoNotOptimize(delivered);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * w.starts.size()));
}
BENCHMARK(BM_ProbdictWordSetPerMail)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
