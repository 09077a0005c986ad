#!/usr/bin/env bash
# Sets the machine up, builds the program once with AddressSanitizer and UBSan, and runs every
# test: the C++ tests through CTest, the front end's unit tests and the end-to-end test against
# the running program. Ends with the line "N passed, N failed".
set -uo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
build="${ORVI_BUILD_DIR:-$root/build/asan}"
jobs="$(nproc)"
logs="$build/test-logs"

phase_start=$(date +%s)
phase() {  # prints how long the phase before took; $1 names it
  local now
  now=$(date +%s)
  echo "== phase $1: $((now - phase_start))"
  phase_start=$now
}

bash scripts/setup.sh || { echo "0 passed, 1 failed"; exit 1; }
phase setup

# A build from nothing takes about 16 GB; a full disk shows only as a failed link far into it.
mkdir -p "$build"
free_gb=$(df -Pk "$build" | awk 'NR == 2 {print int($4 / 1048576)}')
if [ "${free_gb:-0}" -lt 16 ] && [ ! -f "$build/build.ninja" ]; then
  echo "scripts/test.sh: only ${free_gb} GB free for $build; a first build needs about 16 GB" >&2
elif [ "${free_gb:-0}" -lt 4 ]; then
  echo "scripts/test.sh: only ${free_gb} GB free for $build; the build and its test logs may not fit" >&2
fi

set -e
# shellcheck disable=SC2086  # ORVI_CMAKE_ARGS holds several words
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DORVI_SANITIZE=ON -DORVI_WERROR=ON -DORVI_DEBUG_INFO=lines -DORVI_TEST_HOOKS=ON -DORVI_SERVICE_OVERRIDE=ON ${ORVI_CMAKE_ARGS:-} >/dev/null
cmake --build "$build" -j"$jobs"
phase build
(cd web && npm run --silent build)
phase "front-end build"
set +e
mkdir -p "$logs"

passed=0
failed=0
add_counts() {  # $1 passed, $2 failed
  passed=$((passed + $1))
  failed=$((failed + $2))
}

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

# The C++ lines changed since the layout was recorded (.format-base) follow .clang-format.
echo "== layout of the changed C++ lines"
format_base="$(cat .format-base)"
if git rev-parse --verify --quiet "${format_base}^{commit}" >/dev/null; then
  if bash scripts/check-format.sh "$format_base"; then add_counts 1 0; else add_counts 0 1; fi
else
  echo "skipped: this clone does not hold the revision the layout was recorded at ($format_base)"
fi

# The front end passes ESLint, and its sources changed since .format-base follow Prettier.
echo "== lint and layout of the front end"
if git rev-parse --verify --quiet "${format_base}^{commit}" >/dev/null; then
  if bash scripts/check-web.sh "$format_base"; then add_counts 1 0; else add_counts 0 1; fi
else
  echo "layout skipped: this clone does not hold the revision the layout was recorded at ($format_base)"
  if (cd web && node_modules/.bin/eslint --max-warnings 0 .); then add_counts 1 0; else add_counts 0 1; fi
fi

echo "== C++ tests"
# Most test programs run as a few shares of their cases; the cases are counted from the shares'
# result files (scripts/test_counts.py).
rm -rf "$build/test-results" "$logs/ctest.xml"
ctest --test-dir "$build" -j"$jobs" --output-on-failure --timeout 300 --output-junit "$logs/ctest.xml" 2>&1 | tee "$logs/ctest.log"
if [ -f "$logs/ctest.xml" ] && counts=$(python3 scripts/test_counts.py "$logs/ctest.xml" "$build/test-results"); then
  read -r p f <<<"$counts"
  echo "C++ test cases: $p passed, $f failed"
  add_counts "$p" "$f"
else
  add_counts 0 1
fi

phase "C++ tests"

echo "== front-end unit tests"
(cd web && npx vitest run --reporter=json --outputFile="$logs/vitest.json" >"$logs/vitest.log" 2>&1)
vitest_rc=$?
cat "$logs/vitest.log"
if [ -f "$logs/vitest.json" ]; then
  read -r p f < <(node -e 'const r=require(process.argv[1]);console.log(r.numPassedTests, r.numFailedTests + (r.numRuntimeErrorTestSuites||0))' "$logs/vitest.json")
  add_counts "$p" "$f"
  [ "$vitest_rc" -eq 0 ] || [ "$f" -gt 0 ] || add_counts 0 1
else
  add_counts 0 1
fi

phase "front-end unit tests"

# web/e2e/run.mjs checks the frame; each web/e2e/screens-*.mjs drives a group of screens against
# its own program instance, and web/e2e/local-dictation.mjs the local road. Each prints "N passed, N failed". Two run at a time (they spend much
# of their time waiting on the program and the browser); their logs are shown in order.
# The longest runners start first, so that the last one to end does not run alone.
e2e_runners=()
for runner in web/e2e/screens-learning.mjs web/e2e/screens-desktop.mjs web/e2e/screens-desktop-flat.mjs \
  web/e2e/screens-typing.mjs web/e2e/screens-pill.mjs web/e2e/screens-firstrun.mjs web/e2e/screens-settings.mjs \
  web/e2e/local-dictation.mjs web/e2e/run.mjs web/e2e/screens-*.mjs; do
  if [ -f "$runner" ] && [[ ! " ${e2e_runners[*]} " == *" $runner "* ]]; then
    e2e_runners+=("$runner")
  fi
done
run_e2e() {  # $1 the runner; writes its log and its exit code beside it
  local name
  name=$(basename "$1" .mjs)
  ORVI_BIN="$build/orvi-daruza" ORVI_WEB_ROOT="$root/web/dist" ORVI_E2E_OUT="$logs/screenshots/$name" \
    node "$1" >"$logs/e2e-$name.log" 2>&1
  echo $? >"$logs/e2e-$name.rc"
}
for runner in "${e2e_runners[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge 2 ]; do wait -n; done
  run_e2e "$runner" &
done
wait
for runner in "${e2e_runners[@]}"; do
  name=$(basename "$runner" .mjs)
  echo "== end-to-end test: $name"
  cat "$logs/e2e-$name.log"
  e2e_rc=$(cat "$logs/e2e-$name.rc" 2>/dev/null || echo 1)
  line=$(grep -E '^[0-9]+ passed, [0-9]+ failed' "$logs/e2e-$name.log" | tail -1)
  if [ -n "$line" ]; then
    add_counts "$(awk '{print $1}' <<<"$line")" "$(awk '{print $3}' <<<"$line")"
    [ "$e2e_rc" -eq 0 ] || [ "$(awk '{print $3}' <<<"$line")" -gt 0 ] || add_counts 0 1
  else
    add_counts 0 1
  fi
done

phase "end-to-end tests"

echo "${passed} passed, ${failed} failed"
[ "$failed" -eq 0 ]
