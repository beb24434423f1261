#!/usr/bin/env python3
"""Hands a fixed list of mails to a running qvae daemon over one connection and
writes every answer in a form that is the same from run to run.

    golden_drive.py drive PORT MAILBOX LIST OUT
    golden_drive.py collect ROOT QVIDS LOG OUTDIR

LIST holds one "path<TAB>ham|spam" per line, in the order to send. Mail i
(from 1) goes in INFO mode when i is odd and in RVSD mode when it is even; a
revised answer whose verdict contradicts the label is sent straight back, so
that the daemon corrects it (moves the saved file and its counts) and answers
with its correction notice. Every QVID is made of the time of saving, the
mail's CRC and the mailbox's tag: its time part is replaced by "Q<i>", i being
the mail whose answer first named it. The correction notice's Date line (the
time it was written) is masked.
OUT gets every command's answer in order; OUT.qvids gets "i<TAB>qvid" lines
(the real identifiers).

"collect" writes, with those identifiers mapped the same way, OUTDIR/files
(every file under the mailbox root ROOT: path, size and SHA-256, sorted) and
OUTDIR/log (the daemon's log LOG with its process and thread ids masked, and
the lines written before the first connection grouped by thread).
"""
import hashlib
import os
import re
import socket
import sys


def wire(mail):
    out = []
    lines = mail.split(b"\n")
    if lines and lines[-1] == b"":
        lines.pop()
    for line in lines:
        if line.endswith(b"\r"):
            line = line[:-1]
        if line.startswith(b"."):
            line = b"." + line
        out.append(line + b"\r\n")
    return b"".join(out) + b".\r\n"


class Link:
    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=60)
        self.buf = b""

    def line(self):
        while b"\n" not in self.buf:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise SystemExit("golden_drive: the daemon closed the connection")
            self.buf += chunk
        i = self.buf.index(b"\n") + 1
        out, self.buf = self.buf[:i], self.buf[i:]
        return out

    def until_dot(self, first):
        out = [first]
        while out[-1] != b".\r\n":
            out.append(self.line())
        return b"".join(out)

    def ask(self, data):
        self.sock.sendall(data)
        return self.line()


def drive(port, mailbox, listfile, outfile):
    with open(listfile) as f:
        mails = [l.rstrip("\n").split("\t") for l in f if l.strip()]
    tag = re.escape(mailbox[:4].encode())
    full = re.compile(rb"\d{4}-\d\d-\d\d-\d\d-\d\d-\d\d-\d{3}-([0-9A-F]{8})-" + tag)
    seen = {}    # real qvid -> sequence number
    order = []   # (i, real qvid)

    def mask(i, text):
        def sub(m):
            q = m.group(0)
            if q not in seen:
                seen[q] = i
                order.append((i, q))
            return b"Q%d-%s-%s" % (seen[q], m.group(1), mailbox[:4].encode())

        return full.sub(sub, text)

    link = Link(port)
    out = open(outfile, "wb")
    out.write(b"greeting " + link.line())
    out.write(b"MBOX " + link.ask(b"MBOX %s\r\n" % mailbox.encode()))
    mode = None
    for i, (path, label) in enumerate(mails, 1):
        want = b"INFO" if i % 2 else b"RVSD"
        if want != mode:
            out.write(b"RPLY " + link.ask(b"RPLY " + want + b"\r\n"))
            mode = want
        with open(path, "rb") as f:
            mail = f.read()
        out.write(b"#%d %s %s\n" % (i, label.encode(), want))
        go = link.ask(b"DATA\r\n")
        out.write(go)
        link.sock.sendall(wire(mail))
        first = link.line()
        if mode == b"INFO" or first.startswith(b"-ERR"):
            out.write(mask(i, first))
            continue
        answer = link.until_dot(first)
        out.write(mask(i, answer))
        head = answer.split(b"\r\n\r\n", 1)[0]
        m = re.search(rb"\r\nX-Quorvane: <(SPAM|GOOD)", b"\r\n" + head)
        if m is None:
            raise SystemExit("golden_drive: mail %d: answer without X-Quorvane" % i)
        if (m.group(1) == b"SPAM") != (label == "spam"):
            out.write(b"#%d correction\n" % i)
            out.write(link.ask(b"DATA\r\n"))
            link.sock.sendall(answer)
            notice = mask(i, link.until_dot(link.line()))
            out.write(re.sub(rb"(?m)^Date: [^\r\n]*", b"Date: <masked>", notice, count=1))
    out.write(b"QUIT " + link.ask(b"QUIT\r\n"))
    out.close()
    with open(outfile + ".qvids", "wb") as f:
        for i, q in order:
            f.write(b"%d\t%s\n" % (i, q))


def collect(root, qvidfile, logfile, outdir):
    names = {}
    with open(qvidfile, "rb") as f:
        for line in f:
            i, q = line.rstrip(b"\n").split(b"\t")
            names[q] = b"Q" + i + q[23:]

    def rename(text):
        for q, n in names.items():
            text = text.replace(q, n)
        return text

    rows = []
    for top, _, files in os.walk(root):
        for name in files:
            path = os.path.join(top, name)
            with open(path, "rb") as f:
                data = f.read()
            rel = os.path.relpath(path, root).encode()
            rows.append(b"%s %d %s\n" % (rename(rel), len(data), hashlib.sha256(data).hexdigest().encode()))
    with open(os.path.join(outdir, "files"), "wb") as f:
        f.writelines(sorted(rows))

    with open(logfile, "rb") as f:
        log = f.read()
    log = re.sub(rb"QVAE\[\d+\]", b"QVAE[pid]", log)
    log = re.sub(rb"TID=[0-9A-F]+", b"TID=<tid>", log)
    # Entries: a log line with the lines that follow it up to the next one
    # (continuation lines, and standard-error lines of the same thread).
    entries = []
    for line in log.splitlines(keepends=True):
        if line.startswith(b"QVAE[") or not entries:
            entries.append(line)
        else:
            entries[-1] += line
    # Until the first connection the main, timer and loader threads write at
    # once, so their lines interleave differently from run to run: each
    # thread's lines are kept in their order, the main thread's first and the
    # others by the name of their function.
    first = next((k for k, e in enumerate(entries) if b"Server Contacted" in e), len(entries))
    groups = {}
    for e in entries[:first]:
        m = re.match(rb"QVAE\[pid\]: (\w+)\(TID=", e)
        groups.setdefault(m.group(1) if m else b"", []).append(e)
    start = [e for key in sorted(groups) for e in groups[key]]
    with open(os.path.join(outdir, "log"), "wb") as f:
        f.write(rename(b"".join(start + entries[first:])))


if __name__ == "__main__":
    if len(sys.argv) == 6 and sys.argv[1] == "drive":
        drive(int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5])
    elif len(sys.argv) == 6 and sys.argv[1] == "collect":
        collect(*sys.argv[2:])
    else:
        raise SystemExit(__doc__)
