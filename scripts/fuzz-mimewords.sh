#!/usr/bin/env bash
# Fuzzes the mail-aware reading (mimewords_source) with libFuzzer under
# AddressSanitizer and UBSan.
#
#   scripts/fuzz-mimewords.sh [SECONDS]     (default 180)
#
# Needs clang and its fuzzer runtime (Debian: clang, libclang-rt-14-dev).
# Starts from tests/mail/data/fuzz-seeds; what it finds goes to
# build/fuzz/corpus (kept between runs) and crashes to build/fuzz/.  An input
# up to 64 KB that takes more than 2 s (a few hundred times an ordinary
# mail's time) counts as a failure: the reading must stay linear.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-180}
out=build/fuzz
mkdir -p "$out/corpus"
flags=(-std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -I.)
# shellcheck disable=SC2207
gmime=($(pkg-config --cflags --libs gmime-3.0))
clang++ "${flags[@]}" tests/mail/mime_words_fuzz.cc mail/mime_words.cc mail/word_cutter.cc \
  mail/direct_words.cc mail/mime_walk.cc mail/html_text.cc mail/ascii_scan.cc lib/buffer.cc lib/buffer_scan.cc \
  lib/util.cc "${gmime[@]}" -o "$out/mimewords_fuzz"
UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 ASAN_OPTIONS=detect_leaks=1 \
  "$out/mimewords_fuzz" -max_total_time="$seconds" -max_len=65536 -timeout=2 -rss_limit_mb=2048 \
  -artifact_prefix="$out/" -print_final_stats=1 "$out/corpus" tests/mail/data/fuzz-seeds
