/*
 * Renders the tuning results as one self-contained HTML page with inline SVG. report_html writes
 * the head and style, the notes, then one section per series in the given order: a score
 * histogram, a cost-by-threshold plot and, when both classes are present, a ROC plot. After the
 * sections comes the grid table. Each series' scores pass through mails_of first, so NaN reads as
 * 0 before sorting or binning. Every caller string is escaped, and data attributes carry numbers
 * in shortest round-trip form so a reader can compare them exactly. All three plots share one
 * frame, and a series' index makes its ROC clip-path id unique on the page.
 */
#include "tools/tune_report.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <numeric>
#include <string_view>

namespace tune {
namespace {

// 50 equal bins over [0,1]: fine enough that the bins on either side of a
// threshold in the grid's 0.02 steps hold only mails near it.
constexpr int kBins = 50;

// Every plot has the same frame, so the three line up in a row.
constexpr double kWidth = 420, kHeight = 240;
// Pixel bounds of the plotting area inside the kWidth by kHeight box; SVG y grows downward, so
// kBottom is where each y axis has its zero.
constexpr double kLeft = 56, kRight = 404, kTop = 28, kBottom = 190;

// Colours told apart with red-green colour blindness too.
constexpr const char* kGoodColour = "#1f77b4";
constexpr const char* kSpamColour = "#ff7f0e";

// For the page's own short texts (a line is cut at 511 bytes); caller text
// is appended whole.
void appendf(std::string* out, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void appendf(std::string* out, const char* fmt, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  // vsnprintf returns the length the full text would have had, so n can exceed the buffer; only
  // the bytes actually in buf (at most 511) are appended. A negative n, an encoding error, appends
  // nothing.
  if (n > 0) out->append(buf, std::min<size_t>(static_cast<size_t>(n), sizeof buf - 1));
}

// Replaces the five characters special in HTML text and in attribute values of either quote kind,
// so the result fits both places; every other byte passes unchanged.
std::string escape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Shortest text that reads back as the same value, so a reader of the data
// attributes compares exactly; a fixed %.6g falls short of some floats.
template <typename T>
std::string num(T v) {
  // to_chars without a precision gives the shortest round-trip text and writes no terminator, so
  // r.ptr marks the end.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

// Left edge of bin i, right edge of bin i - 1: edge(25) = 0.5, edge(kBins) = 1.
double edge(int i) { return static_cast<double>(i) / kBins; }

// Bins are closed on the right so that a mail scored exactly at a threshold
// on a bin edge sits left of the line, where its verdict (good: spam needs
// score > threshold) puts it.  The product s * kBins may round across an
// edge, so the guess is settled against the edges a reader sees.
int bin_of(float score) {
  // Zero, negatives and NaN all fail s > 0 and land in bin 0; 1 and above land in the last bin.
  // Example: 0.5 gives ceil(25) - 1 = 24, the bin (0.48, 0.5], left of a 0.5 threshold line; 0.51
  // gives ceil(25.5) - 1 = 25. The two loops then move b until edge(b) < s <= edge(b + 1) holds
  // against the same edge() values the bars are drawn with.
  double s = score;
  if (!(s > 0)) return 0;
  if (s >= 1) return kBins - 1;
  int b = static_cast<int>(std::ceil(s * kBins)) - 1;
  b = std::clamp(b, 0, kBins - 1);
  while (b > 0 && s <= edge(b)) --b;
  while (b < kBins - 1 && s > edge(b + 1)) ++b;
  return b;
}

// A series' mails with NaN read as 0, so sorting and binning stay defined.
struct Mails {
  std::vector<float> score;
  std::vector<char> spam;
  long good = 0, spamcount = 0;
};

// Pairs entries only up to the shorter of scores and spam; any surplus in the longer one is
// ignored. The class counts are the denominators of the ROC rates.
Mails mails_of(const ReportSeries& s) {
  Mails m;
  size_t n = std::min(s.scores.size(), s.spam.size());
  m.score.reserve(n);
  m.spam.reserve(n);
  for (size_t i = 0; i < n; i++) {
    m.score.push_back(std::isnan(s.scores[i]) ? 0.0f : s.scores[i]);
    m.spam.push_back(s.spam[i] ? 1 : 0);
    (s.spam[i] ? m.spamcount : m.good)++;
  }
  return m;
}

struct RocPoint {
  float threshold;
  double fpr, tpr;
};

// Requires both classes present.
std::vector<RocPoint> roc_points(const Mails& m) {
  // Indices sorted by descending score, so walking them lowers the threshold step by step.
  std::vector<size_t> order(m.score.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return m.score[a] > m.score[b]; });
  std::vector<RocPoint> points;
  long fp = 0, tp = 0;
  for (size_t i = 0; i < order.size();) {
    float t = m.score[order[i]];
    // The point is recorded before mails scoring exactly t are counted, so its rates count only
    // scores strictly above t: the verdicts at threshold t. Example: spam 0.9, good 0.9, good 0.1
    // gives (0.9: 0, 0) and (0.1: 0.5, 1).
    points.push_back({t, static_cast<double>(fp) / m.good, static_cast<double>(tp) / m.spamcount});
    // All mails sharing the score t are added together, giving one point per distinct score.
    for (; i < order.size() && m.score[order[i]] == t; i++) (m.spam[order[i]] ? tp : fp)++;
  }
  return points;
}

// Maps data coordinates onto the common frame.
struct Frame {
  // x maps [xlo, xhi] linearly onto [kLeft, kRight]; y is flipped so ylo lands on kBottom and yhi
  // on kTop. Each range must have nonzero width.
  double xlo, xhi, ylo, yhi;
  double x(double v) const { return kLeft + (v - xlo) / (xhi - xlo) * (kRight - kLeft); }
  double y(double v) const { return kBottom - (v - ylo) / (yhi - ylo) * (kBottom - kTop); }
};

// `extra` goes into the tag unchanged, so it must be ready-made attributes; the label is escaped
// for both the aria-label and the heading. The caller closes the element with "</svg>".
void svg_open(std::string* out, const char* cls, const std::string& extra, const std::string& label) {
  appendf(out, "<svg class=\"plot %s\" width=\"%g\" height=\"%g\" viewBox=\"0 0 %g %g\" role=\"img\"", cls,
          kWidth, kHeight, kWidth, kHeight);
  *out += extra;
  *out += " aria-label=\"" + escape(label) + "\">\n";
  appendf(out, "<text x=\"%g\" y=\"16\" class=\"heading\">%s</text>\n", kLeft, escape(label).c_str());
  appendf(out, "<rect x=\"%g\" y=\"%g\" width=\"%g\" height=\"%g\" class=\"frame\"/>\n", kLeft, kTop,
          kRight - kLeft, kBottom - kTop);
}

void x_tick(std::string* out, double px, const std::string& text) {
  appendf(out, "<line x1=\"%.1f\" y1=\"%g\" x2=\"%.1f\" y2=\"%g\" class=\"tick\"/>", px, kBottom, px,
          kBottom + 4);
  appendf(out, "<text x=\"%.1f\" y=\"%g\" text-anchor=\"middle\">%s</text>\n", px, kBottom + 16,
          escape(text).c_str());
}

void y_tick(std::string* out, double py, const std::string& text) {
  // The label is right-aligned 6 px left of the frame and moved down 4 px so its text sits centred
  // on the tick.
  appendf(out, "<line x1=\"%g\" y1=\"%.1f\" x2=\"%g\" y2=\"%.1f\" class=\"tick\"/>", kLeft - 4, py, kLeft,
          py);
  appendf(out, "<text x=\"%g\" y=\"%.1f\" text-anchor=\"end\">%s</text>\n", kLeft - 6, py + 4,
          escape(text).c_str());
}

void axis_labels(std::string* out, const char* xlabel, const char* ylabel) {
  // The y label is turned a quarter turn counterclockwise about a point 14 px from the left,
  // centred on the frame's height.
  appendf(out, "<text x=\"%g\" y=\"%g\" text-anchor=\"middle\">%s</text>\n", (kLeft + kRight) / 2,
          kHeight - 14, xlabel);
  appendf(out, "<text transform=\"translate(14 %g) rotate(-90)\" text-anchor=\"middle\">%s</text>\n",
          (kTop + kBottom) / 2, ylabel);
}

void threshold_line(std::string* out, const Frame& f, float threshold) {
  double px = f.x(threshold);
  // The exact value goes into data-threshold; the tooltip shows a rounded %g.
  appendf(out, "<line class=\"threshold\" data-threshold=\"%s\" x1=\"%.1f\" y1=\"%g\" x2=\"%.1f\" y2=\"%g\">",
          num(threshold).c_str(), px, kTop, px, kBottom);
  appendf(out, "<title>threshold %g</title></line>\n", threshold);
}

std::string short_text(double v) {
  char buf[32];
  // %g gives at most six significant digits and drops trailing zeros: 0.1 reads "0.1", 1000 reads
  // "1000".
  std::snprintf(buf, sizeof buf, "%g", v);
  return buf;
}

void histogram(std::string* out, const Mails& m, float threshold) {
  // count[0] holds good mails per bin, count[1] spam.
  long count[2][kBins] = {};
  for (size_t i = 0; i < m.score.size(); i++) count[m.spam[i] ? 1 : 0][bin_of(m.score[i])]++;
  long most = 0;
  for (auto& row : count) most = std::max(most, *std::max_element(row, row + kBins));
  // A log scale keeps one good mail beside a thousand spam visible: an
  // administrator looks for the few, not the bulk.
  Frame f{0, 1, 0, std::log10(1.0 + std::max(most, 9L))};
  svg_open(out, "histogram", "", "Scores of good and spam mail");
  // Ticks at 1, 10, 100, ... up to the largest count, each at its log10(1 + c) height; with no
  // mails at all one tick at 1 is still drawn.
  for (double c = 1; c <= std::max(most, 1L); c *= 10) y_tick(out, f.y(std::log10(1 + c)), short_text(c));
  y_tick(out, f.y(0), "0");
  for (int i = 0; i <= 10; i++) x_tick(out, f.x(i / 10.0), short_text(i / 10.0));
  // Half a bin's width: good bars fill the left half of each bin and spam bars the right, so the
  // two classes stand side by side.
  double half = (f.x(edge(1)) - f.x(0)) / 2;
  for (int cls = 0; cls < 2; cls++) {
    const char* name = cls ? "spam" : "good";
    for (int b = 0; b < kBins; b++) {
      long c = count[cls][b];
      double top = f.y(std::log10(1.0 + c));
      appendf(out,
              "<rect class=\"bar %s\" data-lo=\"%s\" data-hi=\"%s\" data-count=\"%ld\" x=\"%.2f\" "
              "y=\"%.2f\" width=\"%.2f\" height=\"%.2f\" fill=\"%s\">",
              name, num(edge(b)).c_str(), num(edge(b + 1)).c_str(), c, f.x(edge(b)) + cls * half, top, half,
              kBottom - top, cls ? kSpamColour : kGoodColour);
      // Bin 0 also holds a score of exactly 0 (and anything below), so its range is shown closed
      // on the left; the others are half-open like bin_of.
      appendf(out, "<title>%s, score in %c%g, %g]: %ld</title></rect>\n", name, b ? '(' : '[', edge(b),
              edge(b + 1), c);
    }
  }
  threshold_line(out, f, threshold);
  appendf(out, "<rect x=\"%g\" y=\"7\" width=\"10\" height=\"10\" fill=\"%s\"/>", kRight - 100, kGoodColour);
  appendf(out, "<text x=\"%g\" y=\"16\">good</text>", kRight - 86);
  appendf(out, "<rect x=\"%g\" y=\"7\" width=\"10\" height=\"10\" fill=\"%s\"/>", kRight - 46, kSpamColour);
  appendf(out, "<text x=\"%g\" y=\"16\">spam</text>\n", kRight - 32);
  axis_labels(out, "score (bins of 0.02)", "log10(1 + mails)");
  *out += "</svg>\n";
}

// A round step (1, 2 or 5 times a power of ten) giving at most five ticks
// up to `most`, so the labels stay short.
double tick_step(double most) {
  // Example: most 37 gives a base step of 1; 37, 18.5 and 7.4 ticks are too many, so 10 is chosen
  // (ticks 0 to 30). most 1 gives base 0.1 and then 0.2. most must be above 0, which cost_plot
  // ensures.
  double step = std::pow(10.0, std::floor(std::log10(most / 5)));
  for (double m : {1.0, 2.0, 5.0, 10.0})
    if (most / (step * m) <= 5) return step * m;
  return step * 10;
}

void cost_plot(std::string* out, const ReportSeries& s, double fp_weight) {
  const auto& pts = s.cost_by_threshold;
  svg_open(out, "cost", "", "Cost by threshold");
  char ylabel[64];
  std::snprintf(ylabel, sizeof ylabel, "cost = %g FP + FN", fp_weight);
  if (pts.empty()) {
    appendf(out, "<text x=\"%g\" y=\"%g\" text-anchor=\"middle\">no rows</text>\n", (kLeft + kRight) / 2,
            (kTop + kBottom) / 2);
    axis_labels(out, "threshold", ylabel);
    *out += "</svg>\n";
    return;
  }
  // The range is seeded with the series' threshold, so its line stays inside the frame even when
  // no row has that threshold.
  double tlo = s.threshold, thi = s.threshold, most = 0;
  for (const auto& [t, c] : pts) {
    tlo = std::min<double>(tlo, t);
    thi = std::max<double>(thi, t);
    most = std::max(most, c);
  }
  // All-zero (or NaN) costs would give the y range no height; 1 gives it one.
  if (!(most > 0)) most = 1;
  // Example: thresholds 0.5 to 0.98 give a pad of 0.0192; a single threshold still gets 0.01 on
  // each side.
  double pad = std::max(0.01, (thi - tlo) * 0.04);
  Frame f{tlo - pad, thi + pad, 0, most * 1.05};
  for (int i = 0; i <= 4; i++) {
    double t = tlo + (thi - tlo) * i / 4;
    x_tick(out, f.x(t), short_text(t));
  }
  double step = tick_step(most);
  for (int i = 0; i * step <= most * 1.05; i++) y_tick(out, f.y(i * step), short_text(i * step));
  *out += "<polyline class=\"cost-line\" fill=\"none\" points=\"";
  for (const auto& [t, c] : pts) appendf(out, "%.2f,%.2f ", f.x(t), f.y(c));
  *out += "\"/>\n";
  threshold_line(out, f, s.threshold);
  for (const auto& [t, c] : pts) {
    appendf(out,
            "<circle class=\"cost\" data-threshold=\"%s\" data-cost=\"%s\" cx=\"%.2f\" cy=\"%.2f\" "
            "r=\"3\">",
            num(t).c_str(), num(c).c_str(), f.x(t), f.y(c));
    appendf(out, "<title>threshold %g: cost %g</title></circle>\n", t, c);
  }
  axis_labels(out, "threshold", ylabel);
  *out += "</svg>\n";
}

void roc_plot(std::string* out, const Mails& m, float threshold, size_t index) {
  std::vector<RocPoint> pts = roc_points(m);
  long fp = 0, tp = 0;
  // Same verdict rule as the rows: spam when the score is above the threshold.
  for (size_t i = 0; i < m.score.size(); i++)
    if (m.score[i] > threshold) (m.spam[i] ? tp : fp)++;
  double at_fpr = static_cast<double>(fp) / m.good, at_tpr = static_cast<double>(tp) / m.spamcount;
  // Points run from high thresholds down, so tpr never decreases along them; this finds the lowest
  // false-positive rate that catches 90 % of spam.
  auto caught = std::find_if(pts.begin(), pts.end(), [](const RocPoint& p) { return p.tpr >= 0.9; });
  // The x axis takes the smallest of 0.05, 0.1, 0.2 and 0.5 covering both the marked threshold and
  // that 90 % point, else 1. Example: at_fpr 0.01 and 0.07 needed give 0.1.
  double need = std::max(at_fpr, caught == pts.end() ? 1.0 : caught->fpr);
  double fmax = 1;
  for (double bound : {0.05, 0.1, 0.2, 0.5}) {
    if (need <= bound) {
      fmax = bound;
      break;
    }
  }
  Frame f{0, fmax, 0, 1};
  svg_open(out, "roc", " data-fpr-max=\"" + num(fmax) + "\"", "ROC, low false-positive end");
  // The clip rect reaches a few pixels past the frame so markers and the thick line at its edges
  // are not cut off.
  appendf(out,
          "<defs><clipPath id=\"roc-clip-%zu\"><rect x=\"%g\" y=\"%g\" width=\"%g\" height=\"%g\"/>"
          "</clipPath></defs>\n",
          index, kLeft, kTop - 3, kRight - kLeft + 3, kBottom - kTop + 6);
  for (int i = 0; i <= 5; i++) x_tick(out, f.x(fmax * i / 5), short_text(100 * fmax * i / 5) + " %");
  for (int i = 0; i <= 4; i++) y_tick(out, f.y(i / 4.0), short_text(100 * i / 4.0) + " %");
  // The drawing stops at the first point past the axis (clipped there); the
  // data keep the whole curve.
  *out += "<polyline class=\"roc\" fill=\"none\" data-points=\"";
  for (const RocPoint& p : pts) *out += num(p.threshold) + "," + num(p.fpr) + "," + num(p.tpr) + " ";
  appendf(out, "\" clip-path=\"url(#roc-clip-%zu)\" points=\"", index);
  for (const RocPoint& p : pts) {
    appendf(out, "%.2f,%.2f ", f.x(p.fpr), f.y(p.tpr));
    // The point past the axis is appended before the loop stops, so the line runs out to the frame
    // edge where the clip cuts it.
    if (p.fpr > fmax) break;
  }
  *out += "\"/>\n";
  appendf(out,
          "<circle class=\"roc-at-threshold\" data-threshold=\"%s\" data-fpr=\"%s\" data-tpr=\"%s\" "
          "cx=\"%.2f\" cy=\"%.2f\" r=\"4\">",
          num(threshold).c_str(), num(at_fpr).c_str(), num(at_tpr).c_str(), f.x(at_fpr), f.y(at_tpr));
  appendf(out, "<title>threshold %g: %g %% of good mail flagged, %g %% of spam caught</title></circle>\n",
          threshold, 100 * at_fpr, 100 * at_tpr);
  axis_labels(out, "false-positive rate (good mail flagged)", "true-positive rate (spam caught)");
  *out += "</svg>\n";
}

void series_section(std::string* out, const ReportSeries& s, size_t index, double fp_weight) {
  Mails m = mails_of(s);
  // The counts are recomputed from the series' own scores at its threshold, not taken from the
  // grid rows.
  long fp = 0, fn = 0;
  float top_good = 0;
  bool any_good = false;
  for (size_t i = 0; i < m.score.size(); i++) {
    bool flagged = m.score[i] > s.threshold;
    if (m.spam[i]) {
      fn += !flagged;
    } else {
      fp += flagged;
      // any_good tells "no good mail" apart from a highest good score of 0.
      top_good = any_good ? std::max(top_good, m.score[i]) : m.score[i];
      any_good = true;
    }
  }
  double cost = fp_weight * fp + fn;
  *out += std::string("<section class=\"series ") + (s.chosen ? "chosen" : "runner-up") + "\"";
  *out += " data-label=\"" + escape(s.label) + "\" data-threshold=\"" + num(s.threshold) + "\"";
  appendf(out, " data-good=\"%ld\" data-spam=\"%ld\" data-fp=\"%ld\" data-fn=\"%ld\" data-cost=\"%s\">\n",
          m.good, m.spamcount, fp, fn, num(cost).c_str());
  *out += std::string("<h2>") + (s.chosen ? "Recommended: " : "Runner-up: ") + escape(s.label) + "</h2>\n";
  appendf(out,
          "<p>Threshold %g: %ld of %ld good mails score above it (false positives), %ld of %ld spam at "
          "or below it (false negatives); cost %g.",
          s.threshold, fp, m.good, fn, m.spamcount, cost);
  if (any_good) appendf(out, " Highest good score: %g.", top_good);
  *out += "</p>\n<div class=\"plots\">\n";
  histogram(out, m, s.threshold);
  cost_plot(out, s, fp_weight);
  // roc_points and roc_plot divide by both class counts, so the curve is drawn only when each
  // class has a mail.
  if (m.good > 0 && m.spamcount > 0)
    roc_plot(out, m, s.threshold, index);
  else
    *out += "<p class=\"no-roc\">No ROC curve: it needs both good and spam mails.</p>\n";
  *out += "</div>\n</section>\n";
}

void grid_table(std::string* out, const ReportInput& in) {
  *out += "<table class=\"grid\">\n<thead><tr>";
  for (const std::string& h : in.table_header) *out += "<th>" + escape(h) + "</th>";
  *out += "</tr></thead>\n<tbody>\n";
  for (size_t r = 0; r < in.table_rows.size(); r++) {
    *out += static_cast<int>(r) == in.highlight_row ? "<tr class=\"highlight\">" : "<tr>";
    for (const std::string& cell : in.table_rows[r]) *out += "<td>" + escape(cell) + "</td>";
    *out += "</tr>\n";
  }
  *out += "</tbody>\n</table>\n";
}

// Inline styles keep the page a single file with no outside resources.
constexpr const char* kStyle =
    "body{font-family:sans-serif;margin:1.5em;color:#222}"
    "section.series{border-top:1px solid #bbb;margin-top:1.5em}"
    "section.chosen h2{color:#063}"
    ".plots{display:flex;flex-wrap:wrap;gap:1em;align-items:flex-start}"
    "svg text{font-size:11px;fill:#222}"
    "svg .frame{fill:none;stroke:#888}"
    "svg .tick{stroke:#888}"
    "svg .threshold{stroke:#000;stroke-width:1.5;stroke-dasharray:5 3}"
    "svg .heading{font-weight:bold}"
    "svg polyline{fill:none}svg polyline.cost-line{stroke:#444;stroke-width:1.5}"
    "svg polyline.roc{stroke:#063;stroke-width:2.5}"
    "svg circle.cost{fill:#444}"
    "svg circle.roc-at-threshold{fill:#c00}"
    "table.grid{border-collapse:collapse;margin-top:2em;font-size:13px}"
    "table.grid th,table.grid td{border:1px solid #ccc;padding:2px 6px;text-align:right}"
    "table.grid tr.highlight{background:#dfd;font-weight:bold}";

}  // namespace

std::string report_html(const ReportInput& in) {
  std::string out = "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n";
  out += "<title>" + escape(in.title) + "</title>\n<style>" + kStyle + "</style>\n</head>\n<body>\n";
  out += "<h1>" + escape(in.title) + "</h1>\n";
  for (const std::string& note : in.notes) out += "<p class=\"note\">" + escape(note) + "</p>\n";
  // The series' position doubles as the ROC clip-path suffix.
  for (size_t i = 0; i < in.series.size(); i++) series_section(&out, in.series[i], i, in.fp_weight);
  grid_table(&out, in);
  out += "</body>\n</html>\n";
  return out;
}

}  // namespace tune
