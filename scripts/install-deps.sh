#!/usr/bin/env bash
# Installs, by Debian package name, what building and testing need and this
# machine lacks; does nothing when everything is there. Used by .ci/run and
# by `make run` / `make test`, so that both work on a fresh machine.
#
#   scripts/install-deps.sh [build|test]
#
#   build   the compiler, CMake, GMime 3 (the mail-aware words),
#           prometheus-cpp (the metrics listener) and what CMake looks for
#           (GoogleTest, Google Benchmark)
#   test    the same, and the delivery programs the recipe tests run for
#           real: procmail, maildrop, Postfix, Dovecot with LMTP, IMAP and
#           Sieve (default); promtool (Debian's prometheus) for the
#           checks of the shipped alert rules and the dashboard's queries
set -euo pipefail

what=${1:-test}
case "$what" in
  build|test) ;;
  *) echo "install-deps.sh: build or test, not $what" >&2; exit 64 ;;
esac

need=()
command -v cmake >/dev/null || need+=(cmake)
command -v g++ >/dev/null || need+=(g++)
command -v make >/dev/null || need+=(make)
[ -e /usr/lib/x86_64-linux-gnu/cmake/GTest ] || [ -e /usr/lib/cmake/GTest ] || need+=(libgtest-dev libgmock-dev)
command -v pkg-config >/dev/null || need+=(pkg-config)
pkg-config --exists gmime-3.0 2>/dev/null || need+=(libgmime-3.0-dev)
[ -e /usr/lib/x86_64-linux-gnu/cmake/benchmark ] || [ -e /usr/lib/cmake/benchmark ] || need+=(libbenchmark-dev)
[ -e /usr/lib/x86_64-linux-gnu/cmake/prometheus-cpp ] || [ -e /usr/lib/cmake/prometheus-cpp ] || need+=(prometheus-cpp-dev)
if [ "$what" = test ]; then
  command -v procmail >/dev/null || need+=(procmail)
  command -v maildrop >/dev/null || need+=(maildrop)
  [ -x /usr/lib/postfix/sbin/master ] || need+=(postfix)
  [ -x /usr/sbin/dovecot ] || need+=(dovecot-core)
  [ -x /usr/lib/dovecot/imap ] || need+=(dovecot-imapd)
  [ -x /usr/lib/dovecot/lmtp ] || need+=(dovecot-lmtpd)
  [ -x /usr/bin/sievec ] || need+=(dovecot-sieve)
  command -v promtool >/dev/null || need+=(prometheus)
fi
[ ${#need[@]} -eq 0 ] && exit 0

sudo=""
if [ "$(id -u)" -ne 0 ]; then
  if ! command -v sudo >/dev/null; then
    echo "install-deps.sh: missing packages, and no root to install them: ${need[*]}" >&2
    exit 1
  fi
  sudo="sudo"
fi
echo "install-deps.sh: installing ${need[*]}" >&2
# Postfix installed with no configuration, and no service started by the
# packages (Prometheus's server included: only its promtool is wanted): the
# tests start private instances of Postfix and Dovecot on ports of their
# own.
echo "postfix postfix/main_mailer_type select No configuration" | $sudo debconf-set-selections
norc=""
if [ ! -e /usr/sbin/policy-rc.d ]; then
  printf '#!/bin/sh\nexit 101\n' | $sudo tee /usr/sbin/policy-rc.d >/dev/null
  $sudo chmod 755 /usr/sbin/policy-rc.d
  norc=1
  trap '[ -z "$norc" ] || $sudo rm -f /usr/sbin/policy-rc.d' EXIT
fi
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${need[@]}"
