// Scoring throughput: mails scored per second by Graham's method (PAUL) and
// by Robinson's (GARY), against a mailbox slot loaded with the shared corpus.
//
// The corpus is never written: the mailbox is a temporary directory whose
// "good" and "spam" folders are symbolic links to the corpus's ham/ and
// spam/, loaded with a quota of 0 (no limit), so no file is moved or
// removed; the run checks the file counts afterwards all the same.  Each
// method's slot is loaded by settings of its own approach, as the server would, and
// Robinson's slot is linked to a "common" slot holding the same corpus so
// that every word costs its four dictionary walks.  Skipped when the corpus
// is absent.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/slot.h"
#include "lib/buffer.h"
#include "lib/buffer_scan.h"

namespace fs = std::filesystem;

namespace {

const fs::path kCorpus = fs::path(QVAE_SOURCE_DIR) / ".." / "shared" / "corpus";

size_t filecount(const fs::path& dir) {
  size_t n = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) n += e.is_regular_file() ? 1 : 0;
  return n;
}

struct Bench {
  bool ok = false;
  std::string why;
  std::vector<bffr*> mails;
  size_t bytes = 0;
  mboxslot* paul = nullptr;
  mboxslot* gary = nullptr;
  mboxslot* common = nullptr;
};

// The two methods' settings; the mailbox root is filled by prepare().
enginesettings paulsettings;
enginesettings garysettings;

mboxslot* loadslot(const std::string& name, const enginesettings* settings) {
  mboxslot* s = mboxslot_create(settings);
  if (s != nullptr) mboxslot_load(s, name.c_str(), 0);
  return s;
}

Bench prepare() {
  Bench b;
  if (!fs::is_directory(kCorpus / "ham") || !fs::is_directory(kCorpus / "spam")) {
    b.why = "corpus absent";
    return b;
  }
  const size_t ham = filecount(kCorpus / "ham");
  const size_t spam = filecount(kCorpus / "spam");

  char tmpl[] = "/tmp/qvae-engine-bench-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) {
    b.why = "no temporary directory";
    return b;
  }
  const fs::path root = tmpl;
  std::error_code ec;
  for (const char* box : {"box", "common"}) {
    fs::create_directory(root / box, ec);
    fs::create_directory_symlink(fs::canonical(kCorpus / "ham"), root / box / "good", ec);
    fs::create_directory_symlink(fs::canonical(kCorpus / "spam"), root / box / "spam", ec);
  }
  garysettings.approach = APPROACH_GARY;
  for (enginesettings* e : {&paulsettings, &garysettings}) {
    std::snprintf(e->path, sizeof e->path, "%s/", root.c_str());
  }
  b.paul = loadslot("box", &paulsettings);
  b.gary = loadslot("box", &garysettings);
  b.common = loadslot("common", &garysettings);
  fs::remove_all(root, ec);  // removes the links, not what they point to
  if (b.paul == nullptr || b.gary == nullptr || b.common == nullptr) {
    b.why = "out of memory";
    return b;
  }
  b.gary->common = b.common;
  if (filecount(kCorpus / "ham") != ham || filecount(kCorpus / "spam") != spam) {
    b.why = "the corpus changed while loading";
    return b;
  }

  for (const char* folder : {"ham", "spam"}) {
    for (const auto& e : fs::directory_iterator(kCorpus / folder, ec)) {
      if (!e.is_regular_file()) continue;
      bffr* m = bffr_create(2048);
      if (m == nullptr || !bffr_load(m, e.path().c_str())) {
        bffr_destroy(&m);
        continue;
      }
      b.bytes += bffr_size(m);
      b.mails.push_back(m);
    }
  }
  b.ok = !b.mails.empty();
  if (!b.ok) b.why = "no mail read";
  return b;
}

Bench& bench() {
  static Bench b = prepare();
  return b;
}

// Scores every corpus mail once per iteration, each from a fresh copy as a
// connection receives it.
void scoreall(benchmark::State& state, int approach) {
  Bench& b = bench();
  if (!b.ok) {
    state.SkipWithError(b.why.c_str());
    return;
  }
  mboxslot* s = approach == APPROACH_GARY ? b.gary : b.paul;
  bffr* work = bffr_create(1 << 16);
  double spam = 0;
  for (auto _ : state) {
    spam = 0;
    for (bffr* m : b.mails) {
      bffr_copy(work, m);
      bffr_reset(work);
      float p = mboxslot_calculatespamprobability(s, work, getatoken);
      spam += p > 0.9f ? 1 : 0;  // the built-in threshold
      benchmark::DoNotOptimize(p);
    }
  }
  bffr_destroy(&work);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(b.mails.size()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(b.bytes));
  state.counters["mails"] = static_cast<double>(b.mails.size());
  state.counters["spam"] = spam;
}

void BM_ScorePaul(benchmark::State& state) { scoreall(state, APPROACH_PAUL); }
void BM_ScoreGaryUnlinked(benchmark::State& state) {
  Bench& b = bench();
  if (b.ok) b.gary->common = b.gary;
  scoreall(state, APPROACH_GARY);
  if (b.ok) b.gary->common = b.common;
}
BENCHMARK(BM_ScoreGaryUnlinked)->Unit(benchmark::kMillisecond)->MinTime(3.0);
void BM_ScoreGary(benchmark::State& state) { scoreall(state, APPROACH_GARY); }
BENCHMARK(BM_ScorePaul)->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(BM_ScoreGary)->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace

BENCHMARK_MAIN();
