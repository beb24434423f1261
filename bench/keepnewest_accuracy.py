#!/usr/bin/env python3
"""What KEEPNEWEST costs in accuracy: a mailbox trained on the newest N mails
of each folder instead of all of them, then scoring the held-out mails.

    keepnewest_accuracy.py BUILD CORPUS [N ...]

CORPUS holds ham/ and spam/ (files named NNNNN.<hash>.eml); every other mail
of each (in name order) trains, the rest are scored. The training mails go
into the mailbox's good/ and spam/ folders with file times in the order of
their numbers, so that "newest" means the highest-numbered. For each N (and
once without the setting) a daemon of BUILD (Release, configured with
-DQVAE_CONFIG_FILE=qvae.conf) at its built-in scoring defaults loads the
mailbox with KEEPNEWEST=N and scores the held-out mails over one INFO
connection, ham and spam alternating, each counted in by its verdict as in
service. Prints one markdown row per run: N, the mails loaded, false
positives and false negatives.
"""
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "scripts"))
from golden_drive import Link, wire  # noqa: E402


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def run(build, corpus, keep):
    work = tempfile.mkdtemp(prefix="qvae-keep-")
    try:
        root = os.path.join(work, "root")
        test = {"ham": [], "spam": []}
        for c, folder in (("ham", "good"), ("spam", "spam")):
            os.makedirs(os.path.join(root, "m", folder))
            names = sorted(os.listdir(os.path.join(corpus, c)))
            for i, name in enumerate(names):
                src = os.path.join(corpus, c, name)
                if i % 2 == 0:
                    dst = os.path.join(root, "m", folder, name)
                    shutil.copyfile(src, dst)
                    age = 1_000_000_000 + int(name.split(".")[0]) * 60
                    os.utime(dst, (age, age))
                else:
                    test[c].append(src)
        os.makedirs(os.path.join(root, "common", "good"))
        os.makedirs(os.path.join(root, "common", "spam"))
        port = free_port()
        with open(os.path.join(work, "qvae.conf"), "w") as f:
            f.write("PATH=%s/\nLISTENPORT=%d\nSYSLOGLEVEL=INFO\n" % (root, port))
            if keep is not None:
                f.write("KEEPNEWEST=%d\n" % keep)
        log = os.path.join(work, "daemon.log")
        with open(log, "wb") as err:
            subprocess.run([os.path.join(build, "qvae")], cwd=work, stdout=subprocess.DEVNULL, stderr=err, check=True)
        pid = None
        for _ in range(6000):
            text = open(log, "rb").read().decode("utf-8", "replace")
            m = re.search(r"QVAE\[(\d+)\]", text)
            if m:
                pid = int(m.group(1))
            if re.search(r"DoLoadSlot\(TID=[0-9A-F]+\): Finished\n", text):
                break
            time.sleep(0.01)
        loaded = re.search(r"\(m\)\nGOOD: (\d+)\nSPAM: (\d+)", text)
        try:
            return score(port, test, loaded)
        finally:
            if pid:
                os.kill(pid, 15)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def score(port, test, loaded):
    link = Link(port)
    link.line()
    assert link.ask(b"MBOX m\r\n").startswith(b"+OK")
    link.ask(b"RPLY INFO\r\n")
    fp = fn = 0
    order = []
    for i in range(max(len(test["ham"]), len(test["spam"]))):
        for c in ("ham", "spam"):
            if i < len(test[c]):
                order.append((c, test[c][i]))
    for c, path in order:
        link.ask(b"DATA\r\n")
        with open(path, "rb") as f:
            answer = link.ask(wire(f.read()))
        p = float(re.search(rb"QVP: ([0-9.]+)", answer).group(1))
        if c == "ham" and p > 0.9:
            fp += 1
        if c == "spam" and p <= 0.9:
            fn += 1
    link.ask(b"QUIT\r\n")
    return loaded.group(1), loaded.group(2), fp, fn, len(test["ham"]), len(test["spam"])


def main():
    build, corpus = sys.argv[1], sys.argv[2]
    keeps = [None] + [int(n) for n in sys.argv[3:]]
    for keep in keeps:
        good, spam, fp, fn, nham, nspam = run(os.path.abspath(build), corpus, keep)
        print("| %s | %s | %s / %s | %d of %d | %d of %d |" % (
            os.path.basename(os.path.normpath(corpus)), "none" if keep is None else keep,
            good, spam, fp, nham, fn, nspam), flush=True)


if __name__ == "__main__":
    if len(sys.argv) < 3:
        raise SystemExit(__doc__)
    main()
