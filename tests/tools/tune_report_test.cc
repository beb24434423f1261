/*
 * Checks tune::report_html by reading its HTML back. scan_tags splits the page into start tags
 * with unescaped attributes and text, and read_page groups them into one SeriesView per series
 * section. check_series compares each view with counts recomputed from the series' scores and spam
 * flags, where a mail is flagged only when its score is strictly above the threshold. The
 * fixtures' numbers agree with the grid table, and further tests cover self-containment, escaping,
 * the table highlight, the ROC axis bound and series lacking a class or mails.
 */
#include "tools/tune_report.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using tune::ReportInput;
using tune::ReportSeries;

// ---- Reading the page back ---------------------------------------------------------

std::string unescape(const std::string& s) {
  // Scanning left to right and stepping past each matched entity means a decoded '&' is never
  // reread: "&amp;lt;" becomes "&lt;", not "<".
  static const std::pair<const char*, char> kEntities[] = {
      {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&#39;", '\''}};
  std::string out;
  for (size_t i = 0; i < s.size();) {
    bool done = false;
    for (const auto& [entity, c] : kEntities) {
      if (s.compare(i, std::string(entity).size(), entity) == 0) {
        out += c;
        i += std::string(entity).size();
        done = true;
        break;
      }
    }
    // Any character that starts no known entity, including a lone '&', is copied as is.
    if (!done) out += s[i++];
  }
  return out;
}

// A start tag, its attributes (unescaped) and the text up to the next tag.
struct Tag {
  std::string name;
  std::map<std::string, std::string> attr;
  std::string text;

  // Splits the class attribute on whitespace and needs a whole word, so "bar spam" matches "bar"
  // and "spam" but not "sp".
  bool has_class(const std::string& c) const {
    auto it = attr.find("class");
    if (it == attr.end()) return false;
    std::istringstream words(it->second);
    for (std::string w; words >> w;)
      if (w == c) return true;
    return false;
  }
  // A missing attribute fails the test and yields NaN, so any equality check that follows also
  // fails instead of passing on a default zero.
  double number(const std::string& key) const {
    auto it = attr.find(key);
    EXPECT_TRUE(it != attr.end()) << name << " lacks " << key;
    return it == attr.end() ? std::nan("") : std::strtod(it->second.c_str(), nullptr);
  }
  // Parses as float so values written from float fields such as thresholds compare equal to them;
  // read as a double, 0.9 would differ from 0.9f.
  float number_f(const std::string& key) const {
    auto it = attr.find(key);
    EXPECT_TRUE(it != attr.end()) << name << " lacks " << key;
    return it == attr.end() ? std::nanf("") : std::strtof(it->second.c_str(), nullptr);
  }
};

// Only start tags are returned: a '<' not followed by a letter, as in closing tags or the doctype,
// is skipped. Attribute values must be double-quoted; a bare attribute is stored with an empty
// value, and a repeated key keeps its last value.
std::vector<Tag> scan_tags(const std::string& page) {
  std::vector<Tag> tags;
  size_t i = 0;
  while ((i = page.find('<', i)) != std::string::npos) {
    i++;
    if (i >= page.size() || !std::isalpha(static_cast<unsigned char>(page[i]))) continue;
    Tag t;
    while (i < page.size() && (std::isalnum(static_cast<unsigned char>(page[i])) || page[i] == '-'))
      t.name += page[i++];
    while (i < page.size() && page[i] != '>') {
      // Whitespace and the slash of a self-closing tag separate attributes.
      if (std::isspace(static_cast<unsigned char>(page[i])) || page[i] == '/') {
        i++;
        continue;
      }
      std::string key;
      while (i < page.size() && page[i] != '=' && page[i] != '>' &&
             !std::isspace(static_cast<unsigned char>(page[i])))
        key += page[i++];
      std::string value;
      if (i + 1 < page.size() && page[i] == '=' && page[i + 1] == '"') {
        size_t end = page.find('"', i + 2);
        EXPECT_NE(end, std::string::npos) << "unterminated attribute " << key;
        // An unterminated value ends the scan with the tags found so far.
        if (end == std::string::npos) return tags;
        value = unescape(page.substr(i + 2, end - i - 2));
        i = end + 1;
      }
      t.attr[key] = value;
    }
    size_t next = page.find('<', i);
    // The text runs from after '>' to the next '<'; when there is none, substr clamps the length
    // to the page's end. A tag cut off before its '>' gets no text.
    if (i < page.size()) t.text = unescape(page.substr(i + 1, next - i - 1));
    tags.push_back(std::move(t));
  }
  return tags;
}

// One series' section as the plots hold it.
struct SeriesView {
  // The series' section tag, whose data- attributes carry the label, threshold and counts.
  Tag section;
  std::vector<Tag> bars[2];                                   // good, spam
  std::map<std::string, std::vector<float>> threshold_lines;  // by plot
  std::vector<Tag> cost_points;
  // The ROC polyline, the svg that holds it, and the marker of the series' own operating point.
  std::optional<Tag> roc, roc_svg, roc_at;
  // Set by the element shown instead of a curve.
  bool no_roc_note = false;
};

struct PageView {
  std::vector<SeriesView> series;
};

// Each series section opens a new SeriesView and clears the current plot; later svg tags set the
// plot by class, and that name files threshold lines. Tags before the first section, and every tag
// from a table tag until the next series section, are ignored.
PageView read_page(const std::string& page) {
  PageView v;
  std::string plot;
  for (const Tag& t : scan_tags(page)) {
    if (t.name == "section" && t.has_class("series")) {
      v.series.push_back({});
      v.series.back().section = t;
      plot.clear();
      continue;
    }
    if (t.name == "table") plot = "table";
    if (v.series.empty() || plot == "table") continue;
    SeriesView& s = v.series.back();
    if (t.name == "svg") {
      // An svg with none of these classes leaves the current plot in place.
      for (const char* p : {"histogram", "cost", "roc"})
        if (t.has_class(p)) plot = p;
      if (plot == "roc") s.roc_svg = t;
    } else if (t.has_class("bar")) {
      // Bars without the spam class count as good mail.
      s.bars[t.has_class("spam") ? 1 : 0].push_back(t);
    } else if (t.name == "line" && t.has_class("threshold")) {
      s.threshold_lines[plot].push_back(t.number_f("data-threshold"));
    } else if (t.name == "circle" && t.has_class("cost")) {
      s.cost_points.push_back(t);
    } else if (t.name == "polyline" && t.has_class("roc")) {
      s.roc = t;
    } else if (t.has_class("roc-at-threshold")) {
      s.roc_at = t;
    } else if (t.has_class("no-roc")) {
      s.no_roc_note = true;
    }
  }
  return v;
}

struct RocPoint {
  float threshold;
  double fpr, tpr;
};

// Reads whitespace-separated threshold,fpr,tpr triples; the first triple without two commas fails
// the test and stops the parse.
std::vector<RocPoint> parse_points(const std::string& data) {
  std::vector<RocPoint> points;
  std::istringstream in(data);
  for (std::string triple; in >> triple;) {
    size_t a = triple.find(','), b = triple.find(',', a + 1);
    EXPECT_NE(b, std::string::npos) << triple;
    if (b == std::string::npos) break;
    points.push_back({std::strtof(triple.substr(0, a).c_str(), nullptr),
                      std::strtod(triple.substr(a + 1, b - a - 1).c_str(), nullptr),
                      std::strtod(triple.substr(b + 1).c_str(), nullptr)});
  }
  return points;
}

// ---- Model of what the plots should hold ------------------------------------------------

long count_if(const ReportSeries& s, const std::function<bool(float, bool)>& keep) {
  // Visits only the first scores.size() entries, so extra spam flags are ignored; the spam list
  // must be at least that long.
  long n = 0;
  for (size_t i = 0; i < s.scores.size(); i++) n += keep(s.scores[i], s.spam[i] != 0);
  return n;
}

// Expected curve: one point per distinct score, highest first, counting mails strictly above it.
// For the runner-up (good 0.5, 0.48, 0.2; spam 0.7, 0.5, 0.99) threshold 0.5 gives fpr 0, tpr 2/3,
// and 0.48 gives fpr 1/3, tpr 1. With a class absent the rates come out NaN.
std::vector<RocPoint> model_roc(const ReportSeries& s) {
  long good = count_if(s, [](float, bool spam) { return !spam; });
  long spam = count_if(s, [](float, bool spam) { return spam; });
  std::set<float, std::greater<float>> distinct(s.scores.begin(), s.scores.end());
  std::vector<RocPoint> points;
  for (float t : distinct) {
    long fp = count_if(s, [t](float x, bool sp) { return !sp && x > t; });
    long tp = count_if(s, [t](float x, bool sp) { return sp && x > t; });
    points.push_back({t, static_cast<double>(fp) / good, static_cast<double>(tp) / spam});
  }
  return points;
}

// Checks everything a series' plots claim against its mails.
void check_series(const SeriesView& v, const ReportSeries& s, double fp_weight) {
  SCOPED_TRACE(s.label);
  long good = count_if(s, [](float, bool spam) { return !spam; });
  long spam = count_if(s, [](float, bool spam) { return spam; });
  // For the chosen series at 0.9, the good mail at 0.91 is the one false positive and spam at 0.5,
  // 0.9 and 0.0 are the three misses, so with weight 10 the cost is 10*1+3 = 13.
  long fp = count_if(s, [&](float x, bool sp) { return !sp && x > s.threshold; });
  long fn = count_if(s, [&](float x, bool sp) { return sp && !(x > s.threshold); });

  EXPECT_EQ(v.section.attr.at("data-label"), s.label);
  EXPECT_EQ(v.section.has_class("chosen"), s.chosen);
  // Every section carries exactly one of the two classes.
  EXPECT_EQ(v.section.has_class("runner-up"), !s.chosen);
  EXPECT_EQ(v.section.number_f("data-threshold"), s.threshold);
  EXPECT_EQ(v.section.number("data-good"), good);
  EXPECT_EQ(v.section.number("data-spam"), spam);
  EXPECT_EQ(v.section.number("data-fp"), fp);
  EXPECT_EQ(v.section.number("data-fn"), fn);
  EXPECT_EQ(v.section.number("data-cost"), fp_weight * fp + fn);

  // Histogram: bins (lo, hi], the first [0, hi], tiling [0,1]; every mail in
  // the bin its score belongs to.
  for (int cls = 0; cls < 2; cls++) {
    SCOPED_TRACE(cls ? "spam bars" : "good bars");
    const std::vector<Tag>& bars = v.bars[cls];
    // Even a series without mails must draw bars, since the tiling of the axis is checked.
    ASSERT_FALSE(bars.empty());
    EXPECT_EQ(bars.front().number("data-lo"), 0.0);
    EXPECT_EQ(bars.back().number("data-hi"), 1.0);
    long total = 0;
    for (size_t b = 0; b < bars.size(); b++) {
      double lo = bars[b].number("data-lo"), hi = bars[b].number("data-hi");
      if (b > 0) {
        EXPECT_EQ(lo, bars[b - 1].number("data-hi"));
      }
      // Bins are (lo, hi] except the first, which also takes a score of exactly 0.
      long want = count_if(
          s, [&](float x, bool sp) { return sp == (cls == 1) && (b == 0 ? x >= lo : x > lo) && x <= hi; });
      EXPECT_EQ(bars[b].number("data-count"), want) << "bin " << lo << ".." << hi;
      total += static_cast<long>(bars[b].number("data-count"));
    }
    // The counts summing to the class size shows no mail fell outside the bins.
    EXPECT_EQ(total, cls ? spam : good);
  }

  // The threshold line in the histogram, and in the cost plot when it has
  // an axis to stand on.
  EXPECT_EQ(v.threshold_lines.at("histogram"), std::vector<float>{s.threshold});
  if (s.cost_by_threshold.empty()) {
    EXPECT_EQ(v.threshold_lines.count("cost"), 0u);
  } else {
    EXPECT_EQ(v.threshold_lines.at("cost"), std::vector<float>{s.threshold});
  }

  // Cost points must follow cost_by_threshold, one per entry and in its order.
  ASSERT_EQ(v.cost_points.size(), s.cost_by_threshold.size());
  for (size_t i = 0; i < v.cost_points.size(); i++) {
    EXPECT_EQ(v.cost_points[i].number_f("data-threshold"), s.cost_by_threshold[i].first) << i;
    EXPECT_EQ(v.cost_points[i].number("data-cost"), s.cost_by_threshold[i].second) << i;
  }

  // Without good mail or without spam no rate can be formed, so the page must show the note and
  // neither curve nor marker.
  if (good == 0 || spam == 0) {
    EXPECT_FALSE(v.roc);
    EXPECT_FALSE(v.roc_at);
    EXPECT_TRUE(v.no_roc_note);
    return;
  }
  ASSERT_TRUE(v.roc && v.roc_at && v.roc_svg);
  std::vector<RocPoint> got = parse_points(v.roc->attr.at("data-points"));
  std::vector<RocPoint> want = model_roc(s);
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); i++) {
    EXPECT_EQ(got[i].threshold, want[i].threshold) << i;
    EXPECT_DOUBLE_EQ(got[i].fpr, want[i].fpr) << i;
    EXPECT_DOUBLE_EQ(got[i].tpr, want[i].tpr) << i;
  }
  // spam - fn is the caught spam. For the runner-up at 0.5, fp is 0 and the spam at 0.5 is missed,
  // giving fpr 0 and tpr 2/3.
  double at_fpr = static_cast<double>(fp) / good, at_tpr = static_cast<double>(spam - fn) / spam;
  EXPECT_EQ(v.roc_at->number_f("data-threshold"), s.threshold);
  EXPECT_DOUBLE_EQ(v.roc_at->number("data-fpr"), at_fpr);
  EXPECT_DOUBLE_EQ(v.roc_at->number("data-tpr"), at_tpr);

  // The x axis: the first of the bounds holding both the series' own
  // point and the point where 90 % of the spam is caught.
  double need = at_fpr;
  // want runs from the highest threshold down, so this finds the qualifying point with the
  // smallest fpr. For the runner-up that is threshold 0.48 at fpr 1/3, giving bound 0.5; the
  // chosen series catches all seven spam at no threshold, since its spam at 0.0 is never above
  // one, so its bound is 1.
  auto caught = std::find_if(want.begin(), want.end(), [](const RocPoint& p) { return p.tpr >= 0.9; });
  need = std::max(need, caught == want.end() ? 1.0 : caught->fpr);
  // The full axis is used when need exceeds 0.5.
  double bound = 1;
  for (double b : {0.05, 0.1, 0.2, 0.5})
    if (need <= b) {
      bound = b;
      break;
    }
  EXPECT_EQ(v.roc_svg->number("data-fpr-max"), bound);
}

// ---- Fixtures ---------------------------------------------------------------------

// Good mail at the ends and in the middle of the axis, on bin edges, tied
// with spam and just above the threshold; spam likewise.
ReportSeries chosen_series() {
  ReportSeries s;
  s.label = "GARY S_BGSTRENGTH=2 X_BGPROBABILITY=0.6 TOKENIZER=MIME D_MINDEVIATION=0.425";
  s.chosen = true;
  // At 0.9 these mails give 8 good and 7 spam, 1 false positive and 3 misses, as in the notes and
  // the highlighted table row.
  s.threshold = 0.9f;
  struct {
    float score;
    char spam;
  } mails[] = {
      {0.0f, 0},  {0.0f, 0}, {0.02f, 0}, {0.1f, 0},  {0.5f, 0}, {0.5f, 0}, {0.9f, 0},
      {0.91f, 0},  // at the threshold (good verdict), just above it (a false positive)
      {0.5f, 1},  {0.9f, 1}, {0.91f, 1}, {0.95f, 1}, {1.0f, 1}, {1.0f, 1}, {0.0f, 1},
  };
  for (const auto& m : mails) {
    s.scores.push_back(m.score);
    s.spam.push_back(m.spam);
  }
  s.cost_by_threshold = {{0.5f, 13}, {0.8f, 12}, {0.9f, 13}, {0.95f, 24}};
  return s;
}

ReportSeries runner_up() {
  ReportSeries s;
  s.label = "PAUL S_BGSTRENGTH=1 X_BGPROBABILITY=0.5 TOKENIZER=PLAIN";
  s.threshold = 0.5f;
  // At 0.5 the good mail at 0.5 is not flagged and the spam at 0.5 is missed: fp 0, fn 1, cost 1.
  s.scores = {0.5f, 0.48f, 0.2f, 0.7f, 0.5f, 0.99f};
  s.spam = {0, 0, 0, 1, 1, 1};
  s.cost_by_threshold = {{0.5f, 1.0}, {0.6f, 1.0}};
  return s;
}

ReportInput sample_input() {
  ReportInput in;
  in.title = "qvae-tune: 2 samples, 5-fold";
  in.notes = {"samples: good 8, spam 7", "replay with correction"};
  in.fp_weight = 10;
  in.series = {chosen_series(), runner_up()};
  in.table_header = {"setting", "threshold", "FP", "FN", "cost"};
  in.table_rows = {
      {"PAUL", "0.5", "0", "1", "1"}, {"GARY", "0.9", "1", "3", "13"}, {"GARY", "0.95", "2", "4", "24"}};
  // Index 1 is the row whose threshold and counts match the chosen series.
  in.highlight_row = 1;
  return in;
}

// ---- Tests ---------------------------------------------------------------------

TEST(TuneReportTest, PlotsHoldEverySeriesReplay) {
  ReportInput in = sample_input();
  PageView v = read_page(tune::report_html(in));
  // Sections must come one per series, in input order.
  ASSERT_EQ(v.series.size(), in.series.size());
  for (size_t i = 0; i < in.series.size(); i++) check_series(v.series[i], in.series[i], in.fp_weight);
}

TEST(TuneReportTest, PageIsSelfContained) {
  std::string page = tune::report_html(sample_input());
  // Any of these would make the page fetch or run something outside itself.
  for (const char* banned : {"http", "<script", "src=", "<link", "@import"})
    EXPECT_EQ(page.find(banned), std::string::npos) << banned;
  // rfind from position 0 matches only at the start, so the page must begin with the doctype.
  EXPECT_EQ(page.rfind("<!DOCTYPE html>", 0), 0u);
  EXPECT_NE(page.find("</html>"), std::string::npos);
  // A polyline is filled black unless told otherwise: the curves would hide
  // behind their own fill.
  EXPECT_NE(page.find("svg polyline{fill:none}"), std::string::npos);
}

TEST(TuneReportTest, TextIsEscapedEverywhere) {
  // Holds all five characters that unescape knows, so every entity is exercised.
  const std::string nasty = "A<b>&\"quote\" 'x'</b>";
  ReportInput in = sample_input();
  in.title = nasty;
  in.notes = {nasty};
  in.series[0].label = nasty;
  in.table_header[0] = nasty;
  in.table_rows[0][0] = nasty;
  std::string page = tune::report_html(in);
  // The raw fragments must appear nowhere, not only in the places counted below.
  for (const char* raw : {"<b>", "</b>", "&\"", "'x'"}) EXPECT_EQ(page.find(raw), std::string::npos) << raw;
  const std::string escaped = "A&lt;b&gt;&amp;&quot;quote&quot; &#39;x&#39;&lt;/b&gt;";
  size_t uses = 0;
  // Restarting one past each match counts every occurrence, so an extra place fails as surely as a
  // missing one.
  for (size_t at = page.find(escaped); at != std::string::npos; at = page.find(escaped, at + 1)) uses++;
  // title, heading, note, data-label, section heading, table header, table cell
  EXPECT_EQ(uses, 7u);
  PageView v = read_page(page);
  ASSERT_FALSE(v.series.empty());
  // Reading back through unescape must give the original label exactly.
  EXPECT_EQ(v.series[0].section.attr.at("data-label"), nasty);
}

TEST(TuneReportTest, GridTableHoldsItsRowsAndHighlightsTheRecommendation) {
  ReportInput in = sample_input();
  std::vector<Tag> tags = scan_tags(tune::report_html(in));
  std::vector<std::string> header;
  std::vector<std::vector<std::string>> rows;
  std::vector<size_t> highlighted;
  bool in_table = false;
  // Closing tags are not scanned, so in_table changes only at the next table tag.
  for (const Tag& t : tags) {
    if (t.name == "table") in_table = t.has_class("grid");
    if (!in_table) continue;
    if (t.name == "th") header.push_back(t.text);
    // The header row's tr comes before its th cells, so header is still empty there and that tr is
    // not taken as a data row.
    if (t.name == "tr" && !header.empty()) {
      if (t.has_class("highlight")) highlighted.push_back(rows.size());
      rows.emplace_back();
    }
    if (t.name == "td") {
      ASSERT_FALSE(rows.empty());
      rows.back().push_back(t.text);
    }
  }
  EXPECT_EQ(header, in.table_header);
  EXPECT_EQ(rows, in.table_rows);
  EXPECT_EQ(highlighted, std::vector<size_t>{static_cast<size_t>(in.highlight_row)});

  // -1 selects no row, so no highlight class may appear anywhere.
  in.highlight_row = -1;
  std::string page = tune::report_html(in);
  EXPECT_EQ(page.find("class=\"highlight\""), std::string::npos);
}

// The ROC axis widens from 5 % until it shows the series' own point and the
// point where 90 % of the spam is caught.
TEST(TuneReportTest, RocAxisShowsTheOperatingPoint) {
  struct Case {
    const char* name;
    int good_above;  // of 100 good mails, how many score 0.95 (the rest 0.1)
    int spam_low;    // of 10 spam, how many score 0.05 (the rest 0.99)
    double fpr_max;
  } cases[] = {
      {"clean separation", 0, 0, 0.05},
      {"a few good mails flagged", 8, 0, 0.1},
      {"a third of the good flagged", 30, 0, 0.5},
      {"spam scored below all good", 0, 10, 1},
  };
  // Second case traced: 8 of 100 good mails above 0.9 give fpr 0.08; all spam is above 0.95, so
  // the first point catching 90 % has fpr 0, need is 0.08 and the first bound holding it is 0.1.
  // In the last case no spam is ever above a threshold, so need is 1.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReportInput in;
    ReportSeries s;
    s.label = c.name;
    s.chosen = true;
    s.threshold = 0.9f;
    for (int i = 0; i < 100; i++) {
      s.scores.push_back(i < c.good_above ? 0.95f : 0.1f);
      s.spam.push_back(0);
    }
    for (int i = 0; i < 10; i++) {
      s.scores.push_back(i < c.spam_low ? 0.05f : 0.99f);
      s.spam.push_back(1);
    }
    in.series.push_back(s);
    PageView v = read_page(tune::report_html(in));
    ASSERT_EQ(v.series.size(), 1u);
    ASSERT_TRUE(v.series[0].roc_svg);
    EXPECT_EQ(v.series[0].roc_svg->number("data-fpr-max"), c.fpr_max);
    // The full check recomputes the bound too, so the case table and the model must agree.
    check_series(v.series[0], s, in.fp_weight);
  }
}

TEST(TuneReportTest, MissingClassOrMailsGivesPlotsWithoutRoc) {
  ReportSeries no_spam;
  no_spam.label = "no spam";
  no_spam.scores = {0.0f, 0.5f, 1.0f, 0.5f};
  no_spam.spam = {0, 0, 0, 0};
  no_spam.cost_by_threshold = {{0.5f, 10}};
  // Copies scores and cost points, changing only the classes.
  ReportSeries no_good = no_spam;
  no_good.label = "no good";
  no_good.spam = {1, 1, 1, 1};
  ReportSeries empty;
  empty.label = "empty";
  ReportSeries nan_score;
  nan_score.label = "NaN score counts as 0";
  // A NaN score fails every comparison, so check_series is not run on this series; only its
  // landing in the first good bar is checked.
  nan_score.scores = {std::numeric_limits<float>::quiet_NaN()};
  nan_score.spam = {0};
  ReportSeries uneven;
  uneven.label = "spam list longer than the scores";
  uneven.scores = {0.3f};
  // Only the one scored entry counts, giving 1 spam and 0 good.
  uneven.spam = {1, 0, 0};

  ReportInput in;
  in.series = {no_spam, no_good, empty, nan_score, uneven};
  PageView v = read_page(tune::report_html(in));
  ASSERT_EQ(v.series.size(), in.series.size());
  check_series(v.series[0], no_spam, in.fp_weight);
  check_series(v.series[1], no_good, in.fp_weight);
  check_series(v.series[2], empty, in.fp_weight);
  // Each of the five lacks good mail or spam, so none may have a curve.
  for (const SeriesView& s : v.series) {
    SCOPED_TRACE(s.section.attr.at("data-label"));
    EXPECT_FALSE(s.roc);
    EXPECT_TRUE(s.no_roc_note);
  }
  ASSERT_FALSE(v.series[3].bars[0].empty());
  EXPECT_EQ(v.series[3].bars[0][0].number("data-count"), 1);
  EXPECT_EQ(v.series[4].section.number("data-spam"), 1);
  EXPECT_EQ(v.series[4].section.number("data-good"), 0);

  // No series at all still makes a page with the table.
  in.series.clear();
  in.table_header = {"setting"};
  in.table_rows = {{"PAUL"}};
  std::string page = tune::report_html(in);
  // No section is written, while the table and its row still are.
  EXPECT_EQ(page.find("<section"), std::string::npos);
  EXPECT_NE(page.find("<td>PAUL</td>"), std::string::npos);
}

}  // namespace
