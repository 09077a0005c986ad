#!/usr/bin/env bash
# Checks the layout of the C++ lines a change touches against .clang-format (engine/ has its own):
# only the lines of src/, engine/, tests/, bench/ and tools/ that differ between the base revision
# and the working tree, so that code written before the layout was recorded is not asked to move.
# Prints what clang-format would change and fails when there is anything.
#
# Usage: scripts/check-format.sh [BASE]   (BASE: a revision, default main)
# Exit: 0 the touched lines are laid out, 1 they are not, 2 the check could not run.
set -uo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
base="${1:-main}"
limit_s=300

formatter="$(command -v clang-format || true)"
if [ -z "$formatter" ] || ! command -v git-clang-format >/dev/null; then
  echo "check-format: clang-format is not installed (Debian package clang-format)" >&2
  exit 2
fi
if ! git rev-parse --verify --quiet "${base}^{commit}" >/dev/null; then
  echo "check-format: '$base' names no revision of this repository" >&2
  exit 2
fi

out="$(timeout "$limit_s" git clang-format --binary "$formatter" --diff --extensions c,cc,cpp,h,hpp \
  "$base" -- src engine tests bench tools 2>&1)"
status=$?
if [ "$status" -eq 124 ]; then
  echo "check-format: clang-format did not finish within ${limit_s} s" >&2
  exit 2
fi
if grep -q '^diff --git' <<<"$out"; then
  printf '%s\n' "$out"
  echo "check-format: the lines above changed since $base do not follow .clang-format;" \
    "'git clang-format $base' lays them out" >&2
  exit 1
fi
if [ "$status" -ne 0 ]; then
  printf '%s\n' "$out" >&2
  echo "check-format: git clang-format failed (exit $status)" >&2
  exit 2
fi
echo "check-format: the C++ lines changed since $base follow .clang-format"
