#!/usr/bin/env bash
# Runs every fuzz target for longer than the test suite does.
# Usage: fuzz/run_long.sh [seconds-per-target]   (default 600)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-600}
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz
for t in build/fuzz/fuzz/fuzz_*; do
    [ -x "$t" ] || continue
    name=$(basename "$t")
    mkdir -p "build/fuzz/corpus/$name"
    echo "== $name ($seconds s)"
    ASAN_OPTIONS=detect_leaks=0 "$t" -max_total_time="$seconds" -rss_limit_mb=2048 "build/fuzz/corpus/$name"
done
