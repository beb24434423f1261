"""bogofilter, the baseline, run at its defaults; its CPU time and peak
memory from its own process times (wait4).

Scoring answers the verdict in the exit status (0 spam, 1 good, 2 unsure);
3 is an error.
"""
import os
import shutil
import subprocess
import tempfile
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
    peak_kb: int    # ru_maxrss


def available():
    return shutil.which("bogofilter") is not None


def version():
    r = subprocess.run(["bogofilter", "-V"], capture_output=True, text=True)
    return (r.stdout + r.stderr).splitlines()[0]


def timed(db, *args, stdin_text=None, stdin_file=None):
    """One bogofilter process waited for with wait4, so that its own CPU
    time and peak memory are known.  Input and output go through files: a
    bulk run writes as it reads."""
    cmd = ["bogofilter", "-d", db, *args]
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err, \
            (open(stdin_file, "rb") if stdin_file else tempfile.TemporaryFile()) as src:
        if not stdin_file:
            src.write((stdin_text or "").encode())
            src.seek(0)
        p = subprocess.Popen(cmd, stdin=src, stdout=out, stderr=err)
        _, status, usage = os.wait4(p.pid, 0)
        p.returncode = os.waitstatus_to_exitcode(status)
        out.seek(0)
        err.seek(0)
        if p.returncode > 2 or p.returncode < 0:
            raise BogofilterError("%s failed: %s" % (" ".join(cmd), err.read().decode(errors="replace").strip()))
        return Run(out.read().decode(errors="replace"), p.returncode, usage.ru_utime + usage.ru_stime,
                   usage.ru_maxrss)


def letter(v):
    """bogofilter's verdict letter as a label: S spam, H ham, else unsure."""
    return {"S": "spam", "H": "ham"}.get(v, "unsure")


def paths_text(paths):
    return "".join(p + "\n" for p in paths)


def train(db, spam, good):
    """An empty word list registering the spam and the good mails (paths),
    in bulk.  The two runs."""
    os.makedirs(db, exist_ok=True)
    return [timed(db, "-s", "-b", stdin_text=paths_text(spam)),
            timed(db, "-n", "-b", stdin_text=paths_text(good))]


def copy(db, to):
    shutil.copytree(db, to)
    return to


def word_list(db):
    """(bytes of wordlist.db, tokens in it)."""
    path = os.path.join(db, "wordlist.db")
    r = subprocess.run(["bogoutil", "-d", path], capture_output=True, text=True, check=True)
    tokens = sum(1 for line in r.stdout.splitlines() if not line.startswith("."))
    return os.path.getsize(path), tokens
