#!/usr/bin/env python3
"""Builds a mailbox of N mails from a corpus, the same on every machine.

    make_mailbox.py CORPUS N OUTDIR

CORPUS holds ham/ and spam/; OUTDIR gets good/ and spam/ with N mails in the
corpus's proportion of ham to spam. Mail k of a class is corpus mail
k mod (mails of the class) while k is below that number; beyond it, a new
mail: the header section of one corpus mail of the class, then a body of the
words of two others, shuffled, with one word in twenty given a suffix drawn
from a long-tailed distribution. The suffixes make new words appear as the
mailbox grows, as they do in real mail, rather than the corpus's vocabulary
being all there is. Every choice comes from one seeded generator.
"""
import os
import random
import re
import sys

WORD = re.compile(rb"\S+")


def split(mail):
    at = mail.find(b"\n\n")
    return (mail, b"") if at < 0 else (mail[: at + 2], mail[at + 2 :])


def main():
    corpus, n, out = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    rng = random.Random(20261213)
    classes = {}
    for c in ("ham", "spam"):
        names = sorted(os.listdir(os.path.join(corpus, c)))
        mails = []
        for name in names:
            with open(os.path.join(corpus, c, name), "rb") as f:
                mails.append(split(f.read()))
        classes[c] = mails
    total = sum(len(m) for m in classes.values())
    for c, folder in (("ham", "good"), ("spam", "spam")):
        mails = classes[c]
        want = round(n * len(mails) / total)
        os.makedirs(os.path.join(out, folder), exist_ok=True)
        for k in range(want):
            if k < len(mails):
                text = mails[k][0] + mails[k][1]
            else:
                head = mails[rng.randrange(len(mails))][0]
                words = WORD.findall(mails[rng.randrange(len(mails))][1])
                words += WORD.findall(mails[rng.randrange(len(mails))][1])
                rng.shuffle(words)
                body = []
                for i, w in enumerate(words[:800]):
                    if rng.random() < 0.05:
                        w += b"%d" % int(rng.paretovariate(1.1))
                    body.append(w)
                    body.append(b"\n" if i % 12 == 11 else b" ")
                text = head + b"".join(body) + b"\n"
            with open(os.path.join(out, folder, "%07d.%s" % (k, c)), "wb") as f:
                f.write(text)


if __name__ == "__main__":
    main()
