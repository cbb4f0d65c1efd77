"""ifconfig's settings words, each checked against the kernel through iproute2."""
import shutil

import pytest

from conftest import IS_MIPS
from fixtures_netcfg import box, txqlen_ok  # noqa: F401


@pytest.fixture
def pair(box):
    box.ip("link", "add", "eth0", "type", "veth", "peer", "name", "eth1")
    return box


def test_address_mask_broadcast_and_up(pair):
    r = pair.applet("ifconfig", "eth0", "10.2.0.1", "netmask", "255.255.255.0", "broadcast", "10.2.0.127", "up")
    assert (r.status, r.stdout, r.stderr) == (0, b"", b""), r
    assert pair.addrs("eth0") == [("10.2.0.1", 24, "10.2.0.127", None, "eth0")]
    assert "UP" in pair.link("eth0")["flags"]

    # The address alone brings the interface up; "default" clears it again.
    r = pair.applet("ifconfig", "eth1", "10.2.0.2")
    assert r.status == 0, r
    assert "UP" in pair.link("eth1")["flags"]
    assert [a[0] for a in pair.addrs("eth1")] == ["10.2.0.2"]
    r = pair.applet("ifconfig", "eth1", "default")
    assert r.status == 0, r
    assert pair.addrs("eth1") == []

    r = pair.applet("ifconfig", "eth0", "down")
    assert r.status == 0 and "UP" not in pair.link("eth0")["flags"], r


def test_numbers_and_hardware_address(pair):
    r = pair.applet("ifconfig", "eth0", "mtu", "0x5dc", "hw", "ether", "02:00:00:0a:0b:0c")
    assert r.status == 0, r
    link = pair.link("eth0")
    assert (link["mtu"], link["address"]) == (1500, "02:00:00:0a:0b:0c")
    r = pair.applet("ifconfig", "eth0", "mtu", "1400", "hw", "ether", "020000112233")
    assert r.status == 0, r
    link = pair.link("eth0")
    assert (link["mtu"], link["address"]) == (1400, "02:00:00:11:22:33")

    # Each failed word counts; the words around it still take effect.
    r = pair.applet("ifconfig", "eth0", "mtu", "10", "hw", "ether", "00:11:22:33:44", "mtu", "1300",
                    "mtu", "12x", "metric", "2")
    assert r.status == 4, r
    assert r.stderr.decode().splitlines() == [
        "SIOCSIFMTU: Invalid argument",
        "ifconfig: invalid hw-addr 00:11:22:33:44",
        "ifconfig: invalid number 12x",
        "SIOCSIFMETRIC: Operation not supported",
    ]
    link = pair.link("eth0")
    assert (link["mtu"], link["address"]) == (1300, "02:00:00:11:22:33")


@txqlen_ok
def test_queue_length(pair):
    r = pair.applet("ifconfig", "eth0", "txqueuelen", "77")
    assert r.status == 0, r
    assert pair.link("eth0")["txqlen"] == 77


@pytest.mark.parametrize("word,flag", [
    ("promisc", "PROMISC"), ("allmulti", "ALLMULTI"), ("-arp", "NOARP"), ("-multicast", None),
])
def test_flag_words(pair, word, flag):
    plain = word.lstrip("-")
    # Set by the word, cleared by its other form, others left alone.
    before = set(pair.link("eth0")["flags"])
    r = pair.applet("ifconfig", "eth0", word)
    assert r.status == 0, r
    after = set(pair.link("eth0")["flags"])
    if flag:
        assert after == before | {flag}
    else:
        assert after == before - {"MULTICAST"}
    other = plain if word.startswith("-") else "-" + plain
    r = pair.applet("ifconfig", "eth0", other)
    assert r.status == 0, r
    assert set(pair.link("eth0")["flags"]) == before


def test_point_to_point_and_aliases(box):
    box.ip("tuntap", "add", "dev", "tun0", "mode", "tun")
    r = box.applet("ifconfig", "tun0", "10.3.0.1", "pointopoint", "10.3.0.2")
    assert r.status == 0, r
    assert box.addrs("tun0") == [("10.3.0.1", 32, None, "10.3.0.2", "tun0")]
    r = box.applet("ifconfig", "tun0", "dstaddr", "10.3.0.9")
    assert r.status == 0, r
    assert box.addrs("tun0")[0][3] == "10.3.0.9"

    box.ip("link", "add", "eth0", "type", "veth", "peer", "name", "eth1")
    r = box.applet("ifconfig", "eth0", "10.4.0.1", "netmask", "255.255.0.0")
    assert r.status == 0, r
    r = box.applet("ifconfig", "eth0:1", "10.4.1.1", "netmask", "255.255.255.0")
    assert r.status == 0, r
    assert ("10.4.1.1", 24, None, None, "eth0:1") in [(a, p, None, None, lab) for a, p, _, _, lab in box.addrs("eth0")]


@pytest.mark.skipif(not shutil.which("strace"), reason="needs strace")
def test_alias_with_final_dash_changes_no_flags(box):
    box.ip("link", "add", "eth0", "type", "veth", "peer", "name", "eth1")
    r = box.applet("ifconfig", "eth0:2-", "10.4.2.1", prefix=["strace", "-f", "-e", "trace=ioctl"])
    assert r.status == 0, r
    trace = r.stderr.decode()
    assert "SIOCSIFADDR" in trace
    assert "SIOCSIFFLAGS" not in trace and "SIOCGIFFLAGS" not in trace
    assert [a[0] for a in box.addrs("eth0")] == ["10.4.2.1"]


def test_usage_and_silent_failures(pair):
    for words in (["netmask", "255.0.0.0", "netmask", "255.0.0.0"], ["broadcast"], ["hw", "foo", "1:2:3:4:5:6"],
                  ["hw", "ether"], ["mtu"]):
        r = pair.applet("ifconfig", "eth0", *words)
        assert r.status == 1, (words, r)
        assert b"Usage" in r.stderr or b"usage" in r.stderr, (words, r)
    # Forms a word does not have, and names that do not resolve: counted, silent.
    r = pair.applet("ifconfig", "eth0", "-up", "-mtu", "no-such-host.invalid",
                    etc={"hosts": "127.0.0.1 localhost\n"})
    assert (r.status, r.stderr) == (3, b""), r
    assert pair.addrs("eth0") == []


def test_names_from_hosts_and_name_limit(pair):
    r = pair.applet("ifconfig", "eth0", "gwhost", etc={"hosts": "10.6.0.7 gwhost\n"})
    assert r.status == 0, r
    assert [a[0] for a in pair.addrs("eth0")] == ["10.6.0.7"]

    pair.ip("link", "add", "abcdefghijklmno", "type", "veth", "peer", "name", "q0")
    r = pair.applet("ifconfig", "abcdefghijklmnop", "mtu", "1280", "10.7.0.1")
    assert r.status == 1
    assert b"interface name too long: abcdefghijklmnop" in r.stderr
    assert pair.link("abcdefghijklmno")["mtu"] == 1500
    assert pair.addrs("abcdefghijklmno") == []
