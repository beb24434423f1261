#!/usr/bin/env python3
"""Every PromQL query of a Grafana dashboard must parse.

   dashboard_queries.py DASHBOARD.json

Gathers the "expr" of every panel target and the metric query inside each
template variable's label_values(...), puts Grafana's variables in with
values a dashboard would give them, and hands the lot to `promtool check
rules` as recording rules, which parses and type-checks each expression as
Prometheus itself would. Exits 1 on a query promtool refuses, on a variable
it does not know, on a dashboard without queries, and when promtool is
missing (scripts/install-deps.sh test installs it).
"""

import json
import re
import shutil
import subprocess
import sys
import tempfile

# What Grafana puts in for its variables and the dashboard's own ones.
SUBSTITUTES = {
    "__rate_interval": "5m",
    "__interval": "1m",
    "__interval_ms": "60000",
    "__range": "1h",
    "__range_s": "3600",
    "__range_ms": "3600000",
}
DASHBOARD_VALUE = "qvae-test"

VARIABLE = re.compile(r"\$\{(\w+)(?::\w+)?\}|\[\[(\w+)\]\]|\$(\w+)")
LABEL_VALUES = re.compile(r"^\s*label_values\((.*),\s*\w+\s*\)\s*$", re.S)


def walk(node, found):
    """Collects (where, expression) pairs from panels and templating."""
    if isinstance(node, dict):
        for key, value in node.items():
            if key == "expr" and isinstance(value, str):
                found.append((node.get("refId", "?"), value))
            elif key in ("query", "definition") and isinstance(value, str):
                inner = LABEL_VALUES.match(value)
                if inner:
                    found.append((key, inner.group(1)))
            else:
                walk(value, found)
    elif isinstance(node, list):
        for item in node:
            walk(item, found)


def substitute(expr, names):
    def one(match):
        name = next(g for g in match.groups() if g)
        if name in SUBSTITUTES:
            return SUBSTITUTES[name]
        if name in names:
            return DASHBOARD_VALUE
        raise KeyError(name)

    return VARIABLE.sub(one, expr)


def main(argv):
    if len(argv) != 2:
        print("usage: dashboard_queries.py DASHBOARD.json", file=sys.stderr)
        return 64
    promtool = shutil.which("promtool")
    if promtool is None:
        print("promtool missing: scripts/install-deps.sh test installs it (Debian's prometheus)",
              file=sys.stderr)
        return 1
    with open(argv[1], encoding="utf-8") as f:
        dashboard = json.load(f)
    names = {v["name"] for v in dashboard.get("templating", {}).get("list", []) if "name" in v}
    found = []
    walk(dashboard.get("panels", []), found)
    walk(dashboard.get("templating", {}), found)
    if not found:
        print(f"{argv[1]}: no queries found", file=sys.stderr)
        return 1
    rules = []
    for n, (where, expr) in enumerate(found):
        try:
            concrete = substitute(expr, names)
        except KeyError as e:
            print(f"{argv[1]}: unknown variable ${e.args[0]} in {expr!r}", file=sys.stderr)
            return 1
        rules.append({"record": f"dashboard:query_{n}", "expr": concrete})
        print(f"{where}: {concrete}")
    # JSON is YAML: promtool reads the rules file as written here.
    with tempfile.NamedTemporaryFile("w", suffix=".yml", encoding="utf-8") as out:
        json.dump({"groups": [{"name": "dashboard", "rules": rules}]}, out, indent=1)
        out.flush()
        run = subprocess.run([promtool, "check", "rules", out.name], capture_output=True, text=True)
    sys.stdout.write(run.stdout)
    sys.stderr.write(run.stderr)
    if run.returncode != 0:
        return 1
    print(f"{len(rules)} queries parse")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
