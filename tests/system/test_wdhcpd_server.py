"""wdhcpd on a LAN bridge of its own: start-up, replies, publication, signals."""
import os
import select
import signal
import socket
import time

import pytest

from conftest import IS_MIPS, needs_root, not_on_mips
from fixtures_wdhcpd import SERVER_IP, ScapyClient, Server, dhcp_options, lan, mac_bytes, reply_type  # noqa: F401 (lan)

pytestmark = needs_root
ORDER = ">" if IS_MIPS else "<"
SO_RCVBUFFORCE = 33  # linux/socket.h; Python's socket module does not name it
FOREVER = 0xFFFFFFFF

POOL_CONF = """start 192.168.50.100
end 192.168.50.120
option subnet 255.255.255.0
option router 192.168.50.1
option dns 192.168.50.1
option lease 3600
min_lease 60
auto_time 0
static_lease 02:00:00:00:50:05 192.168.50.5
"""


@pytest.fixture
def applet(links_dir):
    return str(links_dir / "wdhcpd")


def start(lan, applet, conf=POOL_CONF, segment=True):
    if segment:
        lan.create_segment()
    srv = Server(lan, applet, conf)
    srv.wait_ready()
    return srv


def publish(lan, srv):
    srv.kill(signal.SIGUSR1)
    # SIGUSR1 leaves no event; a following INFORM-free wait on the segment is
    # bounded by polling it.
    time.sleep(0.3)
    return lan.segment(ORDER)


def dora(client, hostname=b"pc1", requested=None, extra=()):
    opts = [("hostname", hostname)] if hostname else []
    if requested:
        opts.append(("requested_addr", requested))
    offer = client.exchange("discover", opts + list(extra))
    assert offer is not None and reply_type(offer) == "offer"
    yi = offer.getlayer("BOOTP").yiaddr
    ack = client.exchange("request", [("server_id", SERVER_IP), ("requested_addr", yi)] + opts[:1] + list(extra))
    assert ack is not None and reply_type(ack) == "ack"
    return offer, ack


# ---------------------------------------------------------------- start-up

def test_startup_messages_and_sanity(lan, applet):
    srv = start(lan, applet, "start 192.168.50.200\nend 192.168.50.100\nauto_time 0\n"
                             "remaining maybe\nmax_leases 12abc\n")
    out = srv.output()
    assert "info, wdhcpd (v0.9.9-pre) started\n" in out
    assert "error, Failure parsing line 7 of" in out  # the file starts with two lines of ours
    assert "error, Failure parsing line 6 of" in out
    assert "error, max_leases value (254) not sane, setting to 101 instead\n" in out
    # The swapped pool serves .100 upwards.
    c = ScapyClient(lan, lan.add_host("02:00:00:00:50:10"))
    offer = c.exchange("discover", [])
    assert offer.getlayer("BOOTP").yiaddr == "192.168.50.100"


@pytest.mark.parametrize("case,conf,segment,status,text", [
    ("missing segment", "", False, 255, "shmget: No such file or directory"),
    ("273 leases", "start 192.168.50.2\nend 192.168.51.254\nmax_leases 273\n", True, 255, "two many clients"),
    ("no interface", "interface nosuch0\n", True, 1, "SIOCGIFADDR failed"),
])
def test_startup_failures(lan, applet, case, conf, segment, status, text):
    if segment:
        lan.create_segment()
    srv = Server(lan, applet, conf)
    assert srv.exits(1) == [status], case
    assert text in srv.output(), case


def test_272_leases_accepted(lan, applet):
    srv = start(lan, applet, "start 192.168.50.2\nend 192.168.51.254\nmax_leases 272\nauto_time 0\n")
    assert "two many clients" not in srv.output()
    assert publish(lan, srv) == []


def test_socket_failure_exits_2(lan, applet):
    lan.create_segment()
    # A socket on port 67 without address reuse keeps the server's bind out.
    squat = lan.srv.spawn(["/usr/bin/python3", "-c",
                           "import socket,time; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); "
                           "s.bind(('0.0.0.0', 67)); print('bound', flush=True); time.sleep(30)"],
                          stdout=__import__("subprocess").PIPE)
    try:
        assert squat.stdout.readline().strip() == b"bound"
        srv = Server(lan, applet, "")
        assert srv.exits(2) == [0, 2]  # the foreground parent, then the daemon
    finally:
        squat.kill()
        squat.wait()


# ---------------------------------------------------------------- replies

def test_static_lease_forever_and_published(lan, applet):
    srv = start(lan, applet)
    c = ScapyClient(lan, lan.add_host("02:00:00:00:50:05"))
    offer, ack = dora(c, b"fixed")
    assert offer.getlayer("BOOTP").yiaddr == "192.168.50.5"
    assert dhcp_options(offer)["lease_time"] == FOREVER
    assert dhcp_options(ack)["lease_time"] == FOREVER
    recs = publish(lan, srv)
    assert len(recs) == 1
    assert recs[0]["yiaddr"] == "192.168.50.5" and recs[0]["expires"] == FOREVER
    assert recs[0]["state"] == 5 and recs[0]["hostname"] == b"fixed"
    assert recs[0]["chaddr"] == mac_bytes("02:00:00:00:50:05") + bytes(10)
    assert "5 DHCPS:Recv DISCOVER from 02:00:00:00:50:05" in srv.events()
    assert "5 DHCPS:Send ACK to 192.168.50.5" in srv.events()


def test_dynamic_lease_options_clamps_and_publication(lan, applet):
    srv = start(lan, applet)
    c = ScapyClient(lan, lan.add_host("02:00:00:00:50:11"))
    offer = c.exchange("discover", [("hostname", b"pc1")])
    opts = dhcp_options(offer)
    assert opts["codes"][:3] == [53, 54, 51] and opts["codes"][3:] == [1, 3, 6]
    assert opts["lease_time"] == 3600 and opts["server_id"] == SERVER_IP
    yi = offer.getlayer("BOOTP").yiaddr
    assert publish(lan, srv) == []  # offered leases are never published
    for asked, granted in ((30, 3600), (7200, 3600), (600, 600)):
        ack = c.exchange("request", [("server_id", SERVER_IP), ("requested_addr", yi), ("hostname", b"pc1"),
                                     ("lease_time", asked)])
        assert reply_type(ack) == "ack" and dhcp_options(ack)["lease_time"] == granted, asked
    recs = publish(lan, srv)
    assert [r["yiaddr"] for r in recs] == [yi]
    assert 590 <= recs[0]["expires"] <= 600
    # A client with a blank host name is acknowledged but never published...
    c2 = ScapyClient(lan, lan.add_host("02:00:00:00:50:12"))
    dora(c2, hostname=b"\0blank")
    assert [r["yiaddr"] for r in publish(lan, srv)] == [yi]
    # ...and a RELEASE takes the lease out of the next publication.
    c.send("release", [("server_id", SERVER_IP)], ciaddr=yi)
    assert srv.wait_event("DHCPS:Recv RELEASE from 02:00:00:00:50:11")
    assert publish(lan, srv) == []


def test_auto_time_publishes(lan, applet):
    srv = start(lan, applet, POOL_CONF.replace("auto_time 0", "auto_time 1"))
    c = ScapyClient(lan, lan.add_host("02:00:00:00:50:13"))
    _, ack = dora(c, b"timer")
    deadline = time.monotonic() + 5
    while time.monotonic() < deadline and not lan.segment(ORDER):
        time.sleep(0.2)
    assert [r["hostname"] for r in lan.segment(ORDER)] == [b"timer"]


def test_request_table(lan, applet):
    srv = start(lan, applet)
    c = ScapyClient(lan, lan.add_host("02:00:00:00:50:14"))
    # No record here: a REQUEST naming another server gets no answer...
    assert c.exchange("request", [("server_id", "192.168.50.2"), ("requested_addr", "192.168.50.101")],
                      timeout=1.5) is None
    # ...and one naming nothing at all a NAK.
    nak = c.exchange("request", [])
    assert reply_type(nak) == "nak" and dhcp_options(nak)["codes"] == [53, 54]
    assert nak.dst == "ff:ff:ff:ff:ff:ff"
    offer, _ = dora(c)
    yi = offer.getlayer("BOOTP").yiaddr
    # With a record, another server id is answered by a NAK.
    nak = c.exchange("request", [("server_id", "192.168.50.2"), ("requested_addr", yi)])
    assert reply_type(nak) == "nak"
    assert "5 DHCPS:Wrong Server id or request an invalid ip" in srv.events()
    # Renewal by ciaddr, unicast to the client.
    ack = c.exchange("request", [], ciaddr=yi, src=yi, dst=SERVER_IP)
    assert reply_type(ack) == "ack" and ack.getlayer("IP").dst == yi


def test_outside_pool_refused_without_probe(lan, applet):
    srv = start(lan, applet)
    host = lan.add_host("02:00:00:00:50:15")
    c = ScapyClient(lan, host)
    arp = lan.packet_socket(host)
    nak = c.exchange("request", [("requested_addr", "192.168.60.7")])
    assert reply_type(nak) == "nak"
    # "%x" of the address in network order, as the device's CPU reads it.
    value = int.from_bytes(socket.inet_aton("192.168.60.7"), "big" if IS_MIPS else "little")
    assert f"5 DHCPS:REQUEST ip {value:x} is not in the address pool" in srv.events()
    # No ARP probe went out for it.
    s = c.s
    seen = []
    while True:
        try:
            data = arp.recv(4096)
        except BlockingIOError:
            break
        f = s.Ether(data)
        if f.haslayer(s.ARP) and f[s.ARP].pdst == "192.168.60.7":
            seen.append(f)
    assert seen == []


def test_relay_gets_replies_on_port_67(lan, applet):
    srv = start(lan, applet)
    relay = lan.add_host("02:00:00:00:50:16", "192.168.50.2")
    sock = lan.udp_socket(relay, "192.168.50.2", 67)
    sock.settimeout(5)
    c = ScapyClient(lan, relay)
    c.send("discover", [], chaddr="02:00:00:00:99:01", giaddr="192.168.50.2", src="192.168.50.2", dst=SERVER_IP)
    data, (addr, port) = sock.recvfrom(2048)
    assert (addr, port) == (SERVER_IP, 67)
    assert data[0] == 2 and data[242] == 2  # BOOTREPLY, OFFER
    c.send("request", [("requested_addr", "192.168.60.1")], chaddr="02:00:00:00:99:02",
           giaddr="192.168.50.2", src="192.168.50.2", dst=SERVER_IP)
    data, (addr, port) = sock.recvfrom(2048)
    assert port == 67 and data[242] == 6  # the NAK goes to the relay too


def test_decline_inform_vendor_and_malformed(lan, applet):
    srv = start(lan, applet, POOL_CONF + "decline_time 3600\n")
    c = ScapyClient(lan, lan.add_host("02:00:00:00:50:17"))
    offer = c.exchange("discover", [])
    first = offer.getlayer("BOOTP").yiaddr
    c.send("decline", [("requested_addr", first), ("server_id", SERVER_IP)])
    assert srv.wait_event("DHCPS:Recv DECLINE")
    again = c.exchange("discover", [])
    assert again.getlayer("BOOTP").yiaddr != first  # blocked for decline_time

    ack = c.exchange("inform", [], ciaddr="192.168.50.77", src="192.168.50.77", dst=SERVER_IP)
    opts = dhcp_options(ack)
    assert reply_type(ack) == "ack" and "lease_time" not in opts and opts["router"] == "192.168.50.1"
    assert ack.getlayer("BOOTP").yiaddr == "0.0.0.0"

    # "MSFT 98" is answered by broadcast; a longer text starting with it is not.
    v = ScapyClient(lan, lan.add_host("02:00:00:00:50:18"))
    assert v.exchange("discover", [("vendor_class_id", b"MSFT 98")]).dst == "ff:ff:ff:ff:ff:ff"
    assert v.exchange("discover", [("vendor_class_id", b"MSFT 98x")]).dst == "02:00:00:00:50:18"

    # Truncated and overlong options are dropped; the server still answers.
    bad = [bytes.fromhex("63825363") + bytes([53, 1, 1, 12, 200]) + b"x" * 20,
           bytes.fromhex("63825363") + bytes([53, 1, 1, 50, 2, 1, 2, 255]),
           bytes.fromhex("63825363") + bytes([53, 1]),
           bytes.fromhex("63825364") + bytes([53, 1, 1, 255])]
    for raw in bad:
        c.send("discover", raw_options=raw)
    assert c.exchange("discover", []) is not None
    unsupported = c.exchange("offer", [], timeout=1)
    assert unsupported is None


def test_squatter_makes_a_conflict(lan, applet):
    srv = start(lan, applet)
    lan.add_host("02:00:00:00:50:19", "192.168.50.100")  # answers ARP for the first pool address
    c = ScapyClient(lan, lan.add_host("02:00:00:00:50:1a"))
    offer = c.exchange("discover", [], timeout=8)
    assert offer.getlayer("BOOTP").yiaddr == "192.168.50.101"
    c2 = ScapyClient(lan, lan.add_host("02:00:00:00:50:1b"))
    nak = c2.exchange("request", [("requested_addr", "192.168.50.100")])
    assert reply_type(nak) == "nak"
    assert publish(lan, srv) == []  # conflict records are never published


def test_new_clients_probe_side_by_side(lan, applet):
    """Five DISCOVERs at once: each offer still follows its own one-second
    probe, but the probes run together, and a known client's INFORM is
    answered while they run. One pool address is in use on the link."""
    start(lan, applet)
    lan.add_host("02:00:00:00:50:29", "192.168.50.101")  # answers ARP for it
    clients = [ScapyClient(lan, lan.add_host(f"02:00:00:00:50:3{i}")) for i in range(5)]
    known = ScapyClient(lan, lan.add_host("02:00:00:00:50:2a"))
    t0 = time.monotonic()
    xids = [c.send("discover", [("hostname", f"pc{i}".encode())]) for i, c in enumerate(clients)]
    ack = known.exchange("inform", [], ciaddr="192.168.50.77", src="192.168.50.77", dst=SERVER_IP,
                         timeout=8)
    informed = time.monotonic() - t0
    offered, times = [], []
    for c, xid in zip(clients, xids):
        offer = c.recv(timeout=10, xid=xid)
        times.append(time.monotonic() - t0)
        assert offer is not None and reply_type(offer) == "offer"
        offered.append(offer.getlayer("BOOTP").yiaddr)
    assert reply_type(ack) == "ack" and informed < 2.0  # in line it waits 5 s or more
    assert len(set(offered)) == 5 and "192.168.50.101" not in offered
    assert all(a.startswith("192.168.50.1") and 100 <= int(a.rsplit(".", 1)[1]) <= 120 for a in offered)
    # Never before a whole second of probing; all within 3 s (in line: 6 s).
    assert min(times) >= 0.95 and max(times) < 3.0, times


def test_requests_for_unknown_addresses_probe_side_by_side(lan, applet):
    """Clients back after a power cut ask for their old addresses, which the
    new server does not know: each answer follows its own probe, the probes
    run together, and one address found in use is refused. Once probing has
    stopped the server gives its probe socket back."""
    srv = start(lan, applet)
    lan.add_host("02:00:00:00:51:29", "192.168.50.111")  # answers ARP for it
    asked = [f"192.168.50.11{i}" for i in range(1, 6)]
    clients = [ScapyClient(lan, lan.add_host(f"02:00:00:00:51:3{i}")) for i in range(5)]
    known = ScapyClient(lan, lan.add_host("02:00:00:00:51:2a"))
    t0 = time.monotonic()
    xids = [c.send("request", [("requested_addr", a)]) for c, a in zip(clients, asked)]
    ack = known.exchange("inform", [], ciaddr="192.168.50.77", src="192.168.50.77", dst=SERVER_IP, timeout=8)
    informed = time.monotonic() - t0
    answers, times = [], []
    for c, xid in zip(clients, xids):
        answer = c.recv(timeout=10, xid=xid)
        times.append(time.monotonic() - t0)
        assert answer is not None
        answers.append((reply_type(answer), answer.getlayer("BOOTP").yiaddr))
    assert reply_type(ack) == "ack" and informed < 2.0  # in line it waits 5 s or more
    squatted = int.from_bytes(socket.inet_aton(asked[0]), "big" if IS_MIPS else "little")  # as the device logs it
    assert answers[0][0] == "nak" and f"5 DHCPS:REQUEST ip {squatted:x} already reserved by someone" in srv.events()
    assert answers[1:] == [("ack", a) for a in asked[1:]]
    # The refusal as soon as the owner answers; the others never before a
    # whole second of probing, all within 3 s (in line: 5 s).
    assert min(times[1:]) >= 0.95 and max(times) < 3.0, times
    deadline = time.monotonic() + 5
    while arp_sockets(srv.pid()) and time.monotonic() < deadline:
        time.sleep(0.1)
    assert arp_sockets(srv.pid()) == 0


def arp_sockets(pid):
    """How many packet sockets for ARP frames the process holds."""
    inodes = set()
    with open(f"/proc/{pid}/net/packet") as f:
        for line in f.read().splitlines()[1:]:
            fields = line.split()
            if fields[3] == "0806":  # Proto
                inodes.add(fields[8])
    held = [os.readlink(f"/proc/{pid}/fd/{fd}") for fd in os.listdir(f"/proc/{pid}/fd")]
    return sum(1 for link in held if link.startswith("socket:[") and link[8:-1] in inodes)


# ---------------------------------------------------------------- signals

def test_sigusr2_restart_and_sigterm(lan, applet):
    srv = start(lan, applet)
    pid = srv.pid()
    fds = srv.fd_count()  # what a new image holds: the sockets for replies and probes are opened on use
    c = ScapyClient(lan, lan.add_host("02:00:00:00:50:1c"))
    dora(c)
    assert len(publish(lan, srv)) == 1
    for _ in range(3):
        srv.kill(signal.SIGUSR2)
        time.sleep(0.5)
        srv.wait_ready()
        assert srv.pid() == pid
        assert srv.fd_count() == fds
    assert "errno:" not in srv.output()
    assert publish(lan, srv) == []  # the new image starts with an empty table
    dora(c)
    srv.kill(signal.SIGTERM)
    assert srv.exits(2) == [0, 0]
    assert not srv.pidfile.exists()


def test_signals_during_restart_are_held_not_fatal(lan, applet):
    srv = start(lan, applet)
    pid = srv.pid()
    for _ in range(3):
        srv.kill(signal.SIGUSR2)
        # A publisher's requests arriving while the new image starts.
        deadline = time.monotonic() + 0.4
        while time.monotonic() < deadline:
            os.kill(pid, signal.SIGUSR1)
            time.sleep(0.001)
        srv.wait_ready()
        assert srv.pid() == pid
    c = ScapyClient(lan, lan.add_host("02:00:00:00:50:1d"))
    dora(c)
    srv.kill(signal.SIGTERM)
    assert srv.exits(2) == [0, 0]


def test_interface_name_that_does_not_fit_is_refused(lan, applet):
    name = "lanbridge12345"  # 14 characters: the kernel takes it, the probes cannot
    for argv in (["ip", "link", "add", name, "type", "bridge"], ["ip", "addr", "add", "192.168.51.1/24", "dev", name],
                 ["ip", "link", "set", name, "up"]):
        lan.srv.run(argv)
    lan.create_segment()
    srv = Server(lan, applet, f"interface {name}\n")
    assert srv.exits(1) == [1]
    assert f"error, interface name too long: {name}\n" in srv.output()


def relayed_inform(xid):
    """An INFORM as the relay 192.168.50.2 forwards it."""
    return (bytes([1, 1, 6, 1]) + xid.to_bytes(4, "big") + bytes(4) + socket.inet_aton("192.168.50.77") +
            bytes(8) + socket.inet_aton("192.168.50.2") + bytes.fromhex("020000006601") + bytes(10 + 192) +
            bytes.fromhex("63825363") + bytes([53, 1, 8, 255]))


def relay_socket(lan):
    relay = lan.add_host("02:00:00:00:50:1e", "192.168.50.2")
    sock = lan.udp_socket(relay, "192.168.50.2", 67)
    sock.setblocking(False)
    return sock


def read_answers(sock, answered, quiet=2.0):
    """Adds the xids of the waiting answers to answered, waiting up to quiet
    seconds for the first; False when none came."""
    if not select.select([sock], [], [], quiet)[0]:
        return False
    while True:
        try:
            data = sock.recv(2048)
        except BlockingIOError:
            return True
        answered.add(int.from_bytes(data[4:8], "big"))


def test_relay_burst_waits_in_the_socket_not_lost(lan, applet):
    # 600 requests at once, about 750 KiB of the kernel's receive buffer:
    # the default buffer (about 160 requests) would drop most of them
    # before the server's next wake.
    start(lan, applet)
    sock = relay_socket(lan)
    sock.setsockopt(socket.SOL_SOCKET, SO_RCVBUFFORCE, 4 << 20)  # room for all the answers
    total = 600
    burst = [relayed_inform(xid) for xid in range(total)]
    for message in burst:
        sock.sendto(message, (SERVER_IP, 67))
    answered = set()
    while read_answers(sock, answered):
        pass
    assert len(answered) == total, f"{total - len(answered)} of {total} requests lost"


def test_relay_replies_lose_no_requests(lan, applet):
    # A relay keeps 32 INFORMs in flight: every one is answered, none lands
    # on a short-lived reply socket and is dropped with it.
    start(lan, applet)
    sock = relay_socket(lan)
    total, window = 3000, 32
    answered, sent = set(), 0
    deadline = time.monotonic() + 30
    while len(answered) < total and time.monotonic() < deadline:
        while sent < total and sent - len(answered) < window:
            sock.sendto(relayed_inform(sent), (SERVER_IP, 67))
            sent += 1
        if not read_answers(sock, answered):
            break  # nothing more is coming: the rest was lost
    assert len(answered) == total, f"{total - len(answered)} of {total} requests lost"


@not_on_mips("it resolves /proc/self/exe to the path the program was started from")
def test_restart_needs_no_path_to_the_program(lan, applet):
    # Started through a link that is gone before SIGUSR2: the restart must
    # come from the running image, not from argv[0]'s path.
    link = lan.tmp / "gone" / "wdhcpd"
    link.parent.mkdir()
    link.symlink_to(os.path.realpath(applet))
    lan.create_segment()
    srv = Server(lan, str(link), POOL_CONF)
    srv.wait_ready()
    pid = srv.pid()
    link.unlink()
    link.parent.rmdir()
    srv.kill(signal.SIGUSR2)
    time.sleep(0.5)
    srv.wait_ready()
    assert srv.pid() == pid and "errno:" not in srv.output()
    c = ScapyClient(lan, lan.add_host("02:00:00:00:50:1f"))
    dora(c)
