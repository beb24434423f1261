"""Summaries of repeated measurements, formatted as the tables print them."""


def summary(values):
    """(median, min, max) of numbers; the median of an even count is the
    mean of the middle two."""
    v = sorted(float(x) for x in values)
    if not v:
        raise ValueError("no values")
    n = len(v)
    median = v[n // 2] if n % 2 else (v[n // 2 - 1] + v[n // 2]) / 2
    return median, v[0], v[-1]


def median(values):
    return summary(values)[0]


def fig(values, fmt="%.1f"):
    """The median, with the range in brackets when the runs differ:
    "12.3 (11.9–13.0)"."""
    m, lo, hi = summary(values)
    if lo == hi:
        return fmt % m
    return (fmt + " (" + fmt + "–" + fmt + ")") % (m, lo, hi)


def div(a, b):
    """a / b to two places, "-" when b is 0."""
    a, b = float(a), float(b)
    if b == 0:
        return "-"
    return "%.2f" % (a / b)


def pct(a, b):
    return "%.2f %%" % (100 * float(a) / float(b))
