"""A LAN for the DHCP server's tests.

The server namespace (network + IPC, held by a sleeper; nothing under /run)
has the LAN bridge br0 at 192.168.50.1/24 and, in its IPC namespace, the
shared segment 47 that the tests read back. Host namespaces hang on the
bridge by veth pairs; in them scapy clients (packet sockets), real DHCP
clients, a squatter or a relay agent run.

The server is started under a reaper (this file run as a program), so that
the exit status of the detached daemon is seen too.

Import in a test file:  from fixtures_wdhcpd import lan, Lan, Server, ScapyClient  # noqa
"""
import ctypes
import os
import select
import signal
import socket
import struct
import subprocess
import sys
import time
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

from fixtures_net import ETH_P_ALL, Netns, load_scapy, recv_frame  # noqa: E402

SERVER_IP = "192.168.50.1"
SERVER_MAC = "02:00:00:00:50:01"
PY = "/usr/bin/python3"


class Lan:
    def __init__(self, tmp):
        self.tmp = Path(tmp)
        self.srv = Netns(ipc=True)
        self.hosts = []
        self.servers = []
        self.sockets = []
        # A fixed bridge MAC, as on the device: otherwise it follows the ports.
        for argv in (["ip", "link", "add", "br0", "address", SERVER_MAC, "type", "bridge"],
                     ["sysctl", "-q", "-w", "net.ipv6.conf.br0.disable_ipv6=1"],
                     ["ip", "addr", "add", f"{SERVER_IP}/24", "dev", "br0"],
                     ["ip", "link", "set", "br0", "up"]):
            self.srv.run(argv)

    def add_host(self, mac, addr=None):
        """A host namespace with eth0 (mac) on the bridge; addr like "192.168.50.9"."""
        h = Netns()
        port = f"p{len(self.hosts)}"
        h.run(["ip", "link", "add", "eth0", "address", mac, "type", "veth", "peer", "name", port,
               "netns", str(self.srv.pid)])
        h.run(["sysctl", "-q", "-w", "net.ipv6.conf.eth0.disable_ipv6=1"], check=False)
        h.run(["ip", "link", "set", "eth0", "up"])
        self.srv.run(["sysctl", "-q", "-w", f"net.ipv6.conf.{port}.disable_ipv6=1"], check=False)
        self.srv.run(["ip", "link", "set", port, "master", "br0"])
        self.srv.run(["ip", "link", "set", port, "up"])
        if addr:
            h.run(["ip", "addr", "add", f"{addr}/24", "dev", "eth0"])
        h.mac = mac
        self.hosts.append(h)
        return h

    def create_segment(self, size=16384):
        self.srv.run([PY, "-c", f"import sysv_ipc; sysv_ipc.SharedMemory(47, sysv_ipc.IPC_CREX, size={size}, init_character=bytes(1))"])

    def segment(self, order):
        """The published records up to the all-zero one, as dicts."""
        out = self.srv.run([PY, "-c", "import sysv_ipc,sys; "
                            "sys.stdout.write(sysv_ipc.SharedMemory(47).read(16384).hex())"]).stdout
        data = bytes.fromhex(out)
        records = []
        for i in range(273):
            rec = data[i * 60:(i + 1) * 60]
            if rec == bytes(60):
                break
            state, = struct.unpack(order + "I", rec[0:4])
            expires, = struct.unpack(order + "I", rec[56:60])
            records.append({"state": state, "hostname": rec[4:36].rstrip(b"\0"), "chaddr": rec[36:52],
                            "yiaddr": socket.inet_ntoa(rec[52:56]), "expires": expires})
        return records

    def packet_socket(self, host, ifname="eth0"):
        s = host.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(ETH_P_ALL))
        s.bind((ifname, 0))
        s.setblocking(False)
        self.sockets.append(s)
        return s

    def udp_socket(self, host, addr, port):
        s = host.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind((addr, port))
        self.sockets.append(s)
        return s

    def close(self):
        for s in self.sockets:
            s.close()
        for srv in self.servers:
            srv.stop()
        for h in self.hosts:
            h.close()
        self.srv.close()


@pytest.fixture
def lan(tmp_path):
    lan = Lan(tmp_path)
    try:
        yield lan
    finally:
        lan.close()


class Server:
    """wdhcpd in the server namespace; its foreground output and events in files."""

    def __init__(self, lan, binary, conf, argv0=None, env=None):
        self.lan = lan
        self.tmp = lan.tmp
        self.conf = self.tmp / "wdhcpd.conf"
        self.pidfile = self.tmp / "wdhcpd.pid"
        self.events_file = self.tmp / "events"
        self.out_file = self.tmp / "out"
        base = f"interface br0\npidfile {self.pidfile}\n"
        self.conf.write_text(base + conf)
        e = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "OMBRIX_MSGLOG_FILE": str(self.events_file)}
        for key in ("ASAN_OPTIONS", "UBSAN_OPTIONS"):
            if key in os.environ:
                e[key] = os.environ[key]
        e.update(env or {})
        self.reaper = lan.srv.spawn([PY, __file__, "reap", self.out_file, binary, argv0 or binary, self.conf],
                                    stdout=subprocess.PIPE, env=e)
        self._buf = b""
        lan.servers.append(self)

    def exits(self, count, timeout=15):
        """The first count exit statuses seen by the reaper (foreground, then daemon)."""
        statuses = []
        deadline = time.monotonic() + timeout
        while len(statuses) < count:
            while b"\n" in self._buf and len(statuses) < count:
                line, self._buf = self._buf.split(b"\n", 1)
                if line.startswith(b"exit "):
                    statuses.append(int(line.split()[2]))
            if len(statuses) >= count:
                break
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError(f"statuses so far {statuses}")
            ready, _, _ = select.select([self.reaper.stdout], [], [], left)
            if ready:
                chunk = os.read(self.reaper.stdout.fileno(), 4096)
                if not chunk:
                    break
                self._buf += chunk
        return statuses

    def wait_ready(self, timeout=15):
        """Waits until the detached server listens on port 67; returns its pid."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            pid = self.pid()
            if pid and ":67 " in self.lan.srv.run(["ss", "-uanp"], check=False).stdout:
                if self.reaper.poll() is None:
                    return pid
            if self.reaper.poll() is not None:
                break
            time.sleep(0.05)
        raise TimeoutError(f"server not ready; output {self.output()!r}")

    def pid(self):
        try:
            text = self.pidfile.read_text().strip()
        except FileNotFoundError:
            return None
        return int(text) if text.isdigit() else None

    def kill(self, sig):
        os.kill(self.pid(), sig)

    def output(self):
        return self.out_file.read_text() if self.out_file.exists() else ""

    def events(self):
        """Event lines as "level text"."""
        if not self.events_file.exists():
            return []
        return [" ".join([l.split(" ", 3)[1], l.split(" ", 3)[3]])
                for l in self.events_file.read_text().splitlines()]

    def wait_event(self, text, timeout=10):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if any(text in e for e in self.events()):
                return True
            time.sleep(0.05)
        return False

    def fd_count(self, pid=None):
        return len(os.listdir(f"/proc/{pid or self.pid()}/fd"))

    def stop(self):
        pid = self.pid()
        if pid and self.reaper.poll() is None:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        if self.reaper.poll() is None:
            try:
                self.reaper.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.reaper.kill()
                self.reaper.wait()


# ---------------------------------------------------------------- scapy client

def mac_bytes(mac):
    return bytes.fromhex(mac.replace(":", ""))


class ScapyClient:
    """Builds DHCP requests in a host namespace and reads the replies."""

    def __init__(self, lan, host):
        self.s = load_scapy()
        self.lan = lan
        self.host = host
        self.sock = lan.packet_socket(host)
        self.xid = 0x5000 + len(lan.sockets)

    def frame(self, mtype, options=(), chaddr=None, ciaddr="0.0.0.0", giaddr="0.0.0.0", flags=0,
              src="0.0.0.0", dst="255.255.255.255", raw_options=None, xid=None):
        s = self.s
        self.xid = xid if xid is not None else self.xid + 1
        bootp = s.BOOTP(op=1, xid=self.xid, chaddr=mac_bytes(chaddr or self.host.mac) + bytes(10),
                        ciaddr=ciaddr, giaddr=giaddr, flags=flags)
        if raw_options is not None:
            payload = bytes(bootp) + raw_options
        else:
            payload = bytes(bootp / s.DHCP(options=[("message-type", mtype), *options, "end"]))
        return (s.Ether(src=self.host.mac, dst="ff:ff:ff:ff:ff:ff") / s.IP(src=src, dst=dst) /
                s.UDP(sport=68, dport=67) / s.Raw(payload))

    def send(self, *args, **kw):
        self.sock.send(bytes(self.frame(*args, **kw)))
        return self.xid

    def recv(self, timeout=5.0, xid=None, match=None):
        """The next server reply for xid as a scapy Ether frame, or None."""
        s = self.s
        xid = self.xid if xid is None else xid
        if match is None:
            def match(f):
                return f.haslayer(s.BOOTP) and f[s.BOOTP].op == 2 and f[s.BOOTP].xid == xid
        return recv_frame(self.sock, match, timeout)

    def exchange(self, mtype, *args, timeout=5.0, **kw):
        self.send(mtype, *args, **kw)
        return self.recv(timeout=timeout)


def dhcp_options(frame):
    """Options of a reply as a dict by name, plus its raw option codes in order."""
    s = load_scapy()
    raw = bytes(frame[s.BOOTP])[240:]
    codes, i = [], 0
    while i < len(raw) and raw[i] != 255:
        if raw[i] == 0:
            i += 1
            continue
        codes.append(raw[i])
        i += 2 + raw[i + 1]
    opts = {}
    for item in frame[s.DHCP].options:
        if isinstance(item, tuple):
            opts[item[0]] = item[1] if len(item) == 2 else item[1:]
    opts["codes"] = codes
    return opts


MESSAGE_TYPES = {1: "discover", 2: "offer", 3: "request", 4: "decline", 5: "ack", 6: "nak", 7: "release",
                 8: "inform"}


def reply_type(frame):
    return MESSAGE_TYPES.get(dhcp_options(frame).get("message-type"))


# ---------------------------------------------------------------- reaper

def _reap(out, binary, argv0, *args):
    """Runs the server as our child and reports every descendant's exit."""
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(36, 1, 0, 0, 0)  # PR_SET_CHILD_SUBREAPER
    # The Popen object must stay referenced: when it is dropped it reaps the
    # child itself if that has already exited, and its status never shows here.
    with open(out, "ab") as log:
        server = subprocess.Popen([argv0, *args], executable=binary, stdout=log, stderr=log,
                                  stdin=subprocess.DEVNULL)
    while True:
        try:
            pid, status = os.wait()
        except ChildProcessError:
            break
        code = os.waitstatus_to_exitcode(status)
        print(f"exit {pid} {code}", flush=True)
    server.returncode = 0  # reaped above; keeps Popen from waiting again
    print("done", flush=True)


if __name__ == "__main__" and len(sys.argv) > 1 and sys.argv[1] == "reap":
    _reap(*sys.argv[2:])
