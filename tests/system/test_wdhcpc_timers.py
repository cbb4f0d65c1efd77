"""wdhcpc's timers: renewal and rebinding of a short lease, the DISCOVER
schedule with and without -n, -u, an infinite lease, and uptimes near 0 and
near 2^31. The slow cases start together (each in its own namespaces) and
the tests then read their results."""
import os
import shutil
import tempfile
import time

import pytest

from conftest import IS_MIPS, IS_ROOT
from fixtures_dhcp_servers import Scripted, start_dnsmasq
from fixtures_mgmt import Wan

pytestmark = pytest.mark.skipif(not IS_ROOT, reason="needs root for network and IPC namespaces")


def host_uptime():
    return float(open("/proc/uptime").read().split()[0])


def near(value, want, slack=1.0):
    return abs(value - want) <= slack


@pytest.fixture(scope="module")
def slow(links_dir):
    tmp = tempfile.mkdtemp(prefix="wdhcpc-timers-")
    cases = {}

    def case(name, server=None, args=(), boottime=None, **behaviour):
        d = os.path.join(tmp, name)
        os.mkdir(d)
        w = Wan(links_dir, d)
        w.server = Scripted(w.link, **behaviour) if server is None else server(w)
        w.start(*args, boottime=boottime)
        w.t_start = time.monotonic()
        cases[name] = w

    try:
        case("short", lease=40, acks=1)
        case("nolease_n", args=["-n", "-u"], silent=True)
        case("nolease", silent=True)
        if shutil.which("dnsmasq"):
            case("infinite", server=lambda w: start_dnsmasq(w.link, w.tmp, lease="infinite"))
        # Uptime a few seconds before 2^31 (on the 32-bit target, where the clock
        # is a 32-bit long, it stays below), and just after boot.
        up = host_uptime()
        case("high", boottime=2 ** 31 - up - (400 if IS_MIPS else 8), lease=10)
        case("low", boottime=-up + 1, lease=10)
        yield cases
    finally:
        for w in cases.values():
            w.close()
        shutil.rmtree(tmp, ignore_errors=True)


def wait_until(w, seconds):
    left = w.t_start + seconds - time.monotonic()
    if left > 0:
        time.sleep(left)


def test_short_lease_renews_then_rebinds_then_expires(slow):
    w = slow["short"]
    rec = w.peer.wait_record(lambda r: r["status"] == 1 and r is not w.peer.records()[0], 60)
    assert rec, w.event_texts()
    ack = w.server.received(3)[0]["t"]  # the ACK answered this REQUEST; then 1 s of ARP probe
    # The lease's own REQUESTs: a new cycle's selecting REQUEST (option 50,
    # no ciaddr) may already have followed the deconfig record.
    requests = [m for m in w.server.received(3)[1:] if "50" not in m["opts"]]
    seen = [(m.get("type"), m.get("dst"), round(m["t"] - ack, 2)) for m in w.server.msgs if "t" in m]
    unicast = [m["t"] - ack for m in requests if m["dst"] == "10.77.0.1"]
    broadcast = [m["t"] - ack for m in requests if m["dst"] == "255.255.255.255"]
    # Lease 40 s from the ACK: t1 20, then 27, 31, 33; rebinding at 35, 37, 38;
    # lost at 39. The client's clock counts whole seconds and the step into
    # rebinding counts from when the last renew fired, so a step may land a
    # second before or after its mark.
    def on_time(times, want):
        return len(times) == len(want) and all(near(a, b + 0.5, 1.5) for a, b in zip(times, want))
    assert on_time(unicast, [20, 27, 31, 33]), seen
    assert on_time(broadcast, [35, 37, 38]), seen
    assert all(m["ciaddr"] == "10.77.0.50" for m in requests)
    texts = w.event_texts()
    shown = 0x0a4d0032 if IS_MIPS else 0x32004d0a  # the address as a number in device order
    assert texts.count("DHCPC Broadcast REQUEST with request ip %x" % shown) == 3
    # After the deconfig record the client starts over: a bound, renewing or
    # rebinding client never sends DISCOVER, so any after the rebinding began
    # comes from the new cycle.
    assert w.server.wait(lambda m: m.get("type") == 1 and m["t"] > ack + 34, 20), \
        ([(m.get("type"), round(m["t"] - ack, 1)) for m in w.server.msgs], w.event_texts())


def discover_times(w):
    return [m["t"] for m in w.server.received(1)]


def test_discover_cycle_fails_with_n(slow):
    w = slow["nolease_n"]
    exited = w.peer.wait_exit(w.pid, 20)
    assert exited and exited["status"] == 1
    d = discover_times(w)
    assert len(d) == 5
    # The client's clock counts whole seconds, so each step may come up to 1 s early.
    assert all(near(t - d[0], want) for t, want in zip(d, [0, 2, 4, 8, 10])), d
    # -u: unicast asked for first, then broadcast for the last two.
    assert [m["flags"] for m in w.server.received(1)] == [0, 0, 0, 0x8000, 0x8000]
    assert [r["status"] for r in w.peer.records()] == [1, 2]
    assert "DHCPC DHCP Service unavailable, recv no OFFER" in w.event_texts()


def test_discover_cycles_pause_without_n(slow):
    w = slow["nolease"]
    wait_until(w, 80)
    d = discover_times(w)
    assert len(d) >= 11, d
    starts = [d[0], d[5], d[10]]
    assert near(starts[1] - starts[0], 22) and near(starts[2] - starts[1], 52), starts
    assert [m["flags"] for m in w.server.received(1)[:5]] == [0x8000, 0x8000, 0x8000, 0, 0]
    assert w.alive()


def test_infinite_lease_never_renews(slow):
    if "infinite" not in slow:
        pytest.skip("dnsmasq is not installed (scripts/setup.sh installs it)")
    w = slow["infinite"]
    bound = w.peer.wait(lambda e: e["ev"] == "record" and e["rec"]["status"] == 0, 20)
    assert bound
    time.sleep(max(0.0, bound["local"] + 60 - time.monotonic()))
    texts = w.event_texts()
    assert any("lease time 4294967295" in t for t in texts), texts
    assert sum(t.startswith("DHCPC Send REQUEST") for t in texts) == 1  # the selecting one
    assert not any("Broadcast REQUEST" in t for t in texts)
    assert len(w.peer.records()) == 2 and w.alive()


def cpu_seconds(pid):
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


@pytest.mark.parametrize("name", ["low", "high"])
def test_timers_near_clock_edges(slow, name):
    w = slow[name]
    bound = w.peer.wait_record(lambda r: r["status"] == 0, 20)
    assert bound, w.event_texts()
    # Lease 10 s: renewed by unicast about 5 s after binding, taken as "renew".
    renewed = w.peer.wait(lambda e: sum(r["status"] == 0 for r in w.peer.records()) >= 2, 20)
    assert renewed, w.event_texts()
    unicast = [m for m in w.server.received(3) if m["dst"] == "10.77.0.1"]
    assert unicast and unicast[0]["ciaddr"] == "10.77.0.50"
    uptimes = [int(e[0]) for e in w.events()]
    if name == "high" and not IS_MIPS:
        wait_until(w, 14)
        assert max(int(e[0]) for e in w.events()) >= 2 ** 31  # renewed across 2^31
    else:
        assert max(uptimes) < 2 ** 31
    # Released, the client waits for a command without spinning.
    w.peer.command(2)
    assert w.peer.wait_record(lambda r: r["status"] == 2, 5)
    before = cpu_seconds(w.pid)
    time.sleep(3)
    assert cpu_seconds(w.pid) - before < 0.3
    assert w.alive()
