/*
 * Measures how the engine's settings would have fared on folders of labelled mail, and recommends
 * the cheapest ones. A Corpus keeps each mail's wire form in memory and the processor's saved text
 * in a private temporary directory. make_folds splits the mail indices into training and test
 * lists. run_grid trains one mailbox per (approach, tokenizer, reading, fold) group and snapshots
 * its counts. Worker threads then run every (point, threshold, fold) job: each restores those
 * counts into a fresh mailbox and replays the test mails as the server would score them. The
 * pooled scores become one Row per threshold, from which recommend, or ranking for several
 * samples, picks a setting by its cost averaged with its grid neighbours.
 */
#include "tools/tune.h"

#include <getopt.h>
#include <signal.h>
#include <unistd.h>

#include <strings.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <limits>
#include <mutex>
#include <random>
#include <thread>

#include "engine/collection.h"
#include "lib/buffer_scan.h"
#include "lib/filesequencer.h"
#include "mail/analysis.h"
#include "mail/mail_processor.h"
#include "mail/mime_words.h"
#include "client/wire.h"

namespace tune {

namespace {

// Lock-free, so the signal handler may set it while workers read it.
std::atomic<int> stop_requested{0};

// Fills b with the bytes of text, NUL bytes included, cursor at the start.
bool fill(bffr* b, std::string_view text) {
  // Cleared first, so that a reused buffer holds only this text.
  bffr_clear(b);
  // Without a NUL the text goes in as one C string; with one it goes byte by byte, since a C
  // string would end at the first NUL.
  if (text.find('\0') == std::string_view::npos) {
    bffr_strcpy(b, std::string(text).c_str());
  } else {
    for (char c : text) bffr_nextstor(b, c);
  }
  if (bffr_size(b) != text.size()) return false;  // growth failed
  // Readers such as the mail processor start from the cursor, so it goes back to the first byte.
  bffr_reset(b);
  return true;
}

// False when the file cannot be opened or a read fails. `out` is cleared only after a successful
// open, so a failed open leaves it as it was.
bool read_file(const std::string& path, std::string* out) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  out->clear();
  char chunk[65536];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) out->append(chunk, n);
  // fread returns 0 both at the end and on an error; ferror tells the two apart.
  const bool ok = std::ferror(f) == 0;
  std::fclose(f);
  return ok;
}

// The regular files of a folder, in ascending byte order of their names.
bool list_folder(std::string folder, std::vector<std::string>* names) {
  // The folder goes to the file sequencer with a trailing slash, as it does in is_dir.
  if (folder.empty() || folder.back() != '/') folder += '/';
  fileseq* seq = fileseq_create();
  if (seq == nullptr) return false;
  char name[256];
  // The listing goes on while the sequencer answers 1; any other answer ends it.
  for (int more = fileseq_firstfile(seq, folder.c_str(), name); more == 1;
       more = fileseq_nextfile(seq, name)) {
    names->emplace_back(name);
  }
  fileseq_destroy(&seq);
  // Sorting makes the order independent of the directory's own order, and make_folds deals mails
  // to folds by this position.
  std::sort(names->begin(), names->end());
  // An empty folder counts as a failure, so load can report that it holds no file.
  return !names->empty();
}

// No doubled slash: "a/" and "b" give "a/b", as do "a" and "b".
std::string join(const std::string& folder, const std::string& name) {
  if (!folder.empty() && folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

// Every value but APPROACH_GARY is named PAUL.
const char* approach_name(int a) { return a == APPROACH_GARY ? "GARY" : "PAUL"; }

}  // namespace

// ---- Corpus -------------------------------------------------------------------------

std::string to_wire(std::string_view file) { return qvaetools::to_wire(file); }

// The saved files go first; rmdir removes the directory only once it is empty.
Corpus::~Corpus() {
  for (const Mail& m : mails_) {
    if (!m.savedpath.empty()) std::remove(m.savedpath.c_str());
  }
  if (!tempdir_.empty()) ::rmdir(tempdir_.c_str());
}

// The mails form one vector with the good first, so goodcount_ marks where the spam begins;
// make_folds and the index arithmetic depend on that.
bool Corpus::add(std::string_view name, bool spam, std::string_view file, std::string* error) {
  if (!spam && spamcount() > 0) {
    *error = "good mails must be added before the spam";
    return false;
  }
  // The temporary directory is made on the first add, under TMPDIR when it is set and not empty,
  // else under /tmp.
  if (tempdir_.empty()) {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base != nullptr && *base != 0 ? base : "/tmp") + "/qvae-tune.XXXXXX";
    // mkdtemp rewrites the XXXXXX in place, which is why the string's own writable bytes are
    // passed.
    if (::mkdtemp(tmpl.data()) == nullptr) {
      *error = "cannot create a temporary directory: " + std::string(std::strerror(errno));
      return false;
    }
    tempdir_ = tmpl;
  }

  Mail m;
  m.name = std::string(name);
  m.spam = spam;
  // `received` holds the mail as the server receives it; replay scores a fresh copy of it for each
  // run.
  m.received = bffr_ptr(bffr_create(4096));
  if (!m.received || !fill(m.received.get(), to_wire(file))) {
    *error = "out of memory";
    return false;
  }

  // What the server's save writes: the processor's text of the mail.
  mailproc_ptr mp(mailproc_create());
  // The processor must take the mail (answer 1) before it can write its text.
  if (!mp || mailproc_loadmail(mp.get(), m.received.get()) != 1) {
    *error = "out of memory";
    return false;
  }
  // The processor read from this buffer; its cursor goes back to the start, as fill left it.
  bffr_reset(m.received.get());
  // The file name is the class letter and the mail's index, e.g. "/s0000012" for the thirteenth
  // mail when it is spam, so names never repeat within one corpus.
  char id[32];
  std::snprintf(id, sizeof id, "/%c%07zu", spam ? 's' : 'g', mails_.size());
  m.savedpath = tempdir_ + id;
  FILE* f = std::fopen(m.savedpath.c_str(), "wb");
  bool ok = f != nullptr && mailproc_savemail(mp.get(), f) == 1;
  // A failed fclose counts too, since buffered bytes may fail to reach the disk only there.
  if (f != nullptr && std::fclose(f) != 0) ok = false;
  if (!ok) {
    *error = "cannot write " + m.savedpath + ": " + std::strerror(errno);
    // A partly written file is not left behind.
    std::remove(m.savedpath.c_str());
    return false;
  }
  mails_.push_back(std::move(m));
  // Only good mails are counted here; spamcount() is the rest.
  if (!spam) ++goodcount_;
  return true;
}

// Good mails are read first (cls 0), then spam, to satisfy add's order. On any error the corpus
// keeps the mails added so far.
bool Corpus::load(const std::string& gooddir, const std::string& spamdir, int limit, std::string* error) {
  for (int cls = 0; cls < 2; ++cls) {
    const std::string& dir = cls == 0 ? gooddir : spamdir;
    std::vector<std::string> names;
    if (!list_folder(dir, &names)) {
      *error = "cannot read " + dir + " or it holds no file";
      return false;
    }
    // With a limit, the first N names in byte order are used.
    if (limit > 0 && names.size() > static_cast<size_t>(limit)) names.resize(limit);
    // One string is reused for every file; read_file clears it each time.
    std::string text;
    for (const std::string& n : names) {
      const std::string path = join(dir, n);
      if (!read_file(path, &text)) {
        *error = "cannot read " + path;
        return false;
      }
      if (!add(n, cls == 1, text, error)) return false;
    }
  }
  return true;
}

// ---- Splits -------------------------------------------------------------------------

std::vector<int> interleave(const std::vector<int>& a, const std::vector<int>& b) {
  std::vector<int> out;
  out.reserve(a.size() + b.size());
  // The products of index and size stay exact in long long even for very large lists.
  const long long na = static_cast<long long>(a.size());
  const long long nb = static_cast<long long>(b.size());
  long long i = 0, j = 0;
  // Each member has an ideal place (k + 1/2) / n in the stream; the list
  // whose next member's place comes first goes next.
  while (i < na || j < nb) {
    if (j == nb || (i < na && (2 * i + 1) * nb <= (2 * j + 1) * na)) {
      out.push_back(a[i++]);
    } else {
      out.push_back(b[j++]);
    }
  }
  return out;
}

// Fisher–Yates from the back with mt19937 seeded by `seed`, so one seed gives the same order on
// every platform.
std::vector<int> shuffle_order(std::vector<int> order, unsigned seed) {
  std::mt19937 gen(seed);
  for (size_t i = order.size(); i > 1; --i) {
    // Draws by rejection, as std::uniform_int_distribution may draw
    // differently from one library to another.
    const uint32_t n = static_cast<uint32_t>(i);
    // The largest multiple of n that fits in 32 bits, minus one; draws above it are rejected, so r
    // % n is uniform. For n = 3 that is 4294967294, so only 4294967295 is drawn again. For a power
    // of two the limit is UINT32_MAX and no draw is rejected.
    const uint32_t limit = static_cast<uint32_t>((uint64_t{1} << 32) / n * n - 1);
    uint32_t r;
    do {
      r = static_cast<uint32_t>(gen());
    } while (limit != UINT32_MAX && r > limit);
    std::swap(order[i - 1], order[r % n]);
  }
  return order;
}

std::vector<Fold> make_folds(const Corpus& corpus, int folds, bool rotate, int orders) {
  // Fewer than two folds give no fold at all.
  std::vector<Fold> out;
  if (folds < 2) return out;
  const int g = corpus.goodcount();
  const int n = static_cast<int>(corpus.mails().size());
  // Without rotation only the last fold is built. With 2 folds, the test mails are the odd
  // positions of each class and the training mails the even ones, as the usage text says.
  for (int f = rotate ? 0 : folds - 1; f < folds; ++f) {
    Fold fold;
    std::vector<int> testgood, testspam;
    for (int i = 0; i < n; ++i) {
      // The position within its own class, so good and spam are each dealt round-robin: position p
      // goes to the test of fold p % folds.
      const int pos = i < g ? i : i - g;
      if (pos % folds == f) {
        (i < g ? testgood : testspam).push_back(i);
      } else {
        fold.train.push_back(i);
      }
    }
    // The test order mixes good and spam evenly, so neither class arrives in one block.
    fold.test = interleave(testgood, testspam);
    out.push_back(std::move(fold));
  }
  // The first order keeps the interleaved test lists. Each further order o repeats every base fold
  // with the same training and its test list shuffled with seed o.
  const size_t base = out.size();
  for (int o = 1; o < orders; ++o) {
    for (size_t f = 0; f < base; ++f) {
      Fold again = out[f];
      again.test = shuffle_order(std::move(again.test), static_cast<unsigned>(o));
      out.push_back(std::move(again));
    }
  }
  return out;
}

// Two comment lines naming the split's parameters and the columns that folds_text writes.
std::string folds_header(int k, bool rotate, int orders) {
  return "# qvae-tune folds k=" + std::to_string(k) + " rotation=" + (rotate ? "yes" : "no") +
         " orders=" + std::to_string(orders) + "\n# sample\tlabel\tfold\tpositions\tpath\n";
}

// One line per mail, in corpus order: sample, label, fold, the mail's place in each order's test
// list (comma-separated), and its path. Mails never tested get "-" for both fold and places.
std::string folds_text(const Corpus& corpus, const std::vector<Fold>& folds, int k, bool rotate, int orders,
                       int sample, const std::string& gooddir, const std::string& spamdir) {
  const size_t n = corpus.mails().size();
  // -1 marks a mail that no fold tests; without rotation those are the training mails.
  std::vector<int> fold(n, -1);
  std::vector<std::vector<int>> positions(n);
  // make_folds lists every fold in the first order, then the same folds in
  // each further order; without rotation the one fold is the last.
  const size_t base = orders > 0 ? folds.size() / static_cast<size_t>(orders) : folds.size();
  for (size_t r = 0; r < folds.size(); ++r) {
    // With rotation, r % base recovers the fold: for k=5 and 2 orders there are 10 entries, and
    // entry 7 is fold 2. Without rotation every entry is fold k-1.
    const int number = rotate ? static_cast<int>(r % base) : k - 1;
    const std::vector<int>& test = folds[r].test;
    for (size_t p = 0; p < test.size(); ++p) {
      fold[static_cast<size_t>(test[p])] = number;
      positions[static_cast<size_t>(test[p])].push_back(static_cast<int>(p));
    }
  }
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    const Mail& m = corpus.mails()[i];
    out += std::to_string(sample);
    out += m.spam ? "\tspam\t" : "\tgood\t";
    if (fold[i] < 0) {
      out += "-\t-";
    } else {
      out += std::to_string(fold[i]) + "\t";
      for (size_t o = 0; o < positions[i].size(); ++o) {
        if (o > 0) out += ',';
        out += std::to_string(positions[i][o]);
      }
    }
    out += '\t';
    // The path is rebuilt from the folder and the file name, so it matches the folder that was
    // read.
    out += join(m.spam ? spamdir : gooddir, m.name);
    out += '\n';
  }
  return out;
}

// ---- Replay -------------------------------------------------------------------------

namespace {

// The reading of each of kWordVariants.
const mimewords_options& variant(int k) {
  // Built once on first use. Entry 0 sets none of the reading flags; each other entry switches on
  // the flags of its variant.
  static const std::array<mimewords_options, kWordVariantCount> variants = [] {
    std::array<mimewords_options, kWordVariantCount> v{};
    v[1].pairs = true;
    v[2].pairs = true;
    v[2].skippairs = true;
    v[3].evidence = true;
    v[4].evidence = true;
    v[4].pairs = true;
    return v;
  }();
  // Callers pass an index from 1 to kWordVariantCount - 1, as engine_settings checks.
  return variants[static_cast<size_t>(k)];
}

}  // namespace

// Copies the setting's scoring values into engine settings. Only the MIME tokenizer replaces the
// word source; the plain one keeps the default from enginesettings.
enginesettings engine_settings(const Setting& setting) {
  enginesettings e;
  e.approach = setting.approach;
  e.strength = setting.strength;
  e.background = setting.background;
  e.mindeviation = setting.mindeviation;
  e.estimatebackground = setting.estimate;
  e.otherspellings = setting.spellings;
  if (setting.tokenizer == kMime) {
    // Called each time a MIME setting is converted, so the source is ready before any mailbox uses
    // it.
    mimewords_init();
    e.words = mimewords_source;
    // Null for the default reading (0) and for any index outside the table.
    e.wordsarg = setting.words > 0 && setting.words < kWordVariantCount ? &variant(setting.words) : nullptr;
  }
  return e;
}

// Two slots from the same settings; the second becomes the first's common collection, but only
// when ok() holds.
Mailbox::Mailbox(const enginesettings* settings)
    : box_(mboxslot_create(settings)), common_(mboxslot_create(settings)) {
  if (ok()) box_->common.store(common_);
}

// Both slots are destroyed, whether or not ok() held.
Mailbox::~Mailbox() {
  mboxslot_destroy(&box_);
  mboxslot_destroy(&common_);
}

// Each training mail is counted from its saved file, the text the server's save writes, into the
// collection of its true label.
void train(Mailbox& box, const Corpus& corpus, const std::vector<int>& train) {
  for (int i : train) {
    const Mail& m = corpus.mails()[i];
    mailcoll_loadmessage(m.spam ? box.box()->spam : box.box()->good, getatoken, m.savedpath.c_str());
  }
}

// Copies a collection's message count and each word's frequency, so that a trained collection can
// be rebuilt in any number of mailboxes.
Counts snapshot(mailcoll* c) {
  Counts out;
  out.msgcount = c->msgcount;
  char word[QVAE_WORD_SIZE];
  // The walk ends when the dictionary hands back an empty word.
  for (freqdict_queryfirstword(c->freqdict, word); word[0] != 0; freqdict_querynextword(c->freqdict, word)) {
    out.words.emplace_back(word, freqdict_queryfrequency(c->freqdict, word));
  }
  return out;
}

// Adds the counts onto whatever the collection holds, so it is meant for a fresh one. Each word is
// added once per occurrence: a word counted 500 times takes 500 calls. False on the first failed
// add, which leaves the collection partly filled.
bool restore(mailcoll* c, const Counts& counts) {
  for (const auto& [word, count] : counts.words) {
    for (uint32_t k = 0; k < count; ++k) {
      if (freqdict_add(c->freqdict, word.c_str()) != 1) return false;
    }
  }
  c->msgcount += counts.msgcount;
  // Compacted once at the end, not after every add.
  freqdict_compact(c->freqdict);
  return true;
}

// Scores the mails of `order` one by one and lets each change the counts before the next, as a
// running server would. The result has one score per mail, or fewer when a stop was requested.
std::vector<float> replay(Mailbox& box, const Corpus& corpus, const std::vector<int>& order, float threshold,
                          bool correct) {
  std::vector<float> scores;
  scores.reserve(order.size());
  mboxslot* s = box.box();
  bffr_ptr msg(bffr_create(4096));
  // Out of memory is thrown; run_grid's workers catch it and report it as a failure.
  if (!msg) throw std::bad_alloc();
  // The service's own path for a mail, but for the file it saves: read,
  // scored, named, and counted in from the same text.
  const analysisplace at{s, nullptr, threshold};
  for (int i : order) {
    // Checked before each mail; the short score list that results tells run_grid that the replay
    // broke off.
    if (stop_requested) break;
    const Mail& m = corpus.mails()[i];
    // A fresh copy each time: scoring appends the tokenizer's NUL.
    bffr_copy(msg.get(), m.received.get());
    bffr_reset(msg.get());
    // The analysis may give a large mail's buffer back for a smaller one.
    bffr* text = msg.release();
    analysis a;
    // The comma runs the scoring between reading and naming. `made` fails when the reading reports
    // no memory or the naming lacks memory.
    const bool made = analysis_read(&a, at, &text) != ANALYSIS_NOMEMORY &&
                      (analysis_score(&a, at), (analysis_name(&a, at, &text) & ANALYSIS_NONAMEMEMORY) == 0);
    // Whatever buffer the analysis left is owned again, even when it failed.
    msg.reset(text);
    if (!made) {
      analysis_end(&a);
      throw std::bad_alloc();
    }
    const float p = a.p;
    scores.push_back(p);
    // Only a score strictly above the threshold is spam: at threshold 0.5, a mail scored exactly
    // 0.5 counts as good.
    const bool verdict = p > threshold;
    // The mail is counted by the verdict it got, right or wrong, as the service counts it.
    analysis_countas(&a, at, verdict ? 1 : 0);
    analysis_end(&a);
    // With correction, a wrong verdict is undone at once, so that every mail ends counted under
    // its true label.
    if (correct && verdict != m.spam) {
      // As a returned mail: out of the wrong collection first, then in.
      mailcoll_unloadmessage(verdict ? s->spam : s->good, getatoken, m.savedpath.c_str());
      mailcoll_loadmessage(m.spam ? s->spam : s->good, getatoken, m.savedpath.c_str());
    }
  }
  return scores;
}

// ---- Metrics ------------------------------------------------------------------------

Errors count_errors(std::span<const float> scores, std::span<const char> spam, float threshold) {
  Errors e;
  for (size_t i = 0; i < scores.size(); ++i) {
    const bool verdict = scores[i] > threshold;
    if (verdict && !spam[i]) ++e.fp;
    if (!verdict && spam[i]) ++e.fn;
  }
  return e;
}

// The chance that a random spam scores above a random good mail, with equal scores counting half.
// It works in one sorted pass over groups of equal score.
double roc_auc(std::span<const float> scores, std::span<const char> spam) {
  std::vector<size_t> idx(scores.size());
  for (size_t i = 0; i < idx.size(); ++i) idx[i] = i;
  // Sorting by score alone is enough: the loop below takes each run of equal scores as one group,
  // whatever their order.
  std::sort(idx.begin(), idx.end(), [&](size_t a, size_t b) { return scores[a] < scores[b]; });
  double below = 0;  // good mails scored below the current group
  double sum = 0;
  double goods = 0, spams = 0;
  for (size_t i = 0; i < idx.size();) {
    size_t j = i;
    double g = 0, s = 0;
    // Example: good 0.2, spam 0.2 and spam 0.9. The 0.2 group adds 1 × (0 + 1/2); the 0.9 group
    // adds 1 × (1 + 0). That makes 1.5 over 1 × 2 pairs, so 0.75.
    for (; j < idx.size() && scores[idx[j]] == scores[idx[i]]; ++j) (spam[idx[j]] ? s : g) += 1;
    sum += s * (below + g / 2);
    below += g;
    goods += g;
    spams += s;
    i = j;
  }
  // With no good or no spam mail the measure has no value, so the result is NaN.
  if (goods == 0 || spams == 0) return std::numeric_limits<double>::quiet_NaN();
  return sum / (goods * spams);
}

// Exactly 0.5 is the score of a mail with no evidence (see recommend), so this counts such mails.
long count_half(std::span<const float> scores) { return std::count(scores.begin(), scores.end(), 0.5f); }

// ---- Grid ---------------------------------------------------------------------------

std::vector<float> default_thresholds() {
  // Sorted ascending, as parse_list leaves its lists; best_row and the neighbour search use the
  // row order.
  return {0.1f, 0.2f, 0.3f, 0.4f, 0.45f, 0.5f, 0.55f, 0.6f, 0.7f, 0.8f, 0.9f, 0.95f, 0.99f};
}
std::vector<float> default_strengths() { return {0.1f, 0.3f, 1.0f, 3.0f}; }
std::vector<float> default_backgrounds() { return {0.4f, 0.5f, 0.6f}; }

// One Row per threshold. The scores come as [series][fold], and a single series, as with
// correction, serves every threshold. The labels are pooled in fold order, which is the order the
// scores are pooled in.
std::vector<Row> make_rows(const std::vector<float>& thresholds,
                           const std::vector<std::vector<std::vector<float>>>& scores,
                           const std::vector<std::vector<char>>& labels, double fp_weight) {
  std::vector<Row> rows;
  std::vector<float> pooled;
  std::vector<char> pooledlabels;
  for (const auto& l : labels) pooledlabels.insert(pooledlabels.end(), l.begin(), l.end());
  for (size_t t = 0; t < thresholds.size(); ++t) {
    const auto& series = scores[scores.size() == 1 ? 0 : t];
    pooled.clear();
    for (const auto& f : series) pooled.insert(pooled.end(), f.begin(), f.end());
    Row r;
    r.threshold = thresholds[t];
    const Errors e = count_errors(pooled, pooledlabels, r.threshold);
    r.fp = e.fp;
    r.fn = e.fn;
    // Example: weight 10 with 2 false positives and 5 false negatives costs 25.
    r.cost = fp_weight * static_cast<double>(e.fp) + static_cast<double>(e.fn);
    r.auc = roc_auc(pooled, pooledlabels);
    r.half = count_half(pooled);
    rows.push_back(r);
  }
  return rows;
}

namespace {

// One replay: the point of `Results::points`, the threshold series, the fold, and the full setting
// with its threshold.
struct Job {
  int point;
  int series;  // threshold index, or 0 when one replay serves all
  int fold;
  Setting setting;
};

// One fold trained for one approach and tokenizer: where every replay of
// the group starts.
struct Group {
  int approach;
  int tokenizer;
  int words;
  int fold;
  Counts good;
  Counts spam;
  std::vector<Job> jobs;
};

// Runs one job: a mailbox of its own from the group's counts, replayed.
// false when memory runs out.
bool run_job(const Corpus& corpus, const std::vector<Fold>& folds, const Group& g, const Job& job,
             bool correct, std::vector<float>* scores) {
  const enginesettings settings = engine_settings(job.setting);
  Mailbox box(&settings);
  // The good and spam counts are restored into the matching collections of the new slot.
  if (!box.ok() || !restore(box.box()->good, g.good) || !restore(box.box()->spam, g.spam)) {
    return false;
  }
  *scores = replay(box, corpus, folds[job.fold].test, job.setting.threshold, correct);
  return true;
}

}  // namespace

// Sets the flag that replay checks before each mail and run_grid checks between groups and jobs.
void request_stop() { stop_requested = 1; }

// Returns false with `error` set when there is nothing to replay, when memory runs out, or when a
// stop was requested. In every such case `out` holds no rows.
bool run_grid(const Corpus& corpus, const std::vector<Fold>& folds, const Grid& grid, double fp_weight,
              int jobs, const std::function<void(const Progress&)>& progress, Results* out,
              std::string* error) {
  const auto start = std::chrono::steady_clock::now();
  // Fewer than one worker means one, the calling thread.
  if (jobs < 1) jobs = 1;
  *out = Results{};
  out->fp_weight = fp_weight;
  if (folds.empty() || grid.thresholds.empty()) {
    *error = "nothing to replay";
    return false;
  }

  // Per fold, the labels in test order. `out->labels` joins them in fold order, the order in which
  // the scores are pooled. With several orders each mail is counted once per order.
  std::vector<std::vector<char>> labels;
  for (const Fold& f : folds) {
    std::vector<char> l;
    for (int i : f.test) {
      const bool s = corpus.mails()[i].spam;
      l.push_back(s ? 1 : 0);
      (s ? out->spam : out->good) += 1;
    }
    out->labels.insert(out->labels.end(), l.begin(), l.end());
    labels.push_back(std::move(l));
  }

  // Points, and the jobs of each (approach, fold) group in running order.
  const int nseries = grid.correct ? 1 : static_cast<int>(grid.thresholds.size());
  // Filled by the workers, each job writing only its own cell.
  std::vector<std::vector<std::vector<std::vector<float>>>> scores;  // [point][series][fold]
  std::vector<Group> groups;
  // Points share a training when they share the approach, the tokenizer and,
  // for the mail-aware words, the reading.
  struct Family {
    int approach, tokenizer, words;
  };
  std::vector<Family> families;
  for (int a : grid.approaches) {
    for (int tk : grid.tokenizers) {
      // Only the MIME tokenizer has readings; plain gets the single reading 0.
      for (int wv : tk == kMime ? grid.words : std::vector<int>{0}) families.push_back({a, tk, wv});
    }
  }
  for (const Family& family : families) {
    const int a = family.approach;
    const int tk = family.tokenizer;
    const int wv = family.words;
    std::vector<int> points;
    std::vector<Setting> settings;
    // GARY takes every combination of its grid values: with 4 strengths, 3 backgrounds and one
    // value each for the rest, that is 12 points per family.
    if (a == APPROACH_GARY) {
      for (float s : grid.strengths) {
        for (float x : grid.backgrounds) {
          for (float d : grid.mindeviations) {
            for (int e : grid.estimates) {
              for (int o : grid.spellings) settings.push_back({a, s, x, 0, tk, d, e, wv, o});
            }
          }
        }
      }
    } else {
      // PAUL gets one point with fixed strength 1 and background 0.5, since its method reads
      // neither.
      settings.push_back({a, 1.0f, 0.5f, 0, tk, 0.0f, 0, wv});
    }
    // Each point gets its index in `out->points` and a score cell for each series and fold.
    for (const Setting& s : settings) {
      points.push_back(static_cast<int>(out->points.size()));
      out->points.push_back({s, {}, {}});
      scores.emplace_back(nseries, std::vector<std::vector<float>>(folds.size()));
    }
    // One group per fold of the family, holding every point × series job for that fold. With 12
    // points, 13 thresholds and 5 folds that is 5 groups of 156 jobs.
    for (int f = 0; f < static_cast<int>(folds.size()); ++f) {
      Group g{a, tk, wv, f, {}, {}, {}};
      for (int p : points) {
        for (int t = 0; t < nseries; ++t) {
          Setting s = out->points[p].setting;
          s.threshold = grid.thresholds[t];
          g.jobs.push_back({p, t, f, s});
        }
      }
      groups.push_back(std::move(g));
    }
  }
  int total = 0;
  for (const Group& g : groups) total += static_cast<int>(g.jobs.size());

  // Every group is trained before the first replay: the workers then share
  // only read-only counts, the corpus and the job counter.
  for (Group& g : groups) {
    if (stop_requested) {
      *error = "interrupted";
      return false;
    }
    // The training uses neutral scoring values; only the approach, the tokenizer and the reading
    // go in, as those are what a group shares.
    const Setting plain{g.approach, 1.0f, 0.5f, 0, g.tokenizer, 0.0f, 0, g.words};
    const enginesettings settings = engine_settings(plain);
    // Each group's mailbox lives for one pass of this loop; only the snapshots outlast it.
    Mailbox box(&settings);
    if (!box.ok()) {
      *error = "out of memory";
      return false;
    }
    train(box, corpus, folds[g.fold].train);
    g.good = snapshot(box.box()->good);
    g.spam = snapshot(box.box()->spam);
  }
  // Every job as a (group, job) pointer pair, in group order. `groups` is not resized after this,
  // so the pointers stay valid.
  std::vector<std::pair<const Group*, const Job*>> all;
  for (const Group& g : groups) {
    for (const Job& j : g.jobs) all.emplace_back(&g, &j);
  }

  // Each worker claims the next unclaimed job; no job runs twice.
  std::atomic<size_t> next{0};
  std::mutex reporting;  // guards done, failure and the progress callback
  int done = 0;
  std::string failure;
  auto work = [&]() {
    for (;;) {
      const size_t k = next.fetch_add(1);
      // A claimed index past the end, or a stop, ends this worker.
      if (k >= all.size() || stop_requested) return;
      {
        std::lock_guard<std::mutex> hold(reporting);
        // After a failure no worker starts another job.
        if (!failure.empty()) return;
      }
      const Group& g = *all[k].first;
      const Job& job = *all[k].second;
      std::vector<float> s;
      bool ok = false;
      try {
        ok = run_job(corpus, folds, g, job, grid.correct, &s);
      } catch (const std::bad_alloc&) {
        ok = false;
      }
      std::lock_guard<std::mutex> hold(reporting);
      if (!ok) {
        if (failure.empty()) failure = "out of memory";
        return;
      }
      // A short score list means the replay stopped early; the job is dropped and not counted as
      // done.
      if (s.size() != folds[job.fold].test.size()) return;  // stopped
      scores[job.point][job.series][job.fold] = std::move(s);
      ++done;
      // The callback runs under the mutex, so its calls never overlap and `done` only grows.
      if (progress) progress({done, total, std::chrono::steady_clock::now() - start});
    }
  };
  std::vector<std::thread> workers;
  // No more workers than jobs. The calling thread is one of them: with 8 jobs allowed and 3 jobs
  // to run, 2 threads are started.
  const int nworkers = std::min(jobs, std::max(total, 1));
  for (int w = 1; w < nworkers; ++w) workers.emplace_back(work);
  work();
  for (std::thread& t : workers) t.join();

  // Checked after the join: a stop discards every score gathered so far.
  if (stop_requested) {
    *error = "interrupted";
    return false;
  }
  if (!failure.empty()) {
    *error = failure;
    return false;
  }
  for (size_t p = 0; p < out->points.size(); ++p) {
    // The rows come from the per-fold scores, and the pooled scores per series are kept for plots
    // and near misses.
    out->points[p].rows = make_rows(grid.thresholds, scores[p], labels, fp_weight);
    for (const auto& series : scores[p]) {
      std::vector<float> pooled;
      for (const auto& f : series) pooled.insert(pooled.end(), f.begin(), f.end());
      out->points[p].scores.push_back(std::move(pooled));
    }
  }
  return true;
}

// With a single series, every row reads that one list of scores.
const std::vector<float>& row_scores(const Results& results, int point, int row) {
  const Point& p = results.points[point];
  return p.scores[p.scores.size() == 1 ? 0 : row];
}

// ---- Recommendation -----------------------------------------------------------------

int best_row(const std::vector<Row>& rows) {
  std::vector<int> tied;
  for (int i = 0; i < static_cast<int>(rows.size()); ++i) {
    if (tied.empty()) {
      tied.push_back(i);
      continue;
    }
    const Row& b = rows[tied.front()];
    const Row& r = rows[i];
    if (r.cost < b.cost || (r.cost == b.cost && r.fp < b.fp)) {
      tied.assign(1, i);
    } else if (r.cost == b.cost && r.fp == b.fp) {
      tied.push_back(i);
    }
  }
  if (tied.empty()) return -1;
  return tied[tied.size() / 2];
}

namespace {

// Points that can be neighbours: same approach, tokenizer and estimate.
bool same_family(const Setting& a, const Setting& b) {
  return a.approach == b.approach && a.tokenizer == b.tokenizer && a.estimate == b.estimate &&
         a.words == b.words && a.spellings == b.spellings;
}

// Position of v among the sorted distinct values that the family's points take.
int rank_of(const std::vector<float>& sorted, float v) {
  return static_cast<int>(std::lower_bound(sorted.begin(), sorted.end(), v) - sorted.begin());
}

}  // namespace

namespace {

// The averaging of neighbourhood_cost over any cost of a (point, row).
double neighbourhood(const std::vector<Point>& points, int point, int row,
                     const std::function<double(int, int)>& cost) {
  const Point& self = points[point];
  const double own = cost(point, row);
  if (self.setting.approach != APPROACH_GARY) return own;  // Graham's method has no such values
  static constexpr float Setting::*kFields[] = {&Setting::strength, &Setting::background,
                                                &Setting::mindeviation};
  double sum = 0;
  int n = 0;
  for (float Setting::*field : kFields) {
    std::vector<float> values;
    for (const Point& p : points) {
      if (same_family(p.setting, self.setting)) values.push_back(p.setting.*field);
    }
    std::sort(values.begin(), values.end());
    values.erase(std::unique(values.begin(), values.end()), values.end());
    const int at = rank_of(values, self.setting.*field);
    // side[0] is one rank down and side[1] one rank up; a step of 0 (equal value) is never a
    // neighbour.
    int side[2] = {-1, -1};  // one step down, one step up
    for (int q = 0; q < static_cast<int>(points.size()); ++q) {
      const Point& p = points[q];
      if (q == point || !same_family(p.setting, self.setting)) continue;
      bool others_equal = true;
      for (float Setting::*other : kFields) {
        if (other != field && p.setting.*other != self.setting.*other) others_equal = false;
      }
      const int step = rank_of(values, p.setting.*field) - at;
      if (!others_equal || (step != -1 && step != 1)) continue;
      // A neighbour must have this row and the same threshold there, so that the costs compared
      // belong to one threshold.
      if (row >= static_cast<int>(p.rows.size()) || p.rows[row].threshold != self.rows[row].threshold) {
        continue;
      }
      side[step > 0] = q;
    }
    // At the grid's edge the one neighbour stands for both sides, so that an
    // edge, having fewer neighbours, is not favoured for that alone.
    if (side[0] < 0) side[0] = side[1];
    if (side[1] < 0) side[1] = side[0];
    for (int q : side) {
      if (q < 0) continue;
      sum += cost(q, row);
      ++n;
    }
  }
  // The point's own cost weighs as much as all its neighbours together.
  return n == 0 ? own : (own + sum / n) / 2;
}

}  // namespace

// The single-sample cost of a row, averaged as above.
double neighbourhood_cost(const Results& results, int point, int row) {
  return neighbourhood(results.points, point, row,
                       [&](int p, int r) { return results.points[p].rows[r].cost; });
}

// The best point and row. An approach of -1 allows any point. Between points, lower neighbourhood
// cost wins, then lower own cost, fewer false positives and higher AUC; on a full tie the earlier
// point stays. A Choice with point < 0 means nothing qualified.
Choice recommend(const Results& results, int approach) {
  Choice best;
  double best_ncost = 0;
  for (int p = 0; p < static_cast<int>(results.points.size()); ++p) {
    const Point& pt = results.points[p];
    if (approach >= 0 && pt.setting.approach != approach) continue;
    // The point's rows ranked by their neighbourhood first, so that the
    // threshold is chosen by the same rule as the point.
    std::vector<Row> ranked = pt.rows;
    std::vector<double> ncost(ranked.size());
    for (size_t r = 0; r < ranked.size(); ++r) ncost[r] = neighbourhood_cost(results, p, static_cast<int>(r));
    // Robinson's method scores a mail without evidence exactly 0.5, and a
    // threshold below that calls such a mail spam: a good mail unlike any
    // seen before would be lost.  Those thresholds are chosen only when the
    // grid offers no other.
    if (pt.setting.approach == APPROACH_GARY &&
        std::any_of(ranked.begin(), ranked.end(), [](const Row& x) { return x.threshold >= 0.5f; })) {
      // Marking those rows infinite keeps them out of `least` below.
      for (size_t r = 0; r < ranked.size(); ++r) {
        if (ranked[r].threshold < 0.5f) ncost[r] = std::numeric_limits<double>::infinity();
      }
    }
    // Rows off this least neighbourhood cost are made infinite below, so best_row picks among the
    // remaining rows by their own cost, false positives and middle place.
    const double least = ranked.empty() ? 0 : *std::min_element(ncost.begin(), ncost.end());
    for (size_t r = 0; r < ranked.size(); ++r) {
      // Rows off the least neighbourhood cost cannot win.
      if (ncost[r] != least) ranked[r].cost = std::numeric_limits<double>::infinity();
    }
    const int r = best_row(ranked);
    if (r < 0) continue;
    // The first point found becomes the best without comparison.
    if (best.point < 0) {
      best = {p, r};
      best_ncost = ncost[r];
      continue;
    }
    const Row& a = pt.rows[r];
    const Row& b = results.points[best.point].rows[best.row];
    // A missing AUC (NaN) is taken as -1, so it loses to any real AUC.
    const double aauc = std::isnan(a.auc) ? -1 : a.auc;
    const double bauc = std::isnan(b.auc) ? -1 : b.auc;
    if (ncost[r] < best_ncost ||
        (ncost[r] == best_ncost &&
         (a.cost < b.cost || (a.cost == b.cost && (a.fp < b.fp || (a.fp == b.fp && aauc > bauc)))))) {
      best = {p, r};
      best_ncost = ncost[r];
    }
  }
  return best;
}

std::string format_float(float f) {
  char buf[64];
  // to_chars writes the shortest text that reads back as the same float, e.g. "0.1" rather than
  // "0.100000001".
  auto res = std::to_chars(buf, buf + sizeof buf, f);
  return std::string(buf, res.ptr);
}

// Lines in the configuration file's KEY=value form, for the setting at the given threshold.
std::string config_lines(const Setting& setting, float threshold) {
  std::string s;
  s += "APPROACH=" + std::string(approach_name(setting.approach)) + "\n";
  s += "THRESHOLD=" + format_float(threshold) + "\n";
  s += "S_BGSTRENGTH=" + format_float(setting.strength) + "\n";
  s += "X_BGPROBABILITY=" + format_float(setting.background) + "\n";
  s += std::string("TOKENIZER=") + (setting.tokenizer == kMime ? "MIME" : "PLAIN") + "\n";
  s += "D_MINDEVIATION=" + format_float(setting.mindeviation) + "\n";
  s += std::string("X_BGESTIMATE=") + (setting.estimate != 0 ? "YES" : "NO") + "\n";
  // The reading the daemon offers beside the default one; the others were
  // measured and left out (docs/benchmarks.md).
  if (setting.tokenizer == kMime && setting.words == kOriginWords) s += "ORIGINWORDS=YES\n";
  // A reading other than the default and kOriginWords appears only as a comment line, which the
  // configuration file does not act on.
  if (setting.tokenizer == kMime && setting.words != 0 && setting.words != kOriginWords) {
    s += std::string("# WORDS=") + kWordVariants[setting.words] +
         ": measured only, no setting of the daemon\n";
  }
  return s;
}

namespace {

// The format attribute lets the compiler check each call's arguments against its format.
std::string printf_string(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string printf_string(const char* fmt, ...) {
  // Output longer than 511 bytes is cut off.
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  return buf;
}

// The settings that differ from the defaults are named; PLAIN, 0 and NO
// are not, so that a grid of the specified settings alone reads as it
// always did.
std::string point_title(const Setting& s) {
  // The terms come in a fixed order, so equal settings give equal titles.
  std::string t = s.approach == APPROACH_GARY ? "GARY" : "PAUL";
  if (s.approach == APPROACH_GARY) {
    t += "  S_BGSTRENGTH=" + format_float(s.strength) + "  X_BGPROBABILITY=" + format_float(s.background);
  }
  if (s.tokenizer == kMime) t += "  TOKENIZER=MIME";
  if (s.mindeviation != 0.0f) t += "  D_MINDEVIATION=" + format_float(s.mindeviation);
  if (s.estimate != 0) t += "  X_BGESTIMATE=YES";
  if (s.words != 0) t += std::string("  WORDS=") + kWordVariants[s.words];
  if (s.spellings != 0) t += "  OTHERSPELLINGS=YES";
  return t;
}

// With the default of -1, which no cost reaches since weights are at least 0, the neighbourhood
// cost is left out.
std::string describe(const Point& p, const Row& r, double ncost = -1) {
  std::string where = point_title(p.setting) + "  THRESHOLD=" + format_float(r.threshold);
  std::string s =
      printf_string("%s: %ld false positive%s, %ld false negative%s, cost %g, AUC %.5f", where.c_str(), r.fp,
                    r.fp == 1 ? "" : "s", r.fn, r.fn == 1 ? "" : "s", r.cost, r.auc);
  if (ncost >= 0) s += printf_string(", cost averaged with its grid neighbours %g", ncost);
  return s + '\n';
}

}  // namespace

// One table per point, then, for each approach, its best row and the default point's row at the
// default threshold. With `recommendation`, it ends with the configuration lines of the overall
// best; report_joint passes false and recommends on its own.
std::string report(const Results& results, bool recommendation) {
  std::string s;
  s += printf_string(
      "Scored per replay series: %ld good, %ld spam; a false positive weighs %g false negatives.\n",
      results.good, results.spam, results.fp_weight);
  for (const Point& p : results.points) {
    s += '\n';
    s += point_title(p.setting);
    s += '\n';
    s += "  threshold     FP     FN       cost      AUC  exactly 0.5\n";
    for (const Row& r : p.rows) {
      s += printf_string("  %-9s %6ld %6ld %10g  %.5f  %ld\n", format_float(r.threshold).c_str(), r.fp, r.fn,
                         r.cost, r.auc, r.half);
    }
  }
  s += '\n';
  const Setting defaults;  // the server's own settings
  for (int a : {APPROACH_PAUL, APPROACH_GARY}) {
    const Choice c = recommend(results, a);
    if (c.point < 0) continue;
    s += std::string("Best:     ") + describe(results.points[c.point], results.points[c.point].rows[c.row],
                                              neighbourhood_cost(results, c.point, c.row));
    for (const Point& p : results.points) {
      // A point matches the defaults in approach, tokenizer, deviation and estimate, and for GARY
      // also in strength and background, since PAUL reads neither.
      const bool same =
          p.setting.approach == a && p.setting.tokenizer == defaults.tokenizer &&
          p.setting.mindeviation == defaults.mindeviation && p.setting.estimate == defaults.estimate &&
          (a != APPROACH_GARY ||
           (p.setting.strength == defaults.strength && p.setting.background == defaults.background));
      if (!same) continue;
      for (const Row& r : p.rows) {
        // Printed only when the grid holds the default threshold.
        if (r.threshold == defaults.threshold) s += "Defaults: " + describe(p, r);
      }
    }
  }
  const Choice best = recommendation ? recommend(results, -1) : Choice{};
  if (best.point >= 0) {
    const Point& p = results.points[best.point];
    s += "\nRecommended settings (paste into the configuration file):\n";
    if (p.setting.approach != APPROACH_GARY) {
      s += "# Graham's method reads none of S_BGSTRENGTH, X_BGPROBABILITY, D_MINDEVIATION\n"
           "# and X_BGESTIMATE.\n";
    }
    s += config_lines(p.setting, p.rows[best.row].threshold);
  }
  return s;
}

// ---- Several samples ----------------------------------------------------------------

long near_misses(const Results& results, int point, int row, float near_miss) {
  if (near_miss <= 0) return 0;
  const float t = results.points[point].rows[row].threshold;
  const std::vector<float>& scores = row_scores(results, point, row);
  long n = 0;
  // The pooled scores and labels share one order; the shorter of the two bounds the loop.
  for (size_t i = 0; i < scores.size() && i < results.labels.size(); ++i) {
    if (!results.labels[i] && scores[i] <= t && scores[i] > t - near_miss && scores[i] != 0.5f) ++n;
  }
  return n;
}

// Per 1,000 mails, so that samples of different sizes can be compared. Example: weight 10, 2 FP, 5
// FN, margin 0.5 and 4 near misses give 27; over 2,000 mails that is 13.5.
double sample_cost(const Results& results, int point, int row, const Rule& rule) {
  const Row& r = results.points[point].rows[row];
  const double mails = static_cast<double>(results.good + results.spam);
  if (mails == 0) return 0;
  const double cost = rule.fp_weight * static_cast<double>(r.fp) + static_cast<double>(r.fn) +
                      rule.margin * static_cast<double>(near_misses(results, point, row, rule.near_miss));
  return cost * 1000 / mails;
}

namespace {

// Starts at 0, as no sample cost is negative.
double worst_cost(const std::vector<Sample>& samples, int point, int row, const Rule& rule) {
  double worst = 0;
  for (const Sample& s : samples) worst = std::max(worst, sample_cost(s.results, point, row, rule));
  return worst;
}

double summed_cost(const std::vector<Sample>& samples, int point, int row, const Rule& rule) {
  double sum = 0;
  for (const Sample& s : samples) sum += sample_cost(s.results, point, row, rule);
  return sum;
}

long summed_fp(const std::vector<Sample>& samples, int point, int row) {
  long sum = 0;
  for (const Sample& s : samples) sum += s.results.points[point].rows[row].fp;
  return sum;
}

// A point's chosen row, with the keys it is ranked by: joint (neighbourhood of the worst sample's
// cost), then the summed cost, then the summed false positives.
struct Ranked {
  Choice choice;
  double joint, summed;
  long fp;
};

// Every point's best row by the joint rule, best first.
std::vector<Ranked> rank_points(const std::vector<Sample>& samples, int approach, const Rule& rule) {
  std::vector<Ranked> out;
  if (samples.empty()) return out;
  const std::vector<Point>& points = samples.front().results.points;
  auto better = [](const Ranked& a, const Ranked& b) {
    if (a.joint != b.joint) return a.joint < b.joint;
    if (a.summed != b.summed) return a.summed < b.summed;
    return a.fp < b.fp;
  };
  for (int p = 0; p < static_cast<int>(points.size()); ++p) {
    const Point& pt = points[p];
    if (approach >= 0 && pt.setting.approach != approach) continue;
    // Robinson's method scores a mail without evidence exactly 0.5: below
    // that threshold such a good mail would be lost.
    const bool half_or_more =
        pt.setting.approach == APPROACH_GARY &&
        std::any_of(pt.rows.begin(), pt.rows.end(), [](const Row& x) { return x.threshold >= 0.5f; });
    bool any = false;
    Ranked best{};
    for (int r = 0; r < static_cast<int>(pt.rows.size()); ++r) {
      // As in recommend, a GARY point skips the thresholds below 0.5 whenever it has one at 0.5 or
      // above.
      if (half_or_more && pt.rows[r].threshold < 0.5f) continue;
      const Ranked c{
          {p, r},
          neighbourhood(points, p, r, [&](int q, int row) { return worst_cost(samples, q, row, rule); }),
          summed_cost(samples, p, r, rule),
          summed_fp(samples, p, r)};
      if (!any || better(c, best)) best = c;
      any = true;
    }
    if (any) out.push_back(best);
  }
  // Stable, so points equal in all three keys keep their grid order.
  std::stable_sort(out.begin(), out.end(), better);
  return out;
}

}  // namespace

double joint_cost(const std::vector<Sample>& samples, int point, int row, const Rule& rule) {
  if (samples.empty()) return 0;
  return neighbourhood(samples.front().results.points, point, row,
                       [&](int q, int r) { return worst_cost(samples, q, r, rule); });
}

// At most `count` choices, best first.
std::vector<Choice> ranking(const std::vector<Sample>& samples, int approach, const Rule& rule, int count) {
  std::vector<Choice> out;
  for (const Ranked& r : rank_points(samples, approach, rule)) {
    if (static_cast<int>(out.size()) >= count) break;
    out.push_back(r.choice);
  }
  return out;
}

// An empty ranking gives a default Choice, which callers read as no choice.
Choice recommend_joint(const std::vector<Sample>& samples, int approach, const Rule& rule) {
  const std::vector<Choice> best = ranking(samples, approach, rule, 1);
  return best.empty() ? Choice{} : best.front();
}

std::string report_joint(const std::vector<Sample>& samples, const Rule& rule) {
  std::string s;
  if (samples.empty()) return s;
  // Each sample's own report without a recommendation; the sample headings appear only when there
  // are several.
  for (const Sample& smp : samples) {
    if (samples.size() > 1) s += "\n==== Sample " + smp.name + "\n";
    s += report(smp.results, false);
  }
  const std::vector<Point>& points = samples.front().results.points;
  s += printf_string(
      "\nJoint choice over %zu sample%s: the worst sample's cost per 1,000 mails, a false positive\n"
      "weighing %g false negatives and a near miss (a good mail within %g below the threshold)\n"
      "%g, averaged with the grid neighbours as above.\n",
      samples.size(), samples.size() == 1 ? "" : "s", rule.fp_weight, static_cast<double>(rule.near_miss),
      rule.margin);
  s += "  joint   setting\n";
  // The eight best settings, each followed by its figures in every sample.
  for (const Choice& c : ranking(samples, -1, rule, 8)) {
    const Point& p = points[c.point];
    s += printf_string("  %6.2f  %s  THRESHOLD=%s\n", joint_cost(samples, c.point, c.row, rule),
                       point_title(p.setting).c_str(), format_float(p.rows[c.row].threshold).c_str());
    for (const Sample& smp : samples) {
      const Row& r = smp.results.points[c.point].rows[c.row];
      s += printf_string("          %-24s FP %4ld  FN %4ld  near misses %3ld  cost per 1,000 %.2f\n",
                         smp.name.c_str(), r.fp, r.fn,
                         near_misses(smp.results, c.point, c.row, rule.near_miss),
                         sample_cost(smp.results, c.point, c.row, rule));
    }
  }
  const Choice best = recommend_joint(samples, -1, rule);
  if (best.point >= 0) {
    const Point& p = points[best.point];
    s += "\nRecommended settings over every sample (paste into the configuration file):\n";
    if (p.setting.approach != APPROACH_GARY) {
      s += "# Graham's method reads none of S_BGSTRENGTH, X_BGPROBABILITY, D_MINDEVIATION\n"
           "# and X_BGESTIMATE.\n";
    }
    s += config_lines(p.setting, p.rows[best.row].threshold);
  }
  return s;
}

// The report page's data: the first `count` ranked settings as plot series, the first one marked
// as chosen, and a table row for every ranked point.
ReportInput report_input(const std::vector<Sample>& samples, const Rule& rule, int count,
                         const std::string& title) {
  ReportInput in;
  in.title = title;
  in.fp_weight = rule.fp_weight;
  if (samples.empty()) return in;
  for (const Sample& smp : samples) {
    in.notes.push_back(printf_string("Sample %s: %ld good and %ld spam mails scored per replay series.",
                                     smp.name.c_str(), smp.results.good, smp.results.spam));
  }
  in.notes.push_back(
      printf_string("Chosen by the worst sample's cost per 1,000 mails (a false positive weighing %g false "
                    "negatives, a near miss - a good mail within %g below the threshold - %g), averaged with "
                    "the grid neighbours. The plots pool every sample; the cost plot sums the samples' "
                    "weighted errors per threshold.",
                    rule.fp_weight, static_cast<double>(rule.near_miss), rule.margin));
  const std::vector<Point>& points = samples.front().results.points;
  const std::vector<Choice> ranked = ranking(samples, -1, rule, static_cast<int>(points.size()));
  for (size_t i = 0; i < ranked.size() && static_cast<int>(i) < count; ++i) {
    const Choice c = ranked[i];
    ReportSeries series;
    series.label = point_title(points[c.point].setting);
    series.chosen = i == 0;
    series.threshold = points[c.point].rows[c.row].threshold;
    for (const Sample& smp : samples) {
      const std::vector<float>& sc = row_scores(smp.results, c.point, c.row);
      series.scores.insert(series.scores.end(), sc.begin(), sc.end());
      series.spam.insert(series.spam.end(), smp.results.labels.begin(), smp.results.labels.end());
    }
    // The cost plot sums the samples' plain weighted errors per threshold, without near misses or
    // the scaling per 1,000 mails.
    for (size_t r = 0; r < points[c.point].rows.size(); ++r) {
      double cost = 0;
      for (const Sample& smp : samples) {
        const Row& row = smp.results.points[c.point].rows[r];
        cost += rule.fp_weight * static_cast<double>(row.fp) + static_cast<double>(row.fn);
      }
      series.cost_by_threshold.emplace_back(points[c.point].rows[r].threshold, cost);
    }
    in.series.push_back(std::move(series));
  }
  in.table_header = {"setting", "THRESHOLD"};
  for (const Sample& smp : samples) {
    for (const char* what : {"FP", "FN", "near misses"}) in.table_header.push_back(smp.name + " " + what);
  }
  in.table_header.push_back("joint cost");
  for (const Choice& c : ranked) {
    std::vector<std::string> row{point_title(points[c.point].setting),
                                 format_float(points[c.point].rows[c.row].threshold)};
    for (const Sample& smp : samples) {
      const Row& r = smp.results.points[c.point].rows[c.row];
      row.push_back(std::to_string(r.fp));
      row.push_back(std::to_string(r.fn));
      row.push_back(std::to_string(near_misses(smp.results, c.point, c.row, rule.near_miss)));
    }
    row.push_back(printf_string("%.2f", joint_cost(samples, c.point, c.row, rule)));
    in.table_rows.push_back(std::move(row));
  }
  // The first table row is the chosen setting.
  in.highlight_row = in.table_rows.empty() ? -1 : 0;
  return in;
}

// ---- Command line -------------------------------------------------------------------

const char* const kUsage =
    "usage: qvae-tune [options] MAILBOXDIR...\n"
    "       qvae-tune [options] --good DIR --spam DIR [--good DIR --spam DIR]...\n"
    "Replays labelled mails through the engine as the server meets them and\n"
    "recommends APPROACH, THRESHOLD, S_BGSTRENGTH, X_BGPROBABILITY, TOKENIZER,\n"
    "D_MINDEVIATION and X_BGESTIMATE.\n"
    "MAILBOXDIR holds the folders \"good\" (or \"ham\") and \"spam\".  Several samples\n"
    "(mailbox directories or --good/--spam pairs) are replayed apart and the\n"
    "recommendation is the setting whose worst sample costs least.\n"
    "  -g, --good DIR          folder of good mails\n"
    "  -s, --spam DIR          folder of spam mails\n"
    "  -k, --folds K           k-fold rotation: every mail scored once (K >= 2);\n"
    "                          default: train on the even positions of each folder\n"
    "                          in name order, score the odd ones\n"
    "  -c, --correct           correct every wrong verdict at once, as a user\n"
    "                          returning the mail does\n"
    "  -w, --fp-weight W       a false positive costs W false negatives (10)\n"
    "  -a, --approach M        paul, gary or both (both)\n"
    "  -t, --thresholds LIST   comma-separated THRESHOLD values\n"
    "                          (0.1,0.2,0.3,0.4,0.45,0.5,0.55,0.6,0.7,0.8,0.9,0.95,0.99)\n"
    "  -S, --strengths LIST    S_BGSTRENGTH values for GARY (0.1,0.3,1,3)\n"
    "  -X, --backgrounds LIST  X_BGPROBABILITY values for GARY (0.4,0.5,0.6)\n"
    "  -T, --tokenizers LIST   TOKENIZER values: plain, mime or plain,mime (plain)\n"
    "  -D, --mindeviations LIST  D_MINDEVIATION values for GARY, 0 to 0.5 (0)\n"
    "  -E, --estimate WHICH    X_BGESTIMATE for GARY: no, yes or both (no)\n"
    "  -V, --words LIST        readings of the MIME words to compare: default, pairs,\n"
    "                          skip, evidence, evidence+pairs (default)\n"
    "  -O, --other-spellings WHICH  GARY: an unseen word takes its other spelling's\n"
    "                          counts (lower case, no - ' $): no, yes or both (no)\n"
    "  -o, --orders N          replay each fold in N arrival orders (1)\n"
    "  -m, --near-miss D       a good mail scored within D below the threshold is a\n"
    "                          near miss, shown per setting (0.1)\n"
    "  -M, --margin W          a near miss costs W false negatives (0)\n"
    "  -r, --report FILE       write a page with the plots of the best settings\n"
    "      --folds-out FILE    write every mail's fold and its place in each arrival\n"
    "                          order (- for standard output), for replaying another\n"
    "                          filter over the same folds\n"
    "      --folds-only        write the folds and replay nothing\n"
    "  -n, --max-mails N       use only the first N mails of each folder\n"
    "  -j, --jobs N            worker threads (one per core)\n"
    "  -q, --quiet             no progress on standard error\n"
    "  -h, --help              this text\n";

namespace {

// The whole text must be a base-10 number from `lo` to 1000000; anything else, including overflow,
// is false.
bool parse_int(const char* text, int lo, int* out) {
  char* end = nullptr;
  errno = 0;
  long v = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != 0 || v < lo || v > 1000000) return false;
  *out = static_cast<int>(v);
  return true;
}

// Each comma-separated item must parse in full; an empty item, as in "0.1,,0.2" or a trailing
// comma, fails the list. With `openlo` the bound `lo` itself is excluded, so strengths stay above
// 0.
bool parse_list(const char* text, float lo, float hi, bool openlo, std::vector<float>* out) {
  out->clear();
  std::string_view rest(text);
  while (true) {
    const size_t comma = rest.find(',');
    const std::string item(rest.substr(0, comma));
    char* end = nullptr;
    errno = 0;
    const float v = std::strtof(item.c_str(), &end);
    if (item.empty() || errno != 0 || *end != 0 || !std::isfinite(v) || v < lo || v > hi ||
        (openlo && v == lo)) {
      return false;
    }
    out->push_back(v);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  // Sorted and without repeats: "0.5,0.1,0.5" becomes {0.1, 0.5}. The row order and the neighbour
  // ranks depend on that.
  std::sort(out->begin(), out->end());
  out->erase(std::unique(out->begin(), out->end()), out->end());
  return !out->empty();
}

// "no", "yes" or "both" as the values 0, 1 or both.
bool parse_noyes(const char* text, std::vector<int>* out) {
  if (strcasecmp(text, "no") == 0) {
    *out = {0};
  } else if (strcasecmp(text, "yes") == 0) {
    *out = {1};
  } else if (strcasecmp(text, "both") == 0) {
    *out = {0, 1};
  } else {
    return false;
  }
  return true;
}

// Options without a letter.
constexpr int kFoldsOut = 1000;
// Values above any option letter, so these long options cannot clash with a short one.
constexpr int kFoldsOnly = 1001;

// True only for a folder that can be listed and holds at least one file.
bool is_dir(const std::string& path) {
  fileseq* seq = fileseq_create();
  if (seq == nullptr) return false;
  char name[256];
  std::string p = path.empty() || path.back() == '/' ? path : path + "/";
  // A folder with files is what counts; an empty one is reported by load.
  const bool ok = fileseq_firstfile(seq, p.c_str(), name) == 1;
  fileseq_destroy(&seq);
  return ok;
}

}  // namespace

// Returns 1 when the options are usable, 2 for help, and 0 with `error` set otherwise.
int parse_args(int argc, const char* const* argv, Options* o, std::string* error) {
  *o = Options{};
  o->grid.thresholds = default_thresholds();
  o->grid.strengths = default_strengths();
  o->grid.backgrounds = default_backgrounds();
  static const option longopts[] = {{"good", required_argument, nullptr, 'g'},
                                    {"spam", required_argument, nullptr, 's'},
                                    {"folds", required_argument, nullptr, 'k'},
                                    {"correct", no_argument, nullptr, 'c'},
                                    {"fp-weight", required_argument, nullptr, 'w'},
                                    {"approach", required_argument, nullptr, 'a'},
                                    {"thresholds", required_argument, nullptr, 't'},
                                    {"strengths", required_argument, nullptr, 'S'},
                                    {"backgrounds", required_argument, nullptr, 'X'},
                                    {"max-mails", required_argument, nullptr, 'n'},
                                    {"tokenizers", required_argument, nullptr, 'T'},
                                    {"mindeviations", required_argument, nullptr, 'D'},
                                    {"estimate", required_argument, nullptr, 'E'},
                                    {"orders", required_argument, nullptr, 'o'},
                                    {"near-miss", required_argument, nullptr, 'm'},
                                    {"report", required_argument, nullptr, 'r'},
                                    {"words", required_argument, nullptr, 'V'},
                                    {"margin", required_argument, nullptr, 'M'},
                                    {"other-spellings", required_argument, nullptr, 'O'},
                                    {"folds-out", required_argument, nullptr, kFoldsOut},
                                    {"folds-only", no_argument, nullptr, kFoldsOnly},
                                    {"jobs", required_argument, nullptr, 'j'},
                                    {"quiet", no_argument, nullptr, 'q'},
                                    {"help", no_argument, nullptr, 'h'},
                                    {nullptr, 0, nullptr, 0}};
  // getopt keeps its place in globals: start afresh for every call.
  optind = 0;
  // getopt prints nothing; the leading ':' in the option string makes a missing value come back as
  // ':' and an unknown option as '?', both reported here.
  opterr = 0;
  std::vector<char*> args;
  // getopt_long wants writable pointers and may reorder them, so it works on a copy; the folders
  // after the options are read from this copy.
  for (int i = 0; i < argc; ++i) args.push_back(const_cast<char*>(argv[i]));
  args.push_back(nullptr);
  int c;
  while ((c = getopt_long(argc, args.data(), ":g:s:k:cw:a:t:S:X:T:D:E:n:j:o:m:M:r:V:O:qh", longopts,
                          nullptr)) != -1) {
    switch (c) {
      case 'g':
        // A new sample starts when there is none yet or the last already has its good folder, so
        // "-g A -s B -g C -s D" makes two pairs, as does "-s B -g A".
        if (o->samples.empty() || !o->samples.back().gooddir.empty()) o->samples.emplace_back();
        o->samples.back().gooddir = optarg;
        break;
      case 's':
        if (o->samples.empty() || !o->samples.back().spamdir.empty()) o->samples.emplace_back();
        o->samples.back().spamdir = optarg;
        break;
      case 'o':
        if (!parse_int(optarg, 1, &o->orders)) {
          *error = "--orders wants a whole number of at least 1";
          return 0;
        }
        break;
      case 'm': {
        std::vector<float> v;
        // A single value only, from 0 to 0.5.
        if (!parse_list(optarg, 0.0f, 0.5f, false, &v) || v.size() != 1) {
          *error = "--near-miss wants one number from 0 to 0.5";
          return 0;
        }
        o->near_miss = v.front();
        break;
      }
      case 'r':
        o->report_file = optarg;
        break;
      case kFoldsOut:
        o->folds_file = optarg;
        break;
      case kFoldsOnly:
        o->folds_only = true;
        break;
      case 'M': {
        char* end = nullptr;
        o->margin = std::strtod(optarg, &end);
        if (end == optarg || *end != 0 || !std::isfinite(o->margin) || o->margin < 0) {
          *error = "--margin wants a number of at least 0";
          return 0;
        }
        break;
      }
      case 'O':
        if (!parse_noyes(optarg, &o->grid.spellings)) {
          *error = "--other-spellings wants no, yes or both";
          return 0;
        }
        break;
      case 'V': {
        // Repeated names are dropped and the variants sorted, whatever the order given.
        o->grid.words.clear();
        std::string_view rest(optarg);
        while (true) {
          const size_t comma = rest.find(',');
          const std::string_view item = rest.substr(0, comma);
          int found = -1;
          for (int k = 0; k < kWordVariantCount; ++k) {
            if (item == kWordVariants[k]) found = k;
          }
          if (found < 0) {
            *error = "--words wants default, pairs, skip, evidence or evidence+pairs, separated by commas";
            return 0;
          }
          if (std::find(o->grid.words.begin(), o->grid.words.end(), found) == o->grid.words.end()) {
            o->grid.words.push_back(found);
          }
          if (comma == std::string_view::npos) break;
          rest.remove_prefix(comma + 1);
        }
        std::sort(o->grid.words.begin(), o->grid.words.end());
        break;
      }
      case 'k':
        if (!parse_int(optarg, 2, &o->folds)) {
          *error = "--folds wants a whole number of at least 2";
          return 0;
        }
        // A fold count means rotation: every mail is scored once.
        o->rotate = true;
        break;
      case 'c':
        o->grid.correct = true;
        break;
      case 'w': {
        char* end = nullptr;
        o->fp_weight = std::strtod(optarg, &end);
        if (end == optarg || *end != 0 || !std::isfinite(o->fp_weight) || o->fp_weight < 0) {
          *error = "--fp-weight wants a number of at least 0";
          return 0;
        }
        break;
      }
      case 'a': {
        const std::string a = optarg;
        if (strcasecmp(a.c_str(), "paul") == 0) {
          o->grid.approaches = {APPROACH_PAUL};
        } else if (strcasecmp(a.c_str(), "gary") == 0) {
          o->grid.approaches = {APPROACH_GARY};
        } else if (strcasecmp(a.c_str(), "both") == 0) {
          o->grid.approaches = {APPROACH_PAUL, APPROACH_GARY};
        } else {
          *error = "--approach wants paul, gary or both";
          return 0;
        }
        break;
      }
      case 't':
        if (!parse_list(optarg, 0.0f, 1.0f, false, &o->grid.thresholds)) {
          *error = "--thresholds wants numbers from 0 to 1, separated by commas";
          return 0;
        }
        break;
      case 'S':
        if (!parse_list(optarg, 0.0f, 1e6f, true, &o->grid.strengths)) {
          *error = "--strengths wants numbers above 0, separated by commas";
          return 0;
        }
        break;
      case 'X':
        if (!parse_list(optarg, 0.0f, 1.0f, false, &o->grid.backgrounds)) {
          *error = "--backgrounds wants numbers from 0 to 1, separated by commas";
          return 0;
        }
        break;
      case 'T': {
        const std::string t = optarg;
        if (strcasecmp(t.c_str(), "plain") == 0) {
          o->grid.tokenizers = {kPlain};
        } else if (strcasecmp(t.c_str(), "mime") == 0) {
          o->grid.tokenizers = {kMime};
        } else if (strcasecmp(t.c_str(), "plain,mime") == 0 || strcasecmp(t.c_str(), "both") == 0) {
          o->grid.tokenizers = {kPlain, kMime};
        } else {
          *error = "--tokenizers wants plain, mime or plain,mime";
          return 0;
        }
        break;
      }
      case 'D':
        if (!parse_list(optarg, 0.0f, 0.5f, false, &o->grid.mindeviations)) {
          *error = "--mindeviations wants numbers from 0 to 0.5, separated by commas";
          return 0;
        }
        break;
      case 'E':
        if (!parse_noyes(optarg, &o->grid.estimates)) {
          *error = "--estimate wants no, yes or both";
          return 0;
        }
        break;
      case 'n':
        if (!parse_int(optarg, 1, &o->limit)) {
          *error = "--max-mails wants a whole number of at least 1";
          return 0;
        }
        break;
      case 'j':
        if (!parse_int(optarg, 1, &o->jobs)) {
          *error = "--jobs wants a whole number of at least 1";
          return 0;
        }
        break;
      case 'q':
        o->quiet = true;
        break;
      case 'h':
        return 2;
      case ':':
        *error = std::string("option ") + args[optind - 1] + " wants a value";
        return 0;
      default:
        *error = std::string("unknown option ") + args[optind - 1];
        return 0;
    }
  }
  // Checked before the mailbox folders are added, since those always come as complete pairs.
  for (const SampleDirs& d : o->samples) {
    if (d.gooddir.empty() || d.spamdir.empty()) {
      *error = "the good and the spam mails are both needed: --good and --spam go in pairs";
      return 0;
    }
  }
  for (int i = optind; i < argc; ++i) {
    const std::string dir = args[i];
    SampleDirs d;
    d.gooddir = join(dir, "good");
    // "ham" is used only when "good" holds no file and "ham" does.
    if (!is_dir(d.gooddir) && is_dir(join(dir, "ham"))) d.gooddir = join(dir, "ham");
    d.spamdir = join(dir, "spam");
    o->samples.push_back(d);
  }
  if (o->samples.empty()) {
    *error = "the good and the spam mails are both needed";
    return 0;
  }
  if (o->folds_only && o->folds_file.empty()) {
    *error = "--folds-only wants --folds-out";
    return 0;
  }
  // The first sample's folders stand for the run where a single pair is wanted.
  o->gooddir = o->samples.front().gooddir;
  o->spamdir = o->samples.front().spamdir;
  // 0 means no --jobs was given; one worker per core, or one when the count is unknown.
  if (o->jobs == 0) {
    const unsigned n = std::thread::hardware_concurrency();
    o->jobs = n == 0 ? 1 : static_cast<int>(n);
  }
  return 1;
}

}  // namespace tune
