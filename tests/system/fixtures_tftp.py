"""A network namespace with tftpd-hpa or a scripted TFTP server for the tftp client.

TftpBox holds a namespace of its own; box.tftpd() starts tftpd-hpa in the
foreground on 127.0.0.1:6969 with its root in a temporary directory;
box.scripted(handler) runs handler(server) in a thread, where server is a
Scripted with a UDP socket on 127.0.0.1:6969 of the namespace (and helpers to
answer from other ports or addresses); box.tftp(*args) runs the applet inside.

Import in a test file:  from fixtures_tftp import tbox  # noqa
"""
import os
import socket
import struct
import subprocess
import tempfile
import threading
import time
from pathlib import Path

import pytest

from conftest import IS_ROOT, Result
from fixtures_net import Netns

PORT = 6969
RRQ, WRQ, DATA, ACK, ERROR = 1, 2, 3, 4, 5


def data(block, payload):
    return struct.pack("!HH", DATA, block & 0xFFFF) + payload


def ack(block):
    return struct.pack("!HH", ACK, block & 0xFFFF)


def error(code, text=b"", nul=True):
    return struct.pack("!HH", ERROR, code) + text + (b"\0" if nul else b"")


def parse(packet):
    opcode = struct.unpack("!H", packet[:2])[0]
    if opcode in (RRQ, WRQ):
        name, mode = packet[2:].split(b"\0")[:2]
        return opcode, name, mode
    block = struct.unpack("!H", packet[2:4])[0] if len(packet) >= 4 else None
    return opcode, block, packet[4:]


class Scripted:
    """One scripted server socket; received packets are kept in .log."""

    def __init__(self, ns, port):
        self.ns = ns
        self.sock = ns.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", port))
        self.sock.settimeout(30)
        self.others = []
        self.log = []

    def other(self, address="127.0.0.1"):
        """A socket on another port (or address) of the namespace."""
        s = self.ns.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind((address, 0))
        s.settimeout(30)
        self.others.append(s)
        return s

    def recv(self, sock=None, timeout=30):
        sock = sock or self.sock
        sock.settimeout(timeout)
        packet, peer = sock.recvfrom(2048)
        self.log.append(parse(packet))
        return parse(packet), peer

    def quiet(self, sock, seconds):
        """Packets that arrive on sock within seconds."""
        got = []
        deadline = time.monotonic() + seconds
        while (left := deadline - time.monotonic()) > 0:
            try:
                got.append(self.recv(sock, left)[0])
            except socket.timeout:
                break
        return got

    def close(self):
        for s in [self.sock, *self.others]:
            s.close()


class TftpBox:
    def __init__(self, links_dir):
        self.links_dir = links_dir
        self.ns = Netns()
        # tftpd-hpa resolves its address with AI_ADDRCONFIG, which needs a non-loopback address.
        self.ns.run(["ip", "addr", "add", "10.77.0.1/32", "dev", "lo"])
        self.tmp = tempfile.TemporaryDirectory(prefix="ombrix-tftp-")
        self.root = Path(self.tmp.name) / "root"
        self.cwd = Path(self.tmp.name) / "cwd"
        self.root.mkdir()
        self.cwd.mkdir()
        self.procs = []
        self.threads = []
        self.servers = []

    def tftpd(self):
        proc = self.ns.spawn(["in.tftpd", "-L", "-a", f"127.0.0.1:{PORT}", "-s", str(self.root), "-c", "-u", "root"],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.procs.append(proc)
        for _ in range(200):
            if f"127.0.0.1:{PORT}" in self.ns.run(["ss", "-Hlun"]).stdout:
                return proc
            assert proc.poll() is None, "in.tftpd ended"
            time.sleep(0.02)
        raise RuntimeError("in.tftpd did not bind")

    def scripted(self, handler, port=PORT):
        server = Scripted(self.ns, port)
        self.servers.append(server)
        errors = []

        def body():
            try:
                handler(server)
            except Exception as e:  # reported by the test through .errors
                errors.append(e)
        t = threading.Thread(target=body, daemon=True)
        t.errors = errors
        t.server = server
        t.start()
        self.threads.append(t)
        return t

    def argv(self, *args):
        return [str(self.links_dir / "tftp"), *map(str, args)]

    def env(self):
        env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL": "C"}
        for key in ("ASAN_OPTIONS", "UBSAN_OPTIONS"):
            if key in os.environ:
                env[key] = os.environ[key]
        return env

    def tftp(self, *args, input=b"", timeout=120):
        proc = subprocess.run(self.ns.cmd(self.argv(*args)), input=input, capture_output=True, cwd=self.cwd,
                              env=self.env(), timeout=timeout)
        return Result(proc)

    def spawn_tftp(self, *args):
        proc = subprocess.Popen(self.ns.cmd(self.argv(*args)), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, cwd=self.cwd, env=self.env())
        self.procs.append(proc)
        return proc

    def close(self):
        for proc in self.procs:
            if proc.poll() is None:
                proc.kill()
            proc.wait(timeout=10)
        for server in self.servers:
            server.close()
        self.ns.close()
        self.tmp.cleanup()


@pytest.fixture
def tbox(links_dir):
    if not IS_ROOT:
        pytest.skip("needs root for network namespaces")
    b = TftpBox(links_dir)
    try:
        yield b
    finally:
        b.close()


def finish(thread, timeout=60):
    thread.join(timeout)
    assert not thread.is_alive(), "scripted server still running"
    if thread.errors:
        raise thread.errors[0]
