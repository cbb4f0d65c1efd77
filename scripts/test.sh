#!/usr/bin/env bash
# Sets up the machine, builds the host, sanitizer, MIPS and fuzz builds and
# runs every test of each. Exits non-zero when any suite fails.
set -uo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh || exit 1

jobs=$(nproc)
for preset in host asan mips fuzz; do
    cmake --preset "$preset" >/dev/null || exit 1
    cmake --build --preset "$preset" -j "$jobs" >/dev/null || {
        cmake --build --preset "$preset" -j1 2>&1 | tail -40; exit 1; }
done

status=0
# Fuzz targets first (bounded), then the suites; the last lines are ctest's summary.
for preset in fuzz host asan mips; do
    echo "=== ctest: $preset"
    ctest --preset "$preset" -j "$jobs" --timeout 900 || status=1
done
exit $status
