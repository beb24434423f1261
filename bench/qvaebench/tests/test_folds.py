import unittest

from bench.qvaebench import folds, halves

# What qvae-tune --folds-out writes for a 3-fold rotation in two orders:
# good g0..g3, spam s0..s2.
ROTATION = """# qvae-tune folds k=3 rotation=yes orders=2
# sample\tlabel\tfold\tpositions\tpath
0\tgood\t0\t0,1\t/c/ham/g0
0\tgood\t1\t0,0\t/c/ham/g1
0\tgood\t2\t0,0\t/c/ham/g2
0\tgood\t0\t2,2\t/c/ham/g3
0\tspam\t0\t1,0\t/c/spam/s0
0\tspam\t1\t1,1\t/c/spam/s1
0\tspam\t2\t1,1\t/c/spam/s2
1\tgood\t0\t0,0\t/d/good/x0
1\tspam\t0\t1,1\t/d/spam/y0
"""

# The held-out split: two folds, the second scored.
SPLIT = """# qvae-tune folds k=2 rotation=no orders=2
# sample\tlabel\tfold\tpositions\tpath
0\tgood\t-\t-\t/c/ham/00001.bbb.eml
0\tgood\t1\t0,1\t/c/ham/00002.ccc.eml
0\tgood\t-\t-\t/c/ham/00003.aaa.eml
0\tgood\t1\t2,0\t/c/ham/00004.aab.eml
0\tspam\t-\t-\t/c/spam/00001.zzz.eml
0\tspam\t1\t1,2\t/c/spam/00002.abc.eml
"""


class ParseTest(unittest.TestCase):
    def test_reads_every_field_and_the_first_line(self):
        f = folds.parse(ROTATION)
        self.assertEqual((f.k, f.rotation, f.orders), (3, True, 2))
        self.assertEqual(f.samples(), [0, 1])
        self.assertEqual(f.mails[4], folds.Mail(0, "spam", 0, (1, 0), "/c/spam/s0"))
        s = folds.parse(SPLIT)
        self.assertFalse(s.rotation)
        self.assertEqual(s.mails[0], folds.Mail(0, "good", None, (), "/c/ham/00001.bbb.eml"))

    def test_a_path_keeps_its_tabs_and_blanks(self):
        text = "# qvae-tune folds k=2 rotation=yes orders=1\n0\tgood\t0\t0\t/a b/c\td\n0\tspam\t1\t0\t/s\n"
        self.assertEqual(folds.parse(text).mails[0].path, "/a b/c\td")

    def test_rejects_what_is_not_a_folds_text(self):
        bad = {
            "no first line": "0\tgood\t0\t0\t/p\n",
            "empty": "",
            "unknown label": ROTATION.replace("\tspam\t1\t1,1", "\tham\t1\t1,1"),
            "fold out of range": ROTATION.replace("\t2\t1,1\t/c/spam/s2", "\t3\t1,1\t/c/spam/s2"),
            "one place for two orders": ROTATION.replace("\t0,0\t/c/ham/g1", "\t0\t/c/ham/g1"),
            "two mails in one place": ROTATION.replace("\t2,2\t/c/ham/g3", "\t1,2\t/c/ham/g3"),
            "a gap in an order": ROTATION.replace("\t2,2\t/c/ham/g3", "\t3,2\t/c/ham/g3"),
            "missing field": ROTATION.replace("0\tgood\t1\t0,0\t/c/ham/g1", "0\tgood\t1\t/c/ham/g1"),
            "trained mail with a place": SPLIT.replace("\t-\t-\t/c/ham/00001", "\t-\t0\t/c/ham/00001"),
            "bad first line": ROTATION.replace("rotation=yes", "rotation=maybe"),
        }
        for why, text in bad.items():
            with self.subTest(why):
                with self.assertRaises(folds.FoldsError):
                    folds.parse(text)


class OrderTest(unittest.TestCase):
    def test_each_fold_in_each_order_and_what_it_learns(self):
        f = folds.parse(ROTATION)
        mails = f.sample(0)
        self.assertEqual([m.path[-2:] for m in folds.scored(mails, 0)], ["g0", "s0", "g3"])
        self.assertEqual([m.path[-2:] for m in folds.scored(mails, 0, 1)], ["s0", "g0", "g3"])
        self.assertEqual([m.path[-2:] for m in folds.trained(mails, 0)], ["g1", "g2", "s1", "s2"])
        self.assertEqual(folds.tested_folds(mails), [0, 1, 2])
        self.assertEqual([m.path for m in f.sample(1)], ["/d/good/x0", "/d/spam/y0"])

    def test_held_out_halves_keep_the_hash_order_and_take_further_orders(self):
        h = halves.from_folds("/c", folds.parse(SPLIT).sample(0))
        self.assertEqual(h.train_good, ["/c/ham/00001.bbb.eml", "/c/ham/00003.aaa.eml"])
        self.assertEqual(h.train_spam, ["/c/spam/00001.zzz.eml"])
        # By the hash field: aab, abc, ccc.
        self.assertEqual(h.test, [("/c/ham/00004.aab.eml", "ham"), ("/c/spam/00002.abc.eml", "spam"),
                                  ("/c/ham/00002.ccc.eml", "ham")])
        self.assertEqual((h.test_ham, h.test_spam, h.train_count), (2, 1, 3))
        # qvae-tune's second order: positions 1, 2, 0.
        self.assertEqual(h.orders, [[("/c/ham/00004.aab.eml", "ham"), ("/c/ham/00002.ccc.eml", "ham"),
                                     ("/c/spam/00002.abc.eml", "spam")]])

    def test_halves_want_one_scored_fold(self):
        with self.assertRaises(folds.FoldsError):
            halves.from_folds("/c", folds.parse(ROTATION).sample(0))


if __name__ == "__main__":
    unittest.main()
