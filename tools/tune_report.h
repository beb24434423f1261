// The page qvae-tune writes beside its table: for the recommended setting
// and its runners-up, where the good and the spam mails scored, what each
// threshold of the grid cost, and the ROC curve at the low false-positive
// end.  An administrator choosing a threshold sees the good mails that sit
// near it, which a single error count hides.
//
// The page is one self-contained HTML file (inline SVG, no script, no
// external reference), so it can be mailed or opened offline.  The plotted
// data also sit in attributes, so a program can read the plots back:
//
//   <section class="series chosen|runner-up"> per series, in input order,
//     data-label, data-threshold, data-good, data-spam (mails of each class),
//     data-fp (good above the threshold), data-fn (spam at or below it),
//     data-cost (fp_weight * fp + fn).
//   <svg class="plot histogram">: per bin (50 of 0.02) and class one
//     <rect class="bar good|spam" data-lo data-hi data-count>; bins are
//     (lo, hi], the first [0, hi]; and <line class="threshold" data-threshold>.
//   <svg class="plot cost">: per (threshold, cost) one
//     <circle class="cost" data-threshold data-cost>, and the threshold line
//     when there is a point.
//   <svg class="plot roc" data-fpr-max>: <polyline class="roc" data-points>,
//     the points as "threshold,fpr,tpr" separated by blanks, and
//     <circle class="roc-at-threshold" data-threshold data-fpr data-tpr>.
//     Drawn only when both classes have mails; else a <p class="no-roc">.
//   <table class="grid">: the grid, the recommended row <tr class="highlight">.
//
// Numbers in data attributes are the shortest text that reads back as the
// same value (a float as a float), so they compare exactly.
#ifndef QVAE_TOOLS_TUNE_REPORT_H_
#define QVAE_TOOLS_TUNE_REPORT_H_

#include <string>
#include <utility>
#include <vector>

namespace tune {

// One setting's replay, for the plots.
struct ReportSeries {
  std::string label;                                        // the setting as the grid table names it
  bool chosen = false;                                      // the recommendation; the others are runners-up
  float threshold = 0.5f;                                   // a mail is spam when score > threshold
  std::vector<float> scores;                                // every scored mail, all samples pooled, in [0,1]
  std::vector<char> spam;                                   // 1 where that mail is spam (same length)
  std::vector<std::pair<float, double>> cost_by_threshold;  // (threshold, cost), ascending
};

struct ReportInput {
  std::string title;                      // e.g. "qvae-tune: 2 samples, 5-fold"
  std::vector<std::string> notes;         // lines shown under the title
  double fp_weight = 10;                  // cost = fp_weight * FP + FN
  std::vector<ReportSeries> series;       // the chosen one first, then runners-up
  std::vector<std::string> table_header;  // the grid table
  std::vector<std::vector<std::string>> table_rows;
  int highlight_row = -1;  // the recommended row of the table; -1: none
};

// The page for `in`; all text is escaped.  Where scores and spam differ in
// length, the mails are the first min(sizes) of both.  A NaN score counts
// as 0; scores outside [0,1] fall into the end bins of the histogram.
//
// ROC: the threshold t sweeps the distinct scores from the highest down, a
// mail flagged when its score > t, so equal scores move the curve in one
// step; the last point is at t = the lowest score (the way on to (1,1)
// lies far beyond the low false-positive end plotted).  Its x axis runs
// from 0 to 5 % of the good mails, widened to 10, 20, 50 or 100 % until it
// holds the point where 90 % of the spam is caught and the series' own
// threshold.
std::string report_html(const ReportInput& in);

}  // namespace tune

#endif  // QVAE_TOOLS_TUNE_REPORT_H_
