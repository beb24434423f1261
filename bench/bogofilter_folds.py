#!/usr/bin/env python3
"""bogofilter replayed k-fold over labelled folders, as qvae-tune replays qvae.

    bogofilter_folds.py [-k K] GOODDIR SPAMDIR

The folds are qvae-tune's: the files of each folder in byte order of their
names, mail i of a class in fold i mod K; each fold is held out in turn
while bogofilter (at its defaults) registers the others, and its mails are
scored good and spam interleaved as evenly as the class sizes allow. Each
scored mail is registered as the daemon saves it, in two ways:

  by verdict   bogofilter -u with its cut-off set to 0.5 (spam from 0.5 up,
               the ">=" cut) or a hair above it (the ">" cut: a mail without
               evidence is good), so that every mail is registered by its
               verdict;
  corrected    every mail registered by its label after it is scored, as if
               every wrong verdict were returned at once; one replay serves
               both cuts, since the score does not depend on the cut.

Prints false positives (good mail judged spam) and false negatives per row,
with the cost 10 * FP + FN. Every word list lives in a temporary folder,
removed at the end; the mail folders are only read.
"""
import argparse
import concurrent.futures
import os
import subprocess
import sys
import tempfile

CUTS = {">=": "0.5", ">": "0.5000001"}


def interleave(a, b):
    # Each member's ideal place is (k + 1/2) / n of the stream; the list
    # whose next member's place comes first goes next (qvae-tune's rule).
    out, i, j = [], 0, 0
    while i < len(a) or j < len(b):
        if j == len(b) or (i < len(a) and (2 * i + 1) * len(b) <= (2 * j + 1) * len(a)):
            out.append(a[i])
            i += 1
        else:
            out.append(b[j])
            j += 1
    return out


def files(folder):
    names = sorted(os.listdir(folder), key=os.fsencode)
    return [os.path.join(folder, n) for n in names if os.path.isfile(os.path.join(folder, n))]


def bogofilter(db, *args, mail=None, stdin=None):
    cmd = ["bogofilter", "-d", db, *args]
    if mail is not None:
        cmd += ["-I", mail]
    r = subprocess.run(cmd, input=stdin, capture_output=True, text=True)
    # Scoring answers the verdict in its exit status (0 spam, 1 good, 2
    # unsure); 3 is an error.
    if r.returncode > 2:
        sys.exit(f"bogofilter_folds: {' '.join(cmd)} failed: {r.stderr.strip()}")
    return r.stdout


def replay(job):
    """One fold under one way of registering; returns (label, score) pairs."""
    workdir, fold, good, spam, k, cut = job
    db = os.path.join(workdir, f"fold{fold}-{cut or 'fix'}")
    os.makedirs(db)
    train_spam = [m for i, m in enumerate(spam) if i % k != fold]
    train_good = [m for i, m in enumerate(good) if i % k != fold]
    bogofilter(db, "-s", "-b", stdin="".join(m + "\n" for m in train_spam))
    bogofilter(db, "-n", "-b", stdin="".join(m + "\n" for m in train_good))
    order = interleave([("good", m) for i, m in enumerate(good) if i % k == fold],
                       [("spam", m) for i, m in enumerate(spam) if i % k == fold])
    out = []
    for label, mail in order:
        if cut is None:
            score = float(bogofilter(db, "-T", mail=mail).split()[1])
            bogofilter(db, "-s" if label == "spam" else "-n", mail=mail)
        else:
            value = CUTS[cut]
            score = float(bogofilter(db, "-o", f"{value},{value}", "-u", "-T", mail=mail).split()[1])
        out.append((label, score))
    return out


def errors(scores, cut):
    spam_from = float(CUTS[cut])
    fp = sum(1 for label, s in scores if label == "good" and s >= spam_from)
    fn = sum(1 for label, s in scores if label == "spam" and s < spam_from)
    return fp, fn


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("-k", "--folds", type=int, default=5)
    ap.add_argument("good")
    ap.add_argument("spam")
    args = ap.parse_args()
    if args.folds < 2:
        ap.error("--folds wants 2 or more")
    good, spam = files(args.good), files(args.spam)
    if not good or not spam:
        ap.error("both folders must hold mail")
    with tempfile.TemporaryDirectory(prefix="bogofilter-folds.") as workdir:
        jobs = [(workdir, f, good, spam, args.folds, cut)
                for cut in (None, ">=", ">") for f in range(args.folds)]
        with concurrent.futures.ThreadPoolExecutor(os.cpu_count() or 1) as pool:
            results = list(pool.map(replay, jobs))
    by_way = {}
    for job, scores in zip(jobs, results):
        by_way.setdefault(job[5], []).extend(scores)
    print(f"bogofilter, {args.folds}-fold over {len(good)} good and {len(spam)} spam mails")
    print("| registered | cut | FP | FN | cost 10·FP + FN |")
    print("|---|---|---:|---:|---:|")
    for cut in (">=", ">"):
        fp, fn = errors(by_way[cut], cut)
        print(f"| by verdict | {cut} 0.5 | {fp} | {fn} | {10 * fp + fn} |")
    for cut in (">=", ">"):
        fp, fn = errors(by_way[None], cut)
        print(f"| corrected | {cut} 0.5 | {fp} | {fn} | {10 * fp + fn} |")


if __name__ == "__main__":
    main()
