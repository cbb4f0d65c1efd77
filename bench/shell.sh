#!/usr/bin/env bash
# The shell next to dash and bash in one run (hyperfine wall times, ratio to
# dash): start-up, a pure-shell loop, a fork/exec-heavy script, 10,000
# back-quote substitutions, a pipeline of 200 stages, a 10 MB pipeline,
# `while read` over 5000 lines; then peak memory of the loop.
# OMBRIX=path measures another build (a static one, say) in place of build/host.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ -z "${OMBRIX:-}" ]; then
    cmake --preset host >/dev/null && cmake --build --preset host -j "$(nproc)" --target ombrix >/dev/null
fi
bin=$(realpath "${OMBRIX:-build/host/ombrix}")
dir=$(mktemp -d); trap 'rm -rf "$dir"' EXIT
ln -s "$bin" "$dir/sh"
# The substitutions run the tool-box's own echo, as on the device.
mkdir "$dir/applets"; ln -s "$bin" "$dir/applets/echo"
seq 1 5000 >"$dir/lines"
cat >"$dir/loop.sh" <<'S'
for o in 1 2 3 4 5 6 7 8 9 10; do
  for a in 0 1 2 3 4 5 6 7 8 9; do for b in 0 1 2 3 4 5 6 7 8 9; do for c in 0 1 2 3 4 5 6 7 8 9; do
    case $c in 0|5) x=$a$b;; *) y=$c;; esac
  done; done; done
done
S
{ i=0; while [ $i -lt 1000 ]; do echo /bin/true; i=$((i+1)); done
  i=0; while [ $i -lt 200 ]; do echo 'x=`/bin/echo $i`'; i=$((i+1)); done; } >"$dir/fork.sh"
cat >"$dir/subst.sh" <<S
PATH=$dir/applets:\$PATH
for a in 0 1 2 3 4 5 6 7 8 9; do for b in 0 1 2 3 4 5 6 7 8 9; do for c in 0 1 2 3 4 5 6 7 8 9; do
  for d in 0 1 2 3 4 5 6 7 8 9; do x=\`echo \$d\`; done
done; done; done
S
{ printf 'echo hi'; for i in $(seq 200); do printf ' | cat'; done; echo; } >"$dir/pipe200.sh"
echo 'head -c 10000000 /dev/zero | cat | wc -c >/dev/null' >"$dir/pipe.sh"
echo "while read l; do x=\$l; done <$dir/lines" >"$dir/read.sh"

run() {
    local name=$1; shift
    hyperfine -N --warmup "${3:-3}" --runs "$1" --export-json "$dir/$name.json" \
        "$dir/sh $2" "dash $2" "bash $2" >/dev/null 2>&1
    /usr/bin/python3 - "$dir/$name.json" "$name" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))["results"]
ours, dash, bash = (x["mean"] for x in r)
print(f"{sys.argv[2]:8s} ombrix {ours*1e3:8.2f} ms  dash {dash*1e3:8.2f} ms  bash {bash*1e3:8.2f} ms"
      f"  ombrix/dash {ours/dash:.2f}")
PY
}
run startup 300 "-c :"
run loop 5 "$dir/loop.sh"
run fork 5 "$dir/fork.sh"
run subst 3 "$dir/subst.sh" 1
run pipe200 10 "$dir/pipe200.sh"
run pipe 5 "$dir/pipe.sh"
run read 5 "$dir/read.sh"
for s in "$dir/sh" dash bash; do
    /usr/bin/time -f "peak memory $s: %M KiB" $s "$dir/loop.sh" 2>&1 >/dev/null | tail -1
done
