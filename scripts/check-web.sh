#!/usr/bin/env bash
# Checks the front end: ESLint over the whole of web/ (web/eslint.config.mjs), and the layout of the
# web/ sources a change touches against Prettier (web/.prettierrc.json): every file of web/ that
# differs between the base revision and the working tree, so that files written before the layout
# was recorded are not asked to move. Prints what is wrong and fails when there is anything.
#
# Usage: scripts/check-web.sh [BASE]   (BASE: a revision, default main)
# Exit: 0 clean, 1 a lint error or a file out of layout, 2 the check could not run.
set -uo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
base="${1:-main}"
limit_s=300

if [ ! -x web/node_modules/.bin/eslint ] || [ ! -x web/node_modules/.bin/prettier ]; then
  echo "check-web: ESLint or Prettier is not installed (cd web && npm ci)" >&2
  exit 2
fi
if ! git rev-parse --verify --quiet "${base}^{commit}" >/dev/null; then
  echo "check-web: '$base' names no revision of this repository" >&2
  exit 2
fi

status=0
(cd web && timeout "$limit_s" node_modules/.bin/eslint --max-warnings 0 .)
rc=$?
case "$rc" in
  0) echo "check-web: web/ passes ESLint" ;;
  1) status=1; echo "check-web: the ESLint findings above need mending ('npx eslint --fix' mends some)" >&2 ;;
  124) echo "check-web: ESLint did not finish within ${limit_s} s" >&2; exit 2 ;;
  *) echo "check-web: ESLint failed (exit $rc)" >&2; exit 2 ;;
esac

# Files that still exist, relative to web/.
mapfile -t files < <(git diff --name-only --diff-filter=d "$base" -- 'web/*.ts' 'web/*.tsx' 'web/*.mjs' 'web/*.js' 'web/*.css' |
  sed 's|^web/||' | while read -r f; do [ -f "web/$f" ] && printf '%s\n' "$f"; done)
mapfile -t -O "${#files[@]}" files < <(git ls-files --others --exclude-standard -- 'web/*.ts' 'web/*.tsx' 'web/*.mjs' 'web/*.js' 'web/*.css' | sed 's|^web/||')
if [ "${#files[@]}" -eq 0 ]; then
  echo "check-web: no web/ source changed since $base"
  exit "$status"
fi
(cd web && timeout "$limit_s" node_modules/.bin/prettier --list-different --ignore-unknown -- "${files[@]}")
rc=$?
case "$rc" in
  0) echo "check-web: the ${#files[@]} web/ sources changed since $base follow Prettier" ;;
  1) status=1; echo "check-web: the files above changed since $base do not follow Prettier;" \
    "'cd web && npx prettier --write FILE' lays them out" >&2 ;;
  124) echo "check-web: Prettier did not finish within ${limit_s} s" >&2; exit 2 ;;
  *) echo "check-web: Prettier failed (exit $rc)" >&2; exit 2 ;;
esac
exit "$status"
