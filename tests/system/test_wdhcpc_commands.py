"""wdhcpc obeying the management daemon's commands on queue 63 and SIGTERM,
and its NAK handling in each state."""
import os
import signal
import time

import pytest

from conftest import needs_root
from fixtures_dhcp_servers import Scripted
from fixtures_mgmt import wan_fixture

wan = pytest.fixture(wan_fixture)


def bound_wan(wan, **behaviour):
    server = Scripted(wan.link, **behaviour)
    wan.start()
    assert wan.peer.wait_record(lambda r: r["status"] == 0, 20), wan.event_texts()
    return server


def new_msgs(server, n, type_, timeout):
    return server.wait(lambda m: m.get("type") == type_, timeout, start=n)


@needs_root
def test_renew_release_and_renew_again(wan):
    server = bound_wan(wan)
    # renew: a unicast REQUEST from the lease's address, and "bound" again
    n, records = len(server.msgs), len(wan.peer.records())
    wan.peer.command(1)
    req = new_msgs(server, n, 3, 10)
    assert req and req["dst"] == "10.77.0.1" and req["ciaddr"] == "10.77.0.50"
    assert wan.peer.wait(lambda e: len(wan.peer.records()) > records, 15)
    assert wan.peer.records()[-1]["status"] == 0
    # release: the server sees the RELEASE with a fresh xid, the record says so
    n = len(server.msgs)
    wan.peer.command(2)
    rel = new_msgs(server, n, 7, 10)
    assert rel and rel["ciaddr"] == "10.77.0.50" and "50" not in rel["opts"]
    assert rel["opts"]["54"] == "0a4d0001" and rel["xid"] != req["xid"]
    assert wan.peer.wait_record(lambda r: r["status"] == 2 and r["size"] == 28, 10)
    assert "DHCPC Entering released state" in wan.event_texts()
    time.sleep(3)
    assert [m for m in server.msgs[n:] if "type" in m] == [rel]
    # renew after release starts over
    wan.peer.command(1)
    assert new_msgs(server, len(server.msgs), 1, 10)
    assert wan.peer.wait(lambda e: sum(r["status"] == 0 for r in wan.peer.records()) >= 3, 15)
    assert "sig:1\nrenew\nsig:2\nrelease\nsig:1\nrenew\n" in wan.output()


@needs_root
def test_unicast_and_broadcast_renew_set_the_discover_flag(wan):
    server = bound_wan(wan)
    for command, flags in ((3, 0), (4, 0x8000)):
        wan.peer.command(2)
        assert wan.peer.wait(lambda e: "DHCPC Entering released state" in wan.event_texts(), 10)
        n = len(server.msgs)
        wan.peer.command(command)
        disc = new_msgs(server, n, 1, 10)
        assert disc and disc["flags"] == flags, (command, disc)
        assert server.wait(lambda m: m.get("type") == 3, 10, start=n)
        time.sleep(1.5)  # bound again (ARP probe)
    assert "unicast renew" in wan.output() and "broadcast renew" in wan.output()


@needs_root
def test_mac_change_releases_and_rereads(wan):
    server = bound_wan(wan)
    wan.link.client.run(["ip", "link", "set", "wan0", "address", "02:00:00:00:77:0d"])
    n = len(server.msgs)
    wan.peer.command(5)
    assert new_msgs(server, n, 7, 10)
    assert wan.peer.wait(lambda e: "DHCPC: mac clone, re-read WAN interface information" in
                         wan.event_texts(), 5)
    wan.peer.command(1)
    disc = new_msgs(server, n, 1, 10)
    assert disc and disc["chaddr"] == "02:00:00:00:77:0d"
    assert disc["opts"]["61"] == "0102000000770c"  # the client id stays as built at start-up


@needs_root
def test_queue_input_that_must_not_act(wan):
    server = bound_wan(wan)
    n_rec = len(wan.peer.records())
    # A command byte equal to SIGTERM, an empty one, an oversized and a short
    # message, others' messages: none of them acts, and the queue keeps flowing.
    wan.peer.command(15)
    wan.peer.command(0)
    wan.peer.command(2, size=4000)
    wan.peer.command(9, size=24)
    wan.peer.command(1, dest=7)
    wan.peer.command(1, magic=0x12345678)
    wan.peer.command(1, version=15)
    time.sleep(8)
    assert wan.alive()
    out = wan.output()
    assert "IPC:unknown command 15" in out and "IPC:short message" in out
    assert "IPC:this msg is not for dhcpc" in out and "IPC:incorrect magic" in out
    assert "IPC:unsupported version" in out
    assert "sig:15" not in out and "sig:9" not in out
    # The oversized message carried "release"; it came through, cut. (The
    # listener's own lines, from another process, may fall in between.)
    lines = out.splitlines()
    assert "sig:2" in lines and "release" in lines[lines.index("sig:2"):]
    assert len(wan.peer.records()) == n_rec + 1 and wan.peer.records()[-1]["status"] == 2
    assert server.received(7)


@needs_root
def test_sigterm_ends_client(wan):
    bound_wan(wan)
    os.kill(wan.pid, signal.SIGTERM)
    exited = wan.peer.wait_exit(wan.pid, 10)
    assert exited and exited["status"] == 0
    assert not os.path.exists(wan.pidfile)
    assert "sig:15" in wan.output()
    time.sleep(1.5)
    # the queue listener went with it
    assert wan.link.client.pids() == [] or all(
        "wdhcpc" not in open(f"/proc/{p}/cmdline").read() for p in wan.link.client.pids()
        if os.path.exists(f"/proc/{p}/cmdline"))


@needs_root
@pytest.mark.parametrize("phase,behaviour,trigger", [
    ("renewing", {"lease": 8, "nak": "renew"}, None),
    ("renew requested", {"nak": "renew"}, 1),
    ("rebinding", {"lease": 16, "acks": 1, "nak": "rebind"}, None),
])
def test_nak_after_bound_sends_nak_then_deconfig(wan, phase, behaviour, trigger):
    bound_wan(wan, **behaviour)
    if trigger:
        wan.peer.command(trigger)
    assert wan.peer.wait(lambda e: len(wan.peer.records()) >= 4, 25), wan.peer.records()
    statuses = [r["status"] for r in wan.peer.records()]
    assert statuses[:4] == [1, 0, 1, 1], (phase, statuses)
    assert any(t.startswith("DHCPC Recv NAK from server") for t in wan.event_texts())


@needs_root
def test_waiting_commands_are_taken_in_one_wake(wan):
    bound_wan(wan)
    start = time.monotonic()
    for _ in range(3):
        wan.peer.command(2)  # release: no probe or answer to wait for
    want = "sig:2\nrelease\n" * 3
    while want not in wan.output() and time.monotonic() - start < 5:
        time.sleep(0.05)
    # The listener looks once a second: one wake must take all three.
    assert want in wan.output() and time.monotonic() - start < 1.8, wan.output()
