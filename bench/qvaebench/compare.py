"""Speed, CPU time and memory of the daemon beside bogofilter on the same
mails: loading the training half, scoring the test half over 1, 2 and 4
connections (each on a mailbox of its own), and peak memory.

CPU: the daemon's user and system time from /proc/PID/stat, before and
after a phase (a loading phase starts with the process); bogofilter's from
its own process times.  Memory: the daemon's VmHWM; bogofilter's peak
resident size (GNU time's %M) and the size of its word list.
"""
import json
import os
import subprocess
import time

from . import bogofilter as bf
from . import daemon as dmn
from .stats import div, fig, median
from .tables import table
from .tools import log

CONNECTIONS = (1, 2, 4)


def label(approach, example):
    if approach == "EXAMPLE":
        return "qvae example settings (%s)" % " ".join(example)
    return "qvae %s" % approach


def short_label(approach):
    return {"PAUL": "qvae built-in defaults (PAUL, 0.9)", "GARY": "qvae GARY at its defaults (0.9)",
            "EXAMPLE": "qvae example settings"}[approach]


def ms_per(seconds, n):
    return "%.4f" % (1000 * seconds / n)


def ticks_s(ticks):
    return ticks / dmn.TICKS


class Comparison:
    def __init__(self, programs, halves, work, report, example_lines, approaches, runs, keep=False, floor=None):
        self.p, self.h, self.work, self.report = programs, halves, work, report
        self.example, self.approaches, self.runs, self.keep = example_lines, approaches, runs, keep
        self.floor = floor
        self.train = os.path.join(work, "train")
        self.n_train, self.n_test = halves.train_count, len(halves.test)
        self.test_paths = os.path.join(work, "test.paths")

    def daemon(self, name, approach, boxes):
        first = self.example if approach == "EXAMPLE" else ()
        return dmn.Daemon(self.p["qvae"], os.path.join(self.work, name), self.train, boxes,
                          "PAUL" if approach == "EXAMPLE" else approach, first, self.keep)

    # ---- phases

    def load_runs(self):
        out = {}
        for a in self.approaches:
            runs = []
            for r in range(self.runs):
                with self.daemon("load-%s-%d" % (a, r), a, ["bench0"]) as d:
                    runs.append((d.load_s, ticks_s(d.load_ticks), d.load_hwm_kb))
            out[a] = runs
        return out

    def bf_load_runs(self):
        runs = []
        for r in range(self.runs):
            db = os.path.join(self.work, "bf-load-%d" % r)
            t0 = time.monotonic()
            procs = bf.train(db, self.h.train_spam, self.h.train_good)
            runs.append((time.monotonic() - t0, sum(p.cpu_s for p in procs), max(p.peak_kb for p in procs)))
            self.db = db
        return runs

    def score_runs(self):
        """{(approach, connections): [(RESULT fields, CPU s scoring, CPU s
        loading, VmHWM kB loaded, VmHWM kB after)]}"""
        out = {}
        for a in self.approaches:
            for n in CONNECTIONS:
                runs = []
                for r in range(self.runs):
                    boxes = ["bench%d" % i for i in range(n)]
                    with self.daemon("score-%s-%d-%d" % (a, n, r), a, boxes) as d:
                        c0 = d.ticks()
                        fields = dmn.bench(self.p["qvae-bench"], d, self.test_paths, n, "bench")
                        c1 = d.ticks()
                        runs.append((fields, ticks_s(c1 - c0), ticks_s(d.load_ticks), d.load_hwm_kb, d.hwm_kb()))
                out[a, n] = runs
        return out

    def client_runs(self, approach):
        """qvae-client once per mail, as a delivery chain runs it: the
        daemon's CPU and the client processes' together."""
        runs = []
        for r in range(self.runs):
            with self.daemon("client-%s-%d" % (approach, r), approach, ["bench0"]) as d:
                c0, t0, kids = d.ticks(), time.monotonic(), 0.0
                for path, _ in self.h.test:
                    with open(path, "rb") as mail:
                        p = subprocess.Popen([self.p["qvae-client"], "-p", str(d.port), "-i", "bench0"],
                                             stdin=mail, stdout=subprocess.DEVNULL)
                        _, status, usage = os.wait4(p.pid, 0)
                    if os.waitstatus_to_exitcode(status) != 0:
                        raise dmn.DaemonError("qvae-client failed on %s" % path)
                    kids += usage.ru_utime + usage.ru_stime
                t1, c1 = time.monotonic(), d.ticks()
            runs.append((t1 - t0, ticks_s(c1 - c0) + kids))
        return runs

    def bf_score_runs(self):
        bulk, each = [], []
        for r in range(self.runs):
            t0 = time.monotonic()
            run = bf.timed(self.db, "-T", "-b", stdin_file=self.test_paths, peak=True)
            bulk.append((time.monotonic() - t0, run.cpu_s, run.peak_kb))
            if len(run.stdout.splitlines()) != self.n_test:
                raise bf.BogofilterError("bulk mode scored %d of %d mails" % (len(run.stdout.splitlines()), self.n_test))
        for r in range(self.runs):
            t0, cpu = time.monotonic(), 0.0
            for path, _ in self.h.test:
                cpu += bf.timed(self.db, "-T", stdin_file=path).cpu_s
            each.append((time.monotonic() - t0, cpu))
        return bulk, each

    # ---- the whole

    def run(self):
        say = self.report.say
        n_train, n_test = self.n_train, self.n_test
        log("== Loading the training half")
        load = self.load_runs()
        bf_load = self.bf_load_runs()
        bf_bytes, bf_tokens = bf.word_list(self.db)
        bf_load_med = median([x[0] for x in bf_load])

        rows = []
        for a in self.approaches:
            l = [x[0] for x in load[a]]
            rows.append(['%s: start until "Finished"' % label(a, self.example), fig(l, "%.3f"),
                         fig([div(n_train, x) for x in l]), fig([x[1] for x in load[a]], "%.2f"),
                         div(bf_load_med, median(l))])
        l = [x[0] for x in bf_load]
        rows.append(["bogofilter -s/-n -b", fig(l, "%.3f"), fig([div(n_train, x) for x in l]),
                     fig([x[1] for x in bf_load], "%.2f"), "1"])
        say("### Loading the training half (%d mails)" % n_train, "",
            *table(["", "seconds", "mails/s", "CPU seconds", "× bogofilter (mails/s)"], rows), "")

        log("== Scoring the test half")
        score = self.score_runs()
        first = self.approaches[0]
        client = self.client_runs(first)
        bulk, each = self.bf_score_runs()
        mb_test = self.h.bytes("test") / 1e6
        bulk_rate = div(n_test, median([x[0] for x in bulk]))
        each_rate = div(n_test, median([x[0] for x in each]))

        rows = []
        for a in self.approaches:
            for n in CONNECTIONS:
                runs = score[a, n]
                rr = [x[0]["mails_per_s"] for x in runs]
                rows.append(["%s, qvae-bench, %d connection%s" % (label(a, self.example), n, "" if n == 1 else "s"),
                             fig(rr), fig([x[0]["mb_per_s"] for x in runs], "%.2f"),
                             "%s / %s / %s" % (fig([x[0]["p50_ms"] for x in runs], "%.2f"),
                                               fig([x[0]["p99_ms"] for x in runs], "%.2f"),
                                               fig([x[0]["max_ms"] for x in runs], "%.1f")),
                             fig([ms_per(x[1], n_test) for x in runs], "%.3f"),
                             div(median(rr), bulk_rate), div(median(rr), each_rate)])
        rates = [div(n_test, x[0]) for x in client]
        rows.append(["qvae %s, qvae-client once per mail" % first, fig(rates), "", "",
                     fig([ms_per(x[1], n_test) for x in client], "%.3f"),
                     div(median(rates), bulk_rate), div(median(rates), each_rate)])
        rates = [div(n_test, x[0]) for x in bulk]
        rows.append(["bogofilter -T -b (bulk)", fig(rates), div(mb_test, median([x[0] for x in bulk])), "",
                     fig([ms_per(x[1], n_test) for x in bulk], "%.3f"), "1", div(bulk_rate, each_rate)])
        rates = [div(n_test, x[0]) for x in each]
        rows.append(["bogofilter -T once per mail", fig(rates), div(mb_test, median([x[0] for x in each])), "",
                     fig([ms_per(x[1], n_test) for x in each], "%.3f"), div(each_rate, bulk_rate), "1"])
        say("### Scoring the test half (%d mails)" % n_test, "",
            *table(["", "mails/s", "MB/s", "latency p50 / p99 / max (ms)", "CPU ms per mail",
                    "× bogofilter bulk (mails/s)", "× bogofilter per mail (mails/s)"], rows), "",
            "CPU: the daemon's user and system time while it scored (qvae-bench rows), the daemon's and the client"
            " processes' (qvae-client row), bogofilter's processes' (bogofilter rows).", "")

        bf_peak = median([x[2] for x in bf_load])
        rows = []
        for a in self.approaches:
            h = [x[2] for x in load[a]]
            rows.append(["%s, VmHWM with the training half loaded" % label(a, self.example),
                         fig([div(x, 1024) for x in h]), div(median(h), bf_peak)])
        after = [x[4] for x in score[first, 1]]
        rows.append(["qvae %s, VmHWM after scoring the test half (1 connection)" % first,
                     fig([div(x, 1024) for x in after]), div(median(after), bf_peak)])
        rows.append(["bogofilter registering the training half (-s/-n -b)",
                     fig([div(x[2], 1024) for x in bf_load]), "1"])
        peaks = [x[2] for x in bulk]
        rows.append(["bogofilter scoring the test half (-T -b)", fig([div(x, 1024) for x in peaks]),
                     div(median(peaks), bf_peak)])
        target = bf_peak * 1024 + bf_bytes
        say("### Peak memory", "", *table(["", "peak RSS (MB)", "ratio to bogofilter's peak"], rows), "",
            "bogofilter word list after training: %s MB on disk (wordlist.db), %d tokens." % (div(bf_bytes, 1048576), bf_tokens),
            "Memory target for the daemon: bogofilter's peak plus its word list, %s MB." % div(target, 1048576),
            "Peak memory measured with %s for bogofilter and /proc/<pid>/status VmHWM for the daemon."
            % ("GNU time (%M)" if bf.gnu_time() else "/proc VmHWM polling"), "")

        self.per_mail(load, bf_load, score, bulk, each, client, first, target)
        if self.floor:
            self.floor_table(bulk)

    def floor_runs(self):
        """bench_floor's server CPU per mail, by connections, for mails of the
        test half's mean size: the exchange and the save with no mail work."""
        size = max(1, round(self.h.bytes("test") / self.n_test))
        out = {}
        for r in range(self.runs):
            log("floor, run %d" % (r + 1))
            p = subprocess.run([self.floor, "--bytes=%d" % size, "--benchmark_format=json",
                                "--benchmark_filter=save:1/pipelined:0/"], capture_output=True, text=True, check=True)
            for b in json.loads(p.stdout)["benchmarks"]:
                out.setdefault(int(b.get("threads", 1)), []).append(b["server_cpu_us"] / 1000)
        return size, out

    def floor_table(self, bulk):
        size, floor = self.floor_runs()
        bf_ms = median([1000 * x[1] / self.n_test for x in bulk])
        rows = [["connection%s: %d" % ("" if n == 1 else "s", n), fig(floor[n], "%.3f"),
                 "%.2f" % (median(floor[n]) / bf_ms)] for n in sorted(floor)]
        self.report.say(
            "### The exchange and the save alone", "",
            "CPU ms per mail of a server that answers each mail as the daemon's protocol does (command, go-ahead,"
            " mail of %d bytes, answer) and saves it as the daemon does, with no reading, words or scores"
            " (bench_floor, its server threads' time): what any daemon that keeps the protocol and saves each"
            " mail spends per mail before its own work. Beside bogofilter's CPU per mail in bulk, %.3f ms." % (size, bf_ms),
            "", *table(["", "CPU ms per mail", "× bogofilter bulk"], rows), "")

    def per_mail(self, load, bf_load, score, bulk, each, client, first, target):
        """The figures per mail and per mailbox: what a site sizes by."""
        say = self.report.say
        n_train, n_test = self.n_train, self.n_test
        bf_reg = fig([ms_per(x[1], n_train) for x in bf_load], "%.3f")
        bf_bulk = fig([ms_per(x[1], n_test) for x in bulk], "%.3f")
        bf_each = fig([ms_per(x[1], n_test) for x in each], "%.3f")
        rows = []
        for a in self.approaches:
            loaded = [fig([ms_per(x[2], n_train * n) for x in score[a, n]], "%.3f") for n in CONNECTIONS]
            scored = [fig([ms_per(x[1], n_test) for x in score[a, n]], "%.3f") for n in CONNECTIONS]
            rows.append([short_label(a), " / ".join(loaded), " / ".join(scored)])
        rows.append(["bogofilter: registering (-s/-n -b) / scoring in bulk (-T -b) / once per mail (-T)",
                     bf_reg, "%s / %s" % (bf_bulk, bf_each)])
        say("### CPU per mail", "",
            "Example settings: %s. " % " ".join(self.example) +
            "The daemon's user and system time (/proc/PID/stat, in clock ticks of %g ms: %.4f ms per mail of %d)"
            % (1000 / dmn.TICKS, 1000 / dmn.TICKS / n_test, n_test) +
            " over the phase, divided by its mails: loading with 1, 2"
            " and 4 mailboxes of the training half each (from the start until \"Finished\"), scoring the test half over"
            " 1, 2 and 4 connections. bogofilter's from its processes' times (wait4).", "",
            *table(["", "CPU ms per loaded mail (1 / 2 / 4 mailboxes)", "CPU ms per scored mail (1 / 2 / 4 connections)"],
                   rows), "")

        rows = []
        for a in self.approaches:
            rows.append([short_label(a)] + [fig([x[0]["mails_per_s"] for x in score[a, n]]) for n in CONNECTIONS])
        rows.append(["qvae %s, qvae-client once per mail (one connection each)" % first,
                     fig([div(n_test, x[0]) for x in client]), "", ""])
        rows.append(["bogofilter -T -b (bulk, one process)", fig([div(n_test, x[0]) for x in bulk]), "", ""])
        rows.append(["bogofilter -T once per mail", fig([div(n_test, x[0]) for x in each]), "", ""])
        say("### Rate with 1, 2 and 4 connections (mails/s)", "",
            "qvae-bench, connection i on mailbox bench<i>, the test half shared among the connections.", "",
            *table(["", "1 connection", "2 connections", "4 connections"], rows), "")

        rows = []
        for a in self.approaches:
            hw = {n: median([x[3] for x in score[a, n]]) for n in CONNECTIONS}
            rows.append([short_label(a)] + ["%.1f" % (hw[n] / 1024) for n in CONNECTIONS]
                        + ["%.1f" % (hw[4] / 4 / 1024), "%.1f" % ((hw[4] - hw[1]) / 3 / 1024)])
        say("### Peak memory per loaded mailbox (MB)", "",
            "VmHWM of the daemon once N mailboxes, each holding the training half (%d mails), are loaded (medians);"
            " per mailbox: with 4 loaded, divided by 4, and what each mailbox beyond the first adds." % n_train, "",
            *table(["", "1 mailbox", "2 mailboxes", "4 mailboxes", "per mailbox, 4 loaded", "each further mailbox"], rows),
            "", "bogofilter, for the same mails: peak RSS while registering plus its word list, %s MB." % div(target, 1048576),
            "")
