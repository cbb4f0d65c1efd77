#!/usr/bin/env bash
# tftp get and put against tftpd-hpa on loopback of a namespace of its own,
# ombrix's client side by side with the tftp-hpa client in one run:
#   - 32 MiB (past block 65535) get and put, hyperfine means;
#   - a smaller file through a server that loses 1 % of the client's
#     datagrams: time and the bytes each client sent again.
# Needs root, hyperfine, in.tftpd and tftp. Usage: bench/tftp.sh [ombrix binary]
set -euo pipefail
cd "$(dirname "$0")/.."
bin=${1:-build/host/ombrix}
[ -x "$bin" ] || { cmake --preset host >/dev/null && cmake --build --preset host --target ombrix >/dev/null; }
bin=$(readlink -f "$bin")
here=$(pwd)
work=$(mktemp -d)
chmod 755 "$work"
holder=
servers=()
cleanup() {
    for p in "${servers[@]}"; do kill -9 "$p" 2>/dev/null || true; done
    if [ -n "$holder" ]; then
        for q in $(pgrep -P "$holder" 2>/dev/null); do kill -9 "$q" 2>/dev/null || true; done
        kill -9 "$holder" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT

unshare --net -- sleep infinity </dev/null >/dev/null 2>&1 & holder=$!
while [ "$(readlink /proc/$holder/ns/net)" = "$(readlink /proc/self/ns/net)" ]; do sleep 0.01; done
in_ns() { nsenter -t "$holder" -n -- "$@"; }
in_ns ip link set lo up
in_ns ip addr add 10.77.0.1/32 dev lo   # tftpd-hpa's address lookup wants a non-loopback address

mkdir -p "$work/root" "$work/out"
mkdir -p "$work/bin" && ln -s "$bin" "$work/bin/tftp"   # the applet goes by its name
head -c $((32 * 1024 * 1024)) /dev/urandom > "$work/root/big"
cp "$work/root/big" "$work/out/big"
nsenter -t "$holder" -n -- in.tftpd -L -a 127.0.0.1:6969 -s "$work/root" -c -u root </dev/null >/dev/null 2>&1 &
servers+=("$!")
sleep 0.5

echo "== 32 MiB over loopback (tftpd-hpa)"
in_ns hyperfine --style basic --runs 5 --warmup 1 \
    -n "ombrix get" "$work/bin/tftp -g -r big -l $work/out/g1 127.0.0.1 6969" \
    -n "tftp-hpa get" "tftp -m binary 127.0.0.1 6969 -c get big $work/out/g2" \
    -n "ombrix put" "$work/bin/tftp -p -l $work/out/big -r p1 127.0.0.1 6969" \
    -n "tftp-hpa put" "tftp -m binary 127.0.0.1 6969 -c put $work/out/big p2"
for f in "$work/out/g1" "$work/out/g2" "$work/root/p1" "$work/root/p2"; do
    cmp -s "$f" "$work/root/big" || { echo "corrupt transfer: $f"; exit 1; }
done

echo "== 1 % loss of the client's datagrams, 256 KiB (scripted server)"
head -c $((256 * 1024)) /dev/urandom > "$work/root/small"
cp "$work/root/small" "$work/out/small"
nsenter -t "$holder" -n -- /usr/bin/python3 "$here/bench/tftp_lossy_server.py" 6970 "$work/root" 0.01 "$work/stats" </dev/null &
servers+=("$!")
sleep 0.5
run() { # label command...
    local label=$1; shift
    local start end
    start=$(date +%s.%N)
    in_ns "$@" >/dev/null 2>&1 || echo "$label: failed"
    end=$(date +%s.%N)
    sleep 1.5   # the server writes its line once the last acknowledgement has settled
    printf '%-14s %6.2f s  %s\n' "$label" "$(echo "$end - $start" | bc)" "$(tail -n 1 "$work/stats")"
}
echo "client         time      op  client-bytes  resent-bytes"
run "ombrix get" "$work/bin/tftp" -g -r small -l "$work/out/l1" 127.0.0.1 6970
run "tftp-hpa get" tftp -m binary 127.0.0.1 6970 -c get small "$work/out/l2"
run "ombrix put" "$work/bin/tftp" -p -l "$work/out/small" -r l3 127.0.0.1 6970
run "tftp-hpa put" tftp -m binary 127.0.0.1 6970 -c put "$work/out/small" l4
