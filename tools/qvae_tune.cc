// qvae-tune: recommends APPROACH, THRESHOLD, S_BGSTRENGTH, X_BGPROBABILITY,
// TOKENIZER, D_MINDEVIATION and X_BGESTIMATE for a labelled corpus by
// replaying it through the engine as the server would meet it
// (tools/tune.h).  No daemon is needed and the corpus is only read.
//
// Output: the tables and the recommended configuration lines on standard
// output; progress and errors on standard error.  Exit status 0 on success,
// 1 when the run fails, 2 for a usage error.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <new>
#include <string>
#include <vector>

#include "tools/tune.h"

namespace {

void on_signal(int) { tune::request_stop(); }

// One line per few seconds when standard error is a file; a line that
// rewrites itself on a terminal.
class Reporter {
 public:
  explicit Reporter(bool quiet) : quiet_(quiet), tty_(::isatty(2) == 1) {}

  void operator()(const tune::Progress& p) {
    if (quiet_) return;
    const double secs = std::chrono::duration<double>(p.elapsed).count();
    const bool last = p.done == p.total;
    if (!tty_ && !last && secs - printed_ < 10) return;
    printed_ = secs;
    const double left = p.done > 0 ? secs / p.done * (p.total - p.done) : 0;
    std::fprintf(stderr, "%sqvae-tune: %d of %d replays done, %.0f s elapsed, about %.0f s left%s",
                 tty_ ? "\r" : "", p.done, p.total, secs, left, tty_ && !last ? "   " : "\n");
    std::fflush(stderr);
  }

 private:
  bool quiet_;
  bool tty_;
  double printed_ = -1e9;
};

// A sample is named by its mailbox directory, or by its good folder when
// that is not called good or ham.
std::string sample_name(const tune::SampleDirs& d) {
  std::string g = d.gooddir;
  while (g.size() > 1 && g.back() == '/') g.pop_back();
  const size_t slash = g.rfind('/');
  const std::string last = slash == std::string::npos ? g : g.substr(slash + 1);
  if (last == "good" || last == "ham") return slash == std::string::npos ? "." : g.substr(0, slash);
  return g;
}

int run(int argc, char** argv) {
  tune::Options o;
  std::string error;
  const int parsed = tune::parse_args(argc, argv, &o, &error);
  if (parsed == 2) {
    std::fputs(tune::kUsage, stdout);
    return 0;
  }
  if (parsed == 0) {
    std::fprintf(stderr, "qvae-tune: %s\n%s", error.c_str(), tune::kUsage);
    return 2;
  }

  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);

  // The folds go out as each sample is read, since a sample's mails are
  // let go once it is replayed.
  FILE* foldsout = nullptr;
  if (!o.folds_file.empty()) {
    foldsout = o.folds_file == "-" ? stdout : std::fopen(o.folds_file.c_str(), "w");
    if (foldsout == nullptr) {
      std::fprintf(stderr, "qvae-tune: cannot write %s\n", o.folds_file.c_str());
      return 1;
    }
    std::fputs(tune::folds_header(o.folds, o.rotate, o.orders).c_str(), foldsout);
  }
  auto close_folds = [&]() {
    if (foldsout == nullptr) return true;
    bool ok = std::fflush(foldsout) == 0 && std::ferror(foldsout) == 0;
    if (foldsout != stdout && std::fclose(foldsout) != 0) ok = false;
    foldsout = nullptr;
    if (!ok) std::fprintf(stderr, "qvae-tune: cannot write %s\n", o.folds_file.c_str());
    return ok;
  };

  // Every sample is read and replayed on its own: its folds never mix with
  // another's, so each stands for a mailbox of its own.
  std::vector<tune::Sample> samples;
  for (const tune::SampleDirs& d : o.samples) {
    tune::Corpus corpus;
    if (!o.quiet)
      std::fprintf(stderr, "qvae-tune: reading %s and %s\n", d.gooddir.c_str(), d.spamdir.c_str());
    if (!corpus.load(d.gooddir, d.spamdir, o.limit, &error)) {
      std::fprintf(stderr, "qvae-tune: %s\n", error.c_str());
      return 1;
    }
    const std::vector<tune::Fold> folds = tune::make_folds(corpus, o.folds, o.rotate, o.orders);
    if (foldsout != nullptr) {
      std::fputs(tune::folds_text(corpus, folds, o.folds, o.rotate, o.orders,
                                  static_cast<int>(samples.size()), d.gooddir, d.spamdir)
                     .c_str(),
                 foldsout);
    }
    if (o.folds_only) {
      samples.push_back(tune::Sample{sample_name(d), {}});
      continue;
    }
    if (!o.quiet) {
      std::fprintf(stderr, "qvae-tune: %d good and %d spam mails; %s; %d worker%s\n", corpus.goodcount(),
                   corpus.spamcount(),
                   o.rotate ? (std::to_string(o.folds) + "-fold rotation").c_str()
                            : "trained on the even positions, scoring the odd ones",
                   o.jobs, o.jobs == 1 ? "" : "s");
    }
    tune::Sample sample{sample_name(d), {}};
    Reporter reporter(o.quiet);
    if (!tune::run_grid(corpus, folds, o.grid, o.fp_weight, o.jobs, std::ref(reporter), &sample.results,
                        &error)) {
      std::fprintf(stderr, "qvae-tune: %s\n", error.c_str());
      return 1;
    }
    samples.push_back(std::move(sample));
  }

  if (!close_folds()) return 1;
  if (o.folds_only) return 0;

  std::printf("Replay: %s%s, %s.\n",
              o.rotate ? (std::to_string(o.folds) + "-fold rotation").c_str()
                       : "trained on the even positions of each folder, the odd ones scored",
              o.orders > 1 ? (", each fold in " + std::to_string(o.orders) + " arrival orders").c_str() : "",
              o.grid.correct ? "each wrong verdict corrected at once"
                             : "each mail saved by its verdict, never corrected");
  tune::Rule rule;
  rule.fp_weight = o.fp_weight;
  rule.near_miss = o.near_miss;
  rule.margin = o.margin;
  std::fputs(tune::report_joint(samples, rule).c_str(), stdout);
  if (!o.report_file.empty()) {
    const std::string page = tune::report_html(tune::report_input(
        samples, rule, 4,
        "qvae-tune: " + std::to_string(samples.size()) + " sample" + (samples.size() == 1 ? "" : "s")));
    FILE* f = std::fopen(o.report_file.c_str(), "wb");
    bool ok = f != nullptr && std::fwrite(page.data(), 1, page.size(), f) == page.size();
    if (f != nullptr && std::fclose(f) != 0) ok = false;
    if (!ok) {
      std::fprintf(stderr, "qvae-tune: cannot write %s\n", o.report_file.c_str());
      return 1;
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::bad_alloc&) {
    std::fputs("qvae-tune: out of memory\n", stderr);
    return 1;
  }
}
