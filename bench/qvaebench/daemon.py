"""The daemon under measurement: a fresh mailbox root per run, its settings
file, its start until the loader's "Finished" line, its CPU time and peak
memory from /proc, and its end.

Every run gets a fresh root because the daemon saves and learns every mail
it scores: a reused root would change from run to run.  An empty "common"
mailbox is always there, so that GARY pools each mailbox with an empty
shared corpus rather than with whichever mailbox is listed first.
"""
import os
import random
import re
import shutil
import signal
import socket
import subprocess
import time

SCORING_KEYS = ("APPROACH", "THRESHOLD", "S_BGSTRENGTH", "X_BGPROBABILITY", "TOKENIZER",
                "D_MINDEVIATION", "X_BGESTIMATE", "ORIGINWORDS")

TICKS = os.sysconf("SC_CLK_TCK")

# Every daemon started and not yet stopped, so that none outlives the run.
RUNNING = set()


class DaemonError(Exception):
    pass


def scoring_lines(conf):
    """The scoring keys' lines of a settings file, in its order."""
    pattern = re.compile(r"^(%s)=" % "|".join(SCORING_KEYS))
    with open(conf, encoding="utf-8") as f:
        return [line.rstrip("\n") for line in f if pattern.match(line)]


def free_port():
    """A TCP port on 127.0.0.1 that nothing answers on at this moment, below
    the kernel's ephemeral range: a port there can be held by an outgoing
    connection, which refuses a connect as a free port does but makes the
    daemon's bind fail."""
    for _ in range(100):
        port = 10000 + random.randrange(20000)
        with socket.socket() as s:
            s.settimeout(0.2)
            if s.connect_ex(("127.0.0.1", port)) != 0:
                return port
    raise DaemonError("no free port found")


def cpu_ticks(pid):
    """User plus system time of a process, all its threads, in clock ticks."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])


def hwm_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    raise DaemonError("no VmHWM for %d" % pid)


def alive(pid):
    try:
        os.kill(pid, 0)
        return True
    except ProcessLookupError:
        return False


def stop_all():
    for pid in list(RUNNING):
        stop_pid(pid)


def stop_pid(pid):
    try:
        os.kill(pid, signal.SIGTERM)
    except ProcessLookupError:
        pass
    for _ in range(500):
        if not alive(pid):
            break
        time.sleep(0.01)
    RUNNING.discard(pid)


def make_root(root, train, mailboxes):
    """A mailbox root holding the training folders (train/good, train/spam)
    in every named mailbox, hard-linked where the file system allows, and
    an empty common."""
    for folder in ("good", "spam"):
        os.makedirs(os.path.join(root, "common", folder))
    for box in mailboxes:
        for folder in ("good", "spam"):
            src, dst = os.path.join(train, folder), os.path.join(root, box, folder)
            os.makedirs(dst)
            for name in os.listdir(src):
                try:
                    os.link(os.path.join(src, name), os.path.join(dst, name))
                except OSError:
                    shutil.copy2(os.path.join(src, name), os.path.join(dst, name))


class Daemon:
    """A daemon on a fresh root in `workdir`, running until stop().

    first: settings lines written before the rest (the first line of a key
    wins), such as the scoring keys of the example file.  After start():
    pid, port, load_s (from the start to the loader's "Finished" line),
    load_hwm_kb (VmHWM then), load_ticks (CPU used by then)."""

    def __init__(self, binary, workdir, train, mailboxes, approach="PAUL", first=(), keep=False):
        self.binary, self.workdir, self.train = binary, workdir, train
        self.mailboxes, self.approach, self.first, self.keep = list(mailboxes), approach, list(first), keep
        self.pid = None

    def start(self):
        os.makedirs(self.workdir)
        root = os.path.join(self.workdir, "root")
        make_root(root, self.train, self.mailboxes)
        self.port = free_port()
        lines = ["\n".join(self.first), "PATH=%s/" % root, "LISTENPORT=%d" % self.port,
                 "APPROACH=%s" % self.approach, "THRESHOLD=0.9", "SYSLOGLEVEL=NOTICE",
                 "COLLMSGQUOTA=0", "MAXMSGSIZE=16384"]
        with open(os.path.join(self.workdir, "qvae.conf"), "w") as f:
            f.write("\n".join(lines) + "\n")
        os.sync()
        log = os.path.join(self.workdir, "daemon.log")
        t0 = time.monotonic()
        with open(os.path.join(self.workdir, "daemon.out"), "w") as out, open(log, "w") as err:
            # The daemon detaches: this returns once it listens.
            subprocess.run([self.binary], cwd=self.workdir, stdout=out, stderr=err)
        finished = None
        for _ in range(6000):
            with open(log, errors="replace") as f:
                text = f.read()
            if self.pid is None:
                m = re.search(r"^QVAE\[(\d+)\]: ", text, re.M)
                if m:
                    self.pid = int(m.group(1))
                    RUNNING.add(self.pid)
            if re.search(r": Finished$", text, re.M):
                finished = time.monotonic()
                break
            if "Can't open path" in text:
                raise DaemonError("daemon found no mailboxes; see %s" % log)
            if self.pid is not None and not alive(self.pid):
                raise DaemonError("daemon ended during start-up: %s" % text[-500:])
            time.sleep(0.005)
        if finished is None:
            raise DaemonError("daemon did not finish loading within 30 s; see %s" % log)
        if self.pid is None:
            raise DaemonError("no daemon pid in %s" % log)
        self.load_s = finished - t0
        self.load_hwm_kb = hwm_kb(self.pid)
        self.load_ticks = cpu_ticks(self.pid)
        return self

    def ticks(self):
        return cpu_ticks(self.pid)

    def hwm_kb(self):
        return hwm_kb(self.pid)

    def stop(self):
        if self.pid is not None:
            stop_pid(self.pid)
        if not self.keep:
            shutil.rmtree(os.path.join(self.workdir, "root"), ignore_errors=True)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


def bench(binary, daemon, listfile, conns=1, prefix="bench", feedback=False, threshold=None, results=None):
    """qvae-bench against a running daemon; its RESULT line as a dict of
    strings."""
    cmd = [binary, "-q", "-p", str(daemon.port), "-m", prefix, "-c", str(conns)]
    if feedback:
        cmd.append("-f")
    if threshold is not None:
        cmd += ["--threshold", threshold]
    if results:
        cmd += ["-r", results]
    cmd.append(listfile)
    r = subprocess.run(cmd, capture_output=True, text=True)
    if r.returncode != 0:
        raise DaemonError("qvae-bench failed: %s %s; see %s/daemon.log"
                          % (r.stdout.strip(), r.stderr.strip(), daemon.workdir))
    return result_fields(r.stdout)


def result_fields(text):
    """The key=value pairs of qvae-bench's RESULT line."""
    for line in text.splitlines():
        if line.startswith("RESULT "):
            return dict(item.split("=", 1) for item in line.split()[1:])
    raise DaemonError("no RESULT line in: %s" % text.strip())


def verdicts(results):
    """(label, verdict) per mail of a qvae-bench results file, in its order."""
    out = []
    with open(results) as f:
        for line in f:
            if line.startswith("#"):
                continue
            fields = line.rstrip("\n").split("\t")
            out.append((fields[2], fields[5]))
    return out
