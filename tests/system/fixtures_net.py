"""A test network of namespaces for the DHCP suites.

Each test gets namespaces of its own (unique names, IPv6 off), joined by veth
pairs or a bridge, and removed with every process still inside them when the
test ends. Wire opens a packet socket inside a namespace to inject frames
built with scapy and to capture what the programs send. Programs run inside a
namespace with net.run(ns, argv) / net.spawn(ns, argv).

Import in a test file:  from fixtures_net import net, ns_pair, driver  # noqa
"""
import ctypes
import itertools
import logging
import os
import select
import signal
import socket
import subprocess
import time
from contextlib import contextmanager
from pathlib import Path

import pytest

from conftest import BIN, IS_ROOT

logging.getLogger("scapy.runtime").setLevel(logging.ERROR)
from scapy.all import ARP, BOOTP, DHCP, IP, UDP, Ether  # noqa: E402,F401

ETH_P_ALL = 0x0003
CLONE_NEWNET = 0x40000000
_libc = ctypes.CDLL(None, use_errno=True)
_counter = itertools.count()

DRIVER = Path(os.environ.get("OMBRIX_DHCP_DRIVER", BIN.parent / "tests" / "system" / "dhcp_driver"))


def _ip(*args, check=True):
    return subprocess.run(["ip", *args], check=check, capture_output=True, text=True, timeout=20)


@contextmanager
def in_netns(name):
    """Switches this thread into namespace `name`; sockets made inside stay there."""
    own = os.open("/proc/thread-self/ns/net", os.O_RDONLY)
    target = os.open(f"/run/netns/{name}", os.O_RDONLY)
    try:
        if _libc.setns(target, CLONE_NEWNET) != 0:
            raise OSError(ctypes.get_errno(), "setns")
        yield
    finally:
        _libc.setns(own, CLONE_NEWNET)
        os.close(own)
        os.close(target)


class Wire:
    """A packet socket on one interface of a namespace."""

    def __init__(self, ns, ifname):
        with in_netns(ns):
            self.sock = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(ETH_P_ALL))
            self.sock.bind((ifname, 0))
        self.sock.setblocking(False)

    def send(self, frame):
        self.sock.send(bytes(frame))

    def recv(self, match=lambda f: True, timeout=5.0):
        """The first incoming frame (as scapy Ether) for which match is true, or None."""
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            ready, _, _ = select.select([self.sock], [], [], left)
            if not ready:
                return None
            data, addr = self.sock.recvfrom(4096)
            if addr[2] == socket.PACKET_OUTGOING:
                continue
            frame = Ether(data)
            frame.raw_bytes = data
            if match(frame):
                return frame

    def close(self):
        self.sock.close()


class Proc:
    """A program running in a namespace, with its standard output read by line."""

    def __init__(self, popen):
        self.popen = popen
        self._buf = b""

    def line(self, timeout=10.0):
        deadline = time.monotonic() + timeout
        while b"\n" not in self._buf:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError(f"no line; so far {self._buf!r}")
            ready, _, _ = select.select([self.popen.stdout], [], [], left)
            if ready:
                chunk = os.read(self.popen.stdout.fileno(), 4096)
                if not chunk:
                    raise EOFError(f"program ended; rest {self._buf!r}")
                self._buf += chunk
        head, self._buf = self._buf.split(b"\n", 1)
        return head.decode()

    def wait(self, timeout=20):
        out, err = self.popen.communicate(timeout=timeout)
        return self.popen.returncode, self._buf + (out or b""), err or b""


class Net:
    def __init__(self, links_dir):
        self.links_dir = links_dir
        self.namespaces = []
        self.procs = []
        self.wires = []

    def add_ns(self, role="ns"):
        name = f"omx-{os.getpid()}-{next(_counter)}-{role}"[:40]
        _ip("netns", "add", name)
        self.namespaces.append(name)
        self.exec(name, "sysctl", "-q", "-w", "net.ipv6.conf.all.disable_ipv6=1",
                  "net.ipv6.conf.default.disable_ipv6=1")
        self.exec(name, "ip", "link", "set", "lo", "up")
        return name

    def exec(self, ns, *argv, check=True):
        return subprocess.run(["ip", "netns", "exec", ns, *map(str, argv)], check=check,
                              capture_output=True, timeout=30)

    def veth(self, ns_a, if_a, ns_b, if_b, mac_a=None, mac_b=None):
        """Joins two namespaces with a veth pair; both ends up, without addresses."""
        _ip("-n", ns_a, "link", "add", if_a, "type", "veth", "peer", "name", if_b, "netns", ns_b)
        for ns, ifname, mac in ((ns_a, if_a, mac_a), (ns_b, if_b, mac_b)):
            if mac:
                _ip("-n", ns, "link", "set", ifname, "address", mac)
            self._no_ipv6(ns, ifname)
            _ip("-n", ns, "link", "set", ifname, "up")

    def bridge(self, ns, name, members):
        """A bridge in ns over existing interfaces of ns."""
        _ip("-n", ns, "link", "add", name, "type", "bridge")
        self._no_ipv6(ns, name)
        for member in members:
            _ip("-n", ns, "link", "set", member, "master", name)
        _ip("-n", ns, "link", "set", name, "up")

    def lan(self, count, macs=()):
        """count host namespaces, each with eth0 on bridge br0 of a switch namespace.

        Returns (switch_ns, [host_ns, ...]); host i gets macs[i] when given."""
        switch = self.add_ns("sw")
        hosts, ports = [], []
        for i in range(count):
            host = self.add_ns(f"h{i}")
            self.veth(host, "eth0", switch, f"port{i}", macs[i] if i < len(macs) else None)
            hosts.append(host)
            ports.append(f"port{i}")
        self.bridge(switch, "br0", ports)
        return switch, hosts

    def address(self, ns, ifname, cidr):
        _ip("-n", ns, "addr", "add", cidr, "dev", ifname)

    def mac(self, ns, ifname):
        return self.exec(ns, "cat", f"/sys/class/net/{ifname}/address").stdout.decode().strip()

    def wire(self, ns, ifname):
        w = Wire(ns, ifname)
        self.wires.append(w)
        return w

    def argv_applet(self, name, *args):
        return [str(self.links_dir / name), *map(str, args)]

    def spawn(self, ns, argv, env=None, **kw):
        """Starts argv inside ns with standard output piped; ended at teardown."""
        popen = subprocess.Popen(["ip", "netns", "exec", ns, *map(str, argv)], stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, env=env, **kw)
        proc = Proc(popen)
        self.procs.append(proc)
        return proc

    def run(self, ns, argv, env=None, timeout=20, **kw):
        return subprocess.run(["ip", "netns", "exec", ns, *map(str, argv)], capture_output=True,
                              env=env, timeout=timeout, **kw)

    def _no_ipv6(self, ns, ifname):
        self.exec(ns, "sysctl", "-q", "-w", f"net.ipv6.conf.{ifname}.disable_ipv6=1", check=False)

    def teardown(self):
        for w in self.wires:
            w.close()
        for proc in self.procs:
            if proc.popen.poll() is None:
                proc.popen.kill()
            try:
                proc.popen.communicate(timeout=5)
            except subprocess.TimeoutExpired:
                pass
        for ns in self.namespaces:
            # Daemons that detached are still inside; they are ours alone.
            pids = _ip("netns", "pids", ns, check=False).stdout.split()
            for pid in pids:
                if int(pid) > 1:
                    try:
                        os.kill(int(pid), signal.SIGKILL)
                    except ProcessLookupError:
                        pass
            _ip("netns", "del", ns, check=False)


@pytest.fixture
def net(links_dir):
    if not IS_ROOT:
        pytest.skip("needs root for network namespaces")
    n = Net(links_dir)
    try:
        yield n
    finally:
        n.teardown()


CLIENT_MAC = "02:00:00:00:00:0c"
SERVER_MAC = "02:00:00:00:00:05"


class Pair:
    """Two namespaces, client and server, each with eth0 on one veth pair."""

    def __init__(self, net):
        self.net = net
        self.client = net.add_ns("c")
        self.server = net.add_ns("s")
        net.veth(self.client, "eth0", self.server, "eth0", CLIENT_MAC, SERVER_MAC)
        self.client_mac = CLIENT_MAC
        self.server_mac = SERVER_MAC


@pytest.fixture
def ns_pair(net):
    return Pair(net)


@pytest.fixture
def driver():
    if not DRIVER.exists():
        pytest.skip(f"test driver not built: {DRIVER}")
    return DRIVER
