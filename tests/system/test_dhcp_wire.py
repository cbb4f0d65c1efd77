"""The DHCP suite's raw transport and ARP probe on a real link.

The test driver calls the shared layer inside one namespace of a veth pair;
scapy on the other end crafts what arrives and decodes what was sent.
"""
import struct
import threading
import time

import pytest

from conftest import IS_MIPS
from fixtures_net import ARP, BOOTP, DHCP, IP, UDP, Ether, driver, net, ns_pair  # noqa: F401

BCAST = "ff:ff:ff:ff:ff:ff"


def ip_checksum_ok(raw_ip_header):
    total = 0
    for (word,) in struct.iter_unpack("!H", raw_ip_header):
        total += word
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return total == 0xFFFF


def udp_checksum_ok(frame):
    ip = frame[IP]
    udp_bytes = bytes(ip.payload)[: ip[UDP].len]
    pseudo = struct.pack("!4s4sBBH", bytes(map(int, ip.src.split("."))), bytes(map(int, ip.dst.split("."))),
                         0, 17, len(udp_bytes))
    data = pseudo + udp_bytes + (b"\0" if len(udp_bytes) % 2 else b"")
    return ip_checksum_ok(data)


def start(net, ns, driver, *args):
    proc = net.spawn(ns, [driver, *args])
    assert proc.line() == "ready"
    return proc


@pytest.mark.parametrize("dest_ip,dest_mac", [("255.255.255.255", BCAST), ("10.9.0.1", "02:00:00:00:00:05")])
def test_sent_frame_on_the_wire(net, ns_pair, driver, dest_ip, dest_mac):
    wire = net.wire(ns_pair.server, "eth0")
    r = net.run(ns_pair.client, [driver, "send", "eth0", "0.0.0.0", 68, dest_ip, 67, dest_mac, "0xdeadbeef"])
    assert r.returncode == 0, r
    assert r.stdout == b"sent 576\n"
    f = wire.recv(lambda f: f.haslayer(UDP))
    assert f is not None, "nothing sent"
    assert f.dst == dest_mac and f.src == ns_pair.client_mac and f.type == 0x0800
    raw_ip = f.raw_bytes[14:]
    assert len(raw_ip) == 576
    ip = f[IP]
    assert (ip.version, ip.ihl, ip.tos, ip.len, ip.flags, ip.frag, ip.ttl, ip.proto) == (4, 5, 0, 576, 0, 0, 64, 17)
    assert ip_checksum_ok(raw_ip[:20])
    assert (ip.src, ip.dst) == ("0.0.0.0", dest_ip)
    udp = f[UDP]
    assert (udp.sport, udp.dport, udp.len) == (68, 67, 556)
    assert udp.chksum != 0 and udp_checksum_ok(f)
    payload = raw_ip[28:]
    assert len(payload) == 548
    assert payload[236:240] == bytes([99, 130, 83, 99])
    bootp = f[BOOTP]
    assert (bootp.op, bootp.htype, bootp.hlen, bootp.xid) == (1, 1, 6, 0xDEADBEEF)
    assert bootp.chaddr[:6] == bytes.fromhex(ns_pair.client_mac.replace(":", ""))
    want = (bytes([53, 1, 1, 57, 2, 2, 64, 50, 4, 10, 9, 0, 50, 12, 4]) + b"host"
            + bytes([55, 11, 1, 3, 6, 15, 33, 43, 44, 46, 47, 121, 249, 255]))
    assert payload[240:240 + len(want)] == want
    assert payload[240 + len(want):] == bytes(548 - 240 - len(want))


def offer(xid=0x11223344, sport=67, dport=68, options=None, magic=True):
    opts = options if options is not None else [("message-type", "offer"), ("server_id", "10.9.0.1"), "end"]
    bootp = BOOTP(op=2, xid=xid, yiaddr="10.9.0.50", chaddr=bytes(16),
                  options=b"c\x82Sc" if magic else b"\0\0\0\0")
    return Ether(dst=BCAST, src="02:00:00:00:00:05") / IP(src="10.9.0.1", dst="255.255.255.255") / \
        UDP(sport=sport, dport=dport) / bootp / DHCP(options=opts)


def spoil(frame, **changes):
    """Frame bytes with some IP/UDP header fields rewritten (checksums kept unless named)."""
    raw = bytearray(bytes(frame))
    for key, value in changes.items():
        offset, fmt = {"ver_ihl": (14, "!B"), "tot_len": (16, "!H"), "proto": (23, "!B"),
                       "ip_check": (24, "!H"), "dport": (36, "!H"), "udp_len": (38, "!H"),
                       "udp_check": (40, "!H")}[key]
        struct.pack_into(fmt, raw, offset, value)
    return raw


def fix_ip_checksum(raw):
    struct.pack_into("!H", raw, 24, 0)
    total = sum(w for (w,) in struct.iter_unpack("!H", bytes(raw[14:34])))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    struct.pack_into("!H", raw, 24, ~total & 0xFFFF)
    return raw


def good():
    return bytes(offer())


def cases():
    f = offer()
    raw = bytes(f)
    ip_check = struct.unpack_from("!H", raw, 24)[0]
    udp_check = struct.unpack_from("!H", raw, 40)[0]
    tot = len(raw) - 14
    return [
        ("accepted", raw, "result %d xid 11223344 type 2 flags 0000" % (tot - 28), None),
        ("udp checksum 0 accepted", spoil(f, udp_check=0), "result %d xid 11223344 type 2 flags 0000" % (tot - 28), None),
        ("server port", bytes(offer(dport=67)), "result -2", None),
        ("bad ip checksum", spoil(f, ip_check=ip_check ^ 0x100), "result -1", None),
        ("bad udp checksum", spoil(f, udp_check=udp_check ^ 1), "result -2", None),
        ("not udp", fix_ip_checksum(spoil(f, proto=6)), "result -2", None),
        ("ip options", fix_ip_checksum(spoil(f, ver_ihl=0x46)), "result -2", None),
        ("total length beyond data", fix_ip_checksum(spoil(f, tot_len=tot + 40, udp_len=tot + 20)), "result -2", None),
        ("total length below headers", fix_ip_checksum(spoil(f, tot_len=20)), "result -2", None),
        ("udp length mismatch", spoil(f, udp_len=tot - 21), "result -2", None),
        ("bad magic", bytes(offer(magic=False)), "result -2", "error, received bogus message (bad magic) -- ignoring"),
        ("headers only", fix_ip_checksum(spoil(f, tot_len=28, udp_len=8, udp_check=0))[:14 + 28], "result -2",
         "error, received bogus message (bad magic) -- ignoring"),
    ]


def test_raw_receive_rules(net, ns_pair, driver):
    table = cases()
    wire = net.wire(ns_pair.server, "eth0")
    proc = start(net, ns_pair.client, driver, "recv", "eth0", len(table))
    for what, frame, want, message in table:
        wire.send(frame)
        line = proc.line()
        if message:
            assert line == message, what
            line = proc.line()
        assert line == want, what
    status, rest, err = proc.wait()
    assert status == 0 and rest == b"", (rest, err)


@pytest.mark.parametrize("vendor,flags", [(b"MSFT 98", "8000"), (b"MSFT 98 ", "0000"), (b"MSFT 5.0", "0000"),
                                          (None, "0000")])
def test_kernel_receive_msft98(net, ns_pair, driver, vendor, flags):
    net.address(ns_pair.server, "eth0", "10.9.0.1/24")
    wire = net.wire(ns_pair.client, "eth0")
    proc = start(net, ns_pair.server, driver, "krecv", "eth0", 67, 1)
    opts = [("message-type", "discover")] + ([("vendor_class_id", vendor)] if vendor else []) + ["end"]
    frame = Ether(dst=BCAST, src=ns_pair.client_mac) / IP(src="0.0.0.0", dst="255.255.255.255") / \
        UDP(sport=68, dport=67) / BOOTP(op=1, xid=7, chaddr=bytes(16)) / DHCP(options=opts)
    wire.send(frame)
    assert proc.line() == f"result {len(frame) - 42} xid 00000007 type 1 flags {flags}"
    assert proc.wait()[0] == 0


def test_arpping_kernel_neighbour_holds_address(net, ns_pair, driver):
    net.address(ns_pair.server, "eth0", "10.9.0.1/24")
    r = net.run(ns_pair.client, [driver, "arpping", "eth0", "10.9.0.1", "10.9.0.2"])
    assert r.stdout.splitlines()[-1] == b"arpping 0", r


def test_arpping_free_address(net, ns_pair, driver):
    net.address(ns_pair.server, "eth0", "10.9.0.1/24")
    wire = net.wire(ns_pair.server, "eth0")
    r = net.run(ns_pair.client, [driver, "arpping", "eth0", "10.9.0.77", "10.9.0.2"])
    assert r.stdout.splitlines()[-1] == b"arpping 1", r
    probe = wire.recv(lambda f: f.haslayer(ARP), timeout=1)
    assert probe is not None
    assert len(probe.raw_bytes) == 60
    assert probe.dst == BCAST and probe.src == ns_pair.client_mac
    a = probe[ARP]
    assert (a.hwtype, a.ptype, a.hwlen, a.plen, a.op) == (1, 0x0800, 6, 4, 1)
    assert (a.hwsrc, a.psrc, a.hwdst, a.pdst) == (ns_pair.client_mac, "10.9.0.2", "00:00:00:00:00:00", "10.9.0.77")
    assert probe.raw_bytes[42:] == bytes(18)


OWNER = "02:00:00:00:00:99"


@pytest.mark.parametrize("owner_given,answer_from,want", [
    (True, OWNER, b"arpping 1"),                  # the owner's own answer
    (False, OWNER, b"arpping 0"),                 # anybody's answer counts
    (True, "02:00:00:00:00:98", b"arpping 0"),    # someone else holds it
])
def test_arpping_scapy_answer(net, ns_pair, driver, owner_given, answer_from, want):
    wire = net.wire(ns_pair.server, "eth0")
    args = [driver, "arpping", "eth0", "10.9.0.60", "10.9.0.1"] + ([OWNER] if owner_given else [])
    proc = net.spawn(ns_pair.client, args)
    assert proc.line() == "ready"
    probe = wire.recv(lambda f: f.haslayer(ARP) and f[ARP].op == 1, timeout=3)
    assert probe is not None
    # Unrelated traffic first: a request for the target and an answer for another address.
    wire.send(Ether(dst=BCAST, src=answer_from) / ARP(op=1, hwsrc=answer_from, psrc="10.9.0.60", pdst="10.9.0.1"))
    wire.send(Ether(dst=ns_pair.client_mac, src=answer_from) /
              ARP(op=2, hwsrc=answer_from, psrc="10.9.0.61", hwdst=ns_pair.client_mac, pdst="10.9.0.1"))
    wire.send(Ether(dst=ns_pair.client_mac, src=answer_from) /
              ARP(op=2, hwsrc=answer_from, psrc="10.9.0.60", hwdst=ns_pair.client_mac, pdst="10.9.0.1"))
    assert proc.line() == want.decode()


def test_arpping_send_failure_is_no_conflict(net, ns_pair, driver):
    net.exec(ns_pair.client, "ip", "link", "set", "eth0", "down")
    r = net.run(ns_pair.client, [driver, "arpping", "eth0", "10.9.0.1", "10.9.0.2"])
    assert r.stdout.splitlines()[-1] == b"arpping -1", r


def test_interface_names_that_do_not_fit(net, ns_pair, driver):
    net.exec(ns_pair.client, "ip", "link", "set", "eth0", "name", "abcdefghijklmn")  # 14 characters
    for cmd in (["arpping", "abcdefghijklmn", "10.9.0.1", "10.9.0.2"], ["recv", "abcdefghijklmn", 1]):
        r = net.run(ns_pair.client, [driver, *cmd])
        assert r.returncode == 1, r
        assert r.stdout == b"error, interface name too long: abcdefghijklmn\n"


def test_broadcast_crosses_a_bridged_lan(net, driver):
    _, (sender, a, b) = net.lan(3, macs=("02:00:00:00:01:01",))
    wires = [net.wire(a, "eth0"), net.wire(b, "eth0")]
    r = net.run(sender, [driver, "send", "eth0", "0.0.0.0", 68, "255.255.255.255", 67, BCAST, 5])
    assert r.returncode == 0, r
    for wire in wires:
        f = wire.recv(lambda f: f.haslayer(BOOTP))
        assert f is not None and f.src == "02:00:00:00:01:01" and f[BOOTP].xid == 5


def test_arpping_waits_its_whole_second_through_unrelated_frames(net, ns_pair, driver):
    wire = net.wire(ns_pair.server, "eth0")
    other = "02:00:00:00:00:97"
    for _ in range(2):
        proc = net.spawn(ns_pair.client, [driver, "arpping", "eth0", "10.9.0.62", "10.9.0.1"])
        assert proc.line() == "ready"
        assert wire.recv(lambda f: f.haslayer(ARP) and f[ARP].op == 1, timeout=3) is not None
        start_t = time.monotonic()
        done = threading.Event()

        def chatter():
            # Answers for other addresses, every 50 ms: none may end the wait.
            for i in range(30):
                if done.is_set():
                    break
                wire.send(Ether(dst=ns_pair.client_mac, src=other) /
                          ARP(op=2, hwsrc=other, psrc=f"10.9.0.{100 + i}", hwdst=ns_pair.client_mac,
                              pdst="10.9.0.1"))
                time.sleep(0.05)
        t = threading.Thread(target=chatter)
        t.start()
        line = proc.line()
        waited = time.monotonic() - start_t
        done.set()
        t.join()
        assert line == "arpping 1"
        assert 0.85 <= waited <= 2.0, waited
