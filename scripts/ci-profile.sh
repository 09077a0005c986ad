#!/usr/bin/env bash
# Runs the test command (scripts/test.sh) on a fresh clone of this checkout's HEAD pinned to a
# few cores, as a small CI machine would, and prints the time of each phase, the twenty slowest
# translation units and the twenty slowest tests.
#
# Usage: scripts/ci-profile.sh [--cores N] [--first-core K] [--cache cold|warm|off] [--keep]
#   --cores N   pin to N cores (default 2), from core K on (default 0)
#   --cache     cold: an empty compiler cache of its own; warm: the shared cache (default);
#               off: no compiler cache
#   --keep      keep the clone (its folder is printed)
set -uo pipefail

cores=2
first=0
cache=warm
keep=0
while [ $# -gt 0 ]; do
  case "$1" in
    --cores) cores="$2"; shift 2 ;;
    --first-core) first="$2"; shift 2 ;;
    --cache) cache="$2"; shift 2 ;;
    --keep) keep=1; shift ;;
    *) echo "usage: $0 [--cores N] [--first-core K] [--cache cold|warm|off] [--keep]" >&2; exit 2 ;;
  esac
done
case "$cache" in cold|warm|off) ;; *) echo "--cache takes cold, warm or off" >&2; exit 2 ;; esac

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
work="$(mktemp -d /tmp/orvi-ci-profile.XXXXXX)"
clone="$work/clone"
git clone -q "$root" "$clone" || { echo "clone failed" >&2; exit 1; }
[ -d "$root/../shared" ] && ln -s "$(cd "$root/../shared" && pwd)" "$work/shared"

cpus="$first-$((first + cores - 1))"
extra=()
case "$cache" in
  cold) mkdir -p "$work/ccache"; extra+=(CCACHE_DIR="$work/ccache") ;;
  off) extra+=(ORVI_CMAKE_ARGS=-DORVI_CCACHE=OFF) ;;
esac

echo "profile: $clone on cores $cpus, compiler cache $cache"
start=$(date +%s)
(cd "$clone" && env CI=true "${extra[@]}" taskset -c "$cpus" bash scripts/test.sh) >"$work/test.log" 2>&1
rc=$?
total=$(( $(date +%s) - start ))

echo
echo "== phases (seconds)"
grep -E '^== phase ' "$work/test.log" | sed 's/^== phase /  /'
echo "  total: $total (exit $rc)"
grep -E '^[0-9]+ passed, [0-9]+ failed' "$work/test.log" | tail -1 | sed 's/^/  /'

log="$clone/build/asan/.ninja_log"
if [ -f "$log" ]; then
  echo
  echo "== twenty slowest build steps (seconds)"
  # A step with several outputs (a custom command's absolute and relative names) stands in the
  # log once an output: each step counts once, by its command hash and start.
  steps() { awk -F'\t' 'NR > 1 && !seen[$5 FS $1]++' "$log"; }
  steps | awk -F'\t' '{ printf "%8.1f  %s\n", ($2 - $1) / 1000, $4 }' | sort -rn | head -20
  steps | awk -F'\t' '{ s += ($2 - $1) } END { printf "  all steps: %.1f CPU-minutes\n", s / 60000 }'
fi
ctest_log="$clone/build/asan/test-logs/ctest.log"
if [ -f "$ctest_log" ]; then
  echo
  echo "== twenty slowest tests (seconds)"
  sed -nE 's/^ *[0-9]+\/[0-9]+ Test +#[0-9]+: ([^ ]+) .* ([0-9.]+) sec$/\2  \1/p' "$ctest_log" | sort -rn | head -20 |
    awk '{ printf "%8.1f  %s\n", $1, $2 }'
fi
results="$clone/build/asan/test-results"
if [ -d "$results" ]; then
  echo
  echo "== twenty slowest test cases (seconds)"
  python3 - "$results" <<'PY'
import sys, pathlib, xml.etree.ElementTree as ET
cases = []
for f in pathlib.Path(sys.argv[1]).glob("*.xml"):
    for t in ET.parse(f).getroot().iter("testcase"):
        cases.append((float(t.get("time", 0)), f"{t.get('classname')}.{t.get('name')}"))
for secs, name in sorted(cases, reverse=True)[:20]:
    print(f"{secs:8.1f}  {name}")
PY
fi

if [ "$keep" -eq 1 ]; then
  echo; echo "kept: $work (log: $work/test.log)"
else
  rm -rf "$work"
fi
exit "$rc"
