"""Markdown tables, and a report that goes to standard output and a file."""


def table(header, rows, align=None):
    """Lines of a markdown table.  header: the column titles; rows: lists
    of cells (str() of each); align: one of "", "l", "r" per column ("r"
    marks the column ---:), all plain when None."""
    align = align or [""] * len(header)

    def line(cells):
        # An empty cell is one blank between its bars.
        return "|" + "".join(" %s |" % c if str(c) else " |" for c in cells)

    if len(align) != len(header):
        raise ValueError("one alignment per column")
    out = [line(header),
           "|" + "|".join("---:" if a == "r" else "---" for a in align) + "|"]
    for row in rows:
        if len(row) != len(header):
            raise ValueError("row of %d cells under %d columns: %r" % (len(row), len(header), row))
        out.append(line(row))
    return out


class Report:
    """Lines said as they come (progress for whoever watches) and kept for
    --out."""

    def __init__(self, stream):
        self.stream = stream
        self.lines = []

    def say(self, *lines):
        for line in lines:
            self.lines.append(line)
            self.stream.write(line + "\n")
        self.stream.flush()

    def write(self, path):
        with open(path, "w", encoding="utf-8") as f:
            f.write("".join(line + "\n" for line in self.lines))
