#!/usr/bin/env bash
# Corpus equivalence check: every score, verdict, answer, saved file, log line
# and word count the Release daemon produces on ../shared/corpus, in a form
# that is the same from run to run, so that a change can be shown to alter
# none of them.
#
#   scripts/golden-check.sh [--build DIR] [--corpus DIR] [--out DIR]
#   scripts/golden-check.sh --verify [--build DIR] [--corpus DIR] [--out DIR]
#   scripts/golden-check.sh --compare DIR [--build DIR] [--corpus DIR] [--out DIR]
#   scripts/golden-check.sh --compare DIR1 DIR2
#   scripts/golden-check.sh --write-manifest [--build DIR] [--corpus DIR]
#
#   (no mode)        run and write the results into --out (default: a new
#                    temporary folder, named at the end)
#   --verify         run and compare each section's SHA-256 with the stored
#                    manifest (scripts/golden-manifest.sha256); exit 1 naming
#                    every section that differs
#   --compare        run and diff the results against an earlier run's folder,
#                    or diff two earlier runs' folders; exit 1 on a difference
#   --write-manifest run and store the sections' SHA-256 as the manifest
#   --build          Release build tree with qvae and qvae-golden-dump
#                    (default: build/release, built with `make release` when
#                    missing), configured with -DQVAE_CONFIG_FILE=qvae.conf
#   --corpus         folder with ham/ and spam/ (default: ../shared/corpus
#                    beside the repository); without one the check is skipped
#                    (exit 0, or --skip-status's value, with a message)
#   --skip-status N  the exit status of a skipped check (CTest's test uses 77)
#
# Three runs, each on a fresh mailbox root and with a daemon of its own:
#   paul     the built-in defaults (no scoring keys: PAUL, THRESHOLD 0.9)
#   example  the example settings' method as first shipped: APPROACH=GARY
#            THRESHOLD=0.5 S_BGSTRENGTH=0.01 X_BGPROBABILITY=0.45 (fixed
#            here, so that a later change of the example file does not
#            change what the check compares)
#   gary     APPROACH=GARY with S_BGSTRENGTH=1 X_BGPROBABILITY=0.5 and the
#            THRESHOLD 0.5
# The corpus is split by position within ham/ and within spam/ (files sorted
# by name): the 1st, 5th, 9th ... go into the mailbox "common", the 3rd, 7th
# ... into the mailbox "golden", the even ones are sent to "golden" over one
# connection, sorted by the hash field of their names (NNNNN.<hash>.eml), with
# odd mails in INFO and even ones in RVSD mode; a revised mail whose verdict
# contradicts its label goes straight back and is corrected (see
# scripts/golden_drive.py). The log runs at DEBUG.
#
# Sections per run, each one file of the output folder:
#   RUN/replies  every answer of the daemon, QVIDs as Q<mail number>
#   RUN/files    every file under the mailbox root: path, size, SHA-256
#   RUN/log      the daemon's log, process and thread ids masked, the lines
#                before the first connection grouped by thread
#   RUN/counts   the word counts of every folder after the run, read back
#                with the engine's dictionaries (tools/qvae_golden_dump.cc):
#                occurrences for paul, messages for the GARY runs
# File modes are not part of it.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
manifest="$repo/scripts/golden-manifest.sha256"
corpus=""
build=""
out=""
mode=run
cmp_a=""
cmp_b=""
skip_status=0

die() { echo "golden-check: $*" >&2; exit 2; }
# shellcheck source=scripts/lib.sh
source "$repo/scripts/lib.sh"

while [ $# -gt 0 ]; do
  case "$1" in
    --verify) mode=verify ;;
    --write-manifest) mode=write ;;
    --compare)
      mode=compare; cmp_a=${2:?--compare takes a folder}; shift
      if [ $# -gt 1 ] && [ "${2#--}" = "$2" ]; then cmp_b=$2; shift; fi ;;
    --build) build=${2:?}; shift ;;
    --corpus) corpus=${2:?}; shift ;;
    --out) out=${2:?}; shift ;;
    --skip-status) skip_status=${2:?}; shift ;;
    -h|--help) sed -n '2,53p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) die "unknown argument: $1 (see --help)" ;;
  esac
  shift
done

sections="paul/replies paul/files paul/log paul/counts
example/replies example/files example/log example/counts
gary/replies gary/files gary/log gary/counts"

# diff_runs A B : the sections that differ, with the first lines of each diff.
diff_runs() {
  local a=$1 b=$2 s bad=0
  for s in $sections; do
    if ! cmp -s "$a/$s" "$b/$s"; then
      echo "golden-check: section $s differs:" >&2
      diff -u "$a/$s" "$b/$s" 2>&1 | head -20 >&2 || true
      bad=1
    fi
  done
  [ $bad = 0 ] && echo "golden-check: $a and $b are identical in every section" >&2
  return $bad
}

if [ "$mode" = compare ] && [ -n "$cmp_b" ]; then
  diff_runs "$cmp_a" "$cmp_b"
  exit $?
fi

[ -n "$corpus" ] || corpus="$repo/../shared/corpus"
if [ ! -d "$corpus/ham" ] || [ ! -d "$corpus/spam" ]; then
  echo "golden-check: no corpus with ham/ and spam/ at $corpus; skipped" >&2
  exit "$skip_status"
fi
corpus=$(cd "$corpus" && pwd)
command -v python3 >/dev/null || die "python3 is needed to drive the daemon"

[ -n "$build" ] || build="$repo/build/release"
case "$build" in /*) ;; *) build="$PWD/$build" ;; esac
if [ ! -x "$build/qvae" ] || [ ! -x "$build/qvae-golden-dump" ]; then
  [ "$build" = "$repo/build/release" ] || die "no qvae and qvae-golden-dump in $build"
  echo "golden-check: building the Release tree..." >&2
  make -C "$repo" release >&2
fi
if [ -f "$build/CMakeCache.txt" ]; then
  grep -q '^QVAE_CONFIG_FILE:STRING=qvae.conf$' "$build/CMakeCache.txt" ||
    die "$build must be configured with -DQVAE_CONFIG_FILE=qvae.conf"
fi

if [ -z "$out" ]; then
  out=$(mktemp -d "${TMPDIR:-/tmp}/qvae-golden.XXXXXX")
else
  mkdir -p "$out"
  out=$(cd "$out" && pwd)
fi
work=$(mktemp -d "${TMPDIR:-/tmp}/qvae-golden-work.XXXXXX")
d_pid=""
cleanup() {
  if [ -n "$d_pid" ]; then kill "$d_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# --- the split ------------------------------------------------------------------

for c in ham spam; do
  (cd "$corpus/$c" && LC_ALL=C ls -1) | LC_ALL=C sort |
    awk -v d="$corpus/$c" -v w="$work" -v c=$c '{
      p = d "/" $0
      if (NR % 4 == 1) print p > (w "/common." c)
      else if (NR % 4 == 3) print p > (w "/golden." c)
      else { n = $0; split(n, f, "."); print f[2] "\t" p "\t" c >> (w "/test.unsorted") }
    }'
done
LC_ALL=C sort "$work/test.unsorted" | cut -f2,3 > "$work/test.list"
touch "$work/common.ham" "$work/common.spam" "$work/golden.ham" "$work/golden.spam"


# run NAME SCORING-KEYS... : one daemon on a fresh root; results into $out/NAME.
run() {
  local name=$1; shift
  local dir="$work/$name" res="$out/$name" port i countmode=occurrences
  local root="$dir/root"
  mkdir -p "$res" "$root/common/good" "$root/common/spam" "$root/golden/good" "$root/golden/spam"
  xargs -r -a "$work/common.ham" -d '\n' cp -t "$root/common/good"
  xargs -r -a "$work/common.spam" -d '\n' cp -t "$root/common/spam"
  xargs -r -a "$work/golden.ham" -d '\n' cp -t "$root/golden/good"
  xargs -r -a "$work/golden.spam" -d '\n' cp -t "$root/golden/spam"
  port=$(free_port)
  {
    echo "PATH=$root/"
    echo "LISTENPORT=$port"
    echo "SYSLOGLEVEL=DEBUG"
    printf '%s\n' "$@"
  } > "$dir/qvae.conf"
  case " $* " in *" APPROACH=GARY "*) countmode=messages ;; esac

  (cd "$dir" && "$build/qvae" > "$dir/daemon.out" 2> "$dir/daemon.log")
  d_pid=""
  for i in $(seq 1 3000); do
    [ -n "$d_pid" ] || d_pid=$(sed -n 's/^QVAE\[\([0-9]*\)\]: .*/\1/p' "$dir/daemon.log" | head -1)
    grep -q ': Finished$' "$dir/daemon.log" && break
    if [ -n "$d_pid" ] && ! kill -0 "$d_pid" 2>/dev/null; then
      die "the daemon ended during start-up: $(tail -5 "$dir/daemon.log")"
    fi
    sleep 0.01
  done
  grep -q ': Finished$' "$dir/daemon.log" || die "the daemon did not finish loading; see $dir/daemon.log"
  [ -n "$d_pid" ] || die "no daemon pid in $dir/daemon.log"

  python3 "$repo/scripts/golden_drive.py" drive "$port" golden "$work/test.list" "$res/replies"
  # The connection logs its end after its last answer: on a busy machine the
  # driver can have that answer before the line is written.
  for i in $(seq 1 500); do grep -q 'ServiceClient(.*: Finished\.$' "$dir/daemon.log" && break; sleep 0.01; done
  kill "$d_pid"
  for i in $(seq 1 500); do kill -0 "$d_pid" 2>/dev/null || break; sleep 0.01; done
  kill -0 "$d_pid" 2>/dev/null && die "the daemon (pid $d_pid) did not stop"
  d_pid=""

  python3 "$repo/scripts/golden_drive.py" collect "$root" "$res/replies.qvids" "$dir/daemon.log" "$res"
  (cd "$root" && "$build/qvae-golden-dump" "$countmode" golden/good golden/spam common/good common/spam) \
    > "$res/counts"
  echo "golden-check: $name: $(grep -c '^#[0-9]* [hs][ap]' "$res/replies") mails," \
    "$(grep -c ' correction$' "$res/replies" || true) corrected, $(wc -l < "$res/files") files" >&2
}

run paul
run example APPROACH=GARY THRESHOLD=0.5 S_BGSTRENGTH=0.01 X_BGPROBABILITY=0.45
run gary APPROACH=GARY THRESHOLD=0.5 S_BGSTRENGTH=1 X_BGPROBABILITY=0.5

sums() { (cd "$out" && for s in $sections; do sha256sum "$s"; done) | awk '{ print $2, $1 }'; }
corpus_sum=$( (cd "$corpus" && find ham spam -type f | LC_ALL=C sort | xargs sha256sum) | sha256sum | cut -d' ' -f1)
echo "golden-check: results in $out" >&2

case "$mode" in
  run) sums ;;
  write)
    { echo "# SHA-256 of each section of scripts/golden-check.sh's results; see docs/benchmarks.md."
      echo "corpus $corpus_sum"
      sums; } > "$manifest"
    echo "golden-check: manifest written to $manifest" >&2 ;;
  verify)
    [ -f "$manifest" ] || die "no manifest at $manifest"
    want_corpus=$(awk '$1 == "corpus" { print $2 }' "$manifest")
    if [ "$want_corpus" != "$corpus_sum" ]; then
      echo "golden-check: the corpus at $corpus is not the one the manifest was made from" >&2
      exit 1
    fi
    bad=0
    while read -r s h; do
      want=$(awk -v s="$s" '$1 == s { print $2 }' "$manifest")
      if [ "$want" != "$h" ]; then echo "golden-check: section $s differs from the manifest" >&2; bad=1; fi
    done < <(sums)
    if [ $bad = 0 ]; then echo "golden-check: every section matches the manifest" >&2; fi
    exit $bad ;;
  compare) diff_runs "$cmp_a" "$out" ;;
esac
