#!/usr/bin/env python3
"""Boots a staged Ombrix root file system as a home gateway in a sandbox.

The gateway is process 1 of its own user, pid, mount, IPC, UTS and net
namespaces, on a tmpfs copy of the staged root, with a private /dev whose
console is a pty held by this program. Its network is wired from outside,
as a board's would be:

    ISP namespace  isp0 10.0.2.1/24 --veth-- wan0  gateway  lan1 --veth-- eth0  LAN host
    (dnsmasq, in.tftpd)                      (br0 192.168.1.1/24)        (dhclient)
                                              lan2 (spare port, no peer)

Nothing here touches the machine's own network, mounts or processes: every
link is made inside a namespace made here, every file lives under a
temporary directory, and close() ends every process that was started.

As a program (the README's run command calls it):
    gateway.py ROOTFS [--password-file F]
relays the console to this terminal until the gateway ends (reboot, halt,
power-off) or Ctrl-C. Tests import Gateway and drive gateway.console.
"""
import argparse
import fcntl
import os
import re
import secrets
import select
import signal
import stat
import struct
import subprocess
import sys
import tempfile
import termios
import time
import tty
import warnings
from pathlib import Path

warnings.filterwarnings("ignore", category=DeprecationWarning)
import crypt  # noqa: E402  the machine's libcrypt makes the device's shadow entry

ISP_ADDR, ISP_NET = "10.0.2.1", "10.0.2"
LAN_ADDR = "192.168.1.1"

_SETUP = r'''
set -e
read go
R="$1"; PTS="$2"; STAGE="$3"; LIBS="$4"; shift 4
mount -t tmpfs -o mode=755 gateway-root "$R"
cp -a "$STAGE/." "$R/"
# A dynamically linked host build reads the machine's C library, read-only.
if [ -n "$LIBS" ]; then
    mkdir -p "$R$LIBS" "$R/lib64"
    mount --bind "$LIBS" "$R$LIBS"
    mount -o remount,bind,ro "$R$LIBS"
    ln -s usr/lib "$R/lib"
    for f in /lib64/ld-linux*; do ln -s "$(readlink -f "$f")" "$R$f"; done
fi
mkdir -p "$R/dev" "$R/proc" "$R/sys" "$R/tmp" "$R/var" "$R/root"
chmod 1777 "$R/tmp"
for n in console null zero tty; do touch "$R/dev/$n"; done
mount --bind "$PTS" "$R/dev/console"
mount --bind /dev/null "$R/dev/null"
mount --bind /dev/zero "$R/dev/zero"
mount --bind /dev/null "$R/dev/tty"
ln -sf /var/log "$R/dev/log"
hostname gateway
echo ready
read go
exec 0<>"$PTS" 1>&0 2>&0
exec "$@"
'''


class Console:
    """This side of the pty whose slave is a sandbox's /dev/console."""

    def __init__(self, rows=None, cols=None):
        self.master, self.slave = os.openpty()
        if rows and cols:
            fcntl.ioctl(self.slave, termios.TIOCSWINSZ, struct.pack("HHHH", rows, cols, 0, 0))
        os.set_blocking(self.master, False)
        self.slave_path = os.ttyname(self.slave)
        self.seen = b""       # everything read so far
        self._pos = 0         # where the next expect() starts

    def _read(self, timeout):
        ready, _, _ = select.select([self.master], [], [], max(0.0, timeout))
        if ready:
            try:
                self.seen += os.read(self.master, 65536)
            except (BlockingIOError, OSError):
                pass

    def expect(self, pattern, timeout=10.0):
        """Waits for pattern (bytes regex) after the previous match; the match."""
        rx = re.compile(pattern if isinstance(pattern, bytes) else pattern.encode(), re.S)
        deadline = time.monotonic() + timeout
        while True:
            found = rx.search(self.seen, self._pos)
            if found:
                self._pos = found.end()
                return found
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError(f"console: no {rx.pattern!r}; after pos {self._pos}: "
                                   f"{self.seen[self._pos:][-3000:]!r}")
            self._read(left)

    def settle(self, seconds):
        """Reads for the given time and returns what came in it."""
        start = len(self.seen)
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            self._read(deadline - time.monotonic())
        return self.seen[start:]

    def send(self, data):
        os.write(self.master, data if isinstance(data, bytes) else data.encode())

    def close(self):
        for fd in (self.master, self.slave):
            try:
                os.close(fd)
            except OSError:
                pass


class SandboxProcess:
    """The unshare process of a sandbox, driven through its standard input and
    output, whose first child becomes the sandbox's process 1 (self.proc)."""

    what = "sandbox"

    def _start_setup(self, script, args, timeout):
        """Runs the set-up script in new namespaces until it waits to start
        process 1 (it has printed "ready"); self.pid is then that process."""
        self.proc = subprocess.Popen(
            ["unshare", "--user", "--pid", "--fork", "--mount", "--ipc", "--uts", "--net",
             "--propagation", "private", "--", "/bin/sh", "-c", script, "setup", *map(str, args)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self._map_ids()
        self._send("go")
        line = self._line(timeout)
        if line != "ready":
            raise RuntimeError(f"{self.what} set-up failed: {line!r} {self._stderr()}")
        self.pid = self._first_child()

    def _map_ids(self):
        own = os.readlink("/proc/self/ns/user")
        for _ in range(2000):
            if os.readlink(f"/proc/{self.proc.pid}/ns/user") != own:
                break
            if self.proc.poll() is not None:
                raise RuntimeError(f"unshare failed: {self._stderr()}")
            time.sleep(0.005)
        else:
            raise RuntimeError("unshare made no user namespace")
        for name in ("uid_map", "gid_map"):
            with open(f"/proc/{self.proc.pid}/{name}", "w") as f:
                f.write("0 0 65536\n")

    def _send(self, text):
        self.proc.stdin.write(text.encode() + b"\n")
        self.proc.stdin.flush()

    def _line(self, timeout):
        ready, _, _ = select.select([self.proc.stdout], [], [], timeout)
        return self.proc.stdout.readline().decode().strip() if ready else None

    def _stderr(self):
        if self.proc.poll() is None:
            return ""
        return self.proc.stderr.read().decode(errors="replace")

    def _first_child(self):
        for _ in range(2000):
            try:
                kids = Path(f"/proc/{self.proc.pid}/task/{self.proc.pid}/children").read_text().split()
            except FileNotFoundError:
                kids = []
            if kids:
                return int(kids[0])
            time.sleep(0.005)
        raise RuntimeError(f"no process 1 in the {self.what}")


def _library_dir(binary):
    """The machine's library directory when the binary needs the dynamic loader."""
    with open(binary, "rb") as f:
        head = f.read(65536)
    if b"/lib64/ld-linux" not in head:
        return ""
    return "/usr/lib/x86_64-linux-gnu"


def _emulated(binary):
    """True for a binary of another machine (the MIPS build, run by qemu-user)."""
    import platform
    with open(binary, "rb") as f:
        head = f.read(20)
    machine = int.from_bytes(head[18:20], "big" if head[5] == 2 else "little")
    return machine != {"x86_64": 62, "aarch64": 183}.get(platform.machine(), machine)


def _holder(tmp, name):
    """A process holding a fresh network namespace: the ISP or the LAN host."""
    proc = subprocess.Popen(["unshare", "--net", "--", "sleep", "infinity"],
                            stdin=subprocess.DEVNULL)
    own = os.readlink("/proc/self/ns/net")
    for _ in range(1000):
        if os.readlink(f"/proc/{proc.pid}/ns/net") != own:
            return proc
        time.sleep(0.005)
    proc.kill()
    raise RuntimeError(f"no network namespace for {name}")


def _in_net(pid, argv, **kw):
    return ["nsenter", "-t", str(pid), "-n", "--", *argv]


class Gateway(SandboxProcess):
    what = "gateway"

    def __init__(self, rootfs, password=None, files=None, isp=True, tmp_parent="/tmp"):
        """rootfs: the staged root (installed tool-box and its /etc); files:
        {"/etc/x": text or None} changes made to the gateway's copy (None
        removes); isp=False leaves the ISP without its DHCP server."""
        self.rootfs = Path(rootfs)
        self.password = password
        self.files = files or {}
        self.with_isp_dhcp = isp
        self.tmp = Path(tempfile.mkdtemp(prefix="omgw-", dir=tmp_parent))
        self.console = None
        self.proc = None
        self.pid = None
        self.isp = None
        self.lan = None
        self.services = []
        self.returncode = None
        self.exec_time = None

    # ---------------------------------------------------------------- staging
    def _stage(self):
        stage = self.tmp / "stage"
        subprocess.run(["cp", "-a", f"{self.rootfs}/.", str(stage)], check=True)
        if self.password is not None:
            hashed = crypt.crypt(self.password, crypt.mksalt(crypt.METHOD_SHA512))
            shadow = stage / "etc/shadow"
            lines = shadow.read_text().splitlines() if shadow.exists() else []
            lines = [ln for ln in lines if not ln.startswith("root:")]
            lines.insert(0, f"root:{hashed}:19000:0:99999:7:::")
            shadow.write_text("\n".join(lines) + "\n")
            shadow.chmod(0o600)
        for path, content in self.files.items():
            target = stage / path.lstrip("/")
            if content is None:
                target.unlink(missing_ok=True)
            else:
                target.parent.mkdir(parents=True, exist_ok=True)
                target.write_text(content)
        return stage

    # ---------------------------------------------------------------- network
    def _wire(self):
        dev = str(self.pid)
        for holder in (self.isp, self.lan):
            subprocess.run(_in_net(holder.pid, ["ip", "link", "set", "lo", "up"]), check=True)
        for pid in (self.isp.pid, self.lan.pid, self.pid):
            subprocess.run(_in_net(pid, ["sysctl", "-qw", "net.ipv6.conf.all.disable_ipv6=1",
                                         "net.ipv6.conf.default.disable_ipv6=1"]), check=False,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        subprocess.run(_in_net(self.isp.pid, ["ip", "link", "add", "isp0", "type", "veth", "peer",
                                              "name", "wan0", "netns", dev]), check=True)
        subprocess.run(_in_net(self.lan.pid, ["ip", "link", "add", "eth0", "type", "veth", "peer",
                                              "name", "lan1", "netns", dev]), check=True)
        subprocess.run(_in_net(self.pid, ["ip", "link", "add", "lan2", "type", "veth", "peer",
                                          "name", "lan2peer"]), check=True)
        subprocess.run(_in_net(self.isp.pid, ["ip", "addr", "add", f"{ISP_ADDR}/24", "dev", "isp0"]),
                       check=True)
        subprocess.run(_in_net(self.isp.pid, ["ip", "link", "set", "isp0", "up"]), check=True)
        if _emulated(self.rootfs / "bin/ombrix"):
            # qemu-user does not translate the bridge ioctls: the LAN ports
            # come on a ready bridge, as from a board's switch.
            for argv in (["ip", "link", "add", "br0", "type", "bridge", "forward_delay", "0"],
                         ["ip", "link", "set", "lan1", "master", "br0"],
                         ["ip", "link", "set", "lan2", "master", "br0"]):
                subprocess.run(_in_net(self.pid, argv), check=True)
            # Under qemu-user the client's packet socket cannot learn that a
            # checksum was left to the receiver: the ISP fills it in instead.
            subprocess.run(_in_net(self.isp.pid, ["ethtool", "-K", "isp0", "tx", "off"]),
                           check=True, stdout=subprocess.DEVNULL)
        subprocess.run(_in_net(self.lan.pid, ["ip", "link", "set", "eth0", "up"]), check=True)

    def _start_services(self):
        tftp = self.tmp / "tftp"
        tftp.mkdir()
        (tftp / "firmware.bin").write_bytes(bytes(range(256)) * 4096 + b"end of image\n")
        log = open(self.tmp / "isp.log", "ab")
        if self.with_isp_dhcp:
            self.services.append(subprocess.Popen(_in_net(self.isp.pid, [
                "dnsmasq", "--keep-in-foreground", "--no-daemon", "--conf-file=/dev/null",
                "--port=0", "--interface=isp0", "--bind-interfaces", "--user=root",
                f"--dhcp-range={ISP_NET}.100,{ISP_NET}.150,255.255.255.0,10m",
                f"--dhcp-option=option:dns-server,{ISP_ADDR}",
                f"--dhcp-leasefile={self.tmp}/isp.leases", f"--pid-file={self.tmp}/dnsmasq.pid",
                "--log-dhcp", "--log-facility=-"]), stdin=subprocess.DEVNULL, stdout=log, stderr=log))
        self.services.append(subprocess.Popen(_in_net(self.isp.pid, [
            "/usr/sbin/in.tftpd", "-L", "-a", f"{ISP_ADDR}:69", "-s", str(tftp), "-u", "root"]),
            stdin=subprocess.DEVNULL, stdout=log, stderr=log))
        script = self.tmp / "lanhost-dhcp-script"
        script.write_text(_LAN_SCRIPT.replace("@LOG@", str(self.tmp / "lanhost.events")))
        script.chmod(0o755)
        lanlog = open(self.tmp / "lanhost.log", "ab")
        self.services.append(subprocess.Popen(_in_net(self.lan.pid, [
            "dhclient", "-4", "-d", "-v", "-lf", str(self.tmp / "lanhost.leases"),
            "-pf", str(self.tmp / "dhclient.pid"), "-sf", str(script), "eth0"]),
            stdin=subprocess.DEVNULL, stdout=lanlog, stderr=lanlog))

    # ---------------------------------------------------------------- life cycle
    def start(self, rows=24, cols=80):
        stage = self._stage()
        root = self.tmp / "root"
        root.mkdir()
        self.console = Console(rows, cols)
        self.isp = _holder(self.tmp, "the ISP")
        self.lan = _holder(self.tmp, "the LAN host")
        chroot = "/usr/sbin/chroot"
        env = ["env", "-i", "TERM=vt102"]
        try:
            self._start_setup(_SETUP, [root, self.console.slave_path, stage,
                                       _library_dir(stage / "bin/ombrix"),
                                       *env, chroot, root, "/sbin/init"], 60)
            self._wire()
            self._start_services()
            self.exec_time = time.monotonic()
            self._send("go")
            self.root = f"/proc/{self.pid}/root"
        except BaseException:
            self.close()
            raise
        return self

    # ---------------------------------------------------------------- outside views
    def in_isp(self, argv, timeout=30):
        return subprocess.run(_in_net(self.isp.pid, argv), capture_output=True, text=True,
                              timeout=timeout)

    def in_lan_host(self, argv, timeout=30):
        return subprocess.run(_in_net(self.lan.pid, argv), capture_output=True, text=True,
                              timeout=timeout)

    def in_gateway(self, argv, timeout=30):
        """argv in the gateway's namespaces and root (the way a second console would)."""
        return subprocess.run(["nsenter", "-t", str(self.pid), "-U", "-m", "-p", "-i", "-u", "-n",
                               "-r", "-w", "--preserve-credentials", "--", *map(str, argv)],
                              capture_output=True, text=True, timeout=timeout,
                              env={"PATH": "/bin:/sbin:/usr/bin:/usr/sbin"})

    def file(self, name):
        return (self.tmp / name).read_text(errors="replace") if (self.tmp / name).exists() else ""

    def wait(self, timeout=60):
        if self.returncode is None:
            self.returncode = self.proc.wait(timeout=timeout)
        return self.returncode

    def alive(self):
        return self.proc is not None and self.proc.poll() is None

    def leftovers(self):
        """Processes still in any namespace made here (empty after close())."""
        mine = set()
        for holder in (self.isp, self.lan):
            if holder:
                mine.add(holder.pid)
        return [p for p in mine if Path(f"/proc/{p}").exists()]

    def close(self):
        for svc in self.services:
            if svc.poll() is None:
                svc.terminate()
        for svc in self.services:
            try:
                svc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                svc.kill()
                svc.wait(timeout=5)
        if self.pid:
            try:
                os.kill(self.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        if self.proc:
            try:
                self.proc.wait(timeout=15)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=10)
            if self.returncode is None:
                self.returncode = self.proc.returncode
            for stream in (self.proc.stdin, self.proc.stdout, self.proc.stderr):
                try:
                    stream.close()
                except OSError:
                    pass
        for holder in (self.isp, self.lan):
            if holder and holder.poll() is None:
                holder.kill()
                holder.wait(timeout=10)
        if self.console:
            self.console.close()
        subprocess.run(["rm", "-rf", "--one-file-system", str(self.tmp)], check=False)
        assert stat.S_ISCHR(os.stat("/dev/null").st_mode), "/dev/null is no longer a device"

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.close()


# The LAN host's address handling: the lease goes on its own link, and every
# event is written down for the tests; nothing of the machine's is touched.
_LAN_SCRIPT = r'''#!/bin/sh
echo "$reason $new_ip_address $new_subnet_mask $new_routers" >> @LOG@
case "$reason" in
PREINIT) ip link set dev "$interface" up ;;
BOUND|RENEW|REBIND|REBOOT)
    ip -4 addr flush dev "$interface"
    ip -4 addr add "$new_ip_address/$new_subnet_mask" dev "$interface"
    for r in $new_routers; do ip -4 route replace default via "$r" dev "$interface"; break; done ;;
EXPIRE|FAIL|RELEASE|STOP) ip -4 addr flush dev "$interface" ;;
esac
exit 0
'''


def _relay(gw):
    """Console <-> this terminal until process 1 ends; Ctrl-C ends the gateway."""
    fd = sys.stdin.fileno()
    interactive = os.isatty(fd)
    saved = termios.tcgetattr(fd) if interactive else None
    if interactive:
        tty.setraw(fd)
        mode = termios.tcgetattr(fd)
        mode[3] |= termios.ISIG  # Ctrl-C still reaches this program
        termios.tcsetattr(fd, termios.TCSANOW, mode)
    stop = {"now": False}
    signal.signal(signal.SIGINT, lambda *_: stop.update(now=True))
    signal.signal(signal.SIGTERM, lambda *_: stop.update(now=True))
    try:
        while not stop["now"] and gw.alive():
            fds = [gw.console.master] + ([fd] if interactive else [])
            try:
                ready, _, _ = select.select(fds, [], [], 0.2)
            except InterruptedError:
                continue
            if gw.console.master in ready:
                try:
                    data = os.read(gw.console.master, 65536)
                except OSError:
                    data = b""
                if data:
                    os.write(sys.stdout.fileno(), data)
            if interactive and fd in ready:
                data = os.read(fd, 1024)
                if data:
                    gw.console.send(data)
    finally:
        if saved:
            termios.tcsetattr(fd, termios.TCSADRAIN, saved)
    return "stopped by Ctrl-C" if stop["now"] else f"process 1 ended ({gw.wait()})"


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("rootfs")
    ap.add_argument("--password-file", help="file holding the root password for this boot")
    args = ap.parse_args()
    password = os.environ.get("OMBRIX_ROOT_PASSWORD")
    if args.password_file:
        password = Path(args.password_file).read_text().strip()
    generated = password is None
    if generated:
        password = secrets.token_urlsafe(9)
    gw = Gateway(args.rootfs, password=password)
    try:
        gw.start()
        if generated:
            print(f"\r\n*** root password for this boot: {password}  "
                  f"(set OMBRIX_ROOT_PASSWORD to choose one) ***\r\n", flush=True)
        why = _relay(gw)
    finally:
        gw.close()
    print(f"\r\ngateway: {why}; every namespace and process it made is gone.", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
