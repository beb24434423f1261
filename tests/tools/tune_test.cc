#include "tools/tune.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/settings.h"
#include "tests/support/tempdir.h"

namespace {

using tune::Corpus;
using tune::Row;

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// ---- Wire text and saved text ------------------------------------------------------

TEST(TuneTest, WireTextIsWhatAClientSends) {
  struct Case {
    std::string file, wire;
  } cases[] = {
      {"a\nb", "a\r\nb\r\n"},                                  // final line end added
      {"a\r\nb\r\n", "a\r\nb\r\n"},                            // CR LF kept once
      {".\n..x\n", "..\r\n...x\r\n"},                          // leading dots stuffed
      {"", ""},                                                // empty stays empty
      {std::string("x\0y\n", 4), std::string("x\0y\r\n", 5)},  // NUL kept
      {"a\rb\n", "a\rb\r\n"},                                  // lone CR inside a line kept
      // Lines over the protocol's limit go as pieces: hard cuts without a
      // blank (a piece opening with "." stuffed), else before a blank.
      {std::string(4000, 'x') + "." + std::string(999, 'y') + "\n",
       std::string(4000, 'x') + "\r\n.." + std::string(999, 'y') + "\r\n"},
      {std::string(3000, 'a') + " " + std::string(3000, 'b'),
       std::string(3000, 'a') + "\r\n " + std::string(3000, 'b') + "\r\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(tune::to_wire(c.file), c.wire) << c.file;
}

TEST(TuneTest, CorpusKeepsTheWireTextAndSavesTheNormalisedText) {
  Corpus corpus;
  std::string error;
  ASSERT_TRUE(corpus.add("m", false, "Subject:  Hi   there \n\nbody\ttext \n", &error)) << error;
  const tune::Mail& m = corpus.mails()[0];
  EXPECT_EQ(std::string(m.received->base, m.received->end), "Subject:  Hi   there \r\n\r\nbody\ttext \r\n");
  EXPECT_EQ(slurp(m.savedpath), "Subject: Hi there\r\n\r\nbody\ttext\r\n");

  // Spam after good only: the index ranges of the classes stay contiguous.
  ASSERT_TRUE(corpus.add("s", true, "x\n", &error));
  EXPECT_FALSE(corpus.add("g", false, "y\n", &error));
  EXPECT_EQ(corpus.goodcount(), 1);
  EXPECT_EQ(corpus.spamcount(), 1);
}

// ---- Corpus folders ---------------------------------------------------------------

class TuneFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(root_.empty());
    ASSERT_EQ(mkdir((root_ + "/good").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((root_ + "/spam").c_str(), 0700), 0);
  }
  void put(const std::string& rel, const std::string& text) {
    std::ofstream(root_ + "/" + rel, std::ios::binary) << text;
  }
  qvaetest::TempDir tmp_;
  const std::string root_ = tmp_.path();
};

TEST_F(TuneFolderTest, LoadReadsFilesInNameOrderAndLeavesTheFoldersAlone) {
  put("good/b", "two\n");
  put("good/a", "one\n");
  put("good/c", "three\n");
  put("spam/z", "buy\n");
  {
    Corpus corpus;
    std::string error;
    ASSERT_TRUE(corpus.load(root_ + "/good", root_ + "/spam/", 2, &error)) << error;
    ASSERT_EQ(corpus.mails().size(), 3u);
    EXPECT_EQ(corpus.mails()[0].name, "a");
    EXPECT_EQ(corpus.mails()[1].name, "b");
    EXPECT_EQ(corpus.mails()[2].name, "z");
    EXPECT_TRUE(corpus.mails()[2].spam);

    // A replay counts and scores without touching the corpus.
    const enginesettings settings;
    tune::Mailbox box(&settings);
    ASSERT_TRUE(box.ok());
    tune::train(box, corpus, {0, 2});
    tune::replay(box, corpus, {1}, 0.9f, true);
  }
  EXPECT_EQ(slurp(root_ + "/good/a"), "one\n");
  EXPECT_EQ(slurp(root_ + "/good/b"), "two\n");
  EXPECT_EQ(slurp(root_ + "/good/c"), "three\n");
  EXPECT_EQ(slurp(root_ + "/spam/z"), "buy\n");
  for (const char* sub : {"/good", "/spam"}) {
    int entries = 0;
    DIR* dir = opendir((root_ + sub).c_str());
    ASSERT_NE(dir, nullptr);
    while (dirent* e = readdir(dir)) entries += e->d_name[0] != '.';
    closedir(dir);
    EXPECT_EQ(entries, sub[1] == 'g' ? 3 : 1) << sub;
  }
}

TEST_F(TuneFolderTest, LoadRefusesAnEmptyOrMissingFolder) {
  put("good/a", "one\n");
  Corpus corpus;
  std::string error;
  EXPECT_FALSE(corpus.load(root_ + "/good", root_ + "/spam", 0, &error));
  EXPECT_NE(error.find("spam"), std::string::npos) << error;
  Corpus other;
  EXPECT_FALSE(other.load(root_ + "/nothere", root_ + "/good", 0, &error));
}

// ---- Splits -----------------------------------------------------------------------

TEST(TuneTest, InterleaveSpreadsTheSmallerListEvenly) {
  EXPECT_EQ(tune::interleave({1, 2, 3, 4}, {9, 8}), (std::vector<int>{1, 9, 2, 3, 8, 4}));
  EXPECT_EQ(tune::interleave({1, 2}, {}), (std::vector<int>{1, 2}));
  EXPECT_EQ(tune::interleave({}, {7}), (std::vector<int>{7}));
  EXPECT_EQ(tune::interleave({1}, {2}), (std::vector<int>{1, 2}));
  // Every member once, each list in its own order, for a range of sizes.
  for (int na = 0; na < 9; ++na) {
    for (int nb = 0; nb < 9; ++nb) {
      std::vector<int> a, b;
      for (int i = 0; i < na; ++i) a.push_back(i);
      for (int i = 0; i < nb; ++i) b.push_back(100 + i);
      const std::vector<int> m = tune::interleave(a, b);
      ASSERT_EQ(m.size(), a.size() + b.size());
      int nexta = 0, nextb = 100;
      for (int v : m) {
        if (v < 100) {
          EXPECT_EQ(v, nexta++);
        } else {
          EXPECT_EQ(v, nextb++);
        }
      }
    }
  }
}

void fill_plain(Corpus* c, int good, int spam) {
  std::string error;
  for (int i = 0; i < good; ++i) EXPECT_TRUE(c->add("g" + std::to_string(i), false, "ok\n", &error));
  for (int i = 0; i < spam; ++i) EXPECT_TRUE(c->add("s" + std::to_string(i), true, "buy\n", &error));
}

TEST(TuneTest, SplitTrainsOnEvenPositionsAndScoresTheOddOnes) {
  Corpus c;
  fill_plain(&c, 5, 3);  // good 0..4, spam 5..7
  const std::vector<tune::Fold> folds = tune::make_folds(c, 2, false);
  ASSERT_EQ(folds.size(), 1u);
  EXPECT_EQ(folds[0].train, (std::vector<int>{0, 2, 4, 5, 7}));
  EXPECT_EQ(folds[0].test, (std::vector<int>{1, 6, 3}));
}

TEST(TuneTest, RotationScoresEveryMailOnceAndNeverTrainsOnIt) {
  Corpus c;
  fill_plain(&c, 11, 7);
  const std::vector<tune::Fold> folds = tune::make_folds(c, 4, true);
  ASSERT_EQ(folds.size(), 4u);
  std::multiset<int> tested;
  for (const tune::Fold& f : folds) {
    const std::set<int> train(f.train.begin(), f.train.end());
    for (int i : f.test) {
      EXPECT_EQ(train.count(i), 0u);
      tested.insert(i);
    }
    EXPECT_EQ(f.train.size() + f.test.size(), 18u);
  }
  EXPECT_EQ(tested.size(), 18u);
  EXPECT_EQ(std::set<int>(tested.begin(), tested.end()).size(), 18u);
}

TEST(TuneTest, FoldsTextNamesEachMailsFoldAndPlaceInEveryOrder) {
  Corpus c;
  fill_plain(&c, 5, 3);  // the split's test order is g1, s1, g3
  EXPECT_EQ(tune::folds_text(c, tune::make_folds(c, 2, false), 2, false, 1, 0, "G", "S/"),
            "0\tgood\t-\t-\tG/g0\n0\tgood\t1\t0\tG/g1\n0\tgood\t-\t-\tG/g2\n"
            "0\tgood\t1\t2\tG/g3\n0\tgood\t-\t-\tG/g4\n"
            "0\tspam\t-\t-\tS/s0\n0\tspam\t1\t1\tS/s1\n0\tspam\t-\t-\tS/s2\n");
  EXPECT_EQ(tune::folds_header(5, true, 2),
            "# qvae-tune folds k=5 rotation=yes orders=2\n# sample\tlabel\tfold\tpositions\tpath\n");

  // Rotation in three orders: read back, every replay's test list comes out
  // of the text as make_folds gave it.
  Corpus r;
  fill_plain(&r, 11, 7);
  const std::vector<tune::Fold> folds = tune::make_folds(r, 4, true, 3);
  std::istringstream text(tune::folds_text(r, folds, 4, true, 3, 2, "G", "S"));
  std::vector<std::vector<int>> rebuilt(folds.size());
  std::string line;
  int index = 0;
  while (std::getline(text, line)) {
    SCOPED_TRACE(line);
    std::istringstream fields(line);
    std::string sample, label, fold, positions, path;
    ASSERT_TRUE(std::getline(fields, sample, '\t') && std::getline(fields, label, '\t') &&
                std::getline(fields, fold, '\t') && std::getline(fields, positions, '\t') &&
                std::getline(fields, path));
    EXPECT_EQ(sample, "2");
    EXPECT_EQ(label, index < 11 ? "good" : "spam");
    EXPECT_EQ(path, (index < 11 ? "G/g" + std::to_string(index) : "S/s" + std::to_string(index - 11)));
    std::istringstream each(positions);
    std::string p;
    for (int order = 0; std::getline(each, p, ','); ++order) {
      ASSERT_LT(order, 3);
      std::vector<int>& list = rebuilt[static_cast<size_t>(order * 4 + std::stoi(fold))];
      const size_t at = static_cast<size_t>(std::stoi(p));
      if (list.size() <= at) list.resize(at + 1, -1);
      EXPECT_EQ(list[at], -1);
      list[at] = index;
    }
    ++index;
  }
  EXPECT_EQ(index, 18);
  for (size_t f = 0; f < folds.size(); ++f) EXPECT_EQ(rebuilt[f], folds[f].test) << f;
}

// ---- Metrics ----------------------------------------------------------------------

TEST(TuneTest, FurtherOrdersReplayTheSameFoldsShuffled) {
  Corpus corpus;
  std::string error;
  for (int i = 0; i < 12; ++i) ASSERT_TRUE(corpus.add("g" + std::to_string(i), false, "x\n", &error));
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(corpus.add("s" + std::to_string(i), true, "y\n", &error));
  const std::vector<tune::Fold> one = tune::make_folds(corpus, 3, true);
  const std::vector<tune::Fold> three = tune::make_folds(corpus, 3, true, 3);
  ASSERT_EQ(three.size(), 9u);
  for (size_t f = 0; f < three.size(); ++f) {
    SCOPED_TRACE(f);
    const tune::Fold& base = one[f % 3];
    EXPECT_EQ(three[f].train, base.train);
    std::multiset<int> a(three[f].test.begin(), three[f].test.end());
    EXPECT_EQ(a, std::multiset<int>(base.test.begin(), base.test.end()));
    if (f < 3) {
      EXPECT_EQ(three[f].test, base.test);  // the first order is the interleaved one
    }
  }
  EXPECT_NE(three[3].test, three[0].test);
  EXPECT_NE(three[6].test, three[3].test);

  // An order is named by its seed: the same everywhere, another for another seed.
  std::vector<int> v(50);
  for (int i = 0; i < 50; ++i) v[i] = i;
  EXPECT_EQ(tune::shuffle_order(v, 7), tune::shuffle_order(v, 7));
  EXPECT_NE(tune::shuffle_order(v, 7), tune::shuffle_order(v, 8));
  std::vector<int> sorted = tune::shuffle_order(v, 7);
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, v);
  EXPECT_EQ(tune::shuffle_order({}, 1), std::vector<int>{});
}

TEST(TuneTest, ErrorsFollowTheServersVerdict) {
  const std::vector<float> scores{0.2f, 0.5f, 0.7f, 0.5f, 0.9f};
  const std::vector<char> spam{0, 0, 0, 1, 1};
  // A score equal to the threshold is good.
  tune::Errors e = tune::count_errors(scores, spam, 0.5f);
  EXPECT_EQ(e.fp, 1);  // 0.7
  EXPECT_EQ(e.fn, 1);  // 0.5
  e = tune::count_errors(scores, spam, 0.1f);
  EXPECT_EQ(e.fp, 3);
  EXPECT_EQ(e.fn, 0);
  EXPECT_EQ(tune::count_half(scores), 2);
}

TEST(TuneTest, AucCountsTiesAsHalf) {
  struct Case {
    std::vector<float> scores;
    std::vector<char> spam;
    double auc;
  } cases[] = {
      {{0.1f, 0.2f, 0.8f, 0.9f}, {0, 0, 1, 1}, 1.0},
      {{0.9f, 0.8f, 0.2f, 0.1f}, {0, 0, 1, 1}, 0.0},
      {{0.5f, 0.5f, 0.5f, 0.5f}, {0, 1, 0, 1}, 0.5},
      // Spam 0.6 beats goods 0.1 and 0.5 and ties 0.6: 2.5 of 3; spam 0.3
      // beats 0.1 only: 1 of 3.
      {{0.1f, 0.5f, 0.6f, 0.6f, 0.3f}, {0, 0, 0, 1, 1}, 3.5 / 6},
  };
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(tune::roc_auc(c.scores, c.spam), c.auc);
  EXPECT_TRUE(std::isnan(tune::roc_auc(std::vector<float>{0.3f}, std::vector<char>{1})));
}

TEST(TuneTest, RowsWeighFalsePositivesAndPoolTheFolds) {
  // Two folds; one series shared by every threshold (a corrected replay).
  const std::vector<std::vector<std::vector<float>>> scores{{{0.2f, 0.6f}, {0.8f, 0.4f}}};
  const std::vector<std::vector<char>> labels{{0, 0}, {1, 1}};
  const std::vector<Row> rows = tune::make_rows({0.3f, 0.5f, 0.7f}, scores, labels, 10);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].fp, 1);
  EXPECT_EQ(rows[0].fn, 0);
  EXPECT_EQ(rows[0].cost, 10);
  EXPECT_EQ(rows[1].fp, 1);
  EXPECT_EQ(rows[1].fn, 1);
  EXPECT_EQ(rows[1].cost, 11);
  EXPECT_EQ(rows[2].fp, 0);
  EXPECT_EQ(rows[2].fn, 1);
  EXPECT_EQ(rows[2].cost, 1);
  EXPECT_DOUBLE_EQ(rows[2].auc, 0.75);
  EXPECT_EQ(tune::best_row(rows), 2);
  // With both errors weighing the same the lowest threshold wins.
  EXPECT_EQ(tune::best_row(tune::make_rows({0.3f, 0.5f, 0.7f}, scores, labels, 0.5)), 0);

  // One series per threshold: each row counts its own replay's scores.
  const std::vector<std::vector<std::vector<float>>> per{{{0.9f}}, {{0.1f}}};
  const std::vector<Row> own = tune::make_rows({0.3f, 0.5f}, per, {{0}}, 10);
  EXPECT_EQ(own[0].fp, 1);
  EXPECT_EQ(own[1].fp, 0);
}

TEST(TuneTest, BestRowTakesTheMiddleOfATie) {
  auto row = [](float t, long fp, long fn) {
    Row r;
    r.threshold = t;
    r.fp = fp;
    r.fn = fn;
    r.cost = 10.0 * fp + fn;
    return r;
  };
  struct Case {
    std::vector<Row> rows;
    int best;
  } cases[] = {
      {{row(0.1f, 3, 0), row(0.5f, 0, 2), row(0.9f, 0, 5)}, 1},
      {{row(0.1f, 1, 0), row(0.3f, 0, 0), row(0.5f, 0, 0), row(0.7f, 0, 0), row(0.9f, 0, 1)}, 2},
      {{row(0.3f, 0, 0), row(0.5f, 0, 0)}, 1},
      // Equal cost: fewer false positives first.
      {{row(0.3f, 1, 0), row(0.5f, 0, 10)}, 1},
      {{}, -1},
  };
  for (const Case& c : cases) EXPECT_EQ(tune::best_row(c.rows), c.best);
}

// Robinson points along X_BGPROBABILITY with their false negatives at two
// thresholds; the other values are the defaults.
tune::Results gary_line(const std::vector<float>& xs, const std::vector<std::pair<long, long>>& fn) {
  tune::Results r;
  for (size_t i = 0; i < xs.size(); ++i) {
    tune::Point p;
    p.setting.approach = APPROACH_GARY;
    p.setting.background = xs[i];
    for (auto [t, n] : {std::pair{0.45f, fn[i].first}, std::pair{0.5f, fn[i].second}}) {
      Row row;
      row.threshold = t;
      row.fn = n;
      row.cost = static_cast<double>(n);
      p.rows.push_back(row);
    }
    r.points.push_back(p);
  }
  return r;
}

TEST(TuneTest, RecommendationPrefersASteadyNeighbourhood) {
  // At 0.5: a lone low cost (x 0.4) between high ones, and a steady pair
  // at the grid's edge (x 0.6, 0.7).
  const tune::Results r =
      gary_line({0.3f, 0.4f, 0.5f, 0.6f, 0.7f}, {{30, 20}, {30, 1}, {30, 20}, {30, 4}, {30, 4}});
  struct Case {
    int point;
    double expected;
  } cases[] = {
      {1, (1 + 20) / 2.0},  // both neighbours 20
      {0, (20 + 1) / 2.0},  // edge: x 0.4 stands for both sides
      {3, (4 + (20 + 4) / 2.0) / 2},
      {4, 4.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.point);
    EXPECT_DOUBLE_EQ(tune::neighbourhood_cost(r, c.point, 1), c.expected);
  }
  const tune::Choice c = tune::recommend(r, -1);
  EXPECT_EQ(c.point, 4);
  EXPECT_EQ(r.points[4].rows[c.row].threshold, 0.5f);

  // A point alone is judged by its own cost, and the points of another
  // tokenizer are no neighbours.
  tune::Results mixed = gary_line({0.4f, 0.5f}, {{30, 1}, {30, 20}});
  mixed.points[1].setting.tokenizer = tune::kMime;
  EXPECT_DOUBLE_EQ(tune::neighbourhood_cost(mixed, 0, 1), 1.0);
  EXPECT_EQ(tune::recommend(mixed, -1).point, 0);
}

TEST(TuneTest, RecommendationKeepsAMailWithoutEvidenceGood) {
  // Robinson's method scores such a mail 0.5: below that threshold it would
  // be spam, so 0.5 wins although 0.45 costs less.
  tune::Results r = gary_line({0.5f}, {{0, 3}});
  tune::Choice c = tune::recommend(r, -1);
  ASSERT_EQ(c.point, 0);
  EXPECT_EQ(r.points[0].rows[c.row].threshold, 0.5f);
  // Graham's method has no such score: its cheaper threshold stands.
  r.points[0].setting.approach = APPROACH_PAUL;
  c = tune::recommend(r, -1);
  EXPECT_EQ(r.points[0].rows[c.row].threshold, 0.45f);
  // Without a threshold of 0.5 or more in the grid, Robinson's lower one is
  // all there is.
  r = gary_line({0.5f}, {{0, 3}});
  r.points[0].rows.pop_back();
  c = tune::recommend(r, -1);
  EXPECT_EQ(r.points[0].rows[c.row].threshold, 0.45f);
}

// Two samples of the same points: each point's rows at 0.45 and 0.5, with
// the scores the rows came from (labels: good first).
tune::Results scored_line(const std::vector<float>& xs, const std::vector<std::vector<float>>& scores,
                          const std::vector<char>& labels) {
  tune::Results r;
  r.labels = labels;
  for (char l : labels) (l ? r.spam : r.good) += 1;
  for (size_t i = 0; i < xs.size(); ++i) {
    tune::Point p;
    p.setting.approach = APPROACH_GARY;
    p.setting.background = xs[i];
    p.scores = {scores[i]};  // one replay serving both rows
    for (float t : {0.45f, 0.5f}) {
      Row row;
      row.threshold = t;
      const tune::Errors e = tune::count_errors(scores[i], labels, t);
      row.fp = e.fp;
      row.fn = e.fn;
      row.cost = 10.0 * e.fp + e.fn;
      p.rows.push_back(row);
    }
    r.points.push_back(p);
  }
  return r;
}

TEST(TuneTest, JointChoiceHoldsOnTheWorstSampleAndKeepsAMargin) {
  const std::vector<char> labels{0, 0, 0, 0, 1, 1, 1, 1};
  // x 0.4 is perfect on a and loses a good mail on b; x 0.6 misses two spam
  // on each.  With a false positive worth three, the pooled cost prefers
  // x 0.4 (3 against 4), the worst sample x 0.6 (2 against 3).
  std::vector<tune::Sample> samples{{"a", scored_line({0.4f, 0.6f},
                                                      {{0.1f, 0.1f, 0.2f, 0.2f, 0.9f, 0.9f, 0.9f, 0.9f},
                                                       {0.1f, 0.1f, 0.2f, 0.2f, 0.9f, 0.9f, 0.3f, 0.3f}},
                                                      labels)},
                                    {"b", scored_line({0.4f, 0.6f},
                                                      {{0.1f, 0.1f, 0.2f, 0.7f, 0.9f, 0.9f, 0.9f, 0.9f},
                                                       {0.1f, 0.1f, 0.2f, 0.2f, 0.9f, 0.9f, 0.3f, 0.3f}},
                                                      labels)}};
  // Apart, so that neither is the other's grid neighbour.
  for (tune::Sample& smp : samples) smp.results.points[1].setting.tokenizer = tune::kMime;
  tune::Rule rule;
  rule.fp_weight = 3;
  rule.near_miss = 0;
  // Per 1,000 mails: two false negatives of 8 mails are 250.
  EXPECT_DOUBLE_EQ(tune::sample_cost(samples[0].results, 1, 1, rule), 250.0);
  EXPECT_DOUBLE_EQ(tune::sample_cost(samples[1].results, 0, 1, rule), 375.0);
  EXPECT_DOUBLE_EQ(tune::joint_cost(samples, 0, 1, rule), 375.0);
  tune::Choice c = tune::recommend_joint(samples, -1, rule);
  EXPECT_EQ(c.point, 1);
  EXPECT_EQ(samples[0].results.points[1].rows[c.row].threshold, 0.5f);  // GARY stays at 0.5 or more

  // Near misses: good mails just below the threshold, 0.5 itself aside.
  samples[0].results.points[1].scores = {{0.1f, 0.42f, 0.5f, 0.46f, 0.9f, 0.9f, 0.9f, 0.3f}};
  EXPECT_EQ(tune::near_misses(samples[0].results, 1, 1, 0.1f), 2);  // 0.42 and 0.46 under 0.5
  EXPECT_EQ(tune::near_misses(samples[0].results, 1, 0, 0.1f), 1);  // 0.42 under 0.45
  EXPECT_EQ(tune::near_misses(samples[0].results, 1, 1, 0.0f), 0);
  rule.near_miss = 0.1f;
  rule.margin = 2.5;
  EXPECT_DOUBLE_EQ(tune::sample_cost(samples[0].results, 1, 1, rule), (2 + 2 * 2.5) * 1000 / 8);

  // The report names the joint recommendation once, after every sample's table.
  const std::string text = tune::report_joint(samples, rule);
  EXPECT_NE(text.find("==== Sample a"), std::string::npos);
  EXPECT_NE(text.find("==== Sample b"), std::string::npos);
  EXPECT_EQ(text.find("Recommended settings (paste"), std::string::npos);
  EXPECT_NE(text.find("Recommended settings over every sample"), std::string::npos);
}

TEST(TuneTest, ReportPagePlotsTheChosenReplay) {
  const std::vector<char> labels{0, 0, 1, 1};
  std::vector<tune::Sample> samples{
      {"a", scored_line({0.4f, 0.6f}, {{0.1f, 0.2f, 0.9f, 0.8f}, {0.1f, 0.6f, 0.9f, 0.8f}}, labels)},
      {"b", scored_line({0.4f, 0.6f}, {{0.3f, 0.0f, 1.0f, 0.7f}, {0.3f, 0.0f, 1.0f, 0.2f}}, labels)}};
  const tune::Rule rule;
  const tune::ReportInput in = tune::report_input(samples, rule, 4, "t");
  ASSERT_EQ(in.series.size(), 2u);
  EXPECT_TRUE(in.series[0].chosen);
  EXPECT_FALSE(in.series[1].chosen);
  const tune::Choice c = tune::recommend_joint(samples, -1, rule);
  EXPECT_EQ(c.point, 0);
  // The chosen series holds both samples' scores of its replay, with their labels.
  EXPECT_EQ(in.series[0].scores, (std::vector<float>{0.1f, 0.2f, 0.9f, 0.8f, 0.3f, 0.0f, 1.0f, 0.7f}));
  EXPECT_EQ(in.series[0].spam, (std::vector<char>{0, 0, 1, 1, 0, 0, 1, 1}));
  EXPECT_EQ(in.series[0].threshold, 0.5f);
  // Costs summed over the samples, per threshold: x 0.6 loses a good mail in a.
  EXPECT_EQ(in.series[1].cost_by_threshold,
            (std::vector<std::pair<float, double>>{{0.45f, 11.0}, {0.5f, 11.0}}));
  ASSERT_EQ(in.table_rows.size(), 2u);
  EXPECT_EQ(in.highlight_row, 0);
  EXPECT_EQ(in.table_header.size(), 2u + 3 * 2 + 1);
  const std::string page = tune::report_html(in);
  // The chosen series' histogram, read back from the page, holds every
  // replayed mail in the bin of its score: 0.0 and 0.1 and 0.2 good in the
  // first bins, 1.0 spam in the last.
  const std::string chosen = page.substr(0, page.find("class=\"series runner-up\""));
  const std::regex bar(
      "<rect class=\"bar (good|spam)\" data-lo=\"([^\"]*)\" data-hi=\"([^\"]*)\" "
      "data-count=\"([0-9]+)\"");
  long good = 0, spam = 0;
  std::map<std::string, long> spambins;
  for (auto it = std::sregex_iterator(chosen.begin(), chosen.end(), bar); it != std::sregex_iterator();
       ++it) {
    const long n = std::stol((*it)[4]);
    ((*it)[1] == "good" ? good : spam) += n;
    if ((*it)[1] == "spam" && n > 0) spambins[(*it)[3]] += n;
  }
  EXPECT_EQ(good, 4);
  EXPECT_EQ(spam, 4);
  EXPECT_EQ(spambins["1"], 1);  // the score 1.0
}

TEST(TuneTest, ConfigurationLinesReadBackAsTheSameFloats) {
  EXPECT_EQ(tune::format_float(0.55f), "0.55");
  EXPECT_EQ(tune::format_float(1.0f), "1");
  EXPECT_EQ(tune::format_float(0.9f), "0.9");
  tune::Setting s{APPROACH_GARY, 0.3f, 0.45f, 0};
  EXPECT_EQ(tune::config_lines(s, 0.55f),
            "APPROACH=GARY\nTHRESHOLD=0.55\nS_BGSTRENGTH=0.3\nX_BGPROBABILITY=0.45\n"
            "TOKENIZER=PLAIN\nD_MINDEVIATION=0\nX_BGESTIMATE=NO\n");
  tune::Setting n{APPROACH_GARY, 0.1f, 0.5f, 0, tune::kMime, 0.1f, 1};
  EXPECT_EQ(tune::config_lines(n, 0.5f),
            "APPROACH=GARY\nTHRESHOLD=0.5\nS_BGSTRENGTH=0.1\nX_BGPROBABILITY=0.5\n"
            "TOKENIZER=MIME\nD_MINDEVIATION=0.1\nX_BGESTIMATE=YES\n");
  // The origin words are a setting of the daemon; the other readings are not.
  n.words = tune::kOriginWords;
  EXPECT_EQ(tune::config_lines(n, 0.5f).substr(tune::config_lines(n, 0.5f).find("X_BGESTIMATE")),
            "X_BGESTIMATE=YES\nORIGINWORDS=YES\n");
  n.words = 1;
  EXPECT_NE(tune::config_lines(n, 0.5f).find("# WORDS=pairs"), std::string::npos);
}

// ---- Command line ------------------------------------------------------------------

TEST(TuneTest, ParseArgsAcceptsTheDocumentedForms) {
  std::string error;
  tune::Options o;
  {
    const char* argv[] = {"qvae-tune", "-g", "G",           "--spam", "S",    "-k", "5", "-c", "-w",
                          "3",         "-t", "0.9,0.5,0.5", "-a",     "gary", "-j", "3", "-q"};
    ASSERT_EQ(tune::parse_args(17, argv, &o, &error), 1) << error;
    EXPECT_EQ(o.gooddir, "G");
    EXPECT_EQ(o.spamdir, "S");
    EXPECT_EQ(o.folds, 5);
    EXPECT_TRUE(o.rotate);
    EXPECT_TRUE(o.grid.correct);
    EXPECT_EQ(o.fp_weight, 3);
    EXPECT_EQ(o.grid.thresholds, (std::vector<float>{0.5f, 0.9f}));  // sorted, once each
    EXPECT_EQ(o.grid.approaches, (std::vector<int>{APPROACH_GARY}));
    EXPECT_EQ(o.jobs, 3);
    EXPECT_TRUE(o.quiet);
  }
  {
    const char* argv[] = {"qvae-tune", "/srv/box"};
    ASSERT_EQ(tune::parse_args(2, argv, &o, &error), 1) << error;
    EXPECT_EQ(o.gooddir, "/srv/box/good");
    EXPECT_EQ(o.spamdir, "/srv/box/spam");
    EXPECT_FALSE(o.rotate);
    EXPECT_EQ(o.folds, 2);
    EXPECT_EQ(o.fp_weight, 10);
    EXPECT_GE(o.jobs, 1);
    EXPECT_EQ(o.grid.thresholds, tune::default_thresholds());
    EXPECT_EQ(o.grid.tokenizers, (std::vector<int>{tune::kPlain}));
    EXPECT_EQ(o.grid.mindeviations, (std::vector<float>{0.0f}));
    EXPECT_EQ(o.grid.estimates, (std::vector<int>{0}));
  }
  {
    const char* argv[] = {"qvae-tune", "-T", "plain,mime", "-D", "0.2,0,0.1", "-E", "both", "box"};
    ASSERT_EQ(tune::parse_args(8, argv, &o, &error), 1) << error;
    EXPECT_EQ(o.grid.tokenizers, (std::vector<int>{tune::kPlain, tune::kMime}));
    EXPECT_EQ(o.grid.mindeviations, (std::vector<float>{0.0f, 0.1f, 0.2f}));
    EXPECT_EQ(o.grid.estimates, (std::vector<int>{0, 1}));
  }
  {
    // Several samples, in the order given: pairs first, then directories.
    const char* argv[] = {"qvae-tune", "-g", "G1",        "-s", "S1", "--orders", "3", "-m",
                          "0.05",      "-r", "page.html", "-M", "2",  "/a",       "/b"};
    ASSERT_EQ(tune::parse_args(15, argv, &o, &error), 1) << error;
    ASSERT_EQ(o.samples.size(), 3u);
    EXPECT_EQ(o.samples[0].gooddir, "G1");
    EXPECT_EQ(o.samples[0].spamdir, "S1");
    EXPECT_EQ(o.samples[1].spamdir, "/a/spam");
    EXPECT_EQ(o.samples[2].gooddir, "/b/good");
    EXPECT_EQ(o.gooddir, "G1");  // the first sample
    EXPECT_EQ(o.orders, 3);
    EXPECT_EQ(o.near_miss, 0.05f);
    EXPECT_EQ(o.report_file, "page.html");
    EXPECT_EQ(o.margin, 2.0);
  }
  {
    const char* argv[] = {"qvae-tune", "--folds-out", "folds.tsv", "--folds-only", "box"};
    ASSERT_EQ(tune::parse_args(5, argv, &o, &error), 1) << error;
    EXPECT_EQ(o.folds_file, "folds.tsv");
    EXPECT_TRUE(o.folds_only);
  }
  const char* help[] = {"qvae-tune", "--help"};
  EXPECT_EQ(tune::parse_args(2, help, &o, &error), 2);
}

TEST(TuneTest, ParseArgsRejectsBadValues) {
  const std::vector<std::vector<const char*>> bad = {
      {"qvae-tune"},
      {"qvae-tune", "-g", "G"},
      {"qvae-tune", "-k", "1", "box"},
      {"qvae-tune", "-t", "0.5,1.5", "box"},
      {"qvae-tune", "-T", "html", "box"},
      {"qvae-tune", "-D", "0.6", "box"},
      {"qvae-tune", "-E", "maybe", "box"},
      {"qvae-tune", "-t", "0.5,", "box"},
      {"qvae-tune", "-S", "0", "box"},
      {"qvae-tune", "-X", "-0.1", "box"},
      {"qvae-tune", "-w", "-1", "box"},
      {"qvae-tune", "-a", "robinson", "box"},
      {"qvae-tune", "-j", "0", "box"},
      {"qvae-tune", "-g", "G", "-g", "H", "-s", "S"},  // --good and --spam in pairs
      {"qvae-tune", "-o", "0", "box"},
      {"qvae-tune", "-m", "0.6", "box"},
      {"qvae-tune", "-m", "0.1,0.2", "box"},
      {"qvae-tune", "-M", "-1", "box"},
      {"qvae-tune", "--frobnicate", "box"},
      {"qvae-tune", "box", "-t"},
      {"qvae-tune", "--folds-only", "box"},  // nothing to write to
      {"qvae-tune", "box", "--folds-out"},
  };
  for (const auto& args : bad) {
    tune::Options o;
    std::string error;
    EXPECT_EQ(tune::parse_args(static_cast<int>(args.size()), args.data(), &o, &error), 0) << args.back();
    EXPECT_FALSE(error.empty());
  }
}

// ---- Replays on a synthetic corpus --------------------------------------------------
//
// Forty good and forty spam training mails carry words of chosen counts;
// each test mail is one word, so its score is that word's probability.
// The words of the uncertain test mails are used by one test mail each, so
// counting a scored mail in moves no other test mail's score beyond what the
// growing message counts do, and the bands below hold through the replay.
//
//   word      good msgs  spam msgs   PAUL (g doubled)          GARY (s 1, x 0.5)
//   alpha     40         0           0.01                      0.012
//   omega     0          40          0.99                      0.988
//   pgtiltK   4          12          12/(8+12) = 0.6
//   pstiltK   1          12          12/(2+12) = 0.857
//   ggtiltK   4          5                                     (0.5+5)/10 = 0.55
//   gstiltK   2          6                                     (0.5+6)/9 = 0.722
//   unseen    0          0           0.4                       0.5 exactly
//
// Test mails: three good "alpha", three spam "omega", two good mails of a
// good-tilt word (scoring between 0.5 and 0.65) and two spam of a
// spam-tilt word (between 0.65 and 0.8 for GARY, 0.8 and 0.9 for PAUL),
// plus, for GARY, one good mail of an unseen word (0.5).  So the only
// threshold of the grid without an error is 0.7 for PAUL and 0.65 for GARY.

constexpr int kTrain = 40;

struct Synthetic {
  Corpus corpus;
  tune::Fold fold;
};

void build_synthetic(Synthetic* s, const char* prefix, int good_tilt_good, int good_tilt_spam,
                     int spam_tilt_good, int spam_tilt_spam, bool unseen_mail) {
  std::string error;
  const std::string gt = std::string(prefix) + "gtilt";
  const std::string st = std::string(prefix) + "stilt";
  auto tilts = [&](const std::string& w) { return w + "0 " + w + "1 "; };
  int index = 0;
  // Good: training mails, then test mails.
  for (int i = 0; i < kTrain; ++i) {
    std::string text = "alpha ";
    if (i < good_tilt_good) text += tilts(gt);
    if (i < spam_tilt_good) text += tilts(st);
    ASSERT_TRUE(s->corpus.add("g" + std::to_string(i), false, text + "\n", &error)) << error;
    s->fold.train.push_back(index++);
  }
  std::vector<int> testgood, testspam;
  for (const std::string& t :
       {std::string("alpha"), std::string("alpha"), std::string("alpha"), gt + "0", gt + "1"}) {
    ASSERT_TRUE(s->corpus.add("tg" + std::to_string(index), false, t + "\n", &error));
    testgood.push_back(index++);
  }
  if (unseen_mail) {
    ASSERT_TRUE(s->corpus.add("tgu", false, "neverseen\n", &error));
    testgood.push_back(index++);
  }
  for (int i = 0; i < kTrain; ++i) {
    std::string text = "omega ";
    if (i < good_tilt_spam) text += tilts(gt);
    if (i < spam_tilt_spam) text += tilts(st);
    ASSERT_TRUE(s->corpus.add("s" + std::to_string(i), true, text + "\n", &error)) << error;
    s->fold.train.push_back(index++);
  }
  for (const std::string& t :
       {std::string("omega"), std::string("omega"), std::string("omega"), st + "0", st + "1"}) {
    ASSERT_TRUE(s->corpus.add("ts" + std::to_string(index), true, t + "\n", &error));
    testspam.push_back(index++);
  }
  s->fold.test = tune::interleave(testgood, testspam);
}

struct Expected {
  float threshold;
  long fp, fn;
};

void expect_rows(const tune::Point& p, const std::vector<Expected>& want) {
  ASSERT_EQ(p.rows.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].threshold);
    EXPECT_EQ(p.rows[i].threshold, want[i].threshold);
    EXPECT_EQ(p.rows[i].fp, want[i].fp);
    EXPECT_EQ(p.rows[i].fn, want[i].fn);
    EXPECT_DOUBLE_EQ(p.rows[i].auc, 1.0);
  }
}

TEST(TuneReplayTest, PaulBestThresholdIsTheKnownOne) {
  Synthetic s;
  build_synthetic(&s, "p", 4, 12, 1, 12, false);
  tune::Grid grid;
  grid.approaches = {APPROACH_PAUL};
  grid.thresholds = {0.3f, 0.5f, 0.7f, 0.9f};
  for (bool correct : {false, true}) {
    SCOPED_TRACE(correct);
    grid.correct = correct;
    tune::Results r;
    std::string error;
    int calls = 0;
    ASSERT_TRUE(tune::run_grid(
        s.corpus, {s.fold}, grid, 10, 2,
        [&](const tune::Progress& p) {
          ++calls;
          EXPECT_EQ(p.done, calls);
        },
        &r, &error))
        << error;
    EXPECT_EQ(calls, correct ? 1 : 4);  // one replay serves all when corrected
    ASSERT_EQ(r.points.size(), 1u);
    EXPECT_EQ(r.good, 5);
    EXPECT_EQ(r.spam, 5);
    expect_rows(r.points[0], {{0.3f, 2, 0}, {0.5f, 2, 0}, {0.7f, 0, 0}, {0.9f, 0, 2}});
    for (const Row& row : r.points[0].rows) EXPECT_EQ(row.half, 0);
    const tune::Choice c = tune::recommend(r, -1);
    ASSERT_EQ(c.point, 0);
    EXPECT_EQ(r.points[0].rows[c.row].threshold, 0.7f);
    EXPECT_NE(tune::report(r).find("APPROACH=PAUL\nTHRESHOLD=0.7\n"), std::string::npos);
  }
}

TEST(TuneReplayTest, GaryBestThresholdAndBackgroundAreTheKnownOnes) {
  Synthetic s;
  build_synthetic(&s, "r", 4, 5, 2, 6, true);
  tune::Grid grid;
  grid.approaches = {APPROACH_GARY};
  grid.thresholds = {0.3f, 0.5f, 0.65f, 0.8f, 0.9f};
  grid.strengths = {1.0f};
  // With x 0.9 the unseen word's mail scores 0.9: a false positive below 0.9.
  grid.backgrounds = {0.5f, 0.9f};
  tune::Results r;
  std::string error;
  ASSERT_TRUE(tune::run_grid(s.corpus, {s.fold}, grid, 10, 2, nullptr, &r, &error)) << error;
  ASSERT_EQ(r.points.size(), 2u);  // one point per background
  EXPECT_EQ(r.points[0].setting.approach, APPROACH_GARY);
  EXPECT_EQ(r.points[0].setting.background, 0.5f);
  expect_rows(r.points[0], {{0.3f, 3, 0}, {0.5f, 2, 0}, {0.65f, 0, 0}, {0.8f, 0, 2}, {0.9f, 0, 2}});
  EXPECT_EQ(r.points[0].rows[1].half, 1);  // the unseen word's mail
  for (const Row& row : r.points[1].rows) EXPECT_GT(row.cost, 0) << row.threshold;

  // Alone, x 0.5 is best at 0.65 (no error at all).
  tune::Results alone = r;
  alone.points.resize(1);
  tune::Choice c = tune::recommend(alone, -1);
  ASSERT_EQ(c.point, 0);
  EXPECT_EQ(alone.points[0].rows[c.row].threshold, 0.65f);
  EXPECT_NE(tune::report(alone).find("APPROACH=GARY\nTHRESHOLD=0.65\nS_BGSTRENGTH=1\nX_BGPROBABILITY=0.5\n"),
            std::string::npos)
      << tune::report(alone);
  // Beside x 0.9, its one neighbour in the grid, 0.65 loses a good mail a
  // step away (cost (0 + 10) / 2) while 0.9 costs 2 on both: x 0.5 still,
  // at 0.9.
  c = tune::recommend(r, -1);
  ASSERT_EQ(c.point, 0);
  EXPECT_EQ(r.points[0].rows[c.row].threshold, 0.9f);
  EXPECT_DOUBLE_EQ(tune::neighbourhood_cost(r, 0, 2), 5.0);
  EXPECT_DOUBLE_EQ(tune::neighbourhood_cost(r, 0, 4), 2.0);
  EXPECT_NE(tune::report(r).find("APPROACH=GARY\nTHRESHOLD=0.9\nS_BGSTRENGTH=1\nX_BGPROBABILITY=0.5\n"),
            std::string::npos)
      << tune::report(r);
}

TEST(TuneReplayTest, ScoredMailsAreCountedByVerdictAndCorrectionsMoveThem) {
  Synthetic s;
  build_synthetic(&s, "r", 4, 5, 2, 6, true);
  // At 0.5 the two good-tilt mails are judged spam; the unseen word's mail,
  // exactly 0.5, is good.
  const tune::Setting half{APPROACH_GARY, 1.0f, 0.5f, 0.5f};
  struct Case {
    bool correct;
    int good, spam;
  } cases[] = {{false, kTrain + 4, kTrain + 7}, {true, kTrain + 6, kTrain + 5}};
  const enginesettings settings = tune::engine_settings(half);
  for (const Case& c : cases) {
    tune::Mailbox box(&settings);
    ASSERT_TRUE(box.ok());
    tune::train(box, s.corpus, s.fold.train);
    const std::vector<float> first = tune::replay(box, s.corpus, s.fold.test, half.threshold, c.correct);
    EXPECT_EQ(box.box()->good->msgcount, c.good);
    EXPECT_EQ(box.box()->spam->msgcount, c.spam);
    // GARY counts messages: a corrected good mail's word is back in good only.
    EXPECT_EQ(freqdict_queryfrequency(box.box()->spam->freqdict, "rgtilt0"), c.correct ? 5u : 6u);
    ASSERT_EQ(first.size(), s.fold.test.size());
  }
}

// Every replay starts from a copy of the trained counts; the copy must
// score exactly as the mailbox it was taken from.
TEST(TuneReplayTest, ACopyOfTheTrainedCountsScoresAsTheOriginal) {
  Synthetic s;
  build_synthetic(&s, "c", 4, 5, 2, 6, true);
  for (int approach : {APPROACH_PAUL, APPROACH_GARY}) {
    SCOPED_TRACE(approach);
    const enginesettings settings = tune::engine_settings({approach, 0.3f, 0.45f, 0.5f});
    tune::Mailbox trained(&settings);
    tune::Mailbox copy(&settings);
    ASSERT_TRUE(trained.ok() && copy.ok());
    tune::train(trained, s.corpus, s.fold.train);
    ASSERT_TRUE(tune::restore(copy.box()->good, tune::snapshot(trained.box()->good)));
    ASSERT_TRUE(tune::restore(copy.box()->spam, tune::snapshot(trained.box()->spam)));
    for (mailcoll* (*side)(mboxslot*) :
         {+[](mboxslot* b) { return b->good; }, +[](mboxslot* b) { return b->spam; }}) {
      const tune::Counts a = tune::snapshot(side(trained.box()));
      const tune::Counts b = tune::snapshot(side(copy.box()));
      EXPECT_EQ(a.msgcount, b.msgcount);
      EXPECT_EQ(a.words, b.words);
      EXPECT_FALSE(a.words.empty());
    }
    EXPECT_EQ(tune::replay(trained, s.corpus, s.fold.test, 0.5f, false),
              tune::replay(copy, s.corpus, s.fold.test, 0.5f, false));
  }
}

// Replays in several threads give the scores of one thread, point by point.
TEST(TuneReplayTest, ThreadsGiveTheResultsOfOne) {
  Synthetic s;
  build_synthetic(&s, "t", 4, 12, 1, 12, false);
  const std::vector<tune::Fold> folds = tune::make_folds(s.corpus, 3, true);
  tune::Grid grid;
  grid.tokenizers = {tune::kPlain, tune::kMime};
  grid.thresholds = {0.3f, 0.5f, 0.9f};
  grid.strengths = {0.1f, 1.0f};
  grid.backgrounds = {0.4f, 0.5f};
  tune::Results one, four;
  std::string error;
  ASSERT_TRUE(tune::run_grid(s.corpus, folds, grid, 10, 1, nullptr, &one, &error)) << error;
  ASSERT_TRUE(tune::run_grid(s.corpus, folds, grid, 10, 4, nullptr, &four, &error)) << error;
  EXPECT_EQ(tune::report(one), tune::report(four));
  ASSERT_EQ(one.points.size(), 10u);  // per tokenizer: PAUL and four GARY points
  EXPECT_EQ(one.points[1].setting.tokenizer, tune::kMime);
  EXPECT_NE(tune::report(one).find("PAUL  TOKENIZER=MIME\n"), std::string::npos);
}

TEST(TuneReplayTest, RotationOverTheSyntheticCorpusScoresEveryMail) {
  Synthetic s;
  build_synthetic(&s, "p", 4, 12, 1, 12, false);
  const std::vector<tune::Fold> folds = tune::make_folds(s.corpus, 3, true);
  tune::Grid grid;
  grid.approaches = {APPROACH_GARY};
  grid.thresholds = {0.5f};
  grid.strengths = {1.0f};
  grid.backgrounds = {0.5f};
  tune::Results r;
  std::string error;
  ASSERT_TRUE(tune::run_grid(s.corpus, folds, grid, 10, 1, nullptr, &r, &error)) << error;
  EXPECT_EQ(r.good + r.spam, static_cast<long>(s.corpus.mails().size()));
  EXPECT_EQ(r.good, s.corpus.goodcount());
}

}  // namespace
