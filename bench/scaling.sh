#!/usr/bin/env bash
# How the daemon's cost grows with the mailbox: load time, resident memory,
# bytes per distinct word and scoring rate for mailboxes of about 1,000,
# 10,000 and 100,000 mails built from the corpus (bench/make_mailbox.py).
#
#   bench/scaling.sh [--build DIR] [--corpus DIR] [--sizes "1000 10000 100000"]
#                    [--runs N] [--out FILE]
#
# For each size: a daemon on a fresh root holding that mailbox (and an empty
# "common"), started --runs times (default 3; once for sizes above 50,000);
# the figures are medians. Load: seconds from start to the loader's
# "Finished" line. Memory: VmHWM then, and that less the VmHWM of a daemon
# with an empty mailbox, per distinct word of the two folders' dictionaries
# (counted by qvae-golden-dump). Scoring: qvae-bench on one connection, the
# corpus's even-numbered mails (1,500) sent to the loaded mailbox, each saved
# and counted in. Needs a Release tree configured with
# -DQVAE_CONFIG_FILE=qvae.conf holding qvae, qvae-bench and qvae-golden-dump.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="$repo/build/release"
corpus="$repo/../shared/corpus"
sizes="1000 10000 100000"
runs=3
out=""
die() { echo "scaling.sh: $*" >&2; exit 1; }
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build=${2:?}; shift ;;
    --corpus) corpus=${2:?}; shift ;;
    --sizes) sizes=${2:?}; shift ;;
    --runs) runs=${2:?}; shift ;;
    --out) out=${2:?}; shift ;;
    -h|--help) sed -n '2,17p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) die "unknown argument: $1" ;;
  esac
  shift
done
[ -d "$corpus/ham" ] && [ -d "$corpus/spam" ] || { echo "scaling.sh: no corpus at $corpus; skipped" >&2; exit 0; }
case "$build" in /*) ;; *) build="$PWD/$build" ;; esac
for t in qvae qvae-bench qvae-golden-dump; do [ -x "$build/$t" ] || die "no $t in $build"; done

work=$(mktemp -d "${TMPDIR:-/tmp}/qvae-scaling.XXXXXX")
d_pid=""
cleanup() {
  if [ -n "$d_pid" ]; then kill "$d_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

(cd "$corpus" && find "$PWD/ham" "$PWD/spam" -type f | LC_ALL=C sort | awk 'NR % 2 == 0') > "$work/test.paths"

now() { date +%s.%N; }
med() { printf '%s\n' "$@" | LC_ALL=C sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
# shellcheck source=scripts/lib.sh
source "$repo/scripts/lib.sh"

# start DIR MAILBOX-SOURCE : a daemon on a fresh root; sets d_pid, d_port,
# d_load, d_hwm (kB).
start() {
  local dir=$1 src=$2 t0 t1="" i
  rm -rf "$dir"
  mkdir -p "$dir/root/common/good" "$dir/root/common/spam" "$dir/root/box0"
  cp -al "$src/good" "$src/spam" "$dir/root/box0/"
  d_port=$(free_port)
  printf 'PATH=%s/root/\nLISTENPORT=%s\nSYSLOGLEVEL=NOTICE\nMAXMSGSIZE=16384\n' "$dir" "$d_port" > "$dir/qvae.conf"
  sync
  t0=$(now)
  (cd "$dir" && "$build/qvae" > "$dir/daemon.out" 2> "$dir/daemon.log")
  d_pid=""
  for i in $(seq 1 60000); do
    [ -n "$d_pid" ] || d_pid=$(sed -n 's/^QVAE\[\([0-9]*\)\]: .*/\1/p' "$dir/daemon.log" | head -1)
    if grep -q ': Finished$' "$dir/daemon.log"; then t1=$(now); break; fi
    sleep 0.005
  done
  [ -n "$t1" ] && [ -n "$d_pid" ] || die "the daemon did not load; see $dir/daemon.log"
  d_load=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }')
  d_hwm=$(awk '/^VmHWM:/ { print $2 }' "/proc/$d_pid/status")
}
stop() {
  kill "$d_pid" 2>/dev/null || true
  for _ in $(seq 1 500); do kill -0 "$d_pid" 2>/dev/null || break; sleep 0.01; done
  d_pid=""
}

# The empty mailbox's memory: what the daemon needs without words.
mkdir -p "$work/empty/good" "$work/empty/spam"
h=()
for r in 1 2 3; do start "$work/run" "$work/empty"; h+=("$d_hwm"); stop; done
empty_hwm=$(med "${h[@]}")

report=$(mktemp)
{
  echo "| mails | distinct words (good + spam) | load s | mails/s loaded | VmHWM MB | bytes per distinct word | scoring mails/s (1 connection) | CPU ms per mail |"
  echo "|---|---|---|---|---|---|---|---|"
} > "$report"
for n in $sizes; do
  echo "== $n mails" >&2
  python3 "$repo/bench/make_mailbox.py" "$corpus" "$n" "$work/mbox-$n"
  real=$(find "$work/mbox-$n" -type f | wc -l)
  words=$("$build/qvae-golden-dump" occurrences "$work/mbox-$n/good" "$work/mbox-$n/spam" |
    sed -n 's/^folder .* words=\([0-9]*\) .*/\1/p' | awk '{ s += $1 } END { print s }')
  k=$runs
  [ "$n" -gt 50000 ] && k=1
  ll=(); hh=(); rr=(); cc=()
  for r in $(seq 1 "$k"); do
    start "$work/run" "$work/mbox-$n"
    ll+=("$d_load"); hh+=("$d_hwm")
    c0=$(awk '{ print $14 + $15 }' "/proc/$d_pid/stat")
    line=$("$build/qvae-bench" -q -p "$d_port" -m box -c 1 "$work/test.paths")
    c1=$(awk '{ print $14 + $15 }' "/proc/$d_pid/stat")
    stop
    rr+=("$(tr ' ' '\n' <<<"$line" | sed -n 's/^mails_per_s=//p')")
    cc+=("$(awk -v t=$((c1 - c0)) -v h="$(getconf CLK_TCK)" -v n="$(wc -l < "$work/test.paths")" 'BEGIN { printf "%.3f", 1000 * t / h / n }')")
  done
  rm -rf "$work/run" "$work/mbox-$n"
  l=$(med "${ll[@]}"); hwm=$(med "${hh[@]}")
  awk -v n="$real" -v w="$words" -v l="$l" -v h="$hwm" -v e="$empty_hwm" -v r="$(med "${rr[@]}")" -v c="$(med "${cc[@]}")" 'BEGIN {
    printf "| %d | %d | %.3f | %.0f | %.1f | %.1f | %.0f | %.3f |\n", n, w, l, n / l, h / 1024, (h - e) * 1024 / w, r, c }' >> "$report"
done
cat "$report"
echo ""
echo "VmHWM of the daemon with an empty mailbox: $(awk -v e="$empty_hwm" 'BEGIN { printf "%.1f", e / 1024 }') MB (subtracted before dividing by the words)."
[ -z "$out" ] || { cat "$report"; echo; echo "Empty-mailbox VmHWM: $empty_hwm kB"; } > "$out"
rm -f "$report"
