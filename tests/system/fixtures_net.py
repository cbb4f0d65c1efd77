"""Network namespaces for the DHCP suites.

Netns holds a namespace with a sleeping `unshare` process (nothing is created
under /run, no mount is touched); programs enter it with nsenter and sockets
are made in it by setns on /proc/PID/ns/net. On top of it, Net gives each test
namespaces of its own (IPv6 off), joined by veth pairs or a bridge, and ends
every process still inside them when the test ends. Wire opens a packet socket
inside a namespace to inject frames built with scapy and to capture what the
programs send. Programs run inside a namespace with net.run(ns, argv) /
net.spawn(ns, argv).

Import in a test file:  from fixtures_net import net, ns_pair, driver  # noqa
"""
import ctypes
import logging
import os
import select
import signal
import socket
import subprocess
import time
from pathlib import Path

import pytest

from conftest import BIN, IS_ROOT

ETH_P_ALL = 0x0003
CLONE_NEWNET = 0x40000000
_libc = ctypes.CDLL(None, use_errno=True)
_SCAPY_NAMES = ("ARP", "BOOTP", "DHCP", "IP", "UDP", "Ether")

DRIVER = Path(os.environ.get("OMBRIX_DHCP_DRIVER", BIN.parent / "tests" / "system" / "dhcp_driver"))


def load_scapy():
    # Loaded on first use: the scripted DHCP server imports this module for
    # Netns alone and should start quickly.
    logging.getLogger("scapy.runtime").setLevel(logging.ERROR)
    import scapy.all
    return scapy.all


def __getattr__(name):
    if name in _SCAPY_NAMES:
        return getattr(load_scapy(), name)
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


def ns_socket(pid, family, kind, proto=0):
    """A socket made inside the network namespace of process pid."""
    own = os.open("/proc/thread-self/ns/net", os.O_RDONLY)
    target = os.open(f"/proc/{pid}/ns/net", os.O_RDONLY)
    try:
        if _libc.setns(target, CLONE_NEWNET) != 0:
            raise OSError(ctypes.get_errno(), "setns")
        return socket.socket(family, kind, proto)
    finally:
        _libc.setns(own, CLONE_NEWNET)
        os.close(own)
        os.close(target)


class Netns:
    """A network namespace (with its own IPC namespace when ipc) held by a sleeper."""

    def __init__(self, ipc=False):
        self.ipc = ipc
        flags = ["--net"] + (["--ipc"] if ipc else [])
        self.holder = subprocess.Popen(["unshare", *flags, "--", "sleep", "infinity"])
        self.pid = self.holder.pid
        own = os.readlink("/proc/self/ns/net")
        self.inode = own
        for _ in range(500):
            try:
                self.inode = os.readlink(f"/proc/{self.pid}/ns/net")
            except FileNotFoundError:
                pass
            if self.inode != own or self.holder.poll() is not None:
                break
            time.sleep(0.01)
        if self.inode == own:
            # Never scan for (and kill) the processes of this machine's own namespace.
            self.holder.kill()
            self.holder.wait(timeout=10)
            raise RuntimeError("unshare did not make a network namespace")
        self.run(["sysctl", "-q", "-w", "net.ipv6.conf.all.disable_ipv6=1",
                  "net.ipv6.conf.default.disable_ipv6=1"])
        self.run(["ip", "link", "set", "lo", "up"])

    def cmd(self, argv):
        return ["nsenter", "-t", str(self.pid), "-n"] + (["-i"] if self.ipc else []) + ["--", *map(str, argv)]

    def run(self, argv, check=True, **kw):
        return subprocess.run(self.cmd(argv), check=check, capture_output=True, text=True, timeout=30, **kw)

    def spawn(self, argv, **kw):
        return subprocess.Popen(self.cmd(argv), **kw)

    def socket(self, family, kind, proto=0):
        return ns_socket(self.pid, family, kind, proto)

    def pids(self):
        found = []
        for d in os.listdir("/proc"):
            if d.isdigit() and int(d) != self.pid:
                try:
                    if os.readlink(f"/proc/{d}/ns/net") == self.inode:
                        found.append(int(d))
                except OSError:
                    pass
        return found

    def close(self):
        # A daemon may fork while it is being killed: scan again until none is left.
        for _ in range(50):
            pids = self.pids()
            if not pids:
                break
            for pid in pids:
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            time.sleep(0.02)
        self.holder.kill()
        self.holder.wait(timeout=10)


def recv_frame(sock, match, timeout):
    """The first incoming frame on packet socket sock (as scapy Ether, its bytes
    in raw_bytes) for which match is true, or None after timeout seconds."""
    deadline = time.monotonic() + timeout
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            return None
        ready, _, _ = select.select([sock], [], [], left)
        if not ready:
            return None
        data, addr = sock.recvfrom(4096)
        if addr[2] == socket.PACKET_OUTGOING:
            continue
        frame = load_scapy().Ether(data)
        frame.raw_bytes = data
        if match(frame):
            return frame


class Wire:
    """A packet socket on one interface of a namespace."""

    def __init__(self, ns, ifname):
        self.sock = ns.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(ETH_P_ALL))
        self.sock.bind((ifname, 0))
        self.sock.setblocking(False)

    def send(self, frame):
        self.sock.send(bytes(frame))

    def recv(self, match=lambda f: True, timeout=5.0):
        """The first incoming frame (as scapy Ether) for which match is true, or None."""
        return recv_frame(self.sock, match, timeout)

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
    """The namespaces of one test; a namespace handle is a Netns."""

    def __init__(self, links_dir):
        self.links_dir = links_dir
        self.namespaces = []
        self.procs = []
        self.wires = []

    def add_ns(self, role="ns"):
        ns = Netns()
        ns.role = role
        self.namespaces.append(ns)
        return ns

    def exec(self, ns, *argv, check=True):
        return subprocess.run(ns.cmd(argv), check=check, capture_output=True, timeout=30)

    def veth(self, ns_a, if_a, ns_b, if_b, mac_a=None, mac_b=None):
        """Joins two namespaces with a veth pair; both ends up, without addresses."""
        self.exec(ns_a, "ip", "link", "add", if_a, "type", "veth", "peer", "name", if_b, "netns", ns_b.pid)
        for ns, ifname, mac in ((ns_a, if_a, mac_a), (ns_b, if_b, mac_b)):
            if mac:
                self.exec(ns, "ip", "link", "set", ifname, "address", mac)
            self._no_ipv6(ns, ifname)
            self.exec(ns, "ip", "link", "set", ifname, "up")

    def bridge(self, ns, name, members):
        """A bridge in ns over existing interfaces of ns."""
        self.exec(ns, "ip", "link", "add", name, "type", "bridge")
        self._no_ipv6(ns, name)
        for member in members:
            self.exec(ns, "ip", "link", "set", member, "master", name)
        self.exec(ns, "ip", "link", "set", name, "up")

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
        self.exec(ns, "ip", "addr", "add", cidr, "dev", ifname)

    def mac(self, ns, ifname):
        # /sys/class/net is the host's here (no remount as `ip netns exec` does): ask the kernel.
        return self.exec(ns, "ip", "-br", "link", "show", "dev", ifname).stdout.decode().split()[2]

    def wire(self, ns, ifname):
        w = Wire(ns, ifname)
        self.wires.append(w)
        return w

    def argv_applet(self, name, *args):
        return [str(self.links_dir / name), *map(str, args)]

    def spawn(self, ns, argv, env=None, **kw):
        """Starts argv inside ns with standard output piped; ended at teardown."""
        popen = ns.spawn(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env, **kw)
        proc = Proc(popen)
        self.procs.append(proc)
        return proc

    def run(self, ns, argv, env=None, timeout=20, **kw):
        return subprocess.run(ns.cmd(argv), capture_output=True, env=env, timeout=timeout, **kw)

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
        # Daemons that detached are still inside; they are ours alone.
        for ns in self.namespaces:
            ns.close()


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
