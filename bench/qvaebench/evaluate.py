"""Accuracy on the held-out half: both filters learn the training half,
then judge the test half, by their own verdicts and with every wrong
verdict corrected at once.

A false positive is a good mail called spam; a false negative a spam not
called spam (bogofilter's "unsure" counts as not spam).  qvae calls spam
when p > THRESHOLD (0.9 unless a row says otherwise).
"""
import os

from . import bogofilter as bf
from . import daemon as dmn
from .halves import write_list
from .stats import pct
from .tables import table
from .tools import log


def confusion(verdicts):
    """(fp, fn, unsure ham, unsure spam) of (label, verdict) pairs."""
    fp = sum(1 for l, v in verdicts if l == "ham" and v == "spam")
    fn = sum(1 for l, v in verdicts if l == "spam" and v != "spam")
    uh = sum(1 for l, v in verdicts if l == "ham" and v == "unsure")
    us = sum(1 for l, v in verdicts if l != "ham" and v == "unsure")
    return fp, fn, uh, us


def accuracy_row(name, verdicts, ham, spam):
    fp, fn, uh, us = confusion(verdicts)
    unsure = "%d ham, %d spam" % (uh, us) if uh + us > 0 else "–"
    return [name, fp, pct(fp, ham), fn, pct(fn, spam), 10 * fp + fn, unsure]


def errors(verdicts):
    fp, fn, _, _ = confusion(verdicts)
    return fp, fn, 10 * fp + fn


def better_cut(by_rule):
    """bogofilter's better cut of {rule: (fp, fn, cost)}: lower cost, fewer
    false positives on a tie, ">=" first."""
    best = None
    for rule in (">=", ">"):
        e = by_rule[rule]
        if best is None or e[2] < best[1][2] or (e[2] == best[1][2] and e[0] < best[1][0]):
            best = (rule, e)
    return best


def order_row(name, example, cuts):
    """One line of the arrival-order table.  example: {"own"|"fix":
    verdicts}; cuts: {(rule, mode): verdicts}.  The example is ahead when
    it loses no more good mail than bogofilter's better cut and costs
    less."""
    row = [name]
    for mode in ("own", "fix"):
        efp, efn, ecost = errors(example[mode])
        rule, (bfp, bfn, bcost) = better_cut({r: errors(cuts[r, mode]) for r in (">=", ">")})
        row += ["%d / %d (%d)" % (efp, efn, ecost), "%d / %d (%d, %s)" % (bfp, bfn, bcost, "≥" if rule == ">=" else ">"),
                "yes" if efp <= bfp and ecost < bcost else "no"]
    return row


class Evaluation:
    def __init__(self, programs, halves, work, report, example_lines, keep=False):
        self.p, self.h, self.work, self.report = programs, halves, work, report
        self.example = example_lines
        self.keep = keep
        self.train = os.path.join(work, "train")
        self.ham, self.spam = halves.test_ham, halves.test_spam
        self.paths = [p for p, _ in halves.test]
        self.labels = [l for _, l in halves.test]

    # ---- qvae

    def qvae(self, name, approach, listfile, feedback, first=(), threshold=None):
        """Verdicts of one replay over the protocol, and the corrections made."""
        d = dmn.Daemon(self.p["qvae"], os.path.join(self.work, name), self.train, ["eval0"], approach,
                       first, self.keep)
        with d:
            results = os.path.join(d.workdir, "results.tsv")
            r = dmn.bench(self.p["qvae-bench"], d, listfile, 1, "eval", feedback, threshold, results)
        return dmn.verdicts(results), r.get("corrected")

    def example_pair(self, suffix, listfile):
        keys = dict(line.split("=", 1) for line in self.example)
        out = {}
        for mode, feedback in (("own", False), ("fix", True)):
            out[mode], fixed = self.qvae("eval-example-%s%s" % ("offline" if mode == "own" else "online", suffix),
                                         keys["APPROACH"], listfile, feedback, self.example,
                                         keys.get("THRESHOLD", "0.9"))
            if feedback:
                out["fixed"] = fixed
        return out

    # ---- bogofilter

    def bf_cut(self, db, rule, mode, mails):
        """bogofilter cut at 0.5 by `rule`, each mail then registered by its
        verdict (mode own, -u in one bulk run) or by its label (mode fix,
        one run per mail)."""
        cut = bf.CUTS[rule]
        db = bf.copy(self.db, db)
        if mode == "own":
            r = bf.timed(db, "-o", "%s,%s" % (cut, cut), "-u", "-T", "-b", stdin_text=bf.paths_text([p for p, _ in mails]))
            return list(zip([l for _, l in mails], [bf.letter(line.split()[1]) for line in r.stdout.splitlines()]))
        out = []
        for path, label in mails:
            r = bf.timed(db, "-o", "%s,%s" % (cut, cut), "-T", stdin_file=path)
            out.append((label, bf.letter(r.stdout.split()[0] if r.stdout.split() else "")))
            bf.timed(db, "-s" if label == "spam" else "-n", stdin_file=path)
        return out

    def bf_cuts(self, suffix, mails):
        return {(rule, mode): self.bf_cut(os.path.join(self.work, "bf-%s-%s%s.db" % ("ge" if rule == ">=" else "gt", mode, suffix)),
                                          rule, mode, mails)
                for rule in (">=", ">") for mode in ("own", "fix")}

    def bf_online(self):
        """-u registers each spam or ham verdict; a wrong one is registered
        again at once (-Sn, -Ns); an unsure mail, which -u leaves out, is
        registered by its label.  Every mail ends up counted under its
        label, as with the daemon's saved and corrected mails."""
        db = bf.copy(self.db, os.path.join(self.work, "bf-db-on"))
        out, fixed = [], 0
        for path, label in self.h.test:
            r = bf.timed(db, "-u", "-T", stdin_file=path)
            v = bf.letter(r.stdout.split()[0] if r.stdout.split() else "")
            out.append((label, v))
            fix = {("spam", "ham"): "-Sn", ("ham", "spam"): "-Ns", ("unsure", "spam"): "-s", ("unsure", "ham"): "-n"}.get((v, label))
            if fix:
                bf.timed(db, fix, stdin_file=path)
                if fix != "-n":
                    fixed += 1
        return out, fixed

    # ---- the whole

    def run(self, orders=1):
        listfile = os.path.join(self.work, "test.list")
        log("== Accuracy")
        self.db = os.path.join(self.work, "bf-db")
        bf.train(self.db, self.h.train_spam, self.h.train_good)
        own, fix, fixed = {}, {}, {}
        for a in ("PAUL", "GARY"):
            own[a], _ = self.qvae("eval-%s-offline" % a, a, listfile, False)
            fix[a], fixed[a] = self.qvae("eval-%s-online" % a, a, listfile, True)
        # The example file's rows need its method at least.
        ex = self.example_pair("", listfile) if any(l.startswith("APPROACH=") for l in self.example) else None
        ex_name = "qvae with etc/qvae.conf.example (%s)" % " ".join(self.example) if ex else None

        bulk = bf.timed(self.db, "-T", "-b", stdin_text=bf.paths_text(self.paths)).stdout.splitlines()
        offline = [(l, bf.letter(line.split()[1])) for l, line in zip(self.labels, bulk)]
        cut09 = [(l, "spam" if float(line.split()[2]) >= 0.9 else "ham") for l, line in zip(self.labels, bulk)]
        db_u = bf.copy(self.db, os.path.join(self.work, "bf-db-u"))
        learn = bf.timed(db_u, "-u", "-T", "-b", stdin_text=bf.paths_text(self.paths)).stdout.splitlines()
        with_u = [(l, bf.letter(line.split()[1])) for l, line in zip(self.labels, learn)]
        online, bf_fixed = self.bf_online()
        cuts = self.bf_cuts("", self.h.test)

        say = self.report.say
        say("### Accuracy on the test half (%d ham, %d spam)" % (self.ham, self.spam), "",
            "False positive: good mail called spam (rate over the test ham). False negative: spam not called spam",
            "(rate over the test spam; bogofilter's \"unsure\" counts as not spam). qvae: spam when p > THRESHOLD (0.9 unless stated).",
            "", "Cost: 10 · FP + FN, a good mail lost weighing ten spam let through.", "")
        rows = [accuracy_row("qvae %s, offline (learns its own verdicts)" % a, own[a], self.ham, self.spam)
                for a in ("PAUL", "GARY")]
        if ex:
            rows.append(accuracy_row(ex_name + ", offline", ex["own"], self.ham, self.spam))
        rows += [accuracy_row(name, v, self.ham, self.spam) for name, v in (
            ("bogofilter defaults, offline (no learning)", offline),
            ("bogofilter, offline, the same scores cut at 0.9", cut09),
            ("bogofilter -u, offline (learns its own verdicts)", with_u),
            ("bogofilter cut at 0.5, spam when ≥ 0.5, offline (learns its own verdicts)", cuts[">=", "own"]),
            ("bogofilter cut at 0.5, spam when > 0.5, offline (learns its own verdicts)", cuts[">", "own"]))]
        rows += [accuracy_row("qvae %s, online with feedback (%s corrections)" % (a, fixed[a]), fix[a], self.ham, self.spam)
                 for a in ("PAUL", "GARY")]
        if ex:
            rows.append(accuracy_row("%s, online with feedback (%s corrections)" % (ex_name, ex["fixed"]), ex["fix"],
                                     self.ham, self.spam))
        rows += [accuracy_row(name, v, self.ham, self.spam) for name, v in (
            ("bogofilter -u, online with feedback (%d corrections)" % bf_fixed, online),
            ("bogofilter cut at 0.5, spam when ≥ 0.5, every wrong verdict corrected at once", cuts[">=", "fix"]),
            ("bogofilter cut at 0.5, spam when > 0.5, every wrong verdict corrected at once", cuts[">", "fix"]))]
        say(*table(["", "false positives", "FP rate", "false negatives", "FN rate", "cost", "unsure"], rows), "")

        if orders > 1 and ex:
            # The daemon learns from every mail it judges, so the order the
            # mails arrive in shapes what it knows when a hard mail comes.
            log("== Arrival orders")
            lines = [order_row("1", ex, cuts)]
            for k, mails in enumerate(self.h.orders[:orders - 1], start=2):
                lf = os.path.join(self.work, "test-%d.list" % k)
                write_list(lf, mails)
                lines.append(order_row(str(k), self.example_pair("-%d" % k, lf), self.bf_cuts("-%d" % k, mails)))
            say("### The test half in %d arrival orders" % orders, "",
                "FP / FN (cost 10 · FP + FN) of the example settings and of bogofilter's better cut at 0.5 in each order;",
                "order 1 is the fixed order of the tables above, the others qvae-tune's seeded shuffles of the same half"
                " (qvae-tune -o). Ahead: no more good mail",
                "judged spam than bogofilter's better cut, and a lower cost.", "")
            say(*table(["order", "example, own verdicts", "bogofilter, own verdicts", "ahead", "example, corrected",
                        "bogofilter, corrected", "ahead"], lines), "")
