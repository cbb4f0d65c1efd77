#!/usr/bin/env bash
# The file commands next to coreutils, in one run (hyperfine):
#  - cat of a 1 GiB file to a file and to a pipe;
#  - ls -1 and ls -l over 100,000 entries (100 directories given as operands);
#  - 10,000 exec'd runs of `[ -f FILE ]` and of `echo`, by path (per-process cost).
# Prints mean times and the ratio ombrix / coreutils for each pair.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset host >/dev/null && cmake --build --preset host -j "$(nproc)" --target ombrix >/dev/null
bin=$PWD/build/host/ombrix
dir=$(mktemp -d); trap 'rm -rf "$dir"' EXIT
for name in cat ls echo "["; do ln -s "$bin" "$dir/$name"; done
export LC_ALL=C TZ=UTC0

head -c 1G /dev/urandom >"$dir/big"
mkdir "$dir/tree"
(cd "$dir/tree" && for d in $(seq 0 99); do mkdir "d$d"; (cd "d$d" && seq -f "f%g" 0 999 | xargs touch); done)
ls -1 "$dir/tree" >/dev/null

json=$dir/h.json
compare() { # label, ours, theirs
    hyperfine -N --warmup 20 --runs "${RUNS:-5}" --export-json "$json" "$2" "$3" >/dev/null 2>&1 ||
        hyperfine --warmup 2 --runs "${RUNS:-5}" --export-json "$json" "$2" "$3" >/dev/null
    /usr/bin/python3 - "$json" "$1" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))["results"]
a, b = r[0]["mean"], r[1]["mean"]
print(f"{sys.argv[2]:<28} ombrix {a*1e3:9.3f} ms  coreutils {b*1e3:9.3f} ms  ratio {a/b:.2f}")
PY
}
compare "cat 1 GiB to a file" "sh -c '$dir/cat $dir/big >$dir/out'" "sh -c '/bin/cat $dir/big >$dir/out'"
rm -f "$dir/out"
compare "cat 1 GiB to a pipe" "sh -c '$dir/cat $dir/big | $dir/cat >/dev/null'" \
    "sh -c '/bin/cat $dir/big | $dir/cat >/dev/null'"
rm -f "$dir/big"
compare "ls -1 (100k entries)" "sh -c '$dir/ls -1 $dir/tree/* >/dev/null'" "sh -c '/bin/ls -1 $dir/tree/* >/dev/null'"
compare "ls -l (100k entries)" "sh -c '$dir/ls -l $dir/tree/* >/dev/null'" "sh -c '/bin/ls -l $dir/tree/* >/dev/null'"
touch "$dir/file"
RUNS=10000 compare "[ -f FILE ] per exec" "$dir/[ -f $dir/file ]" "/usr/bin/[ -f $dir/file ]"
RUNS=10000 compare "echo per exec" "$dir/echo x" "/bin/echo x"
# Instructions per run (repeatable, unlike wall time on a busy machine).
if command -v valgrind >/dev/null; then
    count() { valgrind --tool=callgrind --callgrind-out-file=/dev/null "$@" 2>&1 |
        sed -n 's/.*Collected : \([0-9]*\).*/\1/p'; }
    for pair in "[|-f $dir/file ]|/usr/bin/[" "echo|x|/bin/echo"; do
        IFS='|' read -r name args theirs <<<"$pair"
        # shellcheck disable=SC2086
        a=$(count "$dir/$name" $args) b=$(count "$theirs" $args)
        printf '%-28s ombrix %9d instr  coreutils %9d instr  ratio %s\n' "$name instructions" "$a" "$b" \
            "$(awk -v a="$a" -v b="$b" 'BEGIN { printf "%.2f", a / b }')"
    done
fi
