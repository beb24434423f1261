#!/usr/bin/env bash
# The main job on a fresh clone: start the qvae daemon on a sample mailbox
# and show two mails getting their verdicts through qvae-client, each
# analysed once.
#
# The mailbox "demo" is seeded with the project's own sample mails, and with
# the mails of ../shared/corpus when it is there; "common" starts empty. The daemon
# keeps running afterwards; the script prints how to stop it.
set -euo pipefail

tree=${1:-build/release}
top=$(cd "$(dirname "$0")/.." && pwd)
tree=$(cd "$top" && cd "$tree" && pwd)
run="$top/build/demo"
corpus="$top/../shared/corpus"

# A daemon left from an earlier run would hold the port and the mailboxes.
if [ -f "$run/qvae.pid" ]; then
  old=$(cat "$run/qvae.pid")
  if kill -0 "$old" 2>/dev/null && [ "$(readlink "/proc/$old/exe" 2>/dev/null)" = "$tree/qvae" ]; then
    echo "Stopping the earlier demo daemon (pid $old)."
    kill "$old"
    for _ in $(seq 50); do kill -0 "$old" 2>/dev/null || break; sleep 0.1; done
  fi
fi
rm -rf "$run"
mkdir -p "$run/mailboxes/demo/good" "$run/mailboxes/demo/spam" \
         "$run/mailboxes/common/good" "$run/mailboxes/common/spam"
cp "$top"/demo/sample/good/*.eml "$run/mailboxes/demo/good/"
cp "$top"/demo/sample/spam/*.eml "$run/mailboxes/demo/spam/"
if [ -d "$corpus/ham" ] && [ -d "$corpus/spam" ]; then
  # Copies, so that the daemon's quota and corrections never touch the corpus.
  cp "$corpus"/ham/*.eml "$run/mailboxes/demo/good/"
  cp "$corpus"/spam/*.eml "$run/mailboxes/demo/spam/"
  echo "Mailbox 'demo' seeded with the project's samples and the $(ls "$corpus/ham" | wc -l) good and $(ls "$corpus/spam" | wc -l) spam mails of $corpus."
else
  echo "No ../shared/corpus beside the project: mailbox 'demo' holds the project's samples only."
fi

port=${QVAE_PORT:-7923}
if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  echo "Port 7923 is taken; using $port."
fi
cat > "$run/qvae.conf" <<CONF
# Settings of the demonstration daemon.
PATH=$run/mailboxes/
LISTENPORT=$port
APPROACH=PAUL
THRESHOLD=0.9
SYSLOGLEVEL=INFO
CONF

# The daemon detaches at once; it reads qvae.conf from the directory it was
# started in and echoes its log to standard error.
(cd "$run" && "$tree/qvae" 2>>"$run/qvae.log")
pid=""
for _ in $(seq 300); do
  pid=$(sed -n 's/^QVAE\[\([0-9]*\)\].*/\1/p' "$run/qvae.log" | head -n 1)
  if [ -n "$pid" ] && grep -q ' Finished$' "$run/qvae.log"; then break; fi
  sleep 0.1
done
if [ -z "$pid" ] || ! kill -0 "$pid" 2>/dev/null; then
  echo "The daemon did not start; its log:" >&2
  cat "$run/qvae.log" >&2
  exit 1
fi
echo "$pid" > "$run/qvae.pid"
echo "Daemon running as pid $pid on port $port; log in $run/qvae.log"
echo
grep -E 'Finished Loading|GOOD:|SPAM:' "$run/qvae.log" | sed 's/^/  log: /' || true
echo

for mail in incoming-spam incoming-good; do
  # One analysis per mail: the client's output is the mail with the
  # verdict's marks added, and its exit status (-E) the verdict.
  status=0
  out=$("$tree/qvae-client" -d 127.0.0.1 -p "$port" -E demo < "$top/demo/$mail.eml") || status=$?
  case $status in 0) what=good ;; 1) what=spam ;; *) what="daemon failed, mail passed through" ;; esac
  header=$(printf '%s\n' "$out" | tr -d '\r' | sed '/^$/q')
  echo "== $mail.eml: $(grep -m1 '^Subject:' "$top/demo/$mail.eml" | tr -d '\r')"
  echo "   qvae-client -p $port -E demo  ->  exit $status ($what)"
  echo "   verdict:  $(printf '%s\n' "$header" | grep -m1 '^X-Quorvane:' || true)"
  echo "   marks in the mail handed on:"
  printf '%s\n' "$header" | grep -E '^(Subject|X-QuorvaneID|X-Quorvane):' | sed 's/^/     /' || true
done
echo
echo "Each analysed mail was saved under $run/mailboxes/demo/{good,spam}/."
echo "Stop the daemon with:  kill \$(cat $run/qvae.pid)"
