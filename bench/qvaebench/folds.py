"""The folds qvae-tune replays, read from its --folds-out text.

Nothing here divides a sample or orders its mails: qvae-tune writes, for
every mail, its label, the fold it is scored in and its place in that
fold's arrival order for each order, and the replays of bogofilter and of
the daemon take them from there.
"""
import os
import subprocess
import tempfile
from dataclasses import dataclass


class FoldsError(Exception):
    pass


@dataclass(frozen=True)
class Mail:
    sample: int
    label: str          # "good" or "spam"
    fold: int           # the fold it is scored in; None when only trained on
    positions: tuple    # its place in that fold's arrival order, per order
    path: str


@dataclass
class Folds:
    k: int
    rotation: bool
    orders: int
    mails: list         # in qvae-tune's order: each sample's good mails, then its spam

    def sample(self, number):
        return [m for m in self.mails if m.sample == number]

    def samples(self):
        return sorted({m.sample for m in self.mails})


def parse(text):
    """Folds from the text of qvae-tune --folds-out; FoldsError when it is
    not that text."""
    lines = text.splitlines()
    if not lines or not lines[0].startswith("# qvae-tune folds "):
        raise FoldsError("not a folds text of qvae-tune")
    head = {}
    for item in lines[0][len("# qvae-tune folds "):].split():
        key, _, value = item.partition("=")
        head[key] = value
    try:
        k, orders = int(head["k"]), int(head["orders"])
        rotation = {"yes": True, "no": False}[head["rotation"]]
    except (KeyError, ValueError) as e:
        raise FoldsError("bad first line: %s" % lines[0]) from e
    mails = []
    for number, line in enumerate(lines[1:], start=2):
        if not line or line.startswith("#"):
            continue
        fields = line.split("\t", 4)
        if len(fields) != 5:
            raise FoldsError("line %d: %d fields, 5 wanted" % (number, len(fields)))
        sample, label, fold, positions, path = fields
        if label not in ("good", "spam"):
            raise FoldsError("line %d: label %r" % (number, label))
        try:
            if fold == "-":
                if positions != "-":
                    raise ValueError("a mail only trained on has no place in an order")
                fold_n, places = None, ()
            else:
                fold_n = int(fold)
                places = tuple(int(p) for p in positions.split(","))
                if not 0 <= fold_n < k or len(places) != orders or min(places) < 0:
                    raise ValueError("fold or places out of range")
            mails.append(Mail(int(sample), label, fold_n, places, path))
        except ValueError as e:
            raise FoldsError("line %d: %s" % (number, e)) from e
    folds = Folds(k, rotation, orders, mails)
    for s in folds.samples():
        for f in range(k):
            for o in range(orders):
                places = sorted(m.positions[o] for m in folds.sample(s) if m.fold == f)
                if places != list(range(len(places))):
                    raise FoldsError("sample %d fold %d order %d: places are not 0 to n - 1" % (s, f, o + 1))
    return folds


def scored(mails, fold, order=0):
    """The mails of `fold` in the arrival order numbered `order` (from 0)."""
    return sorted((m for m in mails if m.fold == fold), key=lambda m: m.positions[order])


def trained(mails, fold):
    """The mails a replay of `fold` learns first, in qvae-tune's order."""
    return [m for m in mails if m.fold != fold]


def tested_folds(mails):
    return sorted({m.fold for m in mails if m.fold is not None})


def export(tune, samples, k=None, orders=1, extra=(), quiet=True):
    """Runs qvae-tune with --folds-out and returns (Folds, its standard
    output).  samples: (good folder, spam folder) pairs; k: k-fold rotation,
    None for the held-out split.  extra: further options; with none, only
    the folds are written (--folds-only)."""
    with tempfile.TemporaryDirectory(prefix="qvaebench-folds.") as tmp:
        out = os.path.join(tmp, "folds.tsv")
        cmd = [tune, "--folds-out", out]
        if k is not None:
            cmd += ["-k", str(k)]
        if orders > 1:
            cmd += ["-o", str(orders)]
        if quiet:
            cmd.append("-q")
        cmd += list(extra) if extra else ["--folds-only"]
        for good, spam in samples:
            cmd += ["--good", good, "--spam", spam]
        r = subprocess.run(cmd, capture_output=True, text=True)
        if r.returncode != 0:
            raise FoldsError("%s failed: %s" % (" ".join(cmd), r.stderr.strip()))
        with open(out, encoding="utf-8", errors="surrogateescape") as f:
            return parse(f.read()), r.stdout
