"""ping against kernel peers in namespaces of the test's own (answering,
silent, broadcast answerers, a router without a route) and against a
scripted responder on a raw ICMP socket for delayed, duplicated, truncated,
corrupted, foreign and error replies; and ping run by a normal user."""
import os
import re
import select
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import threading
import time

import pytest

from conftest import BIN, IS_MIPS, needs_root
from fixtures_net import net  # noqa: F401 (fixture)

pytestmark = needs_root

CLIENT, SERVER = "10.8.0.1", "10.8.0.2"
# Emulation and the sanitizers slow every step; round trips get that much room.
SLACK = 0.6 if IS_MIPS or os.environ.get("OMBRIX_SANITIZE") in ("1", "ON", "TRUE") else 0.15
REPLY = re.compile(r"(\d+) bytes from ([\d.]+): icmp_seq=(\d+) ttl=(\d+)(?: time=(\d+\.\d) ms)?( \(DUP!\))?$")


def sysctl(net, ns, *settings):
    net.exec(ns, "sysctl", "-q", "-w", *settings)


@pytest.fixture
def pair(net):
    client, server = net.add_ns("c"), net.add_ns("s")
    net.veth(client, "eth0", server, "eth0")
    net.address(client, "eth0", CLIENT + "/24")
    net.address(server, "eth0", SERVER + "/24")
    return net, client, server


def ping_argv(net, *args):
    return net.argv_applet("ping", *args)


def run_ping(net, ns, *args, timeout=30):
    r = net.run(ns, ping_argv(net, *args), timeout=timeout)
    return r.returncode, r.stdout.decode(), r.stderr.decode()


def replies(out):
    return [REPLY.match(l) for l in out.splitlines() if REPLY.match(l)]


def stats(out):
    return out.split("\n--- ", 1)[1] if "\n--- " in out else None


def icmp_checksum(data):
    if len(data) % 2:
        data += b"\0"
    s = sum(struct.unpack(f"!{len(data) // 2}H", data))
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return ~s & 0xFFFF


def with_checksum(msg):
    msg = bytearray(msg)
    msg[2:4] = b"\0\0"
    msg[2:4] = struct.pack("!H", icmp_checksum(bytes(msg)))
    return bytes(msg)


def as_reply(request, kind=0):
    return with_checksum(bytes([kind]) + request[1:])


class Responder:
    """Answers echo requests in a namespace whose kernel keeps silent.

    script(seq, request) returns [(delay, icmp_bytes), ...] to send back."""

    def __init__(self, net, ns, script):
        sysctl(net, ns, "net.ipv4.icmp_echo_ignore_all=1")
        self.sock = ns.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP)
        self.script = script
        self.requests = []
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._loop, daemon=True)
        self.thread.start()

    def _loop(self):
        pending = []
        deadline = time.monotonic() + 60
        while not self.stop.is_set() and time.monotonic() < deadline:
            now = time.monotonic()
            for item in [p for p in pending if p[0] <= now]:
                pending.remove(item)
                self.sock.sendto(item[1], (item[2], 0))
            ready, _, _ = select.select([self.sock], [], [], 0.005)
            if not ready:
                continue
            data, (addr, _) = self.sock.recvfrom(70000)
            icmp = data[(data[0] & 0x0F) * 4:]
            if icmp[0] != 8:
                continue
            seq = struct.unpack("!H", icmp[6:8])[0]
            self.requests.append(icmp)
            for delay, answer in self.script(seq, icmp):
                pending.append((time.monotonic() + delay, answer, addr))

    def close(self):
        self.stop.set()
        self.thread.join(timeout=5)
        self.sock.close()


@pytest.fixture
def responder(pair):
    made = []

    def start(script):
        net, _, server = pair
        r = Responder(net, server, script)
        made.append(r)
        return r
    yield start
    for r in made:
        r.close()


def test_answering_peer_counts_sizes_and_quiet_mode(pair):
    net, client, _ = pair
    runs = {
        "plain": ("-c", "3", SERVER),
        "size": ("-s", "100", "-c", "2", SERVER),
        "quiet": ("-q", "-c", "2", SERVER),
        "tiny": ("-s", "7", "-c", "2", SERVER),
        "empty": ("-c", "1", "-s", "0", SERVER),
    }
    # Every raw ICMP socket of the namespace sees every reply: the runs share
    # the line, and the largest one runs alone so that its 64 KiB replies do
    # not fill the others' receive buffers.
    procs = {k: net.spawn(client, ping_argv(net, *a)) for k, a in runs.items()}
    out = {}
    for k, p in procs.items():
        status, o, e = p.wait(timeout=30)
        out[k] = (status, o.decode(), e.decode())
    out["largest"] = run_ping(net, client, "-c", "1", "-s", "65507", SERVER)
    for k, (status, o, e) in out.items():
        assert status == 0 and e == "", (k, o, e)

    status, o, _ = out["plain"]
    lines = o.splitlines()
    assert lines[0] == f"PING {SERVER} ({SERVER}): 56 data bytes"
    got = replies(o)
    assert [m.group(3) for m in got] == ["0", "1", "2"]
    assert all(m.group(1) == "64" and m.group(2) == SERVER and m.group(4) == "64" and m.group(5) for m in got)
    assert stats(o).startswith(f"{SERVER} ping statistics ---\n3 packets transmitted, 3 packets received, "
                               "0% packet loss\nround-trip min/avg/max = ")
    mn, avg, mx = map(float, re.search(r"= ([\d.]+)/([\d.]+)/([\d.]+) ms\n$", o).groups())
    assert mn <= avg <= mx

    o = out["size"][1]
    assert o.splitlines()[0].endswith(": 100 data bytes")
    assert [m.group(1) for m in replies(o)] == ["108", "108"]

    o = out["quiet"][1]
    assert o == (f"PING {SERVER} ({SERVER}): 56 data bytes\n\n--- {SERVER} ping statistics ---\n"
                 "2 packets transmitted, 2 packets received, 0% packet loss\n" + o.splitlines()[-1] + "\n")
    assert o.splitlines()[-1].startswith("round-trip min/avg/max = ")

    # No room for a send stamp: replies without times, no round-trip line.
    for k, size in (("tiny", "15"), ("empty", "8")):
        o = out[k][1]
        assert all(m.group(1) == size and m.group(5) is None for m in replies(o)), o
        assert "round-trip" not in o and "packet loss" in o

    assert [m.group(1) for m in replies(out["largest"][1])] == ["65515"]


def test_option_and_start_errors(pair):
    net, client, _ = pair
    cases = [
        ((), 1, "Usage: ping"),
        (("-c",), 1, "Usage: ping"),
        (("-x", SERVER), 1, "Usage: ping"),
        (("-s", "65508", SERVER), 1, "ping: data size 65508 is not in 0..65507\n"),
        (("-s", "-1", SERVER), 1, "ping: data size -1 is not in 0..65507\n"),
        # No route at all: the send itself fails.
        (("-c", "1", "10.99.0.1"), 1, "ping: sendto: Network is unreachable\n"),
    ]
    for args, status, err in cases:
        st, o, e = run_ping(net, client, *args)
        assert st == status, (args, o, e)
        assert err in e, (args, e)


def test_silent_peer_and_negative_count_end_ten_seconds_after_the_last_request(pair):
    net, client, server = pair
    silent = net.add_ns("q")
    net.veth(client, "eth1", silent, "eth0")
    net.address(client, "eth1", "10.8.1.1/24")
    net.address(silent, "eth0", "10.8.1.2/24")
    sysctl(net, silent, "net.ipv4.icmp_echo_ignore_all=1")
    start = time.monotonic()
    none = net.spawn(client, ping_argv(net, "-c", "2", "10.8.1.2"))
    negative = net.spawn(client, ping_argv(net, "-c", "-1", SERVER))
    st, o, e = none.wait(timeout=30)
    elapsed = time.monotonic() - start
    o = o.decode()
    assert st == 1 and e == b""
    assert replies(o) == []
    assert stats(o) == "10.8.1.2 ping statistics ---\n2 packets transmitted, 0 packets received, 100% packet loss\n"
    assert 10.5 <= elapsed < 11 + 4 * SLACK + 1.5
    st, o, e = negative.wait(timeout=30)
    o = o.decode()
    assert st == 0 and e == b""
    assert [m.group(3) for m in replies(o)] == ["0"]
    assert "1 packets transmitted, 1 packets received, 0% packet loss\n" in o


def test_lost_replies_and_interrupt(pair, responder):
    net, client, _ = pair
    responder(lambda seq, req: [] if seq == 1 else [(0, as_reply(req))])
    p = net.spawn(client, ping_argv(net, SERVER))
    assert p.line().startswith("PING ")
    seqs = [REPLY.match(p.line()).group(3) for _ in range(2)]
    assert seqs == ["0", "2"]
    p.popen.send_signal(signal.SIGINT)
    st, rest, err = p.wait()
    assert st == 0 and err == b""
    assert "3 packets transmitted, 2 packets received, 33% packet loss\n" in rest.decode()


def test_duplicates_are_marked_and_averaged_with_the_rest(pair, responder):
    net, client, _ = pair
    # seq 0 answered at 0.1 s and again at 0.4 s, seq 1 at 0.1 s.
    responder(lambda seq, req: [(0.1, as_reply(req))] + ([(0.4, as_reply(req))] if seq == 0 else []))
    st, o, e = run_ping(net, client, "-c", "2", SERVER)
    assert st == 0 and e == ""
    got = replies(o)
    assert [(m.group(3), bool(m.group(6))) for m in got] == [("0", False), ("0", True), ("1", False)]
    assert "2 packets transmitted, 2 packets received, 1 duplicates, 0% packet loss\n" in o
    mn, avg, mx = map(float, re.search(r"= ([\d.]+)/([\d.]+)/([\d.]+) ms\n$", o).groups())
    # The duplicate counts in the average: the mean of all three times shown, not their sum / 2.
    assert 100 <= mn < 100 + SLACK * 1000 and 400 <= mx < 400 + SLACK * 1000
    times = [float(m.group(5)) for m in got]
    assert abs(avg - sum(times) / 3) < 0.2, (times, avg)


def test_replies_to_numbers_never_sent_count_for_nothing(pair, responder):
    net, client, _ = pair

    def script(seq, req):
        good = as_reply(req)
        forged = [with_checksum(good[:6] + struct.pack("!H", n) + good[8:]) for n in (seq + 1, seq + 2, 40000)]
        return [(0, f) for f in forged] + [(0.1, good)]
    responder(script)
    st, o, e = run_ping(net, client, "-c", "2", SERVER)
    assert st == 0 and e == "", (o, e)
    assert [m.group(3) for m in replies(o)] == ["0", "1"]
    assert "2 packets transmitted, 2 packets received, 0% packet loss\n" in o


def test_broadcast_echo_answered_by_two_hosts(net):
    switch, hosts = net.lan(3)
    for i, h in enumerate(hosts):
        net.address(h, "eth0", f"10.8.2.{i + 1}/24")
    for h in hosts[1:]:
        sysctl(net, h, "net.ipv4.icmp_echo_ignore_broadcasts=0")
    st, o, e = run_ping(net, hosts[0], "-c", "2", "10.8.2.255")
    assert st == 0, (o, e)
    got = replies(o)
    assert {m.group(2) for m in got} == {"10.8.2.2", "10.8.2.3"}
    assert [m.group(3) for m in got][:2] == ["0", "0"] and bool(got[1].group(6)) and not got[0].group(6)
    assert "2 packets transmitted, 2 packets received, 1 duplicates, 0% packet loss\n" in o


def test_damaged_and_foreign_replies_are_not_read(pair, responder):
    net, client, _ = pair
    delay = 0.3

    def script(seq, req):
        foreign = bytearray(req)
        foreign[4] ^= 0xFF
        corrupted = bytearray(as_reply(req))
        corrupted[12] ^= 0x40
        good = as_reply(req)
        return [
            (0, as_reply(bytes(foreign))),
            (0, bytes(corrupted)),
            (0, with_checksum(good[:12])),                        # too short for the stamp
            (0, with_checksum(good[:4] + struct.pack("!HH", 0, seq) + good[8:])),  # id 0
            (delay, good),
        ]
    r = responder(script)
    st, o, e = run_ping(net, client, "-c", "2", SERVER)
    assert st == 0 and e == "", (o, e)
    got = replies(o)
    assert [m.group(3) for m in got] == ["0", "1"]
    for m in got:
        assert m.group(1) == "64" and not m.group(6)
        assert delay * 1000 <= float(m.group(5)) < (delay + SLACK) * 1000
    assert "2 packets transmitted, 2 packets received, 0% packet loss\n" in o
    # The requests themselves: 64 bytes, our identifier, sequence 0 and 1.
    assert [len(q) for q in r.requests] == [64, 64]
    assert [struct.unpack("!H", q[6:8])[0] for q in r.requests] == [0, 1]
    assert r.requests[0][4:6] == r.requests[1][4:6]


def test_icmp_errors_are_warnings_in_quiet_mode_too(pair, responder):
    net, client, server = pair

    def script(seq, req):
        ident = req[4:6]
        unknown = with_checksum(bytes([42, 0, 0, 0]) + ident + bytes(58))
        return [(0, unknown), (0.05, as_reply(req))]
    responder(script)
    st, o, e = run_ping(net, client, "-q", "-c", "1", SERVER)
    assert st == 0
    assert e == "ping: Warning: Got ICMP 42 (unknown ICMP type)\n"
    assert o.endswith("1 packets transmitted, 1 packets received, 0% packet loss\n" + o.splitlines()[-1] + "\n")
    assert len(o.splitlines()) == 5


def test_router_without_a_route_answers_unreachable(pair):
    net, client, server = pair
    net.exec(client, "ip", "route", "add", "default", "via", SERVER)
    sysctl(net, server, "net.ipv4.ip_forward=1")
    p = net.spawn(client, ping_argv(net, "10.99.0.1"))
    deadline = time.monotonic() + 10
    err = b""
    while b"\n" not in err and time.monotonic() < deadline:
        if select.select([p.popen.stderr], [], [], 0.2)[0]:
            err += os.read(p.popen.stderr.fileno(), 4096)
    p.popen.send_signal(signal.SIGINT)
    st, o, rest = p.wait()
    assert (err + rest).decode().splitlines()[0] == "ping: Warning: Got ICMP 3 (Destination Unreachable)"
    assert st == 1 and "0 packets received, 100% packet loss" in o.decode()


@pytest.mark.skipif(not shutil.which("setpriv"), reason="needs setpriv")
def test_normal_user(pair):
    net, client, _ = pair
    with tempfile.TemporaryDirectory(prefix="ombrix-ping-") as d:
        os.chmod(d, 0o755)
        plain = os.path.join(d, "plain")
        os.mkdir(plain)
        os.chmod(plain, 0o755)
        shutil.copy(BIN, os.path.join(plain, "ping"))
        as_nobody = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"]
        st, o, e = (lambda r: (r.returncode, r.stdout.decode(), r.stderr.decode()))(
            net.run(client, as_nobody + [os.path.join(plain, "ping"), "-c", "1", SERVER]))
        assert st == 1 and e == "ping: permission denied. (are you root?)\n", (o, e)
        if IS_MIPS:
            pytest.skip("qemu-user: binfmt_misc without the C flag ignores set-uid bits")
        suid = os.path.join(d, "ping")
        shutil.copy(BIN, suid)
        os.chown(suid, 0, 0)
        os.chmod(suid, 0o4755)
        p = net.spawn(client, as_nobody + [suid, SERVER])
        assert p.line().startswith("PING ")
        assert REPLY.match(p.line())
        # The raw socket is open; every id is the user's again.
        status = open(f"/proc/{p.popen.pid}/status").read()
        uids = re.search(r"^Uid:\s+(.*)$", status, re.M).group(1).split()
        gids = re.search(r"^Gid:\s+(.*)$", status, re.M).group(1).split()
        assert uids == ["65534"] * 4 and gids == ["65534"] * 4
        p.popen.send_signal(signal.SIGINT)
        st, o, e = p.wait()
        assert st == 0 and "packets received" in o.decode()
