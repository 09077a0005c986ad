#!/usr/bin/env bash
# Builds the import decoder's fuzz target with clang's libFuzzer and runs it briefly, seeded
# with a few small files of each route.
# Usage: run.sh <work folder> [seconds]
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../../.." && pwd)"
work="${1:?work folder}"
seconds="${2:-5}"
mkdir -p "$work/corpus"
bin="$work/import_decode_fuzz"
sources=("$here/import_decode_fuzz.cpp" "$root/src/audio/decode.cpp" "$root/src/audio/wav.cpp" "$root/src/base/json.cpp" "$root/src/base/json_read.cpp")
stale=0
[ -x "$bin" ] || stale=1
for s in "${sources[@]}" "$root/src/audio/decode.hpp" "$root/src/audio/wav.hpp" "$root/src/base/result.hpp"; do
  [ "$s" -nt "$bin" ] && stale=1
done
if [ "$stale" -eq 1 ]; then
  clang++-14 -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
    -I "$root/src" $(pkg-config --cflags opus ogg libavformat libavcodec libavutil fmt nlohmann_json 2>/dev/null || pkg-config --cflags opus ogg libavformat libavcodec libavutil) \
    "${sources[@]}" $(pkg-config --libs opus ogg libavformat libavcodec libavutil) -lfmt -o "$bin"
fi
if [ -z "$(ls -A "$work/corpus")" ] && command -v sox >/dev/null; then
  sox -n -r 8000 -b 16 -c 1 "$work/corpus/seed.wav" synth 0.05 sine 440 2>/dev/null || true
  command -v opusenc >/dev/null && opusenc --quiet "$work/corpus/seed.wav" "$work/corpus/seed.opus" 2>/dev/null || true
  command -v ffmpeg >/dev/null && ffmpeg -v error -i "$work/corpus/seed.wav" -c:a libmp3lame "$work/corpus/seed.mp3" 2>/dev/null || true
  command -v flac >/dev/null && flac -s -o "$work/corpus/seed.flac" "$work/corpus/seed.wav" 2>/dev/null || true
fi
export ASAN_OPTIONS="detect_leaks=1"
"$bin" -max_total_time="$seconds" -max_len=65536 -rss_limit_mb=2048 -print_final_stats=1 "$work/corpus"
