# Shell helpers shared by scripts/golden-check.sh and bench/scaling.sh.
# Sourced after the script has defined die().

# A TCP port on 127.0.0.1 that nothing answers on at this moment.
free_port() {
  local p
  for _ in $(seq 1 100); do
    # Below the kernel's ephemeral range (32768 up by default): a port there
    # can be held by an outgoing connection, which refuses a connect as a
    # free port does but makes the daemon's bind fail.
    p=$((10000 + RANDOM % 20000))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then echo "$p"; return; fi
  done
  die "no free port found"
}
