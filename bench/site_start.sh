#!/usr/bin/env bash
# Start-up of a whole site: how long a daemon takes from its start until
# every mailbox is loaded (the loader's "Finished" line), and its peak
# memory (VmHWM) then, for a root of many mailboxes.
#
#   bench/site_start.sh --build DIR --root ROOT [--runs N] [--label TEXT] [KEY=VALUE...]
#
# ROOT is a mailbox root made by bench/make_site.py. The daemon of the
# Release tree DIR (configured with -DQVAE_CONFIG_FILE=qvae.conf) runs on a
# free port with the root and the KEY=VALUE settings given (MAXMAILBOXES,
# LOADTHREADS, ...), at SYSLOGLEVEL=INFO; a daemon that knows no such key
# ignores it. Prints one markdown table row per run: label, mailboxes
# loaded, mails loaded, seconds, VmHWM in MB. The root is left as it was
# loaded (no quota is set, so nothing is moved).
set -euo pipefail

build=""
root=""
runs=1
label=""
extra=()
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build=${2:?}; shift ;;
    --root) root=${2:?}; shift ;;
    --runs) runs=${2:?}; shift ;;
    --label) label=${2:?}; shift ;;
    *=*) extra+=("$1") ;;
    *) echo "site_start.sh: unknown argument $1" >&2; exit 2 ;;
  esac
  shift
done
[ -x "$build/qvae" ] || { echo "site_start.sh: no qvae in $build" >&2; exit 2; }
[ -d "$root" ] || { echo "site_start.sh: no root $root" >&2; exit 2; }
root=$(cd "$root" && pwd)
build=$(cd "$build" && pwd)

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

for run in $(seq 1 "$runs"); do
  dir=$(mktemp -d /tmp/qvae-site-XXXXXX)
  {
    echo "PATH=$root/"
    echo "LISTENPORT=$(free_port)"
    echo "SYSLOGLEVEL=INFO"
    printf '%s\n' "${extra[@]}"
  } > "$dir/qvae.conf"
  start=$(date +%s.%N)
  (cd "$dir" && "$build/qvae" > "$dir/daemon.out" 2> "$dir/daemon.log")
  pid=""
  while :; do
    [ -n "$pid" ] || pid=$(sed -n 's/^QVAE\[\([0-9]*\)\]: .*/\1/p' "$dir/daemon.log" | head -1)
    grep -q 'DoLoadSlot.*: Finished$' "$dir/daemon.log" && break
    if [ -n "$pid" ] && ! kill -0 "$pid" 2>/dev/null; then echo "site_start.sh: the daemon ended" >&2; exit 1; fi
    sleep 0.05
  done
  end=$(date +%s.%N)
  hwm=$(awk '/VmHWM/ { printf "%.0f", $2 / 1024 }' "/proc/$pid/status")
  kill "$pid"
  while kill -0 "$pid" 2>/dev/null; do sleep 0.05; done
  boxes=$(grep -c 'Finished Loading SLOT' "$dir/daemon.log" || true)
  mails=$(awk '/^GOOD: |^SPAM: / { n += $2 } END { print n + 0 }' "$dir/daemon.log")
  printf '| %s | %s | %s | %.1f | %s |\n' "$label" "$boxes" "$mails" "$(echo "$end - $start" | bc)" "$hwm"
  rm -rf "$dir"
done
