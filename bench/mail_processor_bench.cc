// Cost of the mail processor on the path every analysed mail takes: load
// (normalise and index), tag, read the tags back, remove them.  The corpus
// mails are converted to CR LF line ends first, as a client sends them.
// The folded-header case checks that the cost stays linear in the number of
// continuation lines of one header.
#include <benchmark/benchmark.h>
#include <dirent.h>

#include <cstdint>
#include <string>
#include <vector>

#include "lib/buffer.h"
#include "lib/owners.h"
#include "mail/mail_processor.h"

namespace {

bffr_ptr buffer_of(const std::string& s) {
  bffr_ptr b(bffr_create(4096));
  if (b) bffr_strcat(b.get(), s.c_str());
  return b;
}

// Every corpus mail with CR LF line ends; empty when the corpus is absent.
const std::vector<bffr_ptr>& corpus() {
  static std::vector<bffr_ptr> mails = [] {
    std::vector<bffr_ptr> out;
    const std::string root = QVAE_SOURCE_DIR "/../shared/corpus";
    for (const char* folder : {"/ham", "/spam"}) {
      std::string dir = root + folder;
      DIR* d = opendir(dir.c_str());
      if (d == nullptr) continue;
      while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        bffr_ptr raw(bffr_create(4096));
        if (!raw || !bffr_load(raw.get(), (dir + "/" + e->d_name).c_str())) continue;
        std::string crlf;
        const char* p = raw->base;
        for (int i = 0; i < raw->end; ++i) {
          if (p[i] == '\n' && (i == 0 || p[i - 1] != '\r')) crlf += '\r';
          crlf += p[i];
        }
        out.push_back(buffer_of(crlf));
      }
      closedir(d);
    }
    return out;
  }();
  return mails;
}

int64_t corpus_bytes() {
  int64_t n = 0;
  for (const bffr_ptr& m : corpus()) n += m->end;
  return n;
}

void BM_LoadCorpus(benchmark::State& state) {
  if (corpus().empty()) {
    state.SkipWithError("no corpus");
    return;
  }
  mailproc_ptr mp(mailproc_create());
  for (auto _ : state) {
    for (const bffr_ptr& m : corpus()) mailproc_loadmail(mp.get(), m.get());
    benchmark::DoNotOptimize(mp->nheaders);
  }
  state.SetBytesProcessed(state.iterations() * corpus_bytes());
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(corpus().size()));
}
BENCHMARK(BM_LoadCorpus)->Unit(benchmark::kMillisecond);

// The daemon's way: a processor made, loaded and destroyed for every mail.
void BM_ProcessorPerMailCorpus(benchmark::State& state) {
  if (corpus().empty()) {
    state.SkipWithError("no corpus");
    return;
  }
  for (auto _ : state) {
    for (const bffr_ptr& m : corpus()) {
      mailproc_ptr mp(mailproc_create());
      mailproc_loadmail(mp.get(), m.get());
      benchmark::DoNotOptimize(mp->nheaders);
    }
  }
  state.SetBytesProcessed(state.iterations() * corpus_bytes());
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(corpus().size()));
}
BENCHMARK(BM_ProcessorPerMailCorpus)->Unit(benchmark::kMillisecond);

void BM_TagRoundTripCorpus(benchmark::State& state) {
  if (corpus().empty()) {
    state.SkipWithError("no corpus");
    return;
  }
  mailproc_ptr mp(mailproc_create());
  mp->threshold = 0.5f;
  char mid[MAILPROC_TAGTEXT], qvid[MAILPROC_TAGTEXT];
  float qvp;
  int isspam;
  for (auto _ : state) {
    for (const bffr_ptr& m : corpus()) {
      mailproc_loadmail(mp.get(), m.get());
      mailproc_addtagandheaders(mp.get(), "20020822123623123-0123ABCD-bench", 0.97f);
      mailproc_getmidqvidqvp(mp.get(), mid, qvid, &qvp, &isspam);
      mailproc_removetagandheaders(mp.get());
    }
    benchmark::DoNotOptimize(qvp);
  }
  state.SetBytesProcessed(state.iterations() * corpus_bytes());
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(corpus().size()));
}
BENCHMARK(BM_TagRoundTripCorpus)->Unit(benchmark::kMillisecond);

// One Subject folded over state.range(0) lines, then tagged as spam.
void BM_LongFoldedSubject(benchmark::State& state) {
  std::string mail = "Subject: start\r\n";
  for (int64_t i = 0; i < state.range(0); ++i) mail += "\tword word\r\n";
  mail += "To: x\r\n\r\nbody\r\n";
  bffr_ptr src = buffer_of(mail);
  mailproc_ptr mp(mailproc_create());
  mp->threshold = 0.5f;
  for (auto _ : state) {
    mailproc_loadmail(mp.get(), src.get());
    mailproc_addtagandheaders(mp.get(), "id", 0.9f);
    benchmark::DoNotOptimize(mp->nheaders);
  }
  state.SetComplexityN(state.range(0));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(mail.size()));
}
BENCHMARK(BM_LongFoldedSubject)->RangeMultiplier(10)->Range(100, 100000)->Complexity();

}  // namespace

BENCHMARK_MAIN();
