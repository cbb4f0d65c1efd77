"""arping between namespaces of the test's own: kernel peers answer probes
and duplicate-detection probes; a packet socket on the peer's side sees what
arping sends and injects answers the kernel would not give."""
import re
import time

import pytest

from conftest import IS_MIPS, needs_root
from fixtures_net import net, ns_pair, CLIENT_MAC, SERVER_MAC  # noqa: F401 (fixtures)

pytestmark = needs_root

CLIENT, SERVER = "10.8.0.1", "10.8.0.2"
CLIENT_ETHER, SERVER_ETHER = "2:0:0:0:0:c", "2:0:0:0:0:5"  # as ether_ntoa writes them
# The target's address and link address follow the sender's link address
# without a blank: "[2:0:0:0:0:5]for 10.0.0.9 [0:0:0:0:0:0] 1.234ms".
ANSWER = re.compile(r"(Unicast|Broadcast) (reply|request) from ([\d.]+) \[([0-9a-f:]+)\]"
                    r"(?:for ([\d.]+) )?(?:(?:for )?\[([0-9a-f:]+)\])? (\d+\.\d{3})ms$")


@pytest.fixture
def pair(ns_pair):
    net = ns_pair.net
    net.address(ns_pair.client, "eth0", CLIENT + "/24")
    net.address(ns_pair.server, "eth0", SERVER + "/24")
    return ns_pair


def arping(pair, *args, ns=None, timeout=30):
    net = pair.net
    start = time.monotonic()
    r = net.run(ns or pair.client, net.argv_applet("arping", *args), timeout=timeout)
    return r.returncode, r.stdout.decode(), r.stderr.decode(), time.monotonic() - start


def arp_frames(wire, count, timeout=5.0):
    """The next count ARP frames arriving on wire (scapy), as they come."""
    from fixtures_net import load_scapy
    ARP = load_scapy().ARP
    got = []
    deadline = time.monotonic() + timeout
    while len(got) < count and time.monotonic() < deadline:
        f = wire.recv(lambda f: ARP in f, timeout=max(0.05, deadline - time.monotonic()))
        if f is not None:
            got.append(f)
    return got


def test_probe_answered_by_the_kernel_then_unicast(pair):
    wire = pair.net.wire(pair.server, "eth0")
    st, out, err, _ = arping(pair, "-c", "2", "-I", "eth0", SERVER)
    assert (st, err) == (0, "")
    lines = out.splitlines()
    assert lines[0] == f"ARPING to {SERVER} from {CLIENT} via eth0"
    for line in lines[1:3]:
        m = ANSWER.match(line)
        assert m and m.groups()[:4] == ("Unicast", "reply", SERVER, SERVER_ETHER), line
        assert m.group(5) is None and m.group(6) is None
    assert lines[3:] == ["Sent 2 probes (1 broadcast(s))", "Received 2 replies"]
    frames = arp_frames(wire, 2)
    # After the first answer the probes go to the answerer alone.
    for f, to in zip(frames, ("ff:ff:ff:ff:ff:ff", SERVER_MAC)):
        a = f["ARP"]
        assert f.dst == to
        assert (a.op, a.psrc, a.pdst, a.hwsrc, a.hwdst) == (1, CLIENT, SERVER, CLIENT_MAC, to)
    assert len(frames) == 2


def test_broadcast_only_quit_on_first_and_quiet(pair):
    st, out, _, _ = arping(pair, "-b", "-c", "2", SERVER)
    assert st == 0 and out.splitlines()[-2:] == ["Sent 2 probes (2 broadcast(s))", "Received 2 replies"]
    st, out, _, took = arping(pair, "-f", "-c", "5", SERVER)
    assert st == 0 and out.splitlines()[-2:] == ["Sent 1 probes (1 broadcast(s))", "Received 1 reply"]
    assert took < 1.0
    st, out, err, _ = arping(pair, "-q", "-c", "1", SERVER)
    assert (st, out, err) == (0, "", "")


def test_no_answer_counts_and_timeouts(pair):
    # -c 2: two probes, the end one second after the last; -w 1: the end
    # at the first alarm past 1.5 s; -c 0: at once.
    st, out, _, took = arping(pair, "-c", "2", "10.8.0.9")
    assert st == 1 and out.splitlines()[-2:] == ["Sent 2 probes (2 broadcast(s))", "Received 0 reply"]
    assert 1.9 < took < 3.5
    st, out, _, took = arping(pair, "-w", "1", "10.8.0.9")
    assert st == 1 and out.splitlines()[-2:] == ["Sent 2 probes (2 broadcast(s))", "Received 0 reply"]
    assert 1.9 < took < 3.5
    st, out, _, took = arping(pair, "-c", "0", SERVER)
    assert st == 1 and out.splitlines()[-2:] == ["Sent 0 probes (0 broadcast(s))", "Received 0 reply"]
    assert took < 1.0


def test_duplicate_detection(pair):
    net = pair.net
    wire = net.wire(pair.server, "eth0")
    st, out, _, took = arping(pair, "-D", "-c", "2", "-I", "eth0", "10.8.0.77")
    assert st == 0 and out.splitlines() == ["ARPING to 10.8.0.77 from 0.0.0.0 via eth0",
                                            "Sent 2 probes (2 broadcast(s))", "Received 0 reply"]
    probe = arp_frames(wire, 1)[0]["ARP"]
    assert (probe.op, probe.psrc, probe.pdst, probe.hwsrc) == (1, "0.0.0.0", "10.8.0.77", CLIENT_MAC)
    # Two hosts holding one address: the other one answers, the first answer ends the run.
    net.address(pair.client, "eth0", "10.8.0.50/24")
    net.address(pair.server, "eth0", "10.8.0.50/24")
    st, out, _, took = arping(pair, "-D", "-c", "5", "-I", "eth0", "10.8.0.50")
    assert st == 1 and took < 1.0
    m = ANSWER.match(out.splitlines()[1])
    assert m and m.groups()[:4] == ("Unicast", "reply", "10.8.0.50", SERVER_ETHER)
    assert m.group(5) is None and m.group(6) is None
    assert out.splitlines()[-1] == "Received 1 reply"


def test_duplicate_detection_prints_foreign_targets_and_requests(pair):
    from fixtures_net import Ether, ARP
    net = pair.net
    wire = net.wire(pair.server, "eth0")
    other = "02:00:00:00:00:77"

    def run_with(answer):
        p = net.spawn(pair.client, net.argv_applet("arping", "-D", "-c", "3", "10.8.0.60"))
        assert arp_frames(wire, 1), "no probe"
        wire.send(answer)
        return p.wait(timeout=20)

    st, out, _ = run_with(Ether(src=other, dst=CLIENT_MAC) /
                          ARP(op=2, hwsrc=other, psrc="10.8.0.60", hwdst="02:00:00:00:00:99", pdst="0.0.0.0"))
    line = out.decode().splitlines()[1]
    assert st == 1 and re.fullmatch(r"Unicast reply from 10\.8\.0\.60 \[2:0:0:0:0:77\]for \[2:0:0:0:0:99\] "
                                    r"\d+\.\d{3}ms", line), line
    st, out, _ = run_with(Ether(src=other, dst="ff:ff:ff:ff:ff:ff") /
                          ARP(op=1, hwsrc=other, psrc="10.8.0.60", hwdst="00:00:00:00:00:00", pdst="10.8.0.60"))
    lines = out.decode().splitlines()
    assert st == 1
    assert re.fullmatch(r"Broadcast request from 10\.8\.0\.60 \[2:0:0:0:0:77\]for 10\.8\.0\.60 "
                        r"\[0:0:0:0:0:0\] \d+\.\d{3}ms", lines[1]), lines[1]
    assert lines[-1] == "Received 1 reply (1 request(s), 1 broadcast(s))"


def test_unsolicited_and_answer_modes_announce(pair):
    wire = pair.net.wire(pair.server, "eth0")
    for flag, op, hwdst in (("-U", 1, "ff:ff:ff:ff:ff:ff"), ("-A", 2, CLIENT_MAC)):
        st, out, _, took = arping(pair, flag, "-c", "1", CLIENT)
        assert st == 0 and took < 1.0, (flag, out)
        assert out.splitlines()[0] == f"ARPING to {CLIENT} from {CLIENT} via eth0"
        a = arp_frames(wire, 1)[0]["ARP"]
        assert (a.op, a.psrc, a.pdst, a.hwsrc, a.hwdst) == (op, CLIENT, CLIENT, CLIENT_MAC, hwdst), flag


def test_source_choice_and_start_errors(pair):
    net = pair.net
    st, out, _, _ = arping(pair, "-s", CLIENT, "-c", "1", SERVER)
    assert st == 0 and out.startswith(f"ARPING to {SERVER} from {CLIENT} via eth0\n")
    net.exec(pair.client, "ip", "link", "add", "spare0", "type", "veth", "peer", "name", "spare1")
    net.exec(pair.client, "ip", "link", "add", "fifteen-chars-x", "type", "veth", "peer", "name", "spare2")
    cases = [
        (("-I", "sixteen-chars-xx", SERVER), 2, "arping: Interface name `sixteen-chars-xx' must be less than 16\n"),
        (("-I", "fifteen-chars-y", SERVER), 2, "arping: Interface fifteen-chars-y not found\n"),
        (("-I", "fifteen-chars-x", SERVER), 2, "arping: Interface fifteen-chars-x is down\n"),
        (("-I", "spare0", SERVER), 2, "arping: Interface spare0 is down\n"),
        (("-I", "lo", SERVER), 2, "arping: Interface lo is not ARPable\n"),
        (("-D", "-I", "lo", SERVER), 0, "arping: Interface lo is not ARPable\n"),
        (("999.1.1.1",), 2, "arping: invalid or unknown target 999.1.1.1\n"),
        (("-s", "bogus", SERVER), 2, "arping: invalid source address bogus\n"),
        (("-s", "10.8.0.99", SERVER), 2, "arping: bind\n"),
        (("-U", SERVER), 2, "arping: bind\n"),
        ((), 1, "Usage: arping"),
        (("-x", SERVER), 1, "Usage: arping"),
        ((SERVER, "extra"), 1, "Usage: arping"),
    ]
    for args, status, err in cases:
        st, out, e, _ = arping(pair, *args)
        assert st == status, (args, out, e)
        assert err in e, (args, e)
