#!/usr/bin/env bash
# Sets the machine up, builds the program and the front end, and runs it.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
bash scripts/setup.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVI_BUILD_TESTS=OFF -DORVI_TEST_HOOKS=OFF -DORVI_SERVICE_OVERRIDE=OFF >/dev/null
cmake --build build/release -j"$(nproc)" --target orvi-daruza
(cd web && npm run --silent build)
ORVI_WEB_ROOT="$root/web/dist" exec build/release/orvi-daruza "$@"
