#!/usr/bin/env bash
# Time from start to a lease against the same dnsmasq, in one run: wdhcpc
# (start to its "bound" record on queue 63), dhclient and dhcpcd (start to the
# address being configured), each on identical fresh namespaces. wdhcpc's own
# ARP probe of the offered address (about 1 s, which the others skip or do
# differently) is shown separately. Needs root. Usage: bench/wdhcpc_bound.sh [runs]
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-5}
bin=${OMBRIX_BIN:-$PWD/build/host/ombrix}
if [ -z "${OMBRIX_BIN:-}" ]; then
    cmake --preset host >/dev/null && cmake --build --preset host -j "$(nproc)" --target ombrix >/dev/null
fi
exec /usr/bin/python3 - "$bin" "$runs" <<'PY'
import os, re, shutil, statistics, subprocess, sys, tempfile, time
sys.path.insert(0, "tests/system")
from fixtures_dhcp_servers import Link, start_dnsmasq
from fixtures_mgmt import Peer

binary, runs = sys.argv[1], int(sys.argv[2])
links = tempfile.mkdtemp()
os.symlink(binary, os.path.join(links, "wdhcpc"))


def addr_ready(link):
    return "10.77.0." in link.client.run(["ip", "-4", "-o", "addr", "show", "wan0"], check=False).stdout


def one(client):
    tmp = tempfile.mkdtemp()
    link = Link()
    try:
        start_dnsmasq(link, tmp)
        if client == "wdhcpc":
            peer = Peer(link.client, "little", "wan0")
            peer.send(op="set", state={"apply": False})
            events = os.path.join(tmp, "events")
            t0 = time.monotonic()
            peer.send(op="start", argv=[os.path.join(links, "wdhcpc"), "-i", "wan0"],
                      env={"PATH": os.environ["PATH"], "OMBRIX_MSGLOG_FILE": events},
                      stdout=os.path.join(tmp, "out"))
            e = peer.wait(lambda e: e["ev"] == "record" and e["rec"].get("status") == 0, 30)
            total = e["local"] - t0
            peer.close()
            return total
        # Neither peer may touch this machine's /etc, /var or /run: dhclient gets
        # a script that only sets the address, dhcpcd a private /run and /var/lib.
        script = os.path.join(tmp, "hook")
        with open(script, "w") as f:
            f.write('#!/bin/sh\ncase "$reason" in BOUND|RENEW|REBOOT) '
                    'ip addr add "$new_ip_address/$new_subnet_mask" dev "$interface";; esac\nexit 0\n')
        os.chmod(script, 0o755)
        if client == "dhclient":
            argv = ["dhclient", "-4", "-d", "-1", "-lf", f"{tmp}/l", "-pf", f"{tmp}/p", "-sf", script, "wan0"]
        else:
            argv = ["unshare", "--mount", "--", "sh", "-c",
                    "mount --make-rprivate / && mount -t tmpfs none /run && mount -t tmpfs none /var/lib && "
                    "exec dhcpcd -4 -B -A -L -K -f /dev/null -c /bin/true wan0"]
        t0 = time.monotonic()
        p = link.client.spawn(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        while not addr_ready(link) and time.monotonic() - t0 < 30:
            time.sleep(0.005)
        total = time.monotonic() - t0
        p.kill(); p.wait()
        return total
    finally:
        link.close()
        shutil.rmtree(tmp, ignore_errors=True)


clients = ["wdhcpc"] + [c for c in ("dhclient", "dhcpcd") if shutil.which(c)]
results = {c: [] for c in clients}
for _ in range(runs):
    for c in clients:
        results[c].append(one(c))
for c in clients:
    med = statistics.median(results[c])
    print(f"{c:9s} median {med:6.3f} s  runs {' '.join(f'{x:.3f}' for x in results[c])}")
w = statistics.median(results["wdhcpc"])
print(f"wdhcpc without its 1 s ARP probe: {w - 1.0:.3f} s (the probe waits a full second for an answer)")
PY
