#!/usr/bin/env python3
"""Builds a site's mailbox root: M mailboxes of N mails each, cycled from
the corpora, every copy made distinct by a header line of its own.

    make_site.py ROOT MAILBOXES MAILS CORPUS [CORPUS...]

ROOT gets box0000 ... (each with good/ and spam/) and an empty "common".
The mails of the corpora (ham/ into good/, spam/ into spam/) are taken in
turn, in file-name order, from where the previous mailbox stopped, so the
mailboxes differ in their mix; each copy starts with
"X-Site-Copy: <mailbox>-<n>", so that no two files of the root are alike.
"""
import os
import sys


def main():
    root, boxes, mails = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    pool = []
    for corpus in sys.argv[4:]:
        for c, folder in (("ham", "good"), ("spam", "spam")):
            d = os.path.join(corpus, c)
            for name in sorted(os.listdir(d)):
                with open(os.path.join(d, name), "rb") as f:
                    pool.append((folder, f.read()))
    # Interleaved by a fixed stride, so each run of mails holds both kinds.
    pool = [pool[(i * 7919) % len(pool)] for i in range(len(pool))]
    os.makedirs(os.path.join(root, "common", "good"), exist_ok=True)
    os.makedirs(os.path.join(root, "common", "spam"), exist_ok=True)
    at = 0
    for b in range(boxes):
        box = "box%04d" % b
        for folder in ("good", "spam"):
            os.makedirs(os.path.join(root, box, folder), exist_ok=True)
        for n in range(mails):
            folder, text = pool[at % len(pool)]
            at += 1
            with open(os.path.join(root, box, folder, "m%06d" % n), "wb") as f:
                f.write(b"X-Site-Copy: %s-%d\n" % (box.encode(), n))
                f.write(text)


if __name__ == "__main__":
    if len(sys.argv) < 5:
        raise SystemExit(__doc__)
    main()
