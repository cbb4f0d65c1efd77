"""wdhcpc against real servers and a scripted one: the first records, the
lease as each server was configured, options the client must survive, and
its command line."""
import os
import shutil
import time

import pytest

from conftest import needs_root
from fixtures_dhcp_servers import (DNS, POOL, REAL_SERVERS, ROUTER, Scripted, expected_routes,
                                   start_dnsmasq)
from fixtures_mgmt import wan_fixture

wan = pytest.fixture(wan_fixture)

DECONFIG = {"status": 1, "ip": "0.0.0.0", "mask": "0.0.0.0", "gateway": "0.0.0.0", "dns1": "0.0.0.0",
            "dns2": "0.0.0.0", "route_count": 0, "size": 28}


def check_header(rec):
    assert (rec["magic"], rec["version"], rec["dest"], rec["src"], rec["command"], rec["reserved"],
            rec["mtype"]) == (0xBABEFACE, 16, 1, 6, 3, 0, 1)


def routes_of(rec):
    assert all(r["flag"] == 1 and r["tail_zero"] for r in rec["routes"])
    return [(r["dest"], r["mask"], r["gateway"]) for r in rec["routes"]]


@needs_root
@pytest.mark.parametrize("server", sorted(REAL_SERVERS))
def test_lease_from_real_server(wan, server):
    exe = {"dnsmasq": "dnsmasq", "kea": "kea-dhcp4", "dhcpd": "dhcpd"}[server]
    if not shutil.which(exe):
        pytest.skip(f"{exe} is not installed (scripts/setup.sh installs it)")
    proc = REAL_SERVERS[server](wan.link, wan.tmp)
    wan.start()
    first = wan.peer.records()[0]
    check_header(first)
    assert {k: first[k] for k in DECONFIG} == DECONFIG and first["pad"] == [0, 0, 0]

    bound = wan.peer.wait_record(lambda r: r["status"] == 0, 20)
    assert bound, f"no lease from {server}: {wan.event_texts()} / {proc.poll()}"
    check_header(bound)
    lo, hi = (int(a.split(".")[3]) for a in POOL)
    assert bound["ip"].startswith("10.77.0.") and lo <= int(bound["ip"].split(".")[3]) <= hi
    assert (bound["mask"], bound["gateway"], bound["dns1"], bound["dns2"]) == \
        ("255.255.255.0", ROUTER, DNS[0], DNS[1])
    assert routes_of(bound) == expected_routes()
    assert bound["size"] == 28 + 32 * len(expected_routes())
    texts = wan.event_texts()
    assert "DHCPC: get 3 static route from classless static route option(121)" in texts
    assert "DHCPC: get 1 static route from Microsoft classless static route option(249)" in texts
    assert "DHCPC: get 1 static route from static route option(33)" in texts
    assert any(t.startswith("DHCPC Recv ACK from server") for t in texts)
    # The peer applied it as the management daemon would.
    addr = wan.link.client.run(["ip", "-4", "addr", "show", "wan0"]).stdout
    assert bound["ip"] + "/24" in addr


@needs_root
def test_more_than_32_routes_are_cut(wan):
    # 40 one-octet classless routes (240 bytes) and an option 33 that finds no room.
    csr = b"".join(bytes([8, 20 + i, 10, 77, 0, 1]) for i in range(40))
    raw = bytes([121, len(csr)]) + csr + bytes([33, 8, 10, 20, 0, 0, 10, 77, 0, 4])
    Scripted(wan.link, raw_options=raw.hex())
    wan.start()
    bound = wan.peer.wait_record(lambda r: r["status"] == 0, 20)
    assert bound and bound["route_count"] == 32 and bound["size"] == 28 + 1024
    assert routes_of(bound)[31] == ("51.0.0.0", "255.0.0.0", "10.77.0.1")
    assert "DHCPC: parse static route option error" in wan.event_texts()


@needs_root
@pytest.mark.parametrize("raw,routes,error", [
    # width 33 in option 121; option 249 still counts
    ("7905210a000000" "f90710ac100a4d0003", [("172.16.0.0", "255.255.0.0", "10.77.0.3")],
     "DHCPC: parse classless static route option error"),
    # option 121 cut short inside its router; option 33 of 12 bytes
    ("790718c0a8020a4d21" "0c0a1400000a4d0004010203", [],
     "DHCPC: parse classless static route option error"),
], ids=["width33", "short"])
def test_malformed_route_options(wan, raw, routes, error):
    Scripted(wan.link, raw_options=raw)
    wan.start()
    bound = wan.peer.wait_record(lambda r: r["status"] == 0, 20)
    assert bound, wan.event_texts()
    assert bound["gateway"] == ROUTER and bound["dns2"] == DNS[1]
    assert routes_of(bound) == routes
    if error:
        assert error in wan.event_texts()


@needs_root
def test_offers_with_wrong_xid_or_mac_are_ignored(wan):
    server = Scripted(wan.link, bad_offers=["xid", "chaddr"], address="10.77.0.51")
    wan.start()
    bound = wan.peer.wait_record(lambda r: r["status"] == 0, 20)
    assert bound and bound["ip"] == "10.77.0.51"
    requests = server.received(3)
    assert requests and all(m.get("requested") == "10.77.0.51" for m in requests)
    assert not any("10.77.0.66" in t for t in wan.event_texts())


@needs_root
def test_nak_while_requesting_sends_nak_only(wan):
    server = Scripted(wan.link, nak="select")
    wan.start()
    assert wan.peer.wait(lambda e: len(wan.peer.records()) >= 2, 15)
    assert server.wait(lambda m: m.get("type") == 1 and m["t"] > server.received(3)[0]["t"] + 2.5, 10)
    statuses = [r["status"] for r in wan.peer.records()]
    assert statuses[:2] == [1, 1] and 0 not in statuses
    assert any(t.startswith("DHCPC Recv NAK from server") for t in wan.event_texts())


@needs_root
def test_arp_conflict_declines_and_waits(wan):
    server = Scripted(wan.link, arp=True)
    wan.start()
    decline = server.wait(lambda m: m.get("type") == 4, 20)
    assert decline, wan.event_texts()
    assert decline["opts"]["50"] == "0a4d0032" and decline["opts"]["54"] == "0a4d0001"
    again = server.wait(lambda m: m.get("type") == 1 and m["t"] > decline["t"], 20)
    assert again and 11 <= again["t"] - decline["t"] <= 14
    assert "DHCPC: offered address is in use (got ARP reply), Send decline" in wan.event_texts()
    assert not any(r["status"] == 0 for r in wan.peer.records())


@needs_root
def test_client_id_and_host_name_that_cannot_fit_are_refused(wan):
    wan.start("-c", "x" * 255, "-H", "h" * 40, wait_deconfig=False)
    exited = wan.peer.wait(lambda e: e["ev"] == "exit", 10)
    assert exited and exited["status"] == 1
    assert "did not fit" in wan.output()
    assert wan.peer.records() == []


def test_version_and_usage(run):
    r = run("wdhcpc", "-v")
    assert (r.status, r.stdout) == (0, b"wdhcpcd, version 0.9.9-pre\n\n")
    for args in (["-c", "id", "-C"], ["-C", "-c", "id"], ["-x"]):
        r = run("wdhcpc", *args)
        assert r.status == 1 and b"Usage: wdhcpc" in r.stderr, args


LEASE_FILES = {"dnsmasq": "dnsmasq.leases", "kea": "kea-leases.csv", "dhcpd": "dhcpd.leases"}


def server_holds(server, path, ip):
    """Whether the server's own lease file still shows ip as taken."""
    with open(path) as f:
        text = f.read()
    if server == "dnsmasq":
        return any(line.split()[2:3] == [ip] for line in text.splitlines())
    if server == "kea":
        # memfile appends; the address's last row counts, lifetime 0 marks a removal
        rows = [line.split(",") for line in text.splitlines() if line.startswith(ip + ",")]
        return bool(rows) and rows[-1][3] != "0"
    blocks = text.split("lease " + ip + " {")
    return len(blocks) > 1 and "binding state active" in blocks[-1].split("}")[0]


@needs_root
@pytest.mark.parametrize("server", sorted(REAL_SERVERS))
def test_release_frees_the_servers_lease(wan, server):
    exe = {"dnsmasq": "dnsmasq", "kea": "kea-dhcp4", "dhcpd": "dhcpd"}[server]
    if not shutil.which(exe):
        pytest.skip(f"{exe} is not installed (scripts/setup.sh installs it)")
    REAL_SERVERS[server](wan.link, wan.tmp)
    wan.start()
    bound = wan.peer.wait_record(lambda r: r["status"] == 0, 20)
    assert bound, wan.event_texts()
    path = os.path.join(wan.tmp, LEASE_FILES[server])
    assert server_holds(server, path, bound["ip"])
    wan.peer.command(2)
    assert wan.peer.wait_record(lambda r: r["status"] == 2, 10)
    deadline = time.monotonic() + 5
    while server_holds(server, path, bound["ip"]) and time.monotonic() < deadline:
        time.sleep(0.1)
    assert not server_holds(server, path, bound["ip"]), open(path).read()
