#!/usr/bin/env bash
# perfdhcp against wdhcpd, dnsmasq and kea-dhcp4, each in namespaces of its
# own (server 10.88.0.1 on a veth pair, the same pool), in one run:
#   - new leases per second (wdhcpd probes every new address by ARP first,
#     about a second each; new leases go in at one per second so that the
#     run measures the probe, not a backlog),
#   - renewals per second at zero drops (the highest tried rate without loss),
#   - DISCOVER-OFFER and REQUEST-ACK latency,
#   - resident memory of each server after the run.
#   MODE=avalanche: 32 new clients at once (perfdhcp --scenario avalanche),
#   time until all are bound, wdhcpd against dnsmasq with its ping check.
#   MODE=relay: the relay path with known clients. perfdhcp (v4) always acts
#   as a relay agent: giaddr is its own address 10.88.0.2, inside the served
#   subnet; it sends from port 67 and the servers answer giaddr:67. First all
#   RELAY_CLIENTS (200) clients are bound once, then DORA and renewals of
#   those clients run PERIOD (5) seconds at each rate of RATES; per rate and
#   exchange kind: sent, received, drops, latency.
#   MODE=arrivals: the same ladder (ARR_KNOWN, 50 known clients) while
#   bench/dhcp_arrivals.py, in a third namespace, brings a new client every
#   100 ms (broadcast DISCOVER from a new MAC, then REQUEST, as a directly
#   attached client). The server sits on bridge br0 joining both client
#   namespaces; namespaces and server are fresh for every rate.
#   Ladder modes print on each DO row the rate perfdhcp reached, datagrams
#   dropped at full receive buffers (server's and relay's namespace) and the
#   server's CPU use. SERVERS, RATES, PERIOD choose what runs; RMEM=bytes
#   sets the default socket receive buffer in the benchmark's namespaces;
#   VERBOSE=1 shows perfdhcp's own output; KEEP=1 keeps the work directory.
# Needs root. Usage: [MODE=avalanche|relay|arrivals] bench/wdhcpd_perf.sh [ombrix binary]
set -euo pipefail
cd "$(dirname "$0")/.."
bin=${1:-build/host/ombrix}
[ -x "$bin" ] || { cmake --preset host >/dev/null && cmake --build --preset host --target ombrix >/dev/null; }
bin=$(readlink -f "$bin")
work=$(mktemp -d)
holders=()
cleanup() {
    for p in "${holders[@]}"; do
        for q in $(pgrep -P "$p" 2>/dev/null); do kill -9 "$q" 2>/dev/null || true; done
        kill -9 "$p" 2>/dev/null || true
    done
    [ -n "${KEEP:-}" ] && echo "kept $work" || rm -rf "$work"
}
trap cleanup EXIT

CLIENTS=20
IFACE=s0                          # the servers' interface (br0 in MODE=arrivals)
START=10.88.0.10 END=10.88.1.20   # 267 addresses: within wdhcpd's 272-record table

netns() { # sets NS to the pid of a sleeper holding new net (+ ipc) namespaces
    unshare --net --ipc -- sleep infinity </dev/null >/dev/null 2>&1 & local p=$!
    holders+=("$p")
    while [ "$(readlink /proc/$p/ns/net)" = "$(readlink /proc/self/ns/net)" ]; do sleep 0.01; done
    nsenter -t "$p" -n sysctl -q -w net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1
    nsenter -t "$p" -n ip link set lo up
    # RMEM=bytes: default socket receive buffer in every namespace made here
    # (to see how much of a loss is burst depth rather than speed).
    [ -z "${RMEM:-}" ] || nsenter -t "$p" -n sysctl -q -w net.core.rmem_max="$RMEM" net.core.rmem_default="$RMEM"
    NS=$p
}

setup_pair() { # srv cli
    nsenter -t "$2" -n ip link add c0 type veth peer name s0 netns "$1"
    nsenter -t "$2" -n ip link set c0 up
    nsenter -t "$2" -n ip addr add 10.88.0.2/23 dev c0
    nsenter -t "$1" -n ip link set s0 up
    nsenter -t "$1" -n ip addr add 10.88.0.1/23 dev s0
}

start_server() { # name srv-pid; sets SERVER_PID
    local name=$1 srv=$2 d=$work/$1
    mkdir -p "$d"
    case $name in
    wdhcpd)
        nsenter -t "$srv" -i /usr/bin/python3 -c \
            "import sysv_ipc; sysv_ipc.SharedMemory(47, sysv_ipc.IPC_CREX, size=16384, init_character=bytes(1))"
        printf 'interface %s\nstart %s\nend %s\nmax_leases 267\nauto_time 0\noption lease 3600\noption router 10.88.0.1\npidfile %s/pid\n' \
            "$IFACE" "$START" "$END" "$d" > "$d/conf"
        ln -sf "$bin" "$d/wdhcpd"
        nsenter -t "$srv" -n -i "$d/wdhcpd" "$d/conf" > "$d/log" 2>&1
        sleep 0.3; SERVER_PID=$(cat "$d/pid") ;;
    dnsmasq)
        nsenter -t "$srv" -n dnsmasq --keep-in-foreground --port=0 --interface=$IFACE --bind-interfaces \
            --dhcp-range=$START,$END,3600 --dhcp-leasefile="$d/leases" --dhcp-lease-max=1000 \
            --pid-file="$d/pid" --log-facility="$d/log" > /dev/null 2>&1 &
        SERVER_PID=$! ;;
    kea)
        cat > "$d/kea.json" <<EOF
{"Dhcp4": {"interfaces-config": {"interfaces": ["$IFACE"], "dhcp-socket-type": "raw"},
 "lease-database": {"type": "memfile", "persist": false},
 "valid-lifetime": 3600, "renew-timer": 1800, "rebind-timer": 3000,
 "subnet4": [{"subnet": "10.88.0.0/23", "pools": [{"pool": "$START - $END"}],
              "option-data": [{"name": "routers", "data": "10.88.0.1"}]}],
 "loggers": [{"name": "kea-dhcp4", "output_options": [{"output": "$d/log"}], "severity": "ERROR"}]}}
EOF
        KEA_PIDFILE_DIR=$d KEA_LOCKFILE_DIR=$d nsenter -t "$srv" -n kea-dhcp4 -c "$d/kea.json" > /dev/null 2>&1 &
        SERVER_PID=$! ;;
    esac
}

# UDP datagrams the namespace of pid $1 dropped for full receive buffers.
rcvbuf_errors() { nsenter -t "$1" -n awk '/^Udp:/ { n++; if (n == 1) for (i = 1; i <= NF; i++) col[$i] = i; else print $col["RcvbufErrors"] }' /proc/net/snmp; }

# CPU time of process $1 so far, in clock ticks.
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }

rss_kib() { awk '/VmRSS/ { print $2 }' "/proc/$1/status"; }

# perfdhcp output -> "sent received drops avg-do avg-ra"
summarise() {
    /usr/bin/python3 - "$1" <<'PY'
import re, sys
t = open(sys.argv[1]).read()
def num(pat, default="0"):
    m = re.findall(pat, t)
    return m
sent = sum(map(int, re.findall(r"sent packets: (\d+)", t)))
recv = sum(map(int, re.findall(r"received packets: (\d+)", t)))
drops = sum(map(int, re.findall(r"drops: (\d+)", t)))
avg = re.findall(r"avg delay: ([0-9.]+) ms", t)
print(sent, recv, drops, *(avg + ["-", "-", "-"])[:3])
PY
}

# perfdhcp output -> one line per exchange kind:
# "kind sent received drops min-ms avg-ms max-ms" (kind: DO RA RA-renew)
exchanges() {
    /usr/bin/python3 - "$1" <<'PY'
import re, sys
t = open(sys.argv[1]).read()
names = {"DISCOVER-OFFER": "DO", "REQUEST-ACK": "RA", "REQUEST-ACK-saddr": "RA-renew"}
for m in re.finditer(r"\*\*\*Statistics for: ([^*]+?)\s*\*\*\*(.*?)(?=\*\*\*|\Z)", t, re.S):
    kind, body = m.group(1).replace(" (renewal)", "-saddr"), m.group(2)
    def get(key):
        v = re.search(key + r": ([0-9.]+|n/a)", body)
        return v.group(1) if v else "-"
    print(names.get(kind, kind), get("sent packets"), get("received packets"), get("drops"),
          get("min delay"), get("avg delay"), get("max delay"))
PY
}

setup_bridge() { # srv cli arr: cli and arr each on a veth into bridge br0 of srv
    nsenter -t "$1" -n ip link add br0 type bridge forward_delay 0
    nsenter -t "$1" -n ip link set br0 up
    nsenter -t "$1" -n ip addr add 10.88.0.1/23 dev br0
    local ns peer i=0
    for ns in "$2" "$3"; do
        nsenter -t "$ns" -n ip link add c0 type veth peer name s$i netns "$1"
        nsenter -t "$ns" -n ip link set c0 up
        nsenter -t "$1" -n ip link set s$i master br0
        nsenter -t "$1" -n ip link set s$i up
        i=$((i + 1))
    done
    nsenter -t "$2" -n ip addr add 10.88.0.2/23 dev c0
}

# One step of a rate ladder: perfdhcp in namespace $cli (a relay at
# 10.88.0.2) runs DORA at $rate and renewals at $rate for $PERIOD seconds
# with the $known clients every server already knows. Prints one row per
# exchange kind; the DO row also gives the rate perfdhcp reached, datagrams
# dropped at full receive buffers (server's namespace, relay's namespace;
# kea reads a packet socket, whose drops do not show there) and the
# server's CPU use; the RA-renew row carries $note.
ROW='%-8s %6s %-9s %8s %8s %7s %9s %9s   %s\n'
ladder_header() { printf "$ROW" server rate exchange sent received drops avg-ms max-ms "$1"; }
ladder_step() { # name rate known out note
    local name=$1 rate=$2 known=$3 out=$4 note=${5:-} period=${PERIOD:-5}
    local s0 c0 t0 extra kind sent recv drops avg max
    s0=$(rcvbuf_errors "$srv") c0=$(rcvbuf_errors "$cli") t0=$(cpu_ticks "$pid")
    nsenter -t "$cli" -n perfdhcp -4 -l 10.88.0.2 -R "$known" -r "$rate" -f "$rate" \
        -p "$period" -W 500000 10.88.0.1 > "$out" 2>&1 || true
    [ -n "${VERBOSE:-}" ] && cat "$out"
    extra="$(($(rcvbuf_errors "$srv") - s0)) $(($(rcvbuf_errors "$cli") - c0))"
    extra="$extra $(( ($(cpu_ticks "$pid") - t0) * 100 / $(getconf CLK_TCK) / period ))%"
    exchanges "$out" | while read -r kind sent recv drops _ avg max; do
        case $kind in
        DO) printf "$ROW" "$name" "$rate" "$kind" "$sent" "$recv" "$drops" "$avg" "$max" \
                "$((sent / period))/s $extra" ;;
        RA-renew) printf "$ROW" "$name" "$rate" "$kind" "$sent" "$recv" "$drops" "$avg" "$max" "$note" ;;
        *) printf "$ROW" "$name" "$rate" "$kind" "$sent" "$recv" "$drops" "$avg" "$max" "" ;;
        esac
    done
}
LADDER_NOTE='DO: reached, overflows server relay, server CPU'

if [ "${MODE:-}" = arrivals ]; then
    ARR_KNOWN=${ARR_KNOWN:-50}
    RATES=${RATES:-500 1000 2000 5000 6000 7000 8000 10000}
    IFACE=br0
    ladder_header "$LADDER_NOTE; RA-renew: arrivals"
    for name in ${SERVERS:-wdhcpd kea dnsmasq}; do
        for rate in $RATES; do
            # Fresh namespaces and server per rate, so that each step starts
            # with the same known clients and the same free addresses.
            netns; srv=$NS; netns; cli=$NS; netns; arr=$NS; setup_bridge "$srv" "$cli" "$arr"
            start_server "$name" "$srv"; pid=$SERVER_PID; sleep 1
            timeout 120 nsenter -t "$cli" -n perfdhcp -4 -l 10.88.0.2 --scenario avalanche \
                -R "$ARR_KNOWN" 10.88.0.1 > "$work/$name.arr.known.$rate" 2>&1 || true
            nsenter -t "$arr" -n /usr/bin/python3 bench/dhcp_arrivals.py c0 "${PERIOD:-5}" 0.1 \
                > "$work/$name.arr.new.$rate" 2>&1 &
            newpid=$!
            ladder_step "$name" "$rate" "$ARR_KNOWN" "$work/$name.arr.$rate" "(arrivals: waiting)" > "$work/rows"
            wait "$newpid" || true
            [ -n "${VERBOSE:-}" ] && cat "$work/$name.arr.new.$rate"
            sed "s/(arrivals: waiting)/$(sed -n 's/^arrivals //p' "$work/$name.arr.new.$rate")/" "$work/rows"
            kill -9 "$pid" 2>/dev/null || true
        done
    done
    exit 0
fi

if [ "${MODE:-}" = relay ]; then
    RELAY_CLIENTS=${RELAY_CLIENTS:-200}
    RATES=${RATES:-500 1000 2000 5000 6000 7000 8000 10000}
    ladder_header "$LADDER_NOTE"
    for name in ${SERVERS:-wdhcpd dnsmasq kea}; do
        netns; srv=$NS; netns; cli=$NS; setup_pair "$srv" "$cli"
        start_server "$name" "$srv"; pid=$SERVER_PID; sleep 1
        # Known clients: every one bound once through the relay.
        timeout 120 nsenter -t "$cli" -n perfdhcp -4 -l 10.88.0.2 --scenario avalanche \
            -R "$RELAY_CLIENTS" 10.88.0.1 > "$work/$name.relay.known" 2>&1 || true
        [ -n "${VERBOSE:-}" ] && cat "$work/$name.relay.known"
        for rate in $RATES; do
            ladder_step "$name" "$rate" "$RELAY_CLIENTS" "$work/$name.relay.$rate"
        done
        kill -9 "$pid" 2>/dev/null || true
    done
    exit 0
fi

if [ "${MODE:-}" = avalanche ]; then
    printf '%-8s %8s %8s %12s\n' server clients bound seconds
    for name in wdhcpd dnsmasq; do
        netns; srv=$NS; netns; cli=$NS; setup_pair "$srv" "$cli"
        start_server "$name" "$srv"; pid=$SERVER_PID; sleep 1
        t0=$(date +%s.%N)
        timeout 120 nsenter -t "$cli" -n perfdhcp -4 -l c0 --scenario avalanche -R 32 10.88.0.1 \
            > "$work/$name.aval" 2>&1 || true
        t1=$(date +%s.%N)
        bound=$(grep -oP 'received packets: \K\d+' "$work/$name.aval" | sed -n 2p || true)
        took=$(grep -oP 'It took \K[0-9:.]+' "$work/$name.aval" |
              awk -F: '{ printf "%.2f", $1 * 3600 + $2 * 60 + $3 }' || true)
        [ -n "$took" ] || took=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.2f", b - a }')
        printf '%-8s %8s %8s %12s\n' "$name" 32 "${bound:-?}" "$took"
        [ -n "${VERBOSE:-}" ] && cat "$work/$name.aval"
        kill -9 "$pid" 2>/dev/null || true
    done
    exit 0
fi

printf '%-8s %12s %14s %14s %14s %10s\n' server new/s renew/s DO-ms RA-ms RSS-KiB
for name in wdhcpd dnsmasq kea; do
    netns; srv=$NS; netns; cli=$NS; setup_pair "$srv" "$cli"
    start_server "$name" "$srv"; pid=$SERVER_PID; sleep 1
    # New leases: every client once, at a rate the probe allows.
    nsenter -t "$cli" -n perfdhcp -4 -l c0 -R "$CLIENTS" -r 1 -n "$CLIENTS" -p 25 10.88.0.1 \
        > "$work/$name.new" 2>&1 || true
    read -r s r d do_ms ra_ms _ < <(summarise "$work/$name.new")
    new_rate=$(awk -v n="$(grep -m1 -oP 'received packets: \K\d+' "$work/$name.new" || echo 0)" \
        -v t="$(grep -oP 'run time: \K[0-9.]+' "$work/$name.new" | head -1 || echo 30)" \
        'BEGIN { if (t == "" || t == 0) t = 30; printf "%.1f", n / t }')
    # Renewals: raise the renew rate until something is dropped.
    best=0
    for rate in 100 200 500 1000 2000 5000; do
        nsenter -t "$cli" -n perfdhcp -4 -l c0 -R "$CLIENTS" -r "$rate" -f "$rate" -p 5 10.88.0.1 \
            > "$work/$name.renew.$rate" 2>&1 || true
        got=$(grep -A4 -i "renew\|DHCPREQUEST-DHCPACK (renewal)" "$work/$name.renew.$rate" |
              grep -oP 'drops: \K\d+' | head -1 || true)
        sentr=$(grep -A4 -i "renew" "$work/$name.renew.$rate" | grep -oP 'sent packets: \K\d+' | head -1 || true)
        [ -n "$sentr" ] && [ "$sentr" -gt 0 ] && [ "${got:-1}" = 0 ] && best=$rate || break
    done
    printf '%-8s %12s %14s %14s %14s %10s\n' "$name" "$new_rate" "$best" "$do_ms" "$ra_ms" "$(rss_kib "$pid")"
    kill -9 "$pid" 2>/dev/null || true
done
echo "(new/s: new leases per second from the first run; renew/s: highest renew rate with no drop)"
