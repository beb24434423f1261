"""bogofilter, the baseline, run at its defaults; its CPU time from its
process times (wait4), its peak memory from GNU time.

Scoring answers the verdict in the exit status (0 spam, 1 good, 2 unsure);
3 is an error.
"""
import functools
import os
import shutil
import subprocess
import tempfile
import time
from dataclasses import dataclass

# The cut at 0.5: spam from 0.5 up (">=", bogofilter's own two-state
# verdict) or above it (">", the daemon's rule: a mail without evidence is
# good; a cut-off a hair above 0.5).
CUTS = {">=": "0.5", ">": "0.5000001"}


class BogofilterError(Exception):
    pass


@dataclass
class Run:
    stdout: str
    status: int
    cpu_s: float    # user + system
    peak_kb: int    # peak resident size, when asked for


def available():
    return shutil.which("bogofilter") is not None


def version():
    r = subprocess.run(["bogofilter", "-V"], capture_output=True, text=True)
    return (r.stdout + r.stderr).splitlines()[0]


GNU_TIME = "/usr/bin/time"


@functools.lru_cache(maxsize=None)
def gnu_time():
    """GNU time's %M, when it is there: the peak of the measured process
    alone.  A process started from here inherits, through the exec, the
    peak of this interpreter (Linux keeps the larger of the two), so its
    own wait4 figure would be this process's size."""
    if not os.access(GNU_TIME, os.X_OK):
        return False
    return subprocess.run([GNU_TIME, "-f", "%M", "-o", os.devnull, "true"], capture_output=True).returncode == 0


def timed(db, *args, stdin_text=None, stdin_file=None, peak=False):
    """One bogofilter process waited for with wait4, so that its CPU time is
    known; with `peak`, its peak resident size as well (GNU time's %M, or
    VmHWM polled while it runs).  Input and output go through files: a bulk
    run writes as it reads."""
    cmd = ["bogofilter", "-d", db, *args]
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err, \
            tempfile.NamedTemporaryFile("r") as peakfile, \
            (open(stdin_file, "rb") if stdin_file else tempfile.TemporaryFile()) as src:
        if not stdin_file:
            src.write((stdin_text or "").encode())
            src.seek(0)
        wrapped = peak and gnu_time()
        p = subprocess.Popen([GNU_TIME, "-f", "%M", "-o", peakfile.name, *cmd] if wrapped else cmd,
                             stdin=src, stdout=out, stderr=err)
        polled = 0
        while True:
            pid, status, usage = os.wait4(p.pid, os.WNOHANG if peak and not wrapped else 0)
            if pid != 0:
                break
            try:
                polled = max(polled, vm_hwm(p.pid))
            except (OSError, ValueError):
                pass
            time.sleep(0.002)
        p.returncode = os.waitstatus_to_exitcode(status)
        out.seek(0)
        err.seek(0)
        if p.returncode > 2 or p.returncode < 0:
            raise BogofilterError("%s failed: %s" % (" ".join(cmd), err.read().decode(errors="replace").strip()))
        top = 0
        if wrapped:
            # GNU time puts a line about a non-zero exit status before the figure.
            top = int(peakfile.read().split()[-1])
        elif peak:
            top = polled
        return Run(out.read().decode(errors="replace"), p.returncode, usage.ru_utime + usage.ru_stime, top)


def vm_hwm(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def letter(v):
    """bogofilter's verdict letter as a label: S spam, H ham, else unsure."""
    return {"S": "spam", "H": "ham"}.get(v, "unsure")


def paths_text(paths):
    return "".join(p + "\n" for p in paths)


def train(db, spam, good):
    """An empty word list registering the spam and the good mails (paths),
    in bulk.  The two runs."""
    os.makedirs(db, exist_ok=True)
    return [timed(db, "-s", "-b", stdin_text=paths_text(spam), peak=True),
            timed(db, "-n", "-b", stdin_text=paths_text(good), peak=True)]


def copy(db, to):
    shutil.copytree(db, to)
    return to


def word_list(db):
    """(bytes of wordlist.db, tokens in it)."""
    path = os.path.join(db, "wordlist.db")
    r = subprocess.run(["bogoutil", "-d", path], capture_output=True, check=True)
    tokens = sum(1 for line in r.stdout.splitlines() if not line.startswith(b"."))
    return os.path.getsize(path), tokens
