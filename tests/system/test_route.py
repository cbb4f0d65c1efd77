"""route: the table as the kernel holds it (iproute2 the oracle), adding and
deleting routes, and every refusal."""
import pytest

from conftest import IS_MIPS

from fixtures_netcfg import box  # noqa: F401

HEAD = "Kernel IP routing table\nDestination     Gateway         Genmask         Flags "
HEAD_PLAIN = HEAD + "Metric Ref    Use Iface\n"
HEAD_EXTENDED = HEAD + "  MSS Window  irtt Iface\n"
NAMES = {"hosts": "192.168.1.1 gateway.lan\n",
         "networks": "lan 192.168.1.0\nlabnet 10.0.0.0\n"}


@pytest.fixture
def lan(box):
    box.ip("link", "add", "eth0", "type", "veth", "peer", "name", "eth1")
    box.ip("addr", "add", "192.168.1.10/24", "dev", "eth0")
    box.ip("link", "set", "eth0", "up")
    box.ip("link", "set", "eth1", "up")
    return box


def route_ok(box, *args, **kw):
    r = box.applet("route", *args, **kw)
    assert (r.status, r.stderr) == (0, b""), (args, r)
    return r


def test_add_show_delete(lan):
    route_ok(lan, "add", "-net", "10.0.0.0", "netmask", "255.0.0.0", "gw", "192.168.1.1")
    route_ok(lan, "add", "-host", "10.1.2.3", "eth0")
    route_ok(lan, "add", "default", "gw", "192.168.1.1", "metric", "4")
    route_ok(lan, "add", "-net", "172.16.0.0", "netmask", "255.255.0.0", "dev", "eth0", "metric", "0")
    route_ok(lan, "add", "-net", "172.17.0.0", "netmask", "255.255.0.0", "reject")
    table = lan.routes()
    assert "default via 192.168.1.1 dev eth0 metric 4 \n" in table
    assert "10.0.0.0/8 via 192.168.1.1 dev eth0 \n" in table
    assert "10.1.2.3 dev eth0 scope link \n" in table
    assert "172.16.0.0/16 dev eth0 scope link \n" in table  # metric 0 stays 0
    assert "unreachable 172.17.0.0/16 " in lan.ip("route", "show", "table", "main", "type", "unreachable").stdout

    numeric = route_ok(lan, "-n").stdout.decode()
    assert numeric == HEAD_PLAIN + (
        "0.0.0.0         192.168.1.1     0.0.0.0         UG    4      0        0 eth0\n"
        "10.0.0.0        192.168.1.1     255.0.0.0       UG    0      0        0 eth0\n"
        "10.1.2.3        0.0.0.0         255.255.255.255 UH    0      0        0 eth0\n"
        "172.16.0.0      0.0.0.0         255.255.0.0     U     0      0        0 eth0\n"
        "172.17.0.0      0.0.0.0         255.255.0.0     !     0      0        0 *\n"
        "192.168.1.0     0.0.0.0         255.255.255.0   U     0      0        0 eth0\n")

    named = route_ok(lan, etc=NAMES).stdout.decode()
    assert named == HEAD_PLAIN + (
        "default         gateway.lan     0.0.0.0         UG    4      0        0 eth0\n"
        "labnet          gateway.lan     255.0.0.0       UG    0      0        0 eth0\n"
        "10.1.2.3        *               255.255.255.255 UH    0      0        0 eth0\n"
        "172.16.0.0      *               255.255.0.0     U     0      0        0 eth0\n"
        "172.17.0.0      *               255.255.0.0     !     0      0        0 *\n"
        "lan             *               255.255.255.0   U     0      0        0 eth0\n")

    extended = route_ok(lan, "-n", "-e", "-A", "inet").stdout.decode()
    assert extended.startswith(HEAD_EXTENDED)
    assert "10.0.0.0        192.168.1.1     255.0.0.0       UG        0 0          0 eth0\n" in extended

    route_ok(lan, "del", "default", "gw", "192.168.1.1")
    route_ok(lan, "delete", "-net", "10.0.0.0", "netmask", "255.0.0.0")
    route_ok(lan, "del", "-host", "10.1.2.3")
    table = lan.routes()
    assert "default" not in table and "10.0.0.0/8" not in table and "10.1.2.3" not in table


def test_kernel_refusals(lan):
    route_ok(lan, "add", "-net", "10.6.0.0", "netmask", "255.255.0.0", "gw", "192.168.1.1")
    for args, reason in (
        (["add", "-net", "10.5.0.0", "netmask", "255.255.0.0", "gw", "10.99.0.1"], "Network is unreachable"),
        (["add", "-net", "10.6.0.0", "netmask", "255.255.0.0", "gw", "192.168.1.1"], "File exists"),
        (["del", "-host", "10.8.8.8"], "No such process"),
        (["add", "-host", "10.8.8.8", "nosuch0"], "No such device"),
    ):
        r = lan.applet("route", *args)
        assert r.status == 1, (args, r)
        assert r.stderr.decode() == f"route: SIOC[ADD|DEL]RT: {reason}\n", args


@pytest.mark.parametrize("args,message", [
    (["add", "-host", "10.1.2.3", "netmask", "255.255.255.255"], "netmask 00000000 and host route conflict"),
    (["add", "10.0.0.0", "netmask", "255.0.0.0"], "netmask 00ffffff and host route conflict"),
    (["add", "-net", "10.0.0.0", "netmask", "255.0.255.0"], "bogus netmask 255.0.255.0"),
    (["add", "-net", "10.1.0.0", "netmask", "255.0.0.0"], "netmask and route address conflict"),
    (["add", "-net", "10.0.0.0", "netmask", "255.0.0.0", "gw", "labnet"], "gateway labnet is a NETWORK"),
    (["add", "-net", "nowhere.invalid"], "resolving nowhere.invalid"),
    (["add", "-host", "10.1.2.3", "gw", "nowhere.invalid"], "resolving nowhere.invalid"),
    (["add", "-host", "10.1.2.3", "dev", "abcdefghijklmnop"], "interface name too long: abcdefghijklmnop"),
])
def test_refused_routes(lan, args, message):
    r = lan.applet("route", *args, etc=NAMES)
    assert r.status == 1, r
    assert r.stderr.decode() == f"route: {message}\n"


@pytest.mark.parametrize("args", [
    ["-A", "inet6"], ["flush"], ["add"], ["add", "-net"], ["add", "10.1.2.3", "metric"],
    ["add", "10.1.2.3", "metric", "32767"], ["add", "10.1.2.3", "metric", "-1"], ["add", "10.1.2.3", "mss", "63"],
    ["add", "10.1.2.3", "window", "127"], ["add", "10.1.2.3", "irtt", "x"],
    ["add", "10.1.2.3", "gw", "192.168.1.1", "gw", "192.168.1.2"],
    ["add", "-net", "10.0.0.0", "netmask", "255.0.0.0", "netmask", "255.0.0.0"],
    ["add", "10.1.2.3", "dev", "eth0", "dev", "eth0"], ["add", "10.1.2.3", "eth0", "eth1"],
])
def test_usage(lan, args):
    r = lan.applet("route", *args)
    assert r.status == 1, r
    assert b"Usage" in r.stderr or b"usage" in r.stderr, r
    assert "10.1.2.3" not in lan.routes()


def test_metric_bounds_and_options(lan):
    route_ok(lan, "add", "-host", "10.1.2.4", "metric", "32766", "mss", "1400", "window", "65535", "irtt", "30",
             "dev", "eth0")
    table = lan.ip("route", "show", "10.1.2.4").stdout  # the kernel keeps the mss less 40 header bytes
    assert "metric 32766" in table and "advmss 1360" in table and "window 65535" in table, table
    # The routing table reads its metric unsigned.
    route_ok(lan, "add", "-host", "10.1.2.5", "dev", "eth0")
    lan.ip("route", "replace", "10.1.2.5", "dev", "eth0", "metric", "4294967295")
    assert "4294967295 0        0 eth0\n" in route_ok(lan, "-n").stdout.decode()


ROUTE_HEAD = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"


def test_table_fixture(lan):
    # Routes that are not up are not shown; odd flags show their letters.
    table = ROUTE_HEAD + (
        "eth0\t0000000A\t0101A8C0\t0003\t2\t17\t7\t000000FF\t0\t0\t0\n"
        "eth0\t0000010A\t00000000\t0000\t0\t0\t0\t00FFFFFF\t0\t0\t0\n"
        "eth0\t0302010A\t0101A8C0\t0037\t0\t0\t0\tFFFFFFFF\t0\t0\t0\n")
    r = route_ok(lan, "-n", proc={"route": table})
    assert r.stdout.decode() == HEAD_PLAIN + (
        "10.0.0.0        192.168.1.1     255.0.0.0       UG    7      2       17 eth0\n"
        "10.1.2.3        192.168.1.1     255.255.255.255 UGHDM 0      0        0 eth0\n")

    if not IS_MIPS:  # qemu-user rewrites the table for the guest: it drops a short line, adds a header
        for text in (ROUTE_HEAD + "eth0\t0000000A\t0101A8C0\n", ""):
            r = lan.applet("route", "-n", proc={"route": text})
            assert r.status == 1 and r.stderr == b"route: fscanf\n", r
    r = lan.applet("route", proc={})
    assert r.status == 1 and r.stderr.startswith(b"route: /proc/net/route: No such file"), r
