#!/usr/bin/env python3
"""The shipped settings beside bogofilter, k-fold, on every labelled sample.

    kfold_compare.py [-k K] [--build DIR] [--conf FILE] SAMPLE...

SAMPLE is a folder with ham/ (or good/) and spam/. For each one, qvae-tune
replays the scoring settings of FILE (default etc/qvae.conf.example) in a
K-fold rotation, each scored mail counted in by its verdict, and
bench/bogofilter_folds.py replays bogofilter over the same folds in the same
order, by verdict, cut at 0.5 both ways. Prints one markdown table row per
sample and filter: good mails judged spam, spam let through, 10 FP + FN, and
whether the settings hold against bogofilter's better cut (no more good mail
lost, fewer spam let through).
"""
import argparse
import os
import re
import subprocess
import sys

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def settings(conf):
    keys = {}
    for line in open(conf, encoding="utf-8"):
        m = re.match(r"^([A-Z_]+)=(.*)$", line.strip())
        if m:
            keys[m.group(1)] = m.group(2)
    return keys


def tune_args(keys):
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


def folders(sample):
    good = os.path.join(sample, "ham")
    if not os.path.isdir(good):
        good = os.path.join(sample, "good")
    return good, os.path.join(sample, "spam")


def qvae(build, k, keys, good, spam):
    out = subprocess.run([os.path.join(build, "qvae-tune"), "-q", "-k", str(k), *tune_args(keys),
                          "--good", good, "--spam", spam],
                         capture_output=True, text=True, check=True).stdout
    # The one point's one row: threshold, FP, FN, cost, AUC, exactly 0.5.
    rows = re.findall(r"^\s+([0-9.]+)\s+(\d+)\s+(\d+)\s+\S+\s+\S+\s+\d+$", out, re.M)
    if len(rows) != 1:
        sys.exit(f"kfold_compare: no single row in qvae-tune's output:\n{out}")
    return int(rows[0][1]), int(rows[0][2])


def bogofilter(k, good, spam):
    out = subprocess.run([sys.executable, os.path.join(REPO, "bench", "bogofilter_folds.py"),
                          "-k", str(k), good, spam],
                         capture_output=True, text=True, check=True).stdout
    cuts = {}
    for cut, fp, fn in re.findall(r"^\| by verdict \| (>=|>) 0\.5 \| (\d+) \| (\d+) \|", out, re.M):
        cuts[cut] = (int(fp), int(fn))
    if len(cuts) != 2:
        sys.exit(f"kfold_compare: unexpected bogofilter_folds output:\n{out}")
    return cuts


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("-k", "--folds", type=int, default=5)
    ap.add_argument("--build", default=os.path.join(REPO, "build", "release"))
    ap.add_argument("--conf", default=os.path.join(REPO, "etc", "qvae.conf.example"))
    ap.add_argument("samples", nargs="+")
    args = ap.parse_args()
    keys = settings(args.conf)
    shown = " ".join(f"{k}={keys[k]}" for k in ("APPROACH", "THRESHOLD", "S_BGSTRENGTH", "X_BGPROBABILITY",
                                                "TOKENIZER", "D_MINDEVIATION", "ORIGINWORDS")
                     if k in keys)
    print(f"{args.folds}-fold, same folds and order for both filters, each mail learnt by its verdict;"
          f" qvae: {shown}")
    print()
    print("| sample | filter | good mails judged spam | spam let through | 10·FP + FN | holds |")
    print("|---|---|---:|---:|---:|---|")
    held = True
    for sample in args.samples:
        good, spam = folders(sample)
        ngood, nspam = len(os.listdir(good)), len(os.listdir(spam))
        fp, fn = qvae(args.build, args.folds, keys, good, spam)
        cuts = bogofilter(args.folds, good, spam)
        # bogofilter's better cut by its own cost.
        better = min(cuts, key=lambda c: 10 * cuts[c][0] + cuts[c][1])
        bfp, bfn = cuts[better]
        ok = fp <= bfp and fn < bfn
        held = held and ok
        name = os.path.basename(os.path.normpath(sample))
        print(f"| {name} ({ngood} good, {nspam} spam) | qvae, the shipped settings | {fp} | {fn} |"
              f" {10 * fp + fn} | {'yes' if ok else 'no'} |")
        for cut in (">=", ">"):
            cfp, cfn = cuts[cut]
            mark = " (the better cut)" if cut == better else ""
            print(f"| | bogofilter, spam when {cut} 0.5{mark} | {cfp} | {cfn} | {10 * cfp + cfn} | |")
    return 0 if held else 1


if __name__ == "__main__":
    sys.exit(main())
