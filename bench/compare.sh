#!/usr/bin/env bash
# Side-by-side measurements of the qvae daemon and bogofilter on the same mails.
#
#   bench/compare.sh [--bench] [--eval] [--corpus DIR] [--build DIR] [--runs N]
#                    [--approach PAUL|GARY|EXAMPLE|both|all] [--orders N] [--keep]
#                    [--out FILE]
#
#   --bench      speed and memory (the default when neither is given)
#   --eval       accuracy: false positives and negatives, offline and online
#   --corpus     folder with ham/ and spam/ (default: ../shared/corpus beside the repo)
#   --build      Release build tree holding qvae and qvae-bench, configured with
#                -DQVAE_CONFIG_FILE=qvae.conf (default: build/release; built
#                when missing)
#   --runs       runs per figure; the median is reported with min and max (default 3)
#   --approach   which settings the speed and memory rows use (default all):
#                PAUL and GARY at the built-in defaults (THRESHOLD 0.9,
#                S_BGSTRENGTH 1, X_BGPROBABILITY 0.5), EXAMPLE with the
#                scoring keys of etc/qvae.conf.example; both = PAUL GARY
#   --orders N   with --eval: after the tables, replay the test half in N - 1
#                further arrival orders (seeded shuffles, the same on every
#                machine) for the example settings and bogofilter cut at 0.5,
#                and show each order's errors beside the fixed order's
#                (default 1: the fixed order alone)
#   --keep       keep the work folder (mailbox roots, logs, per-mail results)
#   --out FILE   also write the tables to FILE
#
# The corpus is split once: within ham/ and within spam/, files sorted by name
# are dealt alternately to the training half (1st, 3rd, ...) and the test half.
# The test half is sent in one fixed order, sorted by the hash part of the file
# names, which mixes ham and spam evenly and is the same on every machine.
#
# Every daemon run starts from a fresh mailbox root in a temporary folder: the
# daemon saves and learns every mail it scores, so a reused root would change
# from run to run. Each mailbox gets its own copy of the training half; an
# empty "common" mailbox is always there, so that GARY pools each mailbox with
# an empty shared corpus rather than with whatever mailbox happens to be
# listed first.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
corpus=""
build=""
runs=3
approaches="PAUL GARY EXAMPLE"
do_bench=0
do_eval=0
orders=1
keep=0
out=""

die() { echo "compare.sh: $*" >&2; exit 1; }
# shellcheck source=scripts/lib.sh
source "$repo/scripts/lib.sh"

while [ $# -gt 0 ]; do
  case "$1" in
    --bench) do_bench=1 ;;
    --eval) do_eval=1 ;;
    --corpus) corpus=${2:?}; shift ;;
    --build) build=${2:?}; shift ;;
    --runs) runs=${2:?}; shift ;;
    --approach)
      case "${2:?}" in
        PAUL|GARY|EXAMPLE) approaches=$2 ;;
        both) approaches="PAUL GARY" ;;
        all) approaches="PAUL GARY EXAMPLE" ;;
        *) die "--approach takes PAUL, GARY, EXAMPLE, both or all" ;;
      esac
      shift ;;
    --keep) keep=1 ;;
    --out) out=${2:?}; shift ;;
    --orders) orders=${2:?}; shift ;;
    -h|--help) sed -n '2,25p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) die "unknown argument: $1 (see --help)" ;;
  esac
  shift
done
[ $do_bench = 0 ] && [ $do_eval = 0 ] && do_bench=1
[[ $runs =~ ^[1-9][0-9]*$ ]] || die "--runs takes a positive number"
[[ $orders =~ ^[1-9][0-9]*$ ]] || die "--orders takes a positive number"

[ -n "$corpus" ] || corpus="$repo/../shared/corpus"
[ -d "$corpus/ham" ] && [ -d "$corpus/spam" ] || die "no corpus with ham/ and spam/ at $corpus"
corpus=$(cd "$corpus" && pwd)
[ -n "$build" ] || build="$repo/build/release"
case "$build" in /*) ;; *) build="$PWD/$build" ;; esac

# --- tools ------------------------------------------------------------------

sudo_=""
[ "$(id -u)" = 0 ] || sudo_=sudo
if ! command -v bogofilter >/dev/null 2>&1; then
  echo "Installing bogofilter..." >&2
  $sudo_ apt-get update -qq >&2
  DEBIAN_FRONTEND=noninteractive $sudo_ apt-get install -y -qq bogofilter >&2
fi
command -v bogofilter >/dev/null 2>&1 || die "bogofilter is not available"
gnutime=""
if [ -x /usr/bin/time ] && /usr/bin/time -f %M -o /dev/null true 2>/dev/null; then gnutime=/usr/bin/time; fi

if [ ! -x "$build/qvae" ] || [ ! -x "$build/qvae-bench" ]; then
  echo "Building the Release tree in $build..." >&2
  cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release -DQVAE_TESTS=OFF -DQVAE_CONFIG_FILE=qvae.conf >&2
  cmake --build "$build" -j "${JOBS:-2}" --target qvae qvae-bench >&2
fi
[ -x "$build/qvae" ] || die "no daemon in $build"
if [ -f "$build/CMakeCache.txt" ]; then
  grep -q '^QVAE_CONFIG_FILE:STRING=qvae.conf$' "$build/CMakeCache.txt" ||
    die "$build must be configured with -DQVAE_CONFIG_FILE=qvae.conf"
  grep -q '^CMAKE_BUILD_TYPE:STRING=Release$' "$build/CMakeCache.txt" ||
    echo "compare.sh: warning: $build is not a Release build" >&2
fi
qvae="$build/qvae"
qbench="$build/qvae-bench"

# --- work folder and clean-up -----------------------------------------------

work=$(mktemp -d "${TMPDIR:-/tmp}/qvae-compare.XXXXXX")
daemon_pids=()
cleanup() {
  local p
  for p in "${daemon_pids[@]}"; do kill "$p" 2>/dev/null || true; done
  if [ $keep = 1 ]; then echo "Work folder kept: $work" >&2; else rm -rf "$work"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

report="$work/report.md"
: > "$report"
say() { printf '%s\n' "$*" | tee -a "$report"; }

# --- the split ----------------------------------------------------------------

split_class() {  # class -> train.<class> and test.<class>, full paths
  local c=$1
  (cd "$corpus/$c" && LC_ALL=C ls -1) | LC_ALL=C sort |
    awk -v d="$corpus/$c" -v tr="$work/train.$c" -v te="$work/test.$c" \
      '{ print d "/" $0 > ((NR % 2) ? tr : te) }'
}
split_class ham
split_class spam
# The test order: by the hash field of the name (NNNNN.<hash>.eml).
for c in ham spam; do
  awk -v c=$c '{ n = $0; sub(/.*\//, "", n); split(n, f, "."); print f[2] "\t" $0 "\t" c }' "$work/test.$c"
done | LC_ALL=C sort | cut -f2,3 > "$work/test.list"
cut -f1 "$work/test.list" > "$work/test.paths"
cat "$work/train.spam" "$work/train.ham" > "$work/train.paths"

n_train_ham=$(wc -l < "$work/train.ham"); n_train_spam=$(wc -l < "$work/train.spam")
n_test_ham=$(wc -l < "$work/test.ham"); n_test_spam=$(wc -l < "$work/test.spam")
n_train=$((n_train_ham + n_train_spam)); n_test=$((n_test_ham + n_test_spam))
mb_train=$(cat "$work/train.paths" | tr '\n' '\0' | du -cb --files0-from=- | tail -1 | cut -f1)
mb_test=$(cat "$work/test.paths" | tr '\n' '\0' | du -cb --files0-from=- | tail -1 | cut -f1)

# One copy of the training half, hard-linked into every mailbox root.
mkdir -p "$work/train/good" "$work/train/spam"
xargs -a "$work/train.ham" -d '\n' cp -t "$work/train/good"
xargs -a "$work/train.spam" -d '\n' cp -t "$work/train/spam"

# --- helpers ------------------------------------------------------------------

now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.6f", b - a }'; }
div() { awk -v a="$1" -v b="$2" 'BEGIN { if (b == 0) print "-"; else printf "%.2f", a / b }'; }
kv() { tr ' ' '\n' <<<"$1" | sed -n "s/^$2=//p"; }
# "median min max" of the numbers given.
stats() {
  printf '%s\n' "$@" | LC_ALL=C sort -g | awk '{ v[NR] = $1 } END {
    m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
    printf "%s %s %s", m, v[1], v[NR] }'
}
# A figure as "median (min-max)" with the given printf format.
fig() {
  local s; s=$(stats "$@")
  awk -v s="$s" -v f="${FMT:-%.1f}" 'BEGIN { split(s, x, " ")
    if (x[2] == x[3]) printf f, x[1]; else printf f " (" f "–" f ")", x[1], x[2], x[3] }'
}
med() { stats "$@" | cut -d' ' -f1; }

# CPU time in clock ticks: of a process (all its threads), and of every child
# this shell has waited for.
tck=$(getconf CLK_TCK)
proc_cpu() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
kids_cpu() { awk '{ print $16 + $17 }' "/proc/$$/stat"; }
ticks_s() { awk -v t="$1" -v h="$tck" 'BEGIN { printf "%.2f", t / h }'; }
ticks_ms_per() { awk -v t="$1" -v h="$tck" -v n="$2" 'BEGIN { printf "%.4f", 1000 * t / h / n }'; }

example_keys() {
  grep -E '^(APPROACH|THRESHOLD|S_BGSTRENGTH|X_BGPROBABILITY|TOKENIZER|D_MINDEVIATION|X_BGESTIMATE|ORIGINWORDS)=' "$repo/etc/qvae.conf.example" || true
}
# The row name of a setting.
label() {
  if [ "$1" = EXAMPLE ]; then
    echo "qvae example settings ($(example_keys | tr '\n' ' ' | sed 's/ $//'))"
  else
    echo "qvae $1"
  fi
}

# make_root DIR MAILBOX... : a mailbox root holding the training half in every
# named mailbox and an empty "common".
make_root() {
  local root=$1 m; shift
  mkdir -p "$root/common/good" "$root/common/spam"
  for m in "$@"; do
    mkdir -p "$root/$m"
    cp -al "$work/train/good" "$work/train/spam" "$root/$m/" 2>/dev/null ||
      cp -a "$work/train/good" "$work/train/spam" "$root/$m/"
  done
}

# start_daemon RUNDIR APPROACH MAILBOX... : starts a daemon on a fresh root and
# waits for its loader to finish. Sets d_pid, d_port, d_load (seconds from the
# start to the loader's "Finished" line), d_hwm_kb (VmHWM then) and d_cpu
# (the CPU ticks the daemon had used by then).
start_daemon() {
  local dir=$1 approach=$2; shift 2
  mkdir -p "$dir"
  make_root "$dir/root" "$@"
  d_port=$(free_port)
  # Settings in extra_conf come first: the first line of a key wins. EXAMPLE
  # stands for the example file's scoring keys.
  local first=${extra_conf:-}
  [ "$approach" = EXAMPLE ] && first=$(example_keys)
  cat > "$dir/qvae.conf" <<EOF
$first
PATH=$dir/root/
LISTENPORT=$d_port
APPROACH=${approach/EXAMPLE/PAUL}
THRESHOLD=0.9
SYSLOGLEVEL=NOTICE
COLLMSGQUOTA=0
MAXMSGSIZE=16384
EOF
  sync
  local t0 t1 i
  t0=$(now)
  (cd "$dir" && "$qvae" > "$dir/daemon.out" 2> "$dir/daemon.log")
  d_pid=""
  for i in $(seq 1 6000); do
    if [ -z "$d_pid" ]; then
      d_pid=$(sed -n 's/^QVAE\[\([0-9]*\)\]: .*/\1/p' "$dir/daemon.log" | head -1)
      [ -n "$d_pid" ] && daemon_pids+=("$d_pid")
    fi
    if grep -q ': Finished$' "$dir/daemon.log"; then t1=$(now); break; fi
    if grep -q "Can't open path" "$dir/daemon.log"; then die "daemon found no mailboxes; see $dir/daemon.log"; fi
    if [ -n "$d_pid" ] && ! kill -0 "$d_pid" 2>/dev/null; then
      die "daemon ended during start-up: $(tail -5 "$dir/daemon.log")"
    fi
    sleep 0.005
  done
  [ -n "${t1:-}" ] || die "daemon did not finish loading within 30 s; see $dir/daemon.log"
  [ -n "$d_pid" ] || die "no daemon pid in $dir/daemon.log"
  d_load=$(elapsed "$t0" "$t1")
  d_hwm_kb=$(awk '/^VmHWM:/ { print $2 }' "/proc/$d_pid/status")
  d_cpu=$(proc_cpu "$d_pid")
}

stop_daemon() {
  kill "$d_pid" 2>/dev/null || true
  for _ in $(seq 1 200); do kill -0 "$d_pid" 2>/dev/null || break; sleep 0.01; done
  # The work folders of finished runs are not needed any more.
  [ $keep = 1 ] || rm -rf "$1/root"
}

# peak_kb FILE CMD... : runs CMD, writes its peak RSS in kB to FILE.
peak_kb() {
  local f=$1; shift
  if [ -n "$gnutime" ]; then
    # GNU time puts a line about a non-zero exit status before the figure.
    local rc=0
    "$gnutime" -f %M -o "$f.time" "$@" || rc=$?
    tail -1 "$f.time" > "$f"
    return $rc
  else
    "$@" & local pid=$! peak=0 v
    while kill -0 "$pid" 2>/dev/null; do
      v=$(awk '/^VmHWM:/ { print $2 }' "/proc/$pid/status" 2>/dev/null || true)
      [ -n "$v" ] && [ "$v" -gt "$peak" ] && peak=$v
      sleep 0.002
    done
    wait "$pid" || true
    echo "$peak" > "$f"
  fi
}

bf_train() {  # bf_train DBDIR : registers the training half
  mkdir -p "$1"
  bogofilter -d "$1" -s -b < "$work/train.spam"
  bogofilter -d "$1" -n -b < "$work/train.ham"
}

hostinfo() {
  say "Machine: $(nproc) cores ($(awk -F': ' '/model name/ { print $2; exit }' /proc/cpuinfo)), $(free -g | awk '/^Mem:/ { print $2 }') GiB;" \
    "load average at start $(cut -d' ' -f1-3 /proc/loadavg); $(date -u '+%Y-%m-%d %H:%M UTC');" \
    "qvae $(git -C "$repo" rev-parse --short HEAD 2>/dev/null || echo '?'); $(bogofilter -V 2>&1 | head -1)."
  say "Corpus: $corpus — training half $n_train mails ($n_train_ham ham, $n_train_spam spam, $(div "$mb_train" 1000000) MB)," \
    "test half $n_test mails ($n_test_ham ham, $n_test_spam spam, $(div "$mb_test" 1000000) MB). Figures: median of $runs runs (min–max)."
  say ""
}

hostinfo

# --- speed and memory -----------------------------------------------------------

if [ $do_bench = 1 ]; then
  echo "== Loading the training half" >&2
  declare -A load_s load_cpu hwm_kb
  for a in $approaches; do
    l=(); c=(); h=()
    for r in $(seq 1 "$runs"); do
      start_daemon "$work/load-$a-$r" "$a" bench0
      l+=("$d_load"); c+=("$(ticks_s "$d_cpu")"); h+=("$d_hwm_kb")
      stop_daemon "$work/load-$a-$r"
    done
    load_s[$a]="${l[*]}"; load_cpu[$a]="${c[*]}"; hwm_kb[$a]="${h[*]}"
  done
  bl=(); blc=(); bpk=()
  for r in $(seq 1 "$runs"); do
    rm -rf "$work/bf-load"
    mkdir -p "$work/bf-load"
    k0=$(kids_cpu); t0=$(now)
    peak_kb "$work/bf-pk-s" bogofilter -d "$work/bf-load" -s -b < "$work/train.spam"
    peak_kb "$work/bf-pk-n" bogofilter -d "$work/bf-load" -n -b < "$work/train.ham"
    t1=$(now); k1=$(kids_cpu)
    bl+=("$(elapsed "$t0" "$t1")"); blc+=("$(ticks_s $((k1 - k0)))")
    bpk+=("$(cat "$work/bf-pk-s" "$work/bf-pk-n" | sort -n | tail -1)")
  done
  rm -rf "$work/bf-db"
  mv "$work/bf-load" "$work/bf-db"
  bf_db_bytes=$(stat -c %s "$work/bf-db/wordlist.db")
  bf_tokens=$(bogoutil -d "$work/bf-db/wordlist.db" | grep -vc '^\.')

  say "### Loading the training half ($n_train mails)"
  say ""
  say "| | seconds | mails/s | CPU seconds | × bogofilter (mails/s) |"
  say "|---|---|---|---|---|"
  bf_load_med=$(med "${bl[@]}")
  for a in $approaches; do
    read -r -a l <<<"${load_s[$a]}"; read -r -a c <<<"${load_cpu[$a]}"
    rates=(); for x in "${l[@]}"; do rates+=("$(div "$n_train" "$x")"); done
    say "| $(label "$a"): start until \"Finished\" | $(FMT=%.3f fig "${l[@]}") | $(fig "${rates[@]}") | $(FMT=%.2f fig "${c[@]}") | $(div "$bf_load_med" "$(med "${l[@]}")") |"
  done
  rates=(); for x in "${bl[@]}"; do rates+=("$(div "$n_train" "$x")"); done
  say "| bogofilter -s/-n -b | $(FMT=%.3f fig "${bl[@]}") | $(fig "${rates[@]}") | $(FMT=%.2f fig "${blc[@]}") | 1 |"
  say ""

  echo "== Scoring the test half" >&2
  declare -A sc_rate sc_mbs sc_p50 sc_p99 sc_max sc_cpu
  qhwm_after=()
  for a in $approaches; do
    for n in 1 2 4; do
      rr=(); mm=(); p5=(); p9=(); mx=(); cc=()
      boxes=(); for ((i = 0; i < n; i++)); do boxes+=("bench$i"); done
      for r in $(seq 1 "$runs"); do
        dir="$work/score-$a-$n-$r"
        start_daemon "$dir" "$a" "${boxes[@]}"
        c0=$(proc_cpu "$d_pid")
        line=$("$qbench" -q -p "$d_port" -m bench -c "$n" "$work/test.paths") ||
          die "qvae-bench failed: $line; see $dir/daemon.log"
        c1=$(proc_cpu "$d_pid")
        [ "$n" = 1 ] && [ "$a" = "${approaches%% *}" ] &&
          qhwm_after+=("$(awk '/^VmHWM:/ { print $2 }' "/proc/$d_pid/status")")
        stop_daemon "$dir"
        rr+=("$(kv "$line" mails_per_s)"); mm+=("$(kv "$line" mb_per_s)")
        p5+=("$(kv "$line" p50_ms)"); p9+=("$(kv "$line" p99_ms)"); mx+=("$(kv "$line" max_ms)")
        cc+=("$(ticks_ms_per $((c1 - c0)) "$n_test")")
      done
      sc_rate[$a,$n]="${rr[*]}"; sc_mbs[$a,$n]="${mm[*]}"; sc_cpu[$a,$n]="${cc[*]}"
      sc_p50[$a,$n]="${p5[*]}"; sc_p99[$a,$n]="${p9[*]}"; sc_max[$a,$n]="${mx[*]}"
    done
  done
  # The delivery-chain client, one process and one connection per mail; its
  # CPU is the daemon's and the client processes' together.
  a1=${approaches%% *}
  cl=(); clc=()
  for r in $(seq 1 "$runs"); do
    dir="$work/client-$a1-$r"
    start_daemon "$dir" "$a1" bench0
    c0=$(proc_cpu "$d_pid"); k0=$(kids_cpu); t0=$(now)
    while IFS= read -r f; do
      "$build/qvae-client" -p "$d_port" -i bench0 < "$f" > /dev/null
    done < "$work/test.paths"
    t1=$(now); k1=$(kids_cpu); c1=$(proc_cpu "$d_pid")
    stop_daemon "$dir"
    cl+=("$(elapsed "$t0" "$t1")"); clc+=("$(ticks_ms_per $((c1 - c0 + k1 - k0)) "$n_test")")
  done

  bb=(); bbc=(); bbpk=()
  for r in $(seq 1 "$runs"); do
    k0=$(kids_cpu); t0=$(now)
    peak_kb "$work/bf-pk-b" bogofilter -d "$work/bf-db" -T -b < "$work/test.paths" > "$work/bf-bulk.out" || true
    t1=$(now); k1=$(kids_cpu)
    bb+=("$(elapsed "$t0" "$t1")"); bbc+=("$(ticks_ms_per $((k1 - k0)) "$n_test")"); bbpk+=("$(cat "$work/bf-pk-b")")
  done
  [ "$(wc -l < "$work/bf-bulk.out")" = "$n_test" ] || die "bogofilter bulk mode scored $(wc -l < "$work/bf-bulk.out") of $n_test mails"
  bp=(); bpc=()
  for r in $(seq 1 "$runs"); do
    k0=$(kids_cpu); t0=$(now)
    while IFS= read -r f; do
      bogofilter -d "$work/bf-db" -T < "$f" || [ $? -le 2 ]
    done < "$work/test.paths" > "$work/bf-each.out"
    t1=$(now); k1=$(kids_cpu)
    bp+=("$(elapsed "$t0" "$t1")"); bpc+=("$(ticks_ms_per $((k1 - k0)) "$n_test")")
  done

  bf_bulk_rate=$(div "$n_test" "$(med "${bb[@]}")")
  bf_each_rate=$(div "$n_test" "$(med "${bp[@]}")")
  say "### Scoring the test half ($n_test mails)"
  say ""
  say "| | mails/s | MB/s | latency p50 / p99 / max (ms) | CPU ms per mail | × bogofilter bulk (mails/s) | × bogofilter per mail (mails/s) |"
  say "|---|---|---|---|---|---|---|"
  for a in $approaches; do
    for n in 1 2 4; do
      read -r -a rr <<<"${sc_rate[$a,$n]}"; read -r -a mm <<<"${sc_mbs[$a,$n]}"; read -r -a cc <<<"${sc_cpu[$a,$n]}"
      read -r -a p5 <<<"${sc_p50[$a,$n]}"; read -r -a p9 <<<"${sc_p99[$a,$n]}"; read -r -a mx <<<"${sc_max[$a,$n]}"
      say "| $(label "$a"), qvae-bench, $n connection$([ "$n" = 1 ] || echo s) | $(fig "${rr[@]}") | $(FMT=%.2f fig "${mm[@]}") |" \
        "$(FMT=%.2f fig "${p5[@]}") / $(FMT=%.2f fig "${p9[@]}") / $(FMT=%.1f fig "${mx[@]}") | $(FMT=%.3f fig "${cc[@]}") |" \
        "$(div "$(med "${rr[@]}")" "$bf_bulk_rate") | $(div "$(med "${rr[@]}")" "$bf_each_rate") |"
    done
  done
  rates=(); for x in "${cl[@]}"; do rates+=("$(div "$n_test" "$x")"); done
  say "| qvae $a1, qvae-client once per mail | $(fig "${rates[@]}") | | | $(FMT=%.3f fig "${clc[@]}") | $(div "$(med "${rates[@]}")" "$bf_bulk_rate") | $(div "$(med "${rates[@]}")" "$bf_each_rate") |"
  rates=(); for x in "${bb[@]}"; do rates+=("$(div "$n_test" "$x")"); done
  say "| bogofilter -T -b (bulk) | $(fig "${rates[@]}") | $(div "$(div "$mb_test" 1000000)" "$(med "${bb[@]}")") | | $(FMT=%.3f fig "${bbc[@]}") | 1 | $(div "$bf_bulk_rate" "$bf_each_rate") |"
  rates=(); for x in "${bp[@]}"; do rates+=("$(div "$n_test" "$x")"); done
  say "| bogofilter -T once per mail | $(fig "${rates[@]}") | $(div "$(div "$mb_test" 1000000)" "$(med "${bp[@]}")") | | $(FMT=%.3f fig "${bpc[@]}") | $(div "$bf_each_rate" "$bf_bulk_rate") | 1 |"
  say ""
  say "CPU: the daemon's user and system time while it scored (qvae-bench rows), the daemon's and the client processes' (qvae-client row), bogofilter's processes' (bogofilter rows)."
  say ""

  say "### Peak memory"
  say ""
  say "| | peak RSS (MB) | ratio to bogofilter's peak |"
  say "|---|---|---|"
  bf_peak=$(med "${bpk[@]}")
  for a in $approaches; do
    read -r -a h <<<"${hwm_kb[$a]}"
    mb=(); for x in "${h[@]}"; do mb+=("$(div "$x" 1024)"); done
    say "| $(label "$a"), VmHWM with the training half loaded | $(FMT=%.1f fig "${mb[@]}") | $(div "$(med "${h[@]}")" "$bf_peak") |"
  done
  if [ ${#qhwm_after[@]} -gt 0 ]; then
    mb=(); for x in "${qhwm_after[@]}"; do mb+=("$(div "$x" 1024)"); done
    say "| qvae $a1, VmHWM after scoring the test half (1 connection) | $(FMT=%.1f fig "${mb[@]}") | $(div "$(med "${qhwm_after[@]}")" "$bf_peak") |"
  fi
  mb=(); for x in "${bpk[@]}"; do mb+=("$(div "$x" 1024)"); done
  say "| bogofilter registering the training half (-s/-n -b) | $(FMT=%.1f fig "${mb[@]}") | 1 |"
  mb=(); for x in "${bbpk[@]}"; do mb+=("$(div "$x" 1024)"); done
  say "| bogofilter scoring the test half (-T -b) | $(FMT=%.1f fig "${mb[@]}") | $(div "$(med "${bbpk[@]}")" "$bf_peak") |"
  say ""
  say "bogofilter word list after training: $(div "$bf_db_bytes" 1048576) MB on disk (wordlist.db), $bf_tokens tokens."
  say "Memory target for the daemon: bogofilter's peak plus its word list, $(div "$(awk -v p="$bf_peak" -v b="$bf_db_bytes" 'BEGIN { print p * 1024 + b }')" 1048576) MB."
  say "Peak memory measured with $([ -n "$gnutime" ] && echo "GNU time (%M)" || echo "/proc VmHWM polling") for bogofilter and /proc/<pid>/status VmHWM for the daemon."
  say ""
fi

# --- accuracy ------------------------------------------------------------------

# confusion FILE : reads "label verdict" lines; prints "fp fn unsure_ham unsure_spam"
confusion() {
  awk '{ if ($1 == "ham" && $2 == "spam") fp++; if ($1 == "spam" && $2 != "spam") fn++
         if ($2 == "unsure") { if ($1 == "ham") uh++; else us++ } }
       END { printf "%d %d %d %d", fp, fn, uh, us }' "$1"
}
pct() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f %%", 100 * a / b }'; }
acc_row() {  # acc_row NAME FILE
  local c; read -r fp fn uh us <<<"$(confusion "$2")"
  c="| $1 | $fp | $(pct "$fp" "$n_test_ham") | $fn | $(pct "$fn" "$n_test_spam") | $((10 * fp + fn)) |"
  if [ $((uh + us)) -gt 0 ]; then c="$c $uh ham, $us spam |"; else c="$c – |"; fi
  say "$c"
}
# bf_cut OUT RULE MODE : bogofilter at its defaults, a verdict per test mail
# cut at 0.5: spam when its spamicity is >= 0.5 (RULE ge, its own two-state
# verdict) or > 0.5 (RULE gt, the daemon's rule: a mail without evidence is
# good; a cut-off a hair above 0.5). Each mail is then registered as the
# daemon saves it: by the verdict (MODE own, bogofilter -u in one bulk run)
# or, every wrong verdict corrected at once, by its label (MODE fix, a
# bogofilter run per mail).
bf_cut() {
  local out=$1 rule=$2 mode=$3 db="$1.db" cut=0.5 f l v
  [ "$rule" = gt ] && cut=0.5000001
  cp -r "$work/bf-db" "$db"
  if [ "$mode" = own ]; then
    # bogofilter's exit status tells the last mail's verdict, not a failure.
    { bogofilter -d "$db" -o "$cut,$cut" -u -T -b < "$work/test.paths" 2>> "$work/bf.log" || true; } |
      awk '{ print $2 }' | paste -d' ' <(cut -f2 "$work/test.list") - |
      while read -r l v; do echo "$l $(bf_letter "$v")"; done > "$out"
    return
  fi
  : > "$out"
  while IFS=$'\t' read -r f l; do
    v=$(bogofilter -d "$db" -o "$cut,$cut" -T < "$f" | awk '{ print $1 }') || true
    echo "$l $(bf_letter "$v")" >> "$out"
    if [ "$l" = spam ]; then bogofilter -d "$db" -s < "$f"; else bogofilter -d "$db" -n < "$f"; fi
  done < "$work/test.list" 2>> "$work/bf.log"
}
# example_eval SUFFIX : the example settings over the test list, learning their
# own verdicts and with every wrong verdict corrected at once: verdicts in
# acc-example-offline$SUFFIX and acc-example-online$SUFFIX, corrections in
# ex_fixed. Needs extra_conf, ex_app and ex_thr.
example_eval() {
  local mode dir fb
  for mode in offline online; do
    dir="$work/eval-example-$mode$1"
    start_daemon "$dir" "$ex_app" eval0
    fb=(); [ $mode = online ] && fb=(-f)
    "$qbench" -q -p "$d_port" -m eval -c 1 "${fb[@]}" --threshold "${ex_thr:-0.9}" -r "$dir/results.tsv" \
      "$work/test.list" > "$dir/bench.out" || die "qvae-bench failed: $(cat "$dir/bench.out"); see $dir/daemon.log"
    stop_daemon "$dir"
    grep -v '^#' "$dir/results.tsv" | awk -F'\t' '{ print $3, $6 }' > "$work/acc-example-$mode$1"
    if [ $mode = online ]; then ex_fixed=$(kv "$(cat "$dir/bench.out")" corrected); fi
  done
}
# errors FILE : "fp fn cost" of a verdict file
errors() {
  local fp fn uh us; read -r fp fn uh us <<<"$(confusion "$1")"
  echo "$fp $fn $((10 * fp + fn))"
}
# order_row ORDER SUFFIX : one line of the arrival-order table from the
# example's and the four bogofilter cuts' verdict files ending in SUFFIX.
# bogofilter's better cut is the one of lower cost (fewer FP on a tie); the
# example is ahead when it loses no more good mail and costs less.
order_row() {
  local row="| $1 |" mode ex bf b r efp efn ecost bfp bfn bcost brule
  for mode in own fix; do
    ex=$(errors "$work/acc-example-$([ $mode = own ] && echo offline || echo online)$2")
    bf=""
    for r in ge gt; do
      b=$(errors "$work/acc-bf-$r-$mode$2")
      if [ -z "$bf" ] || awk -v a="$b" -v c="$bf" 'BEGIN { split(a, x, " "); split(c, y, " ")
          exit !(x[3] < y[3] || (x[3] == y[3] && x[1] < y[1])) }'; then bf="$b $r"; fi
    done
    read -r efp efn ecost <<<"$ex"; read -r bfp bfn bcost brule <<<"$bf"
    row="$row $efp / $efn ($ecost) | $bfp / $bfn ($bcost, $([ "$brule" = ge ] && echo '≥' || echo '>')) |"
    if [ "$efp" -le "$bfp" ] && [ "$ecost" -lt "$bcost" ]; then row="$row yes |"; else row="$row no |"; fi
  done
  say "$row"
}
bf_letter() {  # S/H/U -> spam/ham/unsure
  case "$1" in S) echo spam ;; H) echo ham ;; *) echo unsure ;; esac
}

if [ $do_eval = 1 ]; then
  echo "== Accuracy" >&2
  if [ ! -d "$work/bf-db" ]; then bf_train "$work/bf-db"; fi
  declare -A acc_on
  for a in PAUL GARY; do
    dir="$work/eval-$a-offline"
    start_daemon "$dir" "$a" eval0
    "$qbench" -q -p "$d_port" -m eval -c 1 -r "$dir/results.tsv" "$work/test.list" > "$dir/bench.out" ||
      die "qvae-bench failed: $(cat "$dir/bench.out"); see $dir/daemon.log"
    stop_daemon "$dir"
    grep -v '^#' "$dir/results.tsv" | awk -F'\t' '{ print $3, $6 }' > "$work/acc-$a-offline"
    dir="$work/eval-$a-online"
    start_daemon "$dir" "$a" eval0
    "$qbench" -q -p "$d_port" -m eval -c 1 -f -r "$dir/results.tsv" "$work/test.list" > "$dir/bench.out" ||
      die "qvae-bench --feedback failed: $(cat "$dir/bench.out"); see $dir/daemon.log"
    stop_daemon "$dir"
    grep -v '^#' "$dir/results.tsv" | awk -F'\t' '{ print $3, $6 }' > "$work/acc-$a-online"
    acc_on[$a]=$(kv "$(cat "$dir/bench.out")" corrected)
  done
  # The settings of the example configuration, which qvae-tune chose on the
  # training half alone.
  example="$repo/etc/qvae.conf.example"
  ex_row=""
  if [ -f "$example" ]; then
    extra_conf=$(grep -E '^(APPROACH|THRESHOLD|S_BGSTRENGTH|X_BGPROBABILITY|TOKENIZER|D_MINDEVIATION|X_BGESTIMATE|ORIGINWORDS)=' \
      "$example" || true)
    ex_thr=$(sed -n 's/^THRESHOLD=//p' <<<"$extra_conf" | head -1)
    ex_app=$(sed -n 's/^APPROACH=//p' <<<"$extra_conf" | head -1)
    if [ -n "$extra_conf" ] && [ -n "$ex_app" ]; then
      ex_row="qvae with etc/qvae.conf.example ($(tr '\n' ' ' <<<"$extra_conf" | sed 's/ $//'))"
      example_eval ""
    fi
  fi
  # bogofilter offline, as trained; and with -u, learning its own verdicts as
  # the daemon does.
  bogofilter -d "$work/bf-db" -T -b < "$work/test.paths" > "$work/bf-eval.out" 2>> "$work/bf.log" || true
  paste -d' ' <(cut -f2 "$work/test.list") <(awk '{ print $2 }' "$work/bf-eval.out") |
    while read -r l v; do echo "$l $(bf_letter "$v")"; done > "$work/acc-bf-offline"
  # The same scores cut at the daemon's threshold (bogofilter: spam from the cutoff up).
  paste -d' ' <(cut -f2 "$work/test.list") <(awk '{ print ($3 >= 0.9) ? "spam" : "ham" }' "$work/bf-eval.out") \
    > "$work/acc-bf-09"
  cp -r "$work/bf-db" "$work/bf-db-u"
  bogofilter -d "$work/bf-db-u" -u -T -b < "$work/test.paths" > "$work/bf-eval-u.out" 2>> "$work/bf.log" || true
  paste -d' ' <(cut -f2 "$work/test.list") <(awk '{ print $2 }' "$work/bf-eval-u.out") |
    while read -r l v; do echo "$l $(bf_letter "$v")"; done > "$work/acc-bf-u"
  # bogofilter online: -u registers each spam or ham verdict; a wrong one is
  # re-registered at once (-Sn, -Ns); an unsure mail, which -u leaves out, is
  # registered by its label. Every mail ends up counted under its label, as
  # with the daemon's saved and corrected mails.
  cp -r "$work/bf-db" "$work/bf-db-on"
  bf_fixed=0
  while IFS=$'\t' read -r f l; do
    v=$(bogofilter -d "$work/bf-db-on" -u -T < "$f" | awk '{ print $1 }') || true
    v=$(bf_letter "$v")
    echo "$l $v" >> "$work/acc-bf-online"
    if [ "$v" = spam ] && [ "$l" = ham ]; then bogofilter -d "$work/bf-db-on" -Sn < "$f"; bf_fixed=$((bf_fixed + 1))
    elif [ "$v" = ham ] && [ "$l" = spam ]; then bogofilter -d "$work/bf-db-on" -Ns < "$f"; bf_fixed=$((bf_fixed + 1))
    elif [ "$v" = unsure ] && [ "$l" = spam ]; then bogofilter -d "$work/bf-db-on" -s < "$f"; bf_fixed=$((bf_fixed + 1))
    elif [ "$v" = unsure ]; then bogofilter -d "$work/bf-db-on" -n < "$f"
    fi
  done < "$work/test.list" 2>> "$work/bf-online.log"

  for rule in ge gt; do
    for mode in own fix; do bf_cut "$work/acc-bf-$rule-$mode" $rule $mode; done
  done

  say "### Accuracy on the test half ($n_test_ham ham, $n_test_spam spam)"
  say ""
  say "False positive: good mail called spam (rate over the test ham). False negative: spam not called spam"
  say "(rate over the test spam; bogofilter's \"unsure\" counts as not spam). qvae: spam when p > THRESHOLD (0.9 unless stated)."
  say ""
  say "Cost: 10 · FP + FN, a good mail lost weighing ten spam let through."
  say ""
  say "| | false positives | FP rate | false negatives | FN rate | cost | unsure |"
  say "|---|---|---|---|---|---|---|"
  for a in PAUL GARY; do acc_row "qvae $a, offline (learns its own verdicts)" "$work/acc-$a-offline"; done
  [ -n "$ex_row" ] && acc_row "$ex_row, offline" "$work/acc-example-offline"
  acc_row "bogofilter defaults, offline (no learning)" "$work/acc-bf-offline"
  acc_row "bogofilter, offline, the same scores cut at 0.9" "$work/acc-bf-09"
  acc_row "bogofilter -u, offline (learns its own verdicts)" "$work/acc-bf-u"
  acc_row "bogofilter cut at 0.5, spam when ≥ 0.5, offline (learns its own verdicts)" "$work/acc-bf-ge-own"
  acc_row "bogofilter cut at 0.5, spam when > 0.5, offline (learns its own verdicts)" "$work/acc-bf-gt-own"
  for a in PAUL GARY; do acc_row "qvae $a, online with feedback (${acc_on[$a]} corrections)" "$work/acc-$a-online"; done
  [ -n "$ex_row" ] && acc_row "$ex_row, online with feedback ($ex_fixed corrections)" "$work/acc-example-online"
  acc_row "bogofilter -u, online with feedback ($bf_fixed corrections)" "$work/acc-bf-online"
  acc_row "bogofilter cut at 0.5, spam when ≥ 0.5, every wrong verdict corrected at once" "$work/acc-bf-ge-fix"
  acc_row "bogofilter cut at 0.5, spam when > 0.5, every wrong verdict corrected at once" "$work/acc-bf-gt-fix"
  say ""

  if [ "$orders" -gt 1 ] && [ -n "$ex_row" ]; then
    # The daemon learns from every mail it judges, so the order the mails
    # arrive in shapes what it knows when a hard mail comes: a handful of
    # verdicts can move with it. Other orders show how far.
    echo "== Arrival orders" >&2
    cp "$work/test.list" "$work/test.list.fixed"
    for ((k = 2; k <= orders; k++)); do
      LC_ALL=C sort -R --random-source=<(yes "$k: qvae arrival order") "$work/test.list.fixed" > "$work/test.list"
      cut -f1 "$work/test.list" > "$work/test.paths"
      example_eval "-$k"
      for rule in ge gt; do
        for mode in own fix; do bf_cut "$work/acc-bf-$rule-$mode-$k" $rule $mode; done
      done
    done
    cp "$work/test.list.fixed" "$work/test.list"
    cut -f1 "$work/test.list" > "$work/test.paths"
    say "### The test half in $orders arrival orders"
    say ""
    say "FP / FN (cost 10 · FP + FN) of the example settings and of bogofilter's better cut at 0.5 in each order;"
    say "order 1 is the fixed order of the tables above, the others seeded shuffles of it. Ahead: no more good mail"
    say "judged spam than bogofilter's better cut, and a lower cost."
    say ""
    say "| order | example, own verdicts | bogofilter, own verdicts | ahead | example, corrected | bogofilter, corrected | ahead |"
    say "|---|---|---|---|---|---|---|"
    order_row 1 ""
    for ((k = 2; k <= orders; k++)); do order_row "$k" "-$k"; done
    say ""
  fi
  extra_conf=""
fi

say "Load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)."
if [ -n "$out" ]; then cp "$report" "$out"; fi
