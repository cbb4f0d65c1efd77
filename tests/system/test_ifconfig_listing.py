"""ifconfig's listing against what iproute2 reports, and against /proc/net/dev fixtures."""
import re
import time

import pytest

from conftest import IS_MIPS
from fixtures_netcfg import blocks, box, txqlen_ok  # noqa: F401

TEN = "          "


def make_links(box):
    """br0 (with eth10 as a port), veth pairs eth0-eth10 and eth2-p2, tun0
    point-to-point, an alias eth0:1; eth2 and p2 stay down."""
    box.ip("link", "add", "eth0", "address", "02:00:00:00:00:01", "type", "veth", "peer", "name", "eth10")
    box.ip("link", "add", "eth2", "type", "veth", "peer", "name", "p2")
    box.ip("link", "add", "br0", "type", "bridge")
    box.ip("link", "set", "eth10", "master", "br0")
    box.ip("tuntap", "add", "dev", "tun0", "mode", "tun")
    box.ip("addr", "add", "10.0.0.1/24", "brd", "10.0.0.255", "dev", "eth0")
    box.ip("addr", "add", "10.0.1.1/24", "brd", "10.0.1.255", "dev", "eth0", "label", "eth0:1")
    box.ip("addr", "add", "10.9.0.1", "peer", "10.9.0.2", "dev", "tun0")
    for name in ("eth0", "eth10", "br0", "tun0"):
        box.ip("link", "set", name, "up")
    # The bridge comes up a moment after its port: wait, so RUNNING is settled.
    for _ in range(100):
        if box.link("br0")["operstate"] == "UP":
            break
        time.sleep(0.05)


def test_listing_follows_the_kernel(box):
    make_links(box)
    # Some traffic on lo so that the counters are not all zero.
    box.ns.run(["/usr/bin/python3", "-c",
                "import socket\ns=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
                "[s.sendto(b'x'*1000,('127.0.0.1',9)) for _ in range(7)]"])

    # Counters of live links may move while the listing runs (a bridge sends on its own):
    # each shown counter must lie between the kernel's figures read before and after it.
    names = ["br0", "eth0", "eth2", "eth10", "lo", "p2", "tun0"]
    before = {n: box.link(n)["stats64"] for n in names}
    r = box.applet("ifconfig", "-a")
    assert r.status == 0, r
    after = {n: box.link(n)["stats64"] for n in names}
    shown = blocks(r.stdout)
    assert list(shown) == ["br0", "eth0", "eth0:1", "eth2", "eth10", "lo", "p2", "tun0"]
    assert r.stdout.endswith(b"\n\n")

    up = blocks(box.applet("ifconfig").stdout)
    assert list(up) == ["br0", "eth0", "eth0:1", "eth10", "lo", "tun0"]

    for name, lines in shown.items():
        link = box.link(name.split(":")[0])
        flags = set(link["flags"])
        head = lines[0]
        if link["link_type"] == "ether":
            assert head == f"{name:<9} Link encap:Ethernet  HWaddr {link['address'].upper()}  "
        elif link["link_type"] == "loopback":
            assert head == f"{name:<9} Link encap:Local Loopback  "
        else:
            assert head == f"{name:<9} Link encap:UNSPEC  "
        flag_line = next(line for line in lines if "MTU:" in line)
        printed = flag_line.split(" MTU:")[0].split()
        expect = [f for f in ("UP", "BROADCAST", "LOOPBACK", "POINTOPOINT", "NOARP", "PROMISC",
                              "ALLMULTI", "MULTICAST") if f in flags]
        assert [f for f in printed if f != "RUNNING"] == expect, (name, flag_line)
        running = "UP" in flags and link["operstate"] in ("UP", "UNKNOWN")
        assert ("RUNNING" in printed) == running, (name, flag_line, link["operstate"])
        assert flag_line.endswith(f" MTU:{link['mtu']}  Metric:1")
        if name == "eth0:1":
            assert not any("RX packets" in line for line in lines)  # only SIOCGIFCONF knows it
            continue
        low, high = before[name], after[name]
        text = "\n".join(lines)

        def shown_counter(pattern):
            found = re.search(pattern, text)
            assert found, (name, pattern, text)
            return int(found.group(1))

        for way, fields in (("RX", (("packets", "packets"), ("errors", "errors"), ("dropped", "dropped"),
                                    ("overruns", "over_errors"), ("frame", "frame_errors"))),
                            ("TX", (("packets", "packets"), ("errors", "errors"), ("dropped", "dropped"),
                                    ("overruns", "fifo_errors"), ("carrier", "carrier_errors")))):
            line = next(line for line in lines if line.startswith(f"{TEN}{way} packets:"))
            assert re.fullmatch(rf"{TEN}{way} packets:\d+ errors:\d+ dropped:\d+ overruns:\d+ "
                                rf"{'frame' if way == 'RX' else 'carrier'}:\d+", line), line
            for label, key in fields:
                value = int(re.search(rf"{label}:(\d+)", line).group(1))
                lo_, hi_ = low[way.lower()][key], high[way.lower()][key]
                assert lo_ <= value <= hi_, (name, way, label, value, lo_, hi_)
        for way in ("RX", "TX"):
            value = shown_counter(rf"{way} bytes:(\d+) \(")
            assert low[way.lower()]["bytes"] <= value <= high[way.lower()]["bytes"], (name, way, value)
        assert any(line.startswith(f"{TEN}RX bytes:") for line in lines)
        if not IS_MIPS:
            assert f"txqueuelen:{link['txqlen']} " in "\n".join(lines)

    assert shown["eth0"][1] == f"{TEN}inet addr:10.0.0.1  Bcast:10.0.0.255  Mask:255.255.255.0"
    assert shown["eth0:1"][1] == f"{TEN}inet addr:10.0.1.1  Bcast:10.0.1.255  Mask:255.255.255.0"
    assert shown["tun0"][1] == f"{TEN}inet addr:10.9.0.1  P-t-P:10.9.0.2  Mask:255.255.255.255"
    assert shown["lo"][1] == f"{TEN}inet addr:127.0.0.1  Mask:255.0.0.0"
    assert "inet addr" not in "\n".join(shown["eth2"])
    assert int(blocks(r.stdout)["lo"][3].split("packets:")[1].split()[0]) >= 7


def test_equal_numbers_written_differently_are_listed_once_each(box):
    box.ip("link", "add", "eth1", "type", "veth", "peer", "name", "eth01")
    for name, address in (("eth1", "10.0.5.1/24"), ("eth01", "10.0.6.1/24")):
        box.ip("addr", "add", address, "dev", name)
        box.ip("link", "set", name, "up")
    r = box.applet("ifconfig", "-a")
    assert r.status == 0, r
    heads = [line.split()[0] for line in r.stdout.decode().splitlines() if line and not line[0].isspace()]
    assert heads == ["eth01", "eth1", "lo"]


def test_one_interface_and_failures(box):
    make_links(box)
    box.ip("link", "add", "abcdefghijklmno", "type", "veth", "peer", "name", "q0")

    for args in (["eth2"], ["-a", "eth2"]):
        r = box.applet("ifconfig", *args)
        assert r.status == 0, r
        assert list(blocks(r.stdout)) == ["eth2"]  # down, but named
    r = box.applet("ifconfig", "eth0:1")
    assert r.status == 0 and list(blocks(r.stdout)) == ["eth0:1"], r
    r = box.applet("ifconfig", "abcdefghijklmno")
    assert r.status == 0 and r.stdout.startswith(b"abcdefghi Link encap:Ethernet"), r

    r = box.applet("ifconfig", "nosuch")
    assert r.status == 1
    assert r.stdout == b""
    assert r.stderr == b"ifconfig: nosuch: error fetching interface information: Device not found\n\n"

    # One character too many: refused, never cut to the 15-character name.
    r = box.applet("ifconfig", "abcdefghijklmnop")
    assert r.status == 1 and r.stdout == b""
    assert b"interface name too long: abcdefghijklmnop" in r.stderr


DEV_V2 = ("Inter-|   Receive                                                |  Transmit\n"
          " face |bytes    packets errs drop fifo frame compressed multicast|"
          "bytes    packets errs drop fifo colls carrier compressed\n")
DEV_V1 = ("Inter-|   Receive                           |  Transmit\n"
          " face |bytes    packets errs drop fifo frame|bytes    packets errs drop fifo colls carrier\n")
DEV_V0 = ("Inter-|   Receive                  |  Transmit\n"
          " face |packets errs drop fifo frame|packets errs drop fifo colls carrier\n")
T = 1 << 40


@pytest.mark.parametrize("header,columns,rx_line,tx_line,bytes_line", [
    (DEV_V2, [5 * T, 2 * T + 1, 3, 4, 5, 6, 7, 8, 5 * T + T // 2, 10, 11, 12, 13, 14, 15, 16],
     "RX packets:2199023255553 errors:3 dropped:4 overruns:5 frame:6",
     "TX packets:10 errors:11 dropped:12 overruns:13 carrier:15",
     "RX bytes:5497558138880 (5.0 TiB)  TX bytes:6047313952768 (5.5 TiB)"),
    (DEV_V1, [1536, 2, 3, 4, 5, 6, 2 ** 33, 8, 9, 10, 11, 12, 13],
     "RX packets:2 errors:3 dropped:4 overruns:5 frame:6",
     "TX packets:8 errors:9 dropped:10 overruns:11 carrier:13",
     "RX bytes:1536 (1.5 KiB)  TX bytes:8589934592 (8.0 GiB)"),
    (DEV_V0, [2 ** 32 + 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11],
     "RX packets:4294967297 errors:2 dropped:3 overruns:4 frame:5",
     "TX packets:6 errors:7 dropped:8 overruns:9 carrier:11",
     "RX bytes:0 (0.0 B)  TX bytes:0 (0.0 B)"),
], ids=["v2", "v1", "v0"])
def test_counters_of_each_header_version(box, header, columns, rx_line, tx_line, bytes_line):
    make_links(box)
    numbers = " ".join(map(str, columns))
    dev = header + f"    lo: {numbers}\n  eth0:{numbers}\n"
    r = box.applet("ifconfig", proc={"dev": dev})
    assert r.status == 0, r
    shown = blocks(r.stdout)
    # Only the table's names carry counters; the rest come from SIOCGIFCONF.
    for name in ("lo", "eth0"):
        lines = shown[name]
        assert TEN + rx_line in lines
        assert TEN + tx_line in lines
        assert TEN + bytes_line in lines
    assert not any("RX packets" in line for line in shown["tun0"])
    assert "eth10" not in shown  # no address, not in the table: unknown to both sources


def test_odd_proc_lines_and_limits(box):
    make_links(box)
    box.ip("link", "add", "abcdefghijklmno", "type", "veth", "peer", "name", "q0")
    box.ip("link", "set", "abcdefghijklmno", "up")
    dev = DEV_V2 + (
        "    lo: 1 1 0 0 0 0 0 0 1 1 0 0 0 0 0 0\n"
        "abcdefghijklmnop: 9 9 9 9 9 9 9 9 9 9 9 9 9 9 9 9\n"   # 16 characters: skipped, never cut
        "this line has no colon\n"
        "   : 1 2 3\n"                                           # empty name: skipped
        "\n"
        "  eth0: 100 1\n"                                        # short line: the rest is 0
    )
    r = box.applet("ifconfig", "-a", proc={"dev": dev})
    assert r.status == 0, r
    shown = blocks(r.stdout)
    assert "abcdefghi" not in shown  # neither source holds the 15-character interface
    assert list(shown) == ["eth0", "eth0:1", "lo", "tun0"]
    assert TEN + "RX packets:1 errors:0 dropped:0 overruns:0 frame:0" in shown["eth0"]
    assert TEN + "RX bytes:100 (100.0 B)  TX bytes:0 (0.0 B)" in shown["eth0"]

    # An interface that the table names but the kernel does not know ends
    # the listing after the ones before it.
    dev = DEV_V2 + "    br0: 0\n  ghost7: 0\n    lo: 0\n"  # eth0 and its alias: SIOCGIFCONF
    r = box.applet("ifconfig", "-a", proc={"dev": dev})
    assert r.status == 1
    assert list(blocks(r.stdout)) == ["br0", "eth0", "eth0:1"]
    assert r.stderr == b"ifconfig: ghost7: error fetching interface information: Device not found\n\n"


def test_without_proc_net_dev(box):
    make_links(box)
    r = box.applet("ifconfig", "-a", proc={})
    assert r.status == 0, r
    assert r.stderr == b"ifconfig: Warning: cannot open /proc/net/dev. Limited output.: No such file or directory\n"
    shown = blocks(r.stdout)
    assert list(shown) == ["eth0", "eth0:1", "lo", "tun0"]  # SIOCGIFCONF: the ones with addresses
    assert not any("packets" in line for lines in shown.values() for line in lines)


@txqlen_ok
def test_queue_length_follows_the_kernel(box):
    box.ip("link", "add", "eth0", "txqueuelen", "77", "type", "veth", "peer", "name", "eth1")
    r = box.applet("ifconfig", "eth0")
    assert TEN + "collisions:0 txqueuelen:77 " in blocks(r.stdout)["eth0"]
