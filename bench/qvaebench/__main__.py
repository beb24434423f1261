"""python3 -m bench.qvaebench compare|eval|kfold [options]; see --help."""
import argparse
import os
import shutil
import signal
import sys
import tempfile

from . import daemon as dmn
from . import halves as halvesmod
from .compare import Comparison
from .evaluate import Evaluation
from .kfold import run as kfold_run
from .stats import div
from .tables import Report
from .tools import REPO, build_tree, ensure_bogofilter, loadavg, log, machine

APPROACHES = {"PAUL": ["PAUL"], "GARY": ["GARY"], "EXAMPLE": ["EXAMPLE"], "both": ["PAUL", "GARY"],
              "all": ["PAUL", "GARY", "EXAMPLE"]}


def parser():
    ap = argparse.ArgumentParser(prog="python3 -m bench.qvaebench", description=__doc__.splitlines()[0])
    sub = ap.add_subparsers(dest="command", required=True)
    default_corpus = os.path.join(REPO, "..", "shared", "corpus")
    default_build = os.path.join(REPO, "build", "release")
    example = os.path.join(REPO, "etc", "qvae.conf.example")

    c = sub.add_parser("compare", help="speed, CPU and memory beside bogofilter")
    c.add_argument("--corpus", default=default_corpus, help="folder with ham/ and spam/ (../shared/corpus)")
    c.add_argument("--runs", type=int, default=3, help="runs per figure; the median with min and max (3)")
    c.add_argument("--approach", choices=sorted(APPROACHES), default="all",
                   help="PAUL and GARY at the built-in defaults, EXAMPLE the example file's scoring keys (all)")
    c.add_argument("--floor", help="bench_floor of a benchmark build (make bench): also measure the exchange and"
                                   " the save alone, with no mail work, beside bogofilter")

    e = sub.add_parser("eval", help="accuracy on the held-out half beside bogofilter")
    e.add_argument("--corpus", action="append", help="folder with ham/ and spam/; repeat for several (../shared/corpus)")
    e.add_argument("--orders", type=int, default=1,
                   help="also replay the test half in qvae-tune's orders 2 to N, for the example settings and bogofilter (1)")

    k = sub.add_parser("kfold", help="the example settings beside bogofilter, k-fold, per sample")
    k.add_argument("-k", "--folds", type=int, default=5)
    k.add_argument("-o", "--orders", type=int, default=1, help="arrival orders per fold (1)")
    k.add_argument("--conf", default=example, help="settings whose scoring keys qvae replays (etc/qvae.conf.example)")
    k.add_argument("samples", nargs="+", help="folders with ham/ (or good/) and spam/")

    for p in (c, e, k):
        p.add_argument("--build", default=default_build,
                       help="Release tree configured with -DQVAE_CONFIG_FILE=qvae.conf (build/release; built when missing)")
        p.add_argument("--out", help="also write the tables to this file")
    for p in (c, e):
        p.add_argument("--keep", action="store_true", help="keep the work folder (roots, logs, per-mail results)")
    return ap


def header(report, h, runs):
    report.say(machine(),
               "Corpus: %s — training half %d mails (%d ham, %d spam, %s MB), test half %d mails (%d ham, %d spam, %s MB)."
               " Figures: median of %d runs (min–max)."
               % (h.corpus, h.train_count, len(h.train_good), len(h.train_spam), div(h.bytes("train"), 1e6),
                  len(h.test), h.test_ham, h.test_spam, div(h.bytes("test"), 1e6), runs), "")


def on_corpus(args, programs, corpus, report, body):
    corpus = os.path.abspath(corpus)
    if not (os.path.isdir(os.path.join(corpus, "ham")) and os.path.isdir(os.path.join(corpus, "spam"))):
        sys.exit("qvaebench: no corpus with ham/ and spam/ at %s" % corpus)
    work = tempfile.mkdtemp(prefix="qvae-compare.", dir=os.environ.get("TMPDIR"))
    try:
        h = halvesmod.load(programs["qvae-tune"], corpus, getattr(args, "orders", 1))
        h.write_lists(work)
        header(report, h, getattr(args, "runs", 3))
        body(h, work)
    finally:
        dmn.stop_all()
        if args.keep:
            log("Work folder kept: %s" % work)
        else:
            shutil.rmtree(work, ignore_errors=True)


def main(argv=None):
    args = parser().parse_args(argv)
    if getattr(args, "runs", 1) < 1 or getattr(args, "orders", 1) < 1 or getattr(args, "folds", 2) < 2:
        sys.exit("qvaebench: --runs and --orders want 1 or more, --folds 2 or more")
    # A signal ends the run through the clean-up: no daemon outlives it.
    for s in (signal.SIGINT, signal.SIGTERM):
        signal.signal(s, lambda n, f: sys.exit(128 + n))
    ensure_bogofilter()
    programs = build_tree(args.build)
    report = Report(sys.stdout)
    example = dmn.scoring_lines(os.path.join(REPO, "etc", "qvae.conf.example"))
    status = 0
    try:
        if args.command == "compare":
            on_corpus(args, programs, args.corpus, report,
                      lambda h, work: Comparison(programs, h, work, report, example, APPROACHES[args.approach],
                                                 args.runs, args.keep, args.floor).run())
        elif args.command == "eval":
            for corpus in args.corpus or [os.path.join(REPO, "..", "shared", "corpus")]:
                on_corpus(args, programs, corpus, report,
                          lambda h, work: Evaluation(programs, h, work, report, example, args.keep).run(args.orders))
        else:
            status = 0 if kfold_run(programs["qvae-tune"], args.samples, args.conf, args.folds, report,
                                    args.orders) else 1
        if args.command != "kfold":
            report.say("Load average at the end: %s." % loadavg())
    finally:
        dmn.stop_all()
        if args.out:
            report.write(args.out)
    return status


if __name__ == "__main__":
    sys.exit(main())
