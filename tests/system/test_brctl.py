"""brctl against the kernel's bridge in namespaces of the test's own, with
veth ports; `ip -d link`, `bridge link` and `bridge fdb` say what the kernel
holds. Under qemu-user the bridge ioctls are not translated, so the cases
that need the kernel's answers skip there."""
import json
import re
import time

import pytest

from conftest import IS_MIPS, needs_root
from fixtures_net import net  # noqa: F401 (fixture)

pytestmark = needs_root
kernel = pytest.mark.skipif(IS_MIPS, reason="qemu-user: bridge ioctls fail with ENOSYS")

USAGE_HEAD = "Ombrix v"


class Box:
    """One namespace with brctl and the oracles."""

    def __init__(self, net):
        self.net = net
        self.ns = net.add_ns("br")

    def brctl(self, *args):
        r = self.net.run(self.ns, self.net.argv_applet("brctl", *args))
        return r.returncode, r.stdout.decode(), r.stderr.decode()

    def ip(self, *args):
        return self.net.exec(self.ns, "ip", *args).stdout.decode()

    def link(self, name):
        return json.loads(self.ip("-j", "-d", "link", "show", "dev", name))[0]

    def bridge_data(self, name):
        return self.link(name)["linkinfo"]["info_data"]

    def veth(self, a, b):
        self.ip("link", "add", a, "type", "veth", "peer", "name", b)

    def names(self):
        return {l["ifname"] for l in json.loads(self.ip("-j", "link", "show"))}

    def brport(self, port):
        return json.loads(self.ip("-j", "-d", "link", "show", "dev", port))[0]["linkinfo"]["info_slave_data"]


@pytest.fixture
def box(net):
    return Box(net)


def test_usage_and_argument_errors(box):
    cases = [
        ((), 1, None, USAGE_HEAD),
        (("frobnicate",), 1, None, "never heard of command [frobnicate]\n" + USAGE_HEAD),
        (("addif",), 1, None, "this option requires a bridge name as argument\n"),
        (("addif", "nobr0", "eth0"), 1, None, "bridge nobr0 doesn't exist!\n"),
        (("show", "extra"), 1, None, "incorrect number of arguments for command\n"),
        (("addbr",), 1, None, "incorrect number of arguments for command\n"),
    ]
    for args, status, out, err in cases:
        st, o, e = box.brctl(*args)
        assert st == status, (args, o, e)
        assert e.startswith(err), (args, e)
        assert (USAGE_HEAD in e) == (err.endswith(USAGE_HEAD)), (args, e)
        if USAGE_HEAD in e:
            assert "\nUsage: brctl COMMAND [OPTIONS]\n" in e
        assert o == "", (args, o)


@kernel
def test_addbr_delbr(box):
    assert box.brctl("addbr", "br0")[0] == 0
    assert box.brctl("addbr", "br1")[0] == 0
    assert box.link("br0")["linkinfo"]["info_kind"] == "bridge"
    assert box.brctl("addbr", "br0") == (0, "", "device br0 already exists; can't create bridge with the same name\n")
    assert box.brctl("addbr", "lo") == (0, "", "device lo already exists; can't create bridge with the same name\n")
    # A name the kernel would cut to 15 characters names another device.
    st, _, err = box.brctl("addbr", "br0123456789abcdef")
    assert st == 1 and err.startswith("br_add_bridge: ")
    assert not any(n.startswith("br0123") for n in box.names())
    assert box.brctl("delbr", "nobr9") == (0, "", "bridge nobr9 doesn't exist; can't delete it\n")
    box.ip("link", "set", "br1", "up")
    assert box.brctl("delbr", "br1") == (0, "", "bridge br1 is still up; can't delete it\n")
    assert "br1" in box.names()
    # A bridge that is down goes with its ports released.
    box.veth("v0", "v1")
    box.ip("link", "set", "v0", "master", "br0")
    assert box.brctl("delbr", "br0") == (0, "", "")
    assert "br0" not in box.names()
    assert "master" not in box.link("v0")
    st, _, err = box.brctl("delbr", "eth0-but-far-too-long")
    assert st == 1 and err.startswith("br_del_bridge: ")


@kernel
def test_addif_delif(box):
    for b in ("br0", "br1"):
        box.brctl("addbr", b)
    box.veth("v0", "v1")
    assert box.brctl("addif", "br0", "v0") == (0, "", "")
    assert box.link("v0")["master"] == "br0"
    cases = [
        (("addif", "br1", "v0"), "device v0 is already a member of a bridge; can't enslave it to bridge br1.\n"),
        (("addif", "br0", "br1"),
         "device br1 is a bridge device itself; can't enslave a bridge device to a bridge device.\n"),
        (("addif", "br0", "nosuch0"), "interface nosuch0 does not exist!\n"),
        (("delif", "br0", "nosuch0"), "interface nosuch0 does not exist!\n"),
        (("delif", "br0", "v1"), "device v1 is not a slave of br0\n"),
        (("delif", "br1", "v0"), "device v0 is not a slave of br1\n"),
    ]
    for args, err in cases:
        assert box.brctl(*args) == (0, "", err), args
    assert box.link("v0")["master"] == "br0"
    assert box.brctl("delif", "br0", "v0") == (0, "", "")
    assert "master" not in box.link("v0")


def id_text(ip_id):
    """ip's "8000.a6:81:28:18:5c:6" as brctl prints it."""
    prio, mac = ip_id.split(".")
    return prio.rjust(4, "0") + "." + "".join(p.rjust(2, "0") for p in mac.split(":"))


def bridge_id(box, name):
    return id_text(box.bridge_data(name)["bridge_id"])


@kernel
def test_show_lists_bridges_newest_first_with_ports_in_port_order(box):
    for b in ("br0", "br1", "br2"):
        box.brctl("addbr", b)
    for a, b in (("v0", "w0"), ("v1", "w1"), ("v2", "w2")):
        box.veth(a, b)
    # Port numbers follow the order of enslaving: w-ports first.
    for port in ("v2", "v0", "v1"):
        assert box.brctl("addif", "br0", port)[0] == 0
    box.brctl("addif", "br2", "w0")
    box.brctl("stp", "br2", "on")
    st, out, err = box.brctl("show")
    assert (st, err) == (0, "")
    order = sorted(("v0", "v1", "v2"), key=lambda p: int(box.brport(p)["no"], 16))
    expect = ("bridge name\tbridge id\t\tSTP enabled\tinterfaces\n"
              f"br2\t\t{bridge_id(box, 'br2')}\tyes\t\tw0\n"
              f"br1\t\t{bridge_id(box, 'br1')}\tno\t\t\n"
              f"br0\t\t{bridge_id(box, 'br0')}\tno\t\t{order[0]}\n"
              f"\t\t\t\t\t\t\t{order[1]}\n\t\t\t\t\t\t\t{order[2]}\n")
    assert out == expect
    assert order == ["v2", "v0", "v1"]


@kernel
def test_setters_read_back_through_the_kernel(box):
    box.brctl("addbr", "br0")
    box.veth("v0", "v1")
    box.brctl("addif", "br0", "v0")
    ok = [
        (("stp", "br0", "on"), lambda: box.bridge_data("br0")["stp_state"] == 1),
        (("setfd", "br0", "4"), lambda: box.bridge_data("br0")["forward_delay"] == 400),
        (("sethello", "br0", "1.5"), lambda: box.bridge_data("br0")["hello_time"] == 150),
        (("setmaxage", "br0", "10"), lambda: box.bridge_data("br0")["max_age"] == 1000),
        (("setageing", "br0", "120.5"), lambda: box.bridge_data("br0")["ageing_time"] == 12050),
        (("setbridgeprio", "br0", "0x1000"), lambda: box.bridge_data("br0")["priority"] == 4096),
        (("setpathcost", "br0", "v0", "77"), lambda: box.brport("v0")["cost"] == 77),
        (("setportprio", "br0", "v0", "010"), lambda: box.brport("v0")["priority"] == 8),
        (("stp", "br0", "On"), lambda: box.bridge_data("br0")["stp_state"] == 0),
        (("stp", "br0", "yes"), lambda: box.bridge_data("br0")["stp_state"] == 1),
        (("stp", "br0", "no"), lambda: box.bridge_data("br0")["stp_state"] == 0),
        (("stp", "br0", "1"), lambda: box.bridge_data("br0")["stp_state"] == 1),
        (("stp", "br0", "off"), lambda: box.bridge_data("br0")["stp_state"] == 0),
    ]
    for args, check in ok:
        assert box.brctl(*args) == (0, "", ""), args
        assert check(), args
    settings = ("stp_state", "forward_delay", "hello_time", "max_age", "ageing_time", "priority")
    before = {k: box.bridge_data("br0")[k] for k in settings}
    refused = [
        (("sethello", "br0", "0.5"), "br_set_bridge_hello_time: Numerical result out of range\n"),
        (("setmaxage", "br0", "100"), "br_set_bridge_max_age: Numerical result out of range\n"),
        (("setpathcost", "br0", "v0", "70000"), "br_set_path_cost: Numerical result out of range\n"),
        (("setportprio", "br0", "v0", "64"), "br_set_port_priority: Numerical result out of range\n"),
        (("setfd", "br0", "-1"), "invalid time -1\n"),
        (("setageing", "br0", "nan"), "invalid time nan\n"),
        (("setmaxage", "br0", "inf"), "invalid time inf\n"),
        (("setageing", "br0", "soon"), "invalid time soon\n"),
        (("setbridgeprio", "br0", "high"), "invalid number high\n"),
        # The kernel no longer keeps a collection interval.
        (("setgcint", "br0", "4"), "br_set_gc_interval: Operation not supported\n"),
    ]
    for args, err in refused:
        assert box.brctl(*args) == (1, "", err), args
    assert {k: box.bridge_data("br0")[k] for k in settings} == before
    assert box.brport("v0")["cost"] == 77 and box.brport("v0")["priority"] == 8
    assert box.brctl("setpathcost", "br0", "v1", "5") == (1, "", "can't find port v1 in bridge br0\n")
    assert box.brctl("setportprio", "br0", "nosuch0", "5") == (1, "", "can't find port nosuch0 in bridge br0\n")


@kernel
def test_every_port_of_a_bridge_with_more_than_256(box):
    box.brctl("addbr", "br0")
    ports = [f"p{i}" for i in range(300)]
    batch = "".join(f"link add {p} type veth peer name q{p}\nlink set {p} master br0\n" for p in ports)
    box.net.exec(box.ns, "sh", "-c", f"printf '{batch}' | ip -batch -")
    st, out, err = box.brctl("show")
    assert (st, err) == (0, "")
    listed = [line.split()[-1] for line in out.splitlines()[1:]]
    assert sorted(listed) == sorted(ports)
    last = max(ports, key=lambda p: int(box.brport(p)["no"], 16))
    assert int(box.brport(last)["no"], 16) > 256
    assert box.brctl("setportprio", "br0", last, "9") == (0, "", "")
    assert box.brport(last)["priority"] == 9


TIMER = r" +\d+\.\d\d"


@kernel
def test_showstp(box):
    box.brctl("addbr", "br0")
    assert box.brctl("showstp", "br0") == (0, "br0\n STP is disabled for this interface\n", "")
    box.veth("v0", "v1")
    box.veth("v2", "v3")
    box.brctl("addif", "br0", "v0")
    box.brctl("addif", "br0", "v2")
    box.ip("link", "set", "v0", "up")
    box.ip("link", "set", "v1", "up")
    box.brctl("stp", "br0", "on")
    box.brctl("setpathcost", "br0", "v2", "33")
    box.brctl("setbridgeprio", "br0", "4096")
    st, out, err = box.brctl("showstp", "br0")
    assert (st, err) == (0, "")
    bid = bridge_id(box, "br0")
    lines = out.split("\n")
    assert lines[0] == "br0"
    assert lines[1] == f" bridge id\t\t{bid}"
    assert lines[2] == f" designated root\t{bid}"
    assert lines[3] == " root port\t\t   0\t\t\tpath cost\t\t   0"
    assert re.fullmatch(rf" max age\t\t{TIMER}\t\t\tbridge max age\t\t{TIMER}", lines[4])
    assert lines[4].startswith(" max age\t\t  20.00")
    assert re.fullmatch(rf" ageing time\t\t 300.00\t\t\tgc interval\t\t{TIMER}", lines[7])
    assert lines[10].startswith(" flags\t\t\t") and lines[11:13] == ["", ""]
    blocks = "\n".join(lines[13:]).split("\n\n")
    ports = {b.split(" ")[0]: b for b in blocks if b}
    assert set(ports) == {"v0", "v2"}
    for name, cost, state in (("v0", None, None), ("v2", 33, "disabled")):
        slave = box.brport(name)
        block = ports[name].split("\n")
        assert block[0] == "%s (%d)" % (name, int(slave["no"], 16))
        assert block[1] == " port id\t\t%s\t\t\tstate\t\t\t%s" % (slave["id"][2:].rjust(4, "0"),
                                                                  state or slave["state"])
        assert block[2] == f" designated root\t{id_text(slave['root_id'])}\tpath cost\t\t{slave['cost']:4d}"
        assert block[3].startswith(f" designated bridge\t{id_text(slave['bridge_id'])}\tmessage age timer\t")
        if cost is not None:
            assert slave["cost"] == cost
    # Port blocks follow in port order.
    assert list(ports) == sorted(ports, key=lambda p: int(box.brport(p)["no"], 16))


@kernel
def test_showmacs_reads_the_whole_database_and_sorts_once(box, net):
    # Two hosts on br0; h0 sends from 300 source addresses, more than the
    # kernel hands out in one read.
    h0, h1 = net.add_ns("h0"), net.add_ns("h1")
    net.veth(h0, "eth0", box.ns, "p0", "02:00:00:00:01:00", "02:00:00:00:0a:00")
    net.veth(h1, "eth0", box.ns, "p1", "02:00:00:00:01:01", "02:00:00:00:0a:01")
    box.brctl("addbr", "br0")
    box.brctl("addif", "br0", "p0")
    box.brctl("addif", "br0", "p1")
    box.ip("link", "set", "br0", "up")
    for _ in range(100):
        links = json.loads(net.exec(box.ns, "bridge", "-j", "link", "show").stdout.decode())
        if all(l.get("state") == "forwarding" for l in links) and len(links) == 2:
            break
        time.sleep(0.05)
    from fixtures_net import Ether, IP, UDP
    wire = net.wire(h0, "eth0")
    sources = ["02:%02x:%02x:00:00:%02x" % ((i * 37) % 256, i // 256, i % 7) for i in range(300)]
    for src in sources:
        wire.send(Ether(src=src, dst="02:00:00:00:01:01") / IP(src="10.9.0.1", dst="10.9.0.2") / UDP(dport=9))
    fdb = []
    for _ in range(100):
        fdb = json.loads(net.exec(box.ns, "bridge", "-j", "fdb", "show", "br", "br0").stdout.decode())
        if sum(1 for e in fdb if e["mac"] in sources) == 300:
            break
        time.sleep(0.05)
    learned = {e["mac"] for e in fdb if "permanent" not in e.get("state", "")}
    assert set(sources) <= learned
    st, out, err = box.brctl("showmacs", "br0")
    assert (st, err) == (0, "")
    lines = out.split("\n")
    assert lines[0] == "port\tmac addr\t\tlocal\tageing timer" and lines[-1] == ""
    rows = [re.fullmatch(r"( {0,2}\d+)\t([0-9a-f:]{17})\t(yes|no)\t\t( +\d+\.\d\d)", l) for l in lines[1:-1]]
    assert all(rows), lines
    macs = [r.group(2) for r in rows]
    assert macs == sorted(macs)
    p0 = int(box.brport("p0")["no"], 16)
    p1 = int(box.brport("p1")["no"], 16)
    by_mac = {r.group(2): r for r in rows}
    for src in sources:
        r = by_mac[src]
        assert int(r.group(1)) == p0 and r.group(3) == "no" and float(r.group(4)) < 20
    assert by_mac["02:00:00:00:0a:00"].group(3) == "yes"
    assert int(by_mac["02:00:00:00:0a:01"].group(1)) == p1
    assert float(by_mac["02:00:00:00:0a:01"].group(4)) == 0.0
    # Every unicast entry of the kernel's own list is there once.
    kernel_macs = {e["mac"] for e in fdb if "self" not in e["flags"]}
    assert set(macs) == kernel_macs and len(macs) == len(set(macs))
