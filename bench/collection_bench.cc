// Loading the corpus's ham/ and spam/ folders as two collections, as a slot
// loads its good and spam folders: reading, tokenizing and counting, under
// PAUL and under GARY, and under GARY with the mail-aware words.  The corpus is read in place and never
// changed: the quota is 0 (no limit), so no file is moved or removed.  Skipped when
// ../shared/corpus is absent.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "engine/collection.h"
#include "engine/settings.h"
#include "lib/buffer_scan.h"
#include "mail/mime_words.h"

namespace {

namespace fs = std::filesystem;

const fs::path& corpus() {
  static const fs::path root = fs::path(QVAE_SOURCE_DIR) / ".." / "shared" / "corpus";
  return root;
}

int64_t folderbytes(const fs::path& p) {
  int64_t bytes = 0;
  std::error_code ec;
  for (fs::directory_iterator it(p, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file(ec)) bytes += static_cast<int64_t>(it->file_size(ec));
  }
  return bytes;
}

void BM_LoadCorpusFolders(benchmark::State& state) {
  const std::string ham = (corpus() / "ham").string() + "/";
  const std::string spam = (corpus() / "spam").string() + "/";
  if (!fs::is_directory(ham) || !fs::is_directory(spam)) {
    state.SkipWithError("corpus not found under ../shared/corpus");
    for (auto _ : state) {
    }
    return;
  }
  const int counting = static_cast<int>(state.range(0));
  enginesettings settings;
  if (state.range(1) != 0) {
    mimewords_init();
    settings.words = mimewords_source;
  }
  const int64_t bytes = folderbytes(ham) + folderbytes(spam);
  for (auto _ : state) {
    mailcoll* good = mailcoll_create(counting, &settings);
    mailcoll* bad = mailcoll_create(counting, &settings);
    mailcoll_loadmessages(good, getatoken, ham.c_str(), 0);
    mailcoll_loadmessages(bad, getatoken, spam.c_str(), 0);
    state.PauseTiming();
    state.counters["mails"] = good->msgcount + bad->msgcount;
    state.counters["words"] = good->freqdict->wordcount + bad->freqdict->wordcount;
    mailcoll_destroy(&good);
    mailcoll_destroy(&bad);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * bytes);
}
BENCHMARK(BM_LoadCorpusFolders)
    ->ArgNames({"approach", "mime"})
    ->Args({MAILCOLL_OCCURRENCES, 0})
    ->Args({MAILCOLL_MESSAGES, 0})
    ->Args({MAILCOLL_MESSAGES, 1})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
