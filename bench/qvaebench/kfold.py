"""The shipped settings beside bogofilter, k-fold, on every labelled
sample.

For each sample, qvae-tune replays the scoring settings of the example
file in a k-fold rotation, each scored mail counted in by its verdict, and
writes its folds (--folds-out); bogofilter is then replayed over those
folds in the same arrival orders.  Each scored mail is registered as the
daemon saves it, in two ways:

  by verdict   bogofilter -u with its cut-off at 0.5 (">=") or a hair above
               (">"), so that every mail is registered by its verdict;
  corrected    every mail registered by its label after it is scored, as if
               every wrong verdict were returned at once; one replay serves
               both cuts, since the score does not depend on the cut.
"""
import concurrent.futures
import os
import re
import tempfile

from . import bogofilter as bf
from . import folds as foldsmod
from .tables import table

SHOWN = ("APPROACH", "THRESHOLD", "S_BGSTRENGTH", "X_BGPROBABILITY", "TOKENIZER", "D_MINDEVIATION", "ORIGINWORDS")


class KfoldError(Exception):
    pass


def settings(conf):
    keys = {}
    with open(conf, encoding="utf-8") as f:
        for line in f:
            m = re.match(r"^([A-Z_]+)=(.*)$", line.strip())
            if m:
                keys[m.group(1)] = m.group(2)
    return keys


def tune_args(keys):
    """qvae-tune's options for the one point the settings name."""
    approach = keys.get("APPROACH", "PAUL").lower()
    args = ["-a", approach, "-t", keys.get("THRESHOLD", "0.9")]
    if keys.get("TOKENIZER", "PLAIN").upper() == "MIME":
        args += ["-T", "mime"]
        if keys.get("ORIGINWORDS", "NO").upper() == "YES":
            args += ["-V", "evidence"]
    if approach == "gary":
        args += ["-S", keys.get("S_BGSTRENGTH", "1"), "-X", keys.get("X_BGPROBABILITY", "0.5"),
                 "-D", keys.get("D_MINDEVIATION", "0"),
                 "-E", "yes" if keys.get("X_BGESTIMATE", "NO").upper() == "YES" else "no"]
    return args


def tune_row(text):
    """(fp, fn) of the one point's one row in qvae-tune's table: threshold,
    FP, FN, cost, AUC, scores of exactly 0.5."""
    rows = re.findall(r"^\s+([0-9.]+)\s+(\d+)\s+(\d+)\s+\S+\s+\S+\s+\d+$", text, re.M)
    if len(rows) != 1:
        raise KfoldError("no single row in qvae-tune's output:\n" + text)
    return int(rows[0][1]), int(rows[0][2])


def sample_folders(sample):
    good = os.path.join(sample, "ham")
    if not os.path.isdir(good):
        good = os.path.join(sample, "good")
    return good, os.path.join(sample, "spam")


def replay(job):
    """One fold in one order under one way of registering: (label, score)
    pairs in arrival order."""
    workdir, mails, fold, order, cut = job
    db = os.path.join(workdir, "fold%d-order%d-%s" % (fold, order, {None: "fix", ">=": "ge", ">": "gt"}[cut]))
    os.makedirs(db)
    learn = foldsmod.trained(mails, fold)
    bf.timed(db, "-s", "-b", stdin_text=bf.paths_text([m.path for m in learn if m.label == "spam"]))
    bf.timed(db, "-n", "-b", stdin_text=bf.paths_text([m.path for m in learn if m.label == "good"]))
    out = []
    for m in foldsmod.scored(mails, fold, order):
        if cut is None:
            score = float(bf.timed(db, "-T", "-I", m.path).stdout.split()[1])
            bf.timed(db, "-s" if m.label == "spam" else "-n", "-I", m.path)
        else:
            v = bf.CUTS[cut]
            score = float(bf.timed(db, "-o", "%s,%s" % (v, v), "-u", "-T", "-I", m.path).stdout.split()[1])
        out.append((m.label, score))
    return out


def errors(scores, cut):
    spam_from = float(bf.CUTS[cut])
    fp = sum(1 for label, s in scores if label == "good" and s >= spam_from)
    fn = sum(1 for label, s in scores if label == "spam" and s < spam_from)
    return fp, fn


def bogofilter_folds(folds, sample, jobs=None):
    """{None | ">=" | ">": every scored mail's (label, score)} of bogofilter
    over one sample's exported folds, every order."""
    mails = folds.sample(sample)
    with tempfile.TemporaryDirectory(prefix="bogofilter-folds.") as workdir:
        work = [(workdir, mails, f, o, cut) for cut in (None, ">=", ">")
                for f in foldsmod.tested_folds(mails) for o in range(folds.orders)]
        with concurrent.futures.ThreadPoolExecutor(jobs or os.cpu_count() or 1) as pool:
            results = list(pool.map(replay, work))
    by_way = {}
    for job, scores in zip(work, results):
        by_way.setdefault(job[4], []).extend(scores)
    return by_way


def bogofilter_table(by_way, k, good, spam):
    rows = [["by verdict", "%s 0.5" % cut, *errors(by_way[cut], cut)] for cut in (">=", ">")]
    rows += [["corrected", "%s 0.5" % cut, *errors(by_way[None], cut)] for cut in (">=", ">")]
    return (["bogofilter, %d-fold over %d good and %d spam mails" % (k, good, spam)]
            + table(["registered", "cut", "FP", "FN", "cost 10·FP + FN"],
                    [r + [10 * r[2] + r[3]] for r in rows], ["", "", "r", "r", "r"]))


def run(tune, samples, conf, k, report, orders=1):
    """The comparison table, then bogofilter's own table per sample.  True
    when the settings hold on every sample."""
    keys = settings(conf)
    shown = " ".join("%s=%s" % (key, keys[key]) for key in SHOWN if key in keys)
    say = report.say
    say("%d-fold, same folds and order for both filters, each mail learnt by its verdict; qvae: %s" % (k, shown), "")
    rows, own, held = [], [], True
    for sample in samples:
        good, spam = sample_folders(sample)
        folds, out = foldsmod.export(tune, [(good, spam)], k=k, orders=orders, extra=tune_args(keys))
        fp, fn = tune_row(out)
        by_way = bogofilter_folds(folds, 0)
        cuts = {cut: errors(by_way[cut], cut) for cut in (">=", ">")}
        better = min(cuts, key=lambda c: 10 * cuts[c][0] + cuts[c][1])
        bfp, bfn = cuts[better]
        ok = fp <= bfp and fn < bfn
        held = held and ok
        mails = folds.sample(0)
        ngood = sum(1 for m in mails if m.label == "good")
        name = os.path.basename(os.path.normpath(sample))
        rows.append(["%s (%d good, %d spam)" % (name, ngood, len(mails) - ngood), "qvae, the shipped settings",
                     fp, fn, 10 * fp + fn, "yes" if ok else "no"])
        for cut in (">=", ">"):
            cfp, cfn = cuts[cut]
            rows.append(["", "bogofilter, spam when %s 0.5%s" % (cut, " (the better cut)" if cut == better else ""),
                         cfp, cfn, 10 * cfp + cfn, ""])
        own.append(bogofilter_table(by_way, k, ngood, len(mails) - ngood))
    say(*table(["sample", "filter", "good mails judged spam", "spam let through", "10·FP + FN", "holds"], rows,
               ["", "", "r", "r", "r", ""]))
    for lines in own:
        say("", *lines)
    return held
