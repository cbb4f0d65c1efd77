"""The management daemon's side of queue 63, for the WAN client's tests.

Run as a program inside the client's network and IPC namespaces (the Peer
class below does that), it creates queue 63, starts the client as its child
and reaps it even after the client detaches (child subreaper), decodes every
lease record the client sends (in the byte order of the binary under test),
applies leases with `ip addr`/`ip route` on request as the real daemon would,
and sends commands. It speaks JSON lines: commands on standard input, events
on standard output.
"""
import ctypes
import json
import os
import select
import socket
import struct
import subprocess
import sys
import threading
import time

MAGIC, VERSION = 0xBABEFACE, 16
QUEUE_KEY = 63


def decode_record(text, order):
    """The header and lease record of one message (text after the type)."""
    e = ">" if order == "big" else "<"
    magic, version, dest, src, command, reserved = struct.unpack(e + "6I", text[:24])
    p = text[24:]
    rec = {"magic": magic, "version": version, "dest": dest, "src": src, "command": command,
           "reserved": reserved, "size": len(p)}
    if len(p) >= 28:
        ip4 = lambda b: socket.inet_ntoa(b)
        rec.update(status=p[0], pad=list(p[1:4]), ip=ip4(p[4:8]), mask=ip4(p[8:12]),
                   gateway=ip4(p[12:16]), dns1=ip4(p[16:20]), dns2=ip4(p[20:24]),
                   route_count=struct.unpack(e + "I", p[24:28])[0], routes=[])
        for i in range(rec["route_count"]):
            r = p[28 + 32 * i:60 + 32 * i]
            if len(r) < 32:
                break
            rec["routes"].append({"dest": ip4(r[0:4]), "mask": ip4(r[4:8]), "gateway": ip4(r[8:12]),
                                  "flag": struct.unpack(e + "I", r[12:16])[0],
                                  "tail_zero": r[16:32] == bytes(16)})
    return rec


def command_text(byte, order, dest=6, magic=MAGIC, version=VERSION, size=None):
    e = ">" if order == "big" else "<"
    text = struct.pack(e + "6I", magic, version, dest, 1, 0, 0) + bytes([byte])
    if size is not None:
        text = (text + bytes(size))[:size]
    return text


def mask_bits(mask):
    return bin(struct.unpack(">I", socket.inet_aton(mask))[0]).count("1")


# ---------------------------------------------------------------- the program

def _emit(lock, **event):
    with lock:
        sys.stdout.write(json.dumps(event) + "\n")
        sys.stdout.flush()


def _apply(rec, ifname):
    bits = mask_bits(rec["mask"])
    subprocess.run(["ip", "addr", "flush", "dev", ifname], capture_output=True)
    subprocess.run(["ip", "addr", "add", f"{rec['ip']}/{bits}", "dev", ifname], capture_output=True)
    if rec["gateway"] != "0.0.0.0":
        subprocess.run(["ip", "route", "replace", "default", "via", rec["gateway"], "dev", ifname],
                       capture_output=True)
    for r in rec["routes"]:
        subprocess.run(["ip", "route", "replace", f"{r['dest']}/{mask_bits(r['mask'])}", "via",
                        r["gateway"], "dev", ifname], capture_output=True)


def main():
    import sysv_ipc
    order, ifname = sys.argv[1], sys.argv[2]
    lock = threading.Lock()
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(36, 1, 0, 0, 0)  # PR_SET_CHILD_SUBREAPER: the detached client stays our child
    queue = sysv_ipc.MessageQueue(QUEUE_KEY, sysv_ipc.IPC_CREAT, 0o600, max_message_size=8192)
    state = {"apply": True, "read": True}
    t0 = time.monotonic()

    def reader():
        while True:
            if not state["read"]:
                time.sleep(0.05)
                continue
            try:
                text, mtype = queue.receive(type=1, block=False)
            except sysv_ipc.BusyError:
                time.sleep(0.01)
                continue
            except sysv_ipc.ExistentialError:
                return
            rec = decode_record(text, order)
            rec["mtype"] = mtype
            if state["apply"] and rec.get("status") == 0:
                _apply(rec, ifname)
            elif state["apply"] and rec.get("status") is not None:
                subprocess.run(["ip", "addr", "flush", "dev", ifname], capture_output=True)
            _emit(lock, ev="record", t=time.monotonic() - t0, rec=rec)

    def reaper():
        while True:
            try:
                pid, status = os.waitpid(-1, 0)
            except ChildProcessError:
                time.sleep(0.05)
                continue
            _emit(lock, ev="exit", t=time.monotonic() - t0, pid=pid,
                  status=os.waitstatus_to_exitcode(status))

    threading.Thread(target=reader, daemon=True).start()
    threading.Thread(target=reaper, daemon=True).start()
    _emit(lock, ev="ready")
    for line in sys.stdin:
        req = json.loads(line)
        op = req["op"]
        if op == "start":
            out = open(req["stdout"], "ab")
            proc = subprocess.Popen(req["argv"], stdin=subprocess.DEVNULL, stdout=out, stderr=out,
                                    env=req["env"])
            out.close()
            _emit(lock, ev="started", pid=proc.pid)
        elif op == "cmd":
            text = command_text(req["byte"], order, dest=req.get("dest", 6),
                                magic=req.get("magic", MAGIC), version=req.get("version", VERSION),
                                size=req.get("size"))
            queue.send(text, block=False, type=req.get("mtype", 6))
            _emit(lock, ev="sent", byte=req["byte"])
        elif op == "set":
            state.update(req["state"])
            _emit(lock, ev="set")
        elif op == "sh":
            r = subprocess.run(req["argv"], capture_output=True, text=True)
            _emit(lock, ev="sh", out=r.stdout, status=r.returncode)
    queue.remove()


if __name__ == "__main__":
    main()


# ---------------------------------------------------------------- the test side

class Peer:
    """The management-daemon peer running inside a namespace (see Netns)."""

    def __init__(self, ns, order, ifname):
        self.events = []
        self.cond = threading.Condition()
        self.proc = subprocess.Popen(ns.cmd(["/usr/bin/python3", os.path.abspath(__file__), order, ifname]),
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)
        threading.Thread(target=self._read, daemon=True).start()
        self.wait(lambda e: e["ev"] == "ready", 10)

    def _read(self):
        for line in self.proc.stdout:
            event = json.loads(line)
            event["local"] = time.monotonic()
            with self.cond:
                self.events.append(event)
                self.cond.notify_all()

    def send(self, **req):
        self.proc.stdin.write(json.dumps(req) + "\n")
        self.proc.stdin.flush()

    def wait(self, pred, timeout, start=0):
        """The first event from index `start` on that matches, or None after timeout."""
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                for e in self.events[start:]:
                    if pred(e):
                        return e
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                self.cond.wait(left)

    def records(self):
        with self.cond:
            return [e["rec"] for e in self.events if e["ev"] == "record"]

    def wait_record(self, pred, timeout):
        e = self.wait(lambda e: e["ev"] == "record" and pred(e["rec"]), timeout)
        return e["rec"] if e else None

    def wait_exit(self, pid, timeout):
        return self.wait(lambda e: e["ev"] == "exit" and e["pid"] == pid, timeout)

    def command(self, byte, **kw):
        n = len(self.events)
        self.send(op="cmd", byte=byte, **kw)
        self.wait(lambda e: e["ev"] == "sent", 5, start=n)

    def close(self):
        try:
            self.proc.stdin.close()
        except OSError:
            pass
        try:
            self.proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            self.proc.kill()


class Wan:
    """A client namespace with the peer, a server namespace, and the client under test."""

    def __init__(self, links_dir, tmp):
        from conftest import IS_MIPS
        from fixtures_dhcp_servers import Link
        self.links_dir, self.tmp = links_dir, tmp
        self.order = "big" if IS_MIPS else "little"
        self.link = Link()
        self.peer = Peer(self.link.client, self.order, "wan0")
        self.pidfile = os.path.join(tmp, "wdhcpc.pid")
        self.events_file = os.path.join(tmp, "events.log")
        self.stdout_file = os.path.join(tmp, "client.out")
        self.pid = None

    def start(self, *args, boottime=None, wait_deconfig=True):
        argv = [str(self.links_dir / "wdhcpc"), "-i", "wan0", "-p", self.pidfile, *map(str, args)]
        if boottime is not None:
            argv = ["unshare", "--time", "--boottime", str(int(boottime)), "--"] + argv
        env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "OMBRIX_MSGLOG_FILE": self.events_file}
        for key in ("ASAN_OPTIONS", "UBSAN_OPTIONS"):
            if key in os.environ:
                env[key] = os.environ[key]
        n = len(self.peer.events)
        self.peer.send(op="start", argv=argv, env=env, stdout=self.stdout_file)
        self.started = self.peer.wait(lambda e: e["ev"] == "started", 5, start=n)
        if wait_deconfig:
            rec = self.peer.wait_record(lambda r: True, 10)
            assert rec is not None, f"no record from the client; output: {self.output()!r}"
            self.pid = int(open(self.pidfile).read().split()[0])
        return self

    def events(self):
        try:
            with open(self.events_file) as f:
                return [line.rstrip("\n").split(" ", 3) for line in f]
        except FileNotFoundError:
            return []

    def event_texts(self):
        return [e[3] for e in self.events() if len(e) == 4]

    def output(self):
        try:
            return open(self.stdout_file, "rb").read().decode(errors="replace")
        except FileNotFoundError:
            return ""

    def alive(self):
        try:
            os.kill(self.pid, 0)
            return True
        except ProcessLookupError:
            return False

    def close(self):
        self.peer.close()
        self.link.close()


def wan_fixture(links_dir, tmp_path):
    from conftest import IS_ROOT
    import pytest
    if not IS_ROOT:
        pytest.skip("needs root for network and IPC namespaces")
    w = Wan(links_dir, str(tmp_path))
    try:
        yield w
    finally:
        w.close()
