#!/usr/bin/env bash
# Per-exec cost of the `true` applet next to coreutils' /bin/true, in one run:
# instructions counted by callgrind (repeatable), and wall time by hyperfine
# when it is installed. Prints the ratio ombrix / coreutils.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset host >/dev/null && cmake --build --preset host -j "$(nproc)" --target ombrix >/dev/null
dir=$(mktemp -d); trap 'rm -rf "$dir"' EXIT
ln -s "$PWD/build/host/ombrix" "$dir/true"

count() {
    valgrind --tool=callgrind --callgrind-out-file=/dev/null "$@" 2>&1 |
        sed -n 's/.*Collected : \([0-9]*\).*/\1/p'
}
ours=$(count "$dir/true")
theirs=$(count /bin/true)
printf 'instructions: ombrix true %d, coreutils true %d, ratio %s\n' "$ours" "$theirs" \
    "$(awk -v a="$ours" -v b="$theirs" 'BEGIN { printf "%.3f", a / b }')"
if command -v hyperfine >/dev/null; then
    hyperfine -N --warmup 50 --runs 1000 --export-json "$dir/h.json" "$dir/true" /bin/true >/dev/null 2>&1
    /usr/bin/python3 - "$dir/h.json" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))["results"]
a, b = r[0]["mean"], r[1]["mean"]
print(f"wall time: ombrix true {a*1e6:.0f} us, coreutils true {b*1e6:.0f} us, ratio {a/b:.3f}")
PY
fi
