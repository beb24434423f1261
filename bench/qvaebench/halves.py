"""A sample divided into the training half and the held-out test half, as
qvae-tune divides it without rotation (two folds: mail i of a class in fold
i mod 2, the second fold scored).

The test half goes to both filters in one fixed arrival order: by the hash
field of the file names (NNNNN.<hash>.eml), which mixes ham and spam evenly
and is the same everywhere; further orders are qvae-tune's (--orders).
"""
import os
import shutil
from dataclasses import dataclass

from . import folds as foldsmod


def hash_key(path):
    """The sort key of the fixed order: the second dot-separated field of
    the file name, then the path."""
    name = os.path.basename(path)
    parts = name.split(".")
    return (parts[1] if len(parts) > 1 else "").encode(), path.encode()


@dataclass
class Halves:
    corpus: str
    train_good: list
    train_spam: list
    test: list          # (path, "ham" or "spam") in the fixed order
    orders: list        # the test half in qvae-tune's orders 2, 3, ...: lists like test

    @property
    def test_ham(self):
        return sum(1 for _, label in self.test if label == "ham")

    @property
    def test_spam(self):
        return sum(1 for _, label in self.test if label == "spam")

    @property
    def train_count(self):
        return len(self.train_good) + len(self.train_spam)

    def bytes(self, which):
        paths = self.train_spam + self.train_good if which == "train" else [p for p, _ in self.test]
        return sum(os.path.getsize(p) for p in paths)

    def write_lists(self, work):
        """test.list (path TAB label), test.paths, and train/good and
        train/spam holding a copy of the training half."""
        write_list(os.path.join(work, "test.list"), self.test)
        with open(os.path.join(work, "test.paths"), "w") as f:
            f.write("".join(p + "\n" for p, _ in self.test))
        for folder, paths in (("good", self.train_good), ("spam", self.train_spam)):
            dst = os.path.join(work, "train", folder)
            os.makedirs(dst)
            for p in paths:
                shutil.copy(p, dst)
        return os.path.join(work, "train")


def write_list(path, mails):
    with open(path, "w") as f:
        f.write("".join("%s\t%s\n" % m for m in mails))


def from_folds(corpus, mails):
    """Halves of one sample's exported held-out split."""
    tested = foldsmod.tested_folds(mails)
    if len(tested) != 1:
        raise foldsmod.FoldsError("the held-out split scores one fold, not %d" % len(tested))
    train = foldsmod.trained(mails, tested[0])
    label = {"good": "ham", "spam": "spam"}
    scored = foldsmod.scored(mails, tested[0])
    test = sorted(((m.path, label[m.label]) for m in scored), key=lambda t: hash_key(t[0]))
    orders = [[(m.path, label[m.label]) for m in foldsmod.scored(mails, tested[0], o)]
              for o in range(1, len(scored[0].positions) if scored else 0)]
    return Halves(corpus, [m.path for m in train if m.label == "good"],
                  [m.path for m in train if m.label == "spam"], test, orders)


def load(tune, corpus, orders=1):
    """The halves of the corpus folder (ham/ and spam/), by qvae-tune."""
    folds, _ = foldsmod.export(tune, [(os.path.join(corpus, "ham"), os.path.join(corpus, "spam"))],
                               orders=orders)
    return from_folds(corpus, folds.sample(0))
