// Cost per mail of the mail-aware words (TOKENIZER=MIME) beside the plain
// tokenizer's, over the mails of ../shared/corpus (skipped when it is
// absent).  Mails are read before timing starts; each pass cuts every mail
// once, handing the words to a sink that only counts them, as the engine's
// word table would receive them.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bench/corpus_files.h"
#include "lib/buffer.h"
#include "lib/buffer_scan.h"
#include "lib/owners.h"
#include "mail/mime_words.h"

namespace {

std::vector<std::string> load_corpus() {
  std::vector<std::string> mails;
  for (const auto& f : qvaebench::corpus_files()) {
    std::ifstream in(f, std::ios::binary);
    mails.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return mails;
}

const std::vector<std::string>& corpus() {
  static const std::vector<std::string> mails = load_corpus();
  return mails;
}

void countword(void* context, const char*, std::size_t) { ++*static_cast<int64_t*>(context); }

void report(benchmark::State& state, int64_t words) {
  int64_t bytes = 0;
  for (const std::string& m : corpus()) bytes += static_cast<int64_t>(m.size());
  state.SetBytesProcessed(state.iterations() * bytes);
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(corpus().size()));
  state.counters["words/pass"] = static_cast<double>(words) / static_cast<double>(state.iterations());
}

void BM_PlainWordsCorpus(benchmark::State& state) {
  if (corpus().empty()) {
    state.SkipWithError("corpus not found under ../shared/corpus");
    return;
  }
  // The mails in buffers beforehand; the NULs a pass appends are cut again.
  std::vector<bffr_ptr> texts;
  for (const std::string& m : corpus()) {
    bffr_ptr b(bffr_create(static_cast<uint32_t>(m.size()) + 8));
    for (char c : m) bffr_nextstor(b.get(), c);
    texts.push_back(std::move(b));
  }
  int64_t words = 0;
  char word[QVAE_WORD_SIZE];
  for (auto _ : state) {
    for (size_t i = 0; i < texts.size(); ++i) {
      bffr* b = texts[i].get();
      bffr_reset(b);
      for (getatoken(b, word); word[0] != '\0'; getatoken(b, word)) countword(&words, word, 0);
      const uint32_t size = static_cast<uint32_t>(corpus()[i].size());
      if (size > 0 && bffr_size(b) > size) {
        bffr_goto(b, static_cast<int>(size));
        bffr_dele(b, bffr_size(b) - size);
      }
    }
  }
  report(state, words);
}
BENCHMARK(BM_PlainWordsCorpus)->Unit(benchmark::kMillisecond);

void BM_MimeWordsCorpus(benchmark::State& state) {
  if (corpus().empty()) {
    state.SkipWithError("corpus not found under ../shared/corpus");
    return;
  }
  mimewords_init();
  // direct:0 reads every mail through the MIME parser, the simplest ones
  // included.
  mimewords_options options;
  options.direct = state.range(0) != 0;
  int64_t words = 0;
  for (auto _ : state) {
    for (const std::string& m : corpus()) {
      mimewords_source(&options, m.data(), m.size(), countword, &words);
    }
  }
  report(state, words);
}
BENCHMARK(BM_MimeWordsCorpus)->ArgName("direct")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

}  // namespace

// Hostile mails beside ordinary mails of their size and kind (no corpus
// needed): arg 0, an ordinary 4 MB multipart/mixed mail of 1,000 text parts;
// 1, a 4 MB multipart/mixed mail of parts without a Content-Type (about
// 330,000 of them); 2, an ordinary text/html part of 1 MB; 3, a text/html
// part of 1 MB of '&' without ';'.  Bytes per second compare the kinds.
std::string hostile_mail(int64_t kind) {
  std::string m = "From: a@example.com\nSubject: s\nMIME-Version: 1.0\n";
  if (kind <= 1) {
    m += "Content-Type: multipart/mixed; boundary=\"b\"\n\n";
    const std::string body(kind == 0 ? 4000 : 0, 'w');
    while (m.size() < (4u << 20) - 64) {
      m += "--b\n";
      if (kind == 0) {
        m += "Content-Type: text/plain\n\n";
        for (std::size_t k = 0; k < body.size(); k += 8) m += "word ok ";
        m += "\n";
      } else {
        m += "\nx\n";
      }
    }
    m += "--b--\n";
    return m;
  }
  m += "Content-Type: text/html\n\n";
  std::string line;
  while (line.size() < 1000) line += kind == 2 ? "<p>some &amp; text</p> " : "&&&&&&&&&&&&&&&&&&&&&&&&";
  while (m.size() < (1u << 20)) m += line + "\n";
  return m;
}

void BM_MimeWordsHostile(benchmark::State& state) {
  mimewords_init();
  const std::string mail = hostile_mail(state.range(0));
  int64_t words = 0;
  for (auto _ : state) {
    mimewords_source(nullptr, mail.data(), mail.size(), countword, &words);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * mail.size()));
  benchmark::DoNotOptimize(words);
}
BENCHMARK(BM_MimeWordsHostile)
    ->ArgName("kind")
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Arg(3)
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
