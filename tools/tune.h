// The parts of qvae-tune: labelled mails in memory, deterministic splits,
// the replay of a test part against a trained mailbox exactly as the server
// would meet those mails, the grid of settings run in worker threads, and
// the error counts, ROC area and recommendation drawn from the scores.
//
// A replay is the server's road for every test mail, in a fixed order: the
// mail as a client sends it (CR LF lines, leading dots stuffed) is scored
// through the analysis the server runs (mail/analysis.h); then the text the
// server would save (the mail processor's normalised text) is counted into
// the collection of the verdict, from the words the scoring read where they
// are that text's words, as the server counts it.  With correction on, a wrong
// verdict is then undone as a returned mail does it: the text is counted out
// of that collection and into the other one.
//
// The normalised texts live in files of a private temporary directory (the
// collection counts files); the corpus folders are only read.  Nothing is
// ever written, moved or removed there: no folder is loaded with a quota.
//
// Settings: each replay runs by an engine settings record of its own
// (engine/settings.h), so replays of different settings run side by side in
// threads of one process.  A fold is trained once per approach; each replay
// then starts from a copy of those counts in a mailbox of its own.
//
// Ownership: a Corpus owns its mails and its temporary directory (removed by
// the destructor).  A Mailbox owns its two slots.  Errors are results
// (false plus a text); only std::bad_alloc can leave these functions, and
// the program catches it in main.
#ifndef QVAE_TOOLS_TUNE_H_
#define QVAE_TOOLS_TUNE_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/slot.h"
#include "lib/owners.h"
#include "engine/settings.h"
#include "tools/tune_report.h"

namespace tune {

// ---- Corpus ---------------------------------------------------------------------

// Text of a mail file as qvae-client puts it on the wire, which is what the
// daemon receives: every line ends in CR LF (a final line without a line
// end gets one), a line starting with "." gets one more, and a line longer
// than the protocol allows goes as several lines.  Line content is kept
// byte for byte (NUL bytes too).
std::string to_wire(std::string_view file);

struct Mail {
  std::string name;       // file name within its folder
  bool spam = false;      // its label
  bffr_ptr received;      // the wire text: what the server scores
  std::string savedpath;  // file holding the normalised text the server saves
};

// Labelled mails: the good ones first, then the spam, each class in the
// order added (load() adds in ascending byte order of the file names).
class Corpus {
 public:
  Corpus() = default;
  Corpus(const Corpus&) = delete;
  Corpus& operator=(const Corpus&) = delete;
  ~Corpus();

  // Reads every regular file of both folders.  `limit` > 0 keeps only the
  // first `limit` files of each folder.  false with *error set when a
  // folder cannot be read or holds no file, or a file cannot be read.
  bool load(const std::string& gooddir, const std::string& spamdir, int limit, std::string* error);
  // Adds one mail given as the bytes of its file.  Call all good mails
  // before the spam (load does).  false with *error set on failure.
  bool add(std::string_view name, bool spam, std::string_view file, std::string* error);

  const std::vector<Mail>& mails() const { return mails_; }
  int goodcount() const { return goodcount_; }
  int spamcount() const { return static_cast<int>(mails_.size()) - goodcount_; }

 private:
  std::vector<Mail> mails_;
  int goodcount_ = 0;
  std::string tempdir_;  // created on the first add
};

// ---- Splits ---------------------------------------------------------------------

// One replay's division of the corpus: indices into Corpus::mails().
struct Fold {
  std::vector<int> train;  // counted in before the replay
  std::vector<int> test;   // scored, in this order
};

// Mail i of its class (in corpus order) belongs to fold i mod `folds`.
// rotate: one Fold per fold, each tested once and trained on the others
// (k-fold rotation); else only the last fold is tested (with folds == 2:
// train on the even positions, score the odd ones).  The test mails of a
// fold are interleaved as evenly as the class sizes allow.  folds >= 2.
// orders > 1 adds, after those, the same folds again orders - 1 times, each
// time with its test mails in another arrival order (shuffle_order with
// seeds 1, 2, ...), so that a result rests on more than one order.
std::vector<Fold> make_folds(const Corpus& corpus, int folds, bool rotate, int orders = 1);

// The members of `order` in a pseudo-random arrival order drawn from
// `seed`: the same on every platform (Fisher-Yates over std::mt19937's
// numbers, which the standard fixes), so an order can be named by its seed.
std::vector<int> shuffle_order(std::vector<int> order, unsigned seed);

// Merges two lists so that each keeps its order and its members are spread
// evenly over the result (a mail stream, not two blocks).  The first list
// wins ties.
std::vector<int> interleave(const std::vector<int>& a, const std::vector<int>& b);

// The folds of one sample as text, for tools that replay another filter
// over the same mails in the same order.  One line per mail, fields
// separated by tabs: the sample's number (0 for the first given), the
// label ("good" or "spam"), the fold the mail is scored in, its position
// (from 0) in that fold's arrival order for each order, comma-separated,
// and its path (its folder joined with its name).  A mail that is only
// ever trained on (the split without rotation) has "-" for fold and
// positions.  `folds` is what make_folds(corpus, k, rotate, orders) gave.
std::string folds_text(const Corpus& corpus, const std::vector<Fold>& folds, int k, bool rotate, int orders,
                       int sample, const std::string& gooddir, const std::string& spamdir);

// The lines that open the folds text: the numbers the folds were made by
// and the names of the fields.
std::string folds_header(int k, bool rotate, int orders);

// ---- Replay ---------------------------------------------------------------------

// One point of the grid.
struct Setting {
  int approach = APPROACH_PAUL;  // APPROACH
  float strength = 1.0f;         // S_BGSTRENGTH
  float background = 0.5f;       // X_BGPROBABILITY
  float threshold = 0.9f;        // THRESHOLD
  int tokenizer = 0;             // TOKENIZER: kPlain or kMime
  float mindeviation = 0.0f;     // D_MINDEVIATION
  int estimate = 0;              // X_BGESTIMATE: 1 for YES
  int words = 0;                 // TOKENIZER=MIME only: one of kWordVariants
  int spellings = 0;             // GARY: an unseen word's other spelling (1), or not
};

// Readings of the mail-aware words measured beside the shipped one, by
// name: "default", "pairs" (neighbouring words), "skip" (neighbours and
// words one apart), "evidence" (where a mail comes from: sending hosts and
// address and link domains), "evidence+pairs".
inline constexpr const char* kWordVariants[] = {"default", "pairs", "skip", "evidence", "evidence+pairs"};
inline constexpr int kWordVariantCount = 5;
// The variant the daemon reads with ORIGINWORDS=YES.
inline constexpr int kOriginWords = 3;

// Values of Setting::tokenizer, as the settings file numbers them.
inline constexpr int kPlain = 0;
inline constexpr int kMime = 1;

// The engine's record for a setting (the threshold is the replay's own);
// TOKENIZER=MIME sets the word source of mail/mime_words.h.
enginesettings engine_settings(const Setting& setting);

// A mailbox slot linked to an empty "common" slot of its own, as the loader
// links every mailbox of a server whose shared corpus is empty, both working
// by `settings` (which must outlive the mailbox).
class Mailbox {
 public:
  explicit Mailbox(const enginesettings* settings);  // check ok() afterwards
  Mailbox(const Mailbox&) = delete;
  Mailbox& operator=(const Mailbox&) = delete;
  ~Mailbox();
  bool ok() const { return box_ != nullptr && common_ != nullptr; }
  mboxslot* box() const { return box_; }

 private:
  mboxslot* box_ = nullptr;
  mboxslot* common_ = nullptr;
};

// Counts the saved texts of `train` into box's collections by their labels.
void train(Mailbox& box, const Corpus& corpus, const std::vector<int>& train);

// The words and counts of a collection, to start many mailboxes from.
struct Counts {
  int32_t msgcount = 0;
  std::vector<std::pair<std::string, uint32_t>> words;
};
// Reads c's words and counts (walks its dictionary: one thread at a time).
Counts snapshot(mailcoll* c);
// Adds the counts to c (counting mode and word source play no part); false
// when memory runs out.
bool restore(mailcoll* c, const Counts& counts);

// Scores every mail of `order` against box, counting each into its
// verdict's collection (spam when the score is above `threshold`) and,
// with `correct`, moving a wrong one at once.  The scores, in `order`;
// fewer when request_stop() was called.
std::vector<float> replay(Mailbox& box, const Corpus& corpus, const std::vector<int>& order, float threshold,
                          bool correct);

// ---- Metrics ---------------------------------------------------------------------

struct Errors {
  long fp = 0;  // good mails scored above the threshold
  long fn = 0;  // spam scored at or below it
};

// Verdicts as the server gives them: spam when score > threshold.
Errors count_errors(std::span<const float> scores, std::span<const char> spam, float threshold);

// Area under the ROC curve: the chance that a random spam scores above a
// random good mail, equal scores counting one half.  NaN when a class is
// missing.
double roc_auc(std::span<const float> scores, std::span<const char> spam);

// Scores exactly 0.5f.
long count_half(std::span<const float> scores);

// ---- Grid and results -----------------------------------------------------------

struct Grid {
  std::vector<int> approaches{APPROACH_PAUL, APPROACH_GARY};
  std::vector<int> tokenizers{kPlain};
  std::vector<float> thresholds;
  std::vector<float> strengths;            // GARY only: Graham's method reads
  std::vector<float> backgrounds;          // none of these, so PAUL is replayed
  std::vector<float> mindeviations{0.0f};  // at 1.0 / 0.5 / 0 / NO
  std::vector<int> estimates{0};
  std::vector<int> words{0};      // TOKENIZER=MIME only
  std::vector<int> spellings{0};  // GARY only
  bool correct = false;
};

// The grid's default values.
std::vector<float> default_thresholds();
std::vector<float> default_strengths();
std::vector<float> default_backgrounds();

// Outcome at one threshold of one point, summed over the folds.
struct Row {
  float threshold = 0;
  long fp = 0;
  long fn = 0;
  double cost = 0;  // fp_weight * fp + fn
  double auc = 0;   // of the pooled scores the row's verdicts came from
  long half = 0;    // of those scores, how many are exactly 0.5
};

// One point (approach, tokenizer and Robinson's settings) with a row per
// threshold.
struct Point {
  Setting setting;  // threshold unused
  std::vector<Row> rows;
  // The scores the rows came from: per row, every fold's scores in fold
  // order (one entry serving every row when the replays were corrected).
  std::vector<std::vector<float>> scores;
};

struct Results {
  std::vector<Point> points;
  long good = 0;  // mails scored per replay series
  long spam = 0;
  double fp_weight = 10;
  std::vector<char> labels;  // 1 for spam, matching each entry of Point::scores
};

// The scores row `row` of point `point` came from.
const std::vector<float>& row_scores(const Results& results, int point, int row);

struct Progress {
  int done;
  int total;
  std::chrono::steady_clock::duration elapsed;
};

// Trains each fold once per approach and runs every replay of the grid in
// worker threads, `jobs` of them.  Without correction a replay
// is run per threshold (the verdicts shape what is learnt); with it, one
// replay serves every threshold.  `progress` is called after each replay.
// false with *error set when a replay fails; no worker outlives the call.
bool run_grid(const Corpus& corpus, const std::vector<Fold>& folds, const Grid& grid, double fp_weight,
              int jobs, const std::function<void(const Progress&)>& progress, Results* out,
              std::string* error);

// Makes a running run_grid stop its workers and return false ("interrupted")
// once each has scored the mail in hand.  Safe to call from a signal handler.
void request_stop();

// Builds the rows of one point from the scores of its replays.
// scores[t][f] are the scores of fold f from the replay at threshold index t
// (one entry, used for every threshold, when the replays were corrected).
std::vector<Row> make_rows(const std::vector<float>& thresholds,
                           const std::vector<std::vector<std::vector<float>>>& scores,
                           const std::vector<std::vector<char>>& labels, double fp_weight);

// ---- Recommendation ------------------------------------------------------------

// Best row of a point: least cost, then fewest false positives; among the
// thresholds that tie, the middle one (the one farthest from both ends of
// the tie, so a small shift of the scores keeps the outcome).  -1 for none.
int best_row(const std::vector<Row>& rows);

struct Choice {
  int point = -1;
  int row = -1;
};

// Cost at the row's threshold averaged with the point's neighbours in the
// grid: half the point's own cost, half the mean of its neighbours' (the GARY
// points of the same tokenizer and estimate that differ in one of
// S_BGSTRENGTH, X_BGPROBABILITY and D_MINDEVIATION by one step of the values
// the grid tried; at the grid's edge the one neighbour counts for both
// sides).  A lone low cost among high ones is more likely
// luck of the sample than a setting that carries over to other mail; a low
// cost whose neighbours are low as well is the safer recommendation.
// Graham's points have no such neighbours: their own cost.
double neighbourhood_cost(const Results& results, int point, int row);

// Best (point, row) over the points of `approach` (-1: any); for GARY only
// thresholds of 0.5 and above when the grid has any (a mail without
// evidence scores 0.5 and stays good): least neighbourhood cost, then least cost, then fewest false
// positives, then greatest AUC, then the first in order.
Choice recommend(const Results& results, int approach);

// Shortest decimal text that reads back as the same float ("0.55").
std::string format_float(float f);

// The scoring settings as lines for the configuration file.
std::string config_lines(const Setting& setting, float threshold);

// Human-readable report: one table per point, the best per method and,
// with `recommendation`, the recommended configuration.
std::string report(const Results& results, bool recommendation = true);

// ---- Several samples ------------------------------------------------------------

// One labelled sample replayed over the grid; every sample's Results hold
// the same points in the same order.
struct Sample {
  std::string name;
  Results results;
};

// How several samples choose together.  A setting must hold on each of
// them, so it is judged by its worst sample, and every sample weighs the
// same whatever its size: its cost is taken per 1,000 mails scored.  The
// spread that single mails give a result is met by the replay itself (every
// fold, in as many arrival orders as asked) and by the averaging over the
// grid neighbours, so that a point on a cliff's edge loses to one on a
// plateau.  Good mails scored within `near_miss` below the threshold (a
// score of exactly 0.5, a mail without evidence, aside: it stays good by
// design) are shown; each counts `margin` false negatives in the cost, 0 by
// default: on both sample corpora a margin of a quarter of a false positive
// bought one lost good mail fewer for about thirteen more spam let through,
// more than the false-positive weight itself asks for.
struct Rule {
  double fp_weight = 10;
  float near_miss = 0.1f;
  double margin = 0;
};

// Good mails of the row's replays scored in (threshold - near_miss,
// threshold], leaving out those of exactly 0.5.
long near_misses(const Results& results, int point, int row, float near_miss);

// A sample's cost at a row, per 1,000 mails scored, near misses included.
double sample_cost(const Results& results, int point, int row, const Rule& rule);

// The worst sample's cost, averaged with the point's neighbours in the grid
// as neighbourhood_cost averages one sample's.
double joint_cost(const std::vector<Sample>& samples, int point, int row, const Rule& rule);

// Best (point, row) over the points of `approach` (-1: any), GARY's
// thresholds below 0.5 only when the grid has no other: least joint cost,
// then least summed cost over the samples, then fewest false positives in
// all, then the first in order.
Choice recommend_joint(const std::vector<Sample>& samples, int approach, const Rule& rule);

// Each sample's report, then a table of the joint choice: for the best few
// points, every sample's false positives, false negatives, near misses and
// cost, and the recommended configuration.
std::string report_joint(const std::vector<Sample>& samples, const Rule& rule);

// The points to show beside the recommendation: the best `count` (point,
// row) pairs by the joint rule, one per point, the recommendation first.
std::vector<Choice> ranking(const std::vector<Sample>& samples, int approach, const Rule& rule, int count);

// What the HTML page shows (tools/tune_report.h): the best `count` points
// by the joint rule, each at its best threshold with every sample's scores
// pooled and the summed cost per threshold, and a table of every point of
// the grid at its best threshold, best first.
ReportInput report_input(const std::vector<Sample>& samples, const Rule& rule, int count,
                         const std::string& title);

// ---- Command line ---------------------------------------------------------------

struct SampleDirs {
  std::string gooddir;
  std::string spamdir;
};

struct Options {
  std::string gooddir;  // the first sample's folders
  std::string spamdir;
  std::vector<SampleDirs> samples;  // every sample, the first one included
  int folds = 2;
  bool rotate = false;  // --folds given: k-fold rotation
  int limit = 0;        // --max-mails
  int jobs = 0;         // 0: one per core
  double fp_weight = 10;
  bool quiet = false;
  int orders = 1;           // arrival orders per fold
  float near_miss = 0.1f;   // Rule::near_miss
  double margin = 0;        // Rule::margin
  std::string report_file;  // --report: the HTML page
  std::string folds_file;   // --folds-out: the folds as text ("-": standard output)
  bool folds_only = false;  // --folds-only: write the folds, replay nothing
  Grid grid;
};

// 1: options parsed; 0: error (message in *error); 2: help asked for.
int parse_args(int argc, const char* const* argv, Options* options, std::string* error);

extern const char* const kUsage;

}  // namespace tune

#endif  // QVAE_TOOLS_TUNE_H_
