#!/usr/bin/env bash
# Builds the Opus archive reader's fuzz target with clang's libFuzzer and runs it briefly.
# Usage: run.sh <work folder> [seconds]
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../../.." && pwd)"
work="${1:?work folder}"
seconds="${2:-5}"
mkdir -p "$work/corpus"
bin="$work/opus_archive_fuzz"
sources=("$here/opus_archive_fuzz.cpp" "$root/src/audio/pipeline/encode.cpp")
stale=0
[ -x "$bin" ] || stale=1
for s in "${sources[@]}" "$root/src/audio/pipeline/encode.hpp" "$root/src/base/result.hpp"; do
  [ "$s" -nt "$bin" ] && stale=1
done
if [ "$stale" -eq 1 ]; then
  clang++-14 -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
    -I "$root/src" $(pkg-config --cflags opus ogg) "${sources[@]}" $(pkg-config --libs opus ogg) -o "$bin"
fi
export ASAN_OPTIONS="detect_leaks=1"
"$bin" -max_total_time="$seconds" -max_len=65536 -rss_limit_mb=1024 -print_final_stats=1 "$work/corpus"
