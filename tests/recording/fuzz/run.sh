#!/usr/bin/env bash
# Runs the import decoder's fuzz target briefly, seeded with a few small files of each route.
# Usage: run.sh <fuzz target> <work folder> [seconds]
set -euo pipefail
bin="${1:?fuzz target}"
work="${2:?work folder}"
seconds="${3:-5}"
mkdir -p "$work/corpus"
if [ -z "$(ls -A "$work/corpus")" ] && command -v sox >/dev/null; then
  sox -n -r 8000 -b 16 -c 1 "$work/corpus/seed.wav" synth 0.05 sine 440 2>/dev/null || true
  command -v opusenc >/dev/null && opusenc --quiet "$work/corpus/seed.wav" "$work/corpus/seed.opus" 2>/dev/null || true
  command -v ffmpeg >/dev/null && ffmpeg -v error -i "$work/corpus/seed.wav" -c:a libmp3lame "$work/corpus/seed.mp3" 2>/dev/null || true
  command -v flac >/dev/null && flac -s -o "$work/corpus/seed.flac" "$work/corpus/seed.wav" 2>/dev/null || true
fi
# A seed over the run's -max_len would be cut by libFuzzer: fail instead.
max_len=65536
for seed in "$work"/corpus/seed.*; do
  [ -e "$seed" ] || continue
  size=$(stat -c %s "$seed")
  if [ "$size" -gt "$max_len" ]; then
    echo "the seed $seed is $size bytes, over the fuzzer's -max_len of $max_len" >&2
    exit 1
  fi
done
export ASAN_OPTIONS="detect_leaks=1"
"$bin" -max_total_time="$seconds" -max_len="$max_len" -rss_limit_mb=2048 -print_final_stats=1 "$work/corpus"
