#!/usr/bin/env bash
# Per-exec cost of the `true` applet next to coreutils' /bin/true, and of
# `sh -c :` next to dash's, in one run: instructions counted by callgrind
# (repeatable), page faults by perf (each is a trap, often with a zeroed page:
# under virtualisation a large part of a start), and wall time by hyperfine
# when it is installed. Prints the ratios ombrix / peer. Goals, on the build
# CI and the run command use (the host preset): `true` <= 0.5x coreutils,
# `sh -c :` <= 0.8x dash.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset host >/dev/null && cmake --build --preset host -j "$(nproc)" --target ombrix >/dev/null
dir=$(mktemp -d); trap 'rm -rf "$dir"' EXIT
ln -s "$PWD/build/host/ombrix" "$dir/true"
ln -s "$PWD/build/host/ombrix" "$dir/sh"

count() {
    valgrind --tool=callgrind --callgrind-out-file=/dev/null "$@" 2>&1 |
        sed -n 's/.*Collected : \([0-9]*\).*/\1/p'
}
# Dynamic initialisers run (and write their pages) at every applet's start.
printf 'start-up initialisers: %d (goal 0)\n' "$(nm build/host/ombrix | grep -c '_GLOBAL__sub_I' || true)"
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }
ours=$(count "$dir/true")
theirs=$(count /bin/true)
printf 'instructions: ombrix true %d, coreutils true %d, ratio %s (goal <= 0.5)\n' "$ours" "$theirs" \
    "$(ratio "$ours" "$theirs")"
ours=$(count "$dir/sh" -c :)
theirs=$(count /bin/dash -c :)
printf 'instructions: ombrix sh -c : %d, dash -c : %d, ratio %s\n' "$ours" "$theirs" "$(ratio "$ours" "$theirs")"
if command -v perf >/dev/null && perf stat -e page-faults true >/dev/null 2>&1; then
    faults() { perf stat -x, -r 100 -e page-faults "$@" 2>&1 >/dev/null | awk -F, '/page-faults/ { print $1 }'; }
    printf 'page faults: ombrix true %s, coreutils true %s, ombrix sh -c : %s, dash -c : %s\n' \
        "$(faults "$dir/true")" "$(faults /bin/true)" "$(faults "$dir/sh" -c :)" "$(faults /bin/dash -c :)"
fi
if command -v hyperfine >/dev/null; then
    hyperfine -N --warmup 50 --runs 1000 --export-json "$dir/h.json" \
        "$dir/true" /bin/true "$dir/sh -c :" "/bin/dash -c :" >/dev/null 2>&1
    /usr/bin/python3 - "$dir/h.json" <<'PY'
import json, sys
r = [x["mean"] for x in json.load(open(sys.argv[1]))["results"]]
print(f"wall time: ombrix true {r[0]*1e6:.0f} us, coreutils true {r[1]*1e6:.0f} us, ratio {r[0]/r[1]:.3f}")
print(f"wall time: ombrix sh -c : {r[2]*1e6:.0f} us, dash -c : {r[3]*1e6:.0f} us, ratio {r[2]/r[3]:.3f}"
      " (goal <= 0.8)")
PY
fi
