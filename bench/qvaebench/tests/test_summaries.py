import unittest

from bench.qvaebench import daemon, evaluate, kfold, stats, tables


class StatsTest(unittest.TestCase):
    def test_summary_and_figures(self):
        cases = [
            # values, format, summary, figure
            (["3", "1", "2"], "%.1f", (2.0, 1.0, 3.0), "2.0 (1.0–3.0)"),
            ([4, 1, 3, 2], "%.2f", (2.5, 1.0, 4.0), "2.50 (1.00–4.00)"),
            (["0.5"], "%.3f", (0.5, 0.5, 0.5), "0.500"),
            ([7, 7], "%.1f", (7.0, 7.0, 7.0), "7.0"),
            (["10", "9.5", "100"], "%.1f", (10.0, 9.5, 100.0), "10.0 (9.5–100.0)"),
        ]
        for values, fmt, summary, figure in cases:
            with self.subTest(values=values):
                self.assertEqual(stats.summary(values), summary)
                self.assertEqual(stats.fig(values, fmt), figure)
        with self.assertRaises(ValueError):
            stats.summary([])

    def test_ratios(self):
        self.assertEqual(stats.div(1500, 3), "500.00")
        self.assertEqual(stats.div("1", "0"), "-")
        self.assertEqual(stats.pct(3, 1250), "0.24 %")


class TableTest(unittest.TestCase):
    def test_markdown_lines(self):
        self.assertEqual(tables.table(["", "a", "b"], [["x", 1, "2 (1–3)"], ["y", "", 0]]),
                         ["| | a | b |", "|---|---|---|", "| x | 1 | 2 (1–3) |", "| y | | 0 |"])
        self.assertEqual(tables.table(["s", "FP"], [["c", 3]], ["", "r"]), ["| s | FP |", "|---|---:|", "| c | 3 |"])
        for header, rows, align in ((["a", "b"], [["only one"]], None), (["a"], [], ["", "r"])):
            with self.subTest(header=header, rows=rows):
                with self.assertRaises(ValueError):
                    tables.table(header, rows, align)

    def test_report_keeps_what_it_says(self):
        import io
        import os
        import tempfile
        out = io.StringIO()
        r = tables.Report(out)
        r.say("one", "", "two")
        self.assertEqual(out.getvalue(), "one\n\ntwo\n")
        with tempfile.TemporaryDirectory() as d:
            r.write(os.path.join(d, "r.md"))
            with open(os.path.join(d, "r.md")) as f:
                self.assertEqual(f.read(), "one\n\ntwo\n")


class CountTest(unittest.TestCase):
    def test_accuracy_rows_count_unsure_as_not_spam(self):
        verdicts = [("ham", "spam"), ("ham", "ham"), ("ham", "unsure"), ("spam", "unsure"), ("spam", "ham"),
                    ("spam", "spam")]
        self.assertEqual(evaluate.confusion(verdicts), (1, 2, 1, 1))
        self.assertEqual(evaluate.accuracy_row("x", verdicts, 3, 3),
                         ["x", 1, "33.33 %", 2, "66.67 %", 12, "1 ham, 1 spam"])
        self.assertEqual(evaluate.accuracy_row("y", [("ham", "ham"), ("spam", "spam")], 1, 1),
                         ["y", 0, "0.00 %", 0, "0.00 %", 0, "–"])

    def test_better_cut_by_cost_then_false_positives(self):
        cases = [
            ({">=": (3, 6, 36), ">": (2, 12, 32)}, ">"),
            ({">=": (1, 10, 20), ">": (2, 0, 20)}, ">="),
            ({">=": (2, 0, 20), ">": (1, 10, 20)}, ">"),
            ({">=": (1, 5, 15), ">": (1, 5, 15)}, ">="),
        ]
        for cuts, better in cases:
            with self.subTest(cuts=cuts):
                self.assertEqual(evaluate.better_cut(cuts)[0], better)

    def test_bogofilter_fold_errors_by_cut(self):
        scores = [("good", 0.5), ("good", 0.2), ("spam", 0.5), ("spam", 0.5000002), ("spam", 0.9)]
        self.assertEqual(kfold.errors(scores, ">="), (1, 0))
        self.assertEqual(kfold.errors(scores, ">"), (0, 1))


class ParseOutputTest(unittest.TestCase):
    def test_the_one_row_of_qvae_tune(self):
        text = ("  GARY S_BGSTRENGTH=0.3 ...\n  threshold    FP    FN   cost    AUC  =0.5\n"
                "       0.65     0    25     25 0.9993   188\n")
        self.assertEqual(kfold.tune_row(text), (0, 25))
        with self.assertRaises(kfold.KfoldError):
            kfold.tune_row(text + "       0.9     1    30     40 0.9993   188\n")

    def test_settings_become_one_point_of_qvae_tune(self):
        shipped = {"APPROACH": "GARY", "THRESHOLD": "0.65", "S_BGSTRENGTH": "0.3", "X_BGPROBABILITY": "0.7",
                   "TOKENIZER": "MIME", "D_MINDEVIATION": "0.425", "ORIGINWORDS": "YES"}
        self.assertEqual(kfold.tune_args(shipped), ["-a", "gary", "-t", "0.65", "-T", "mime", "-V", "evidence", "-S",
                                                    "0.3", "-X", "0.7", "-D", "0.425", "-E", "no"])
        self.assertEqual(kfold.tune_args({}), ["-a", "paul", "-t", "0.9"])

    def test_qvae_bench_result_line(self):
        out = "qvae-bench: ...\nRESULT mails=3 conns=1 mails_per_s=12.50 corrected=1\n"
        self.assertEqual(daemon.result_fields(out), {"mails": "3", "conns": "1", "mails_per_s": "12.50",
                                                     "corrected": "1"})
        with self.assertRaises(daemon.DaemonError):
            daemon.result_fields("nothing\n")


if __name__ == "__main__":
    unittest.main()
