#!/usr/bin/env bash
# Runs every benchmark program of a benchmark build tree.
set -euo pipefail
tree=${1:-build/bench}
status=0
for b in "$tree"/bench_*; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  "$b" --benchmark_counters_tabular=true || status=1
done
exit $status
