#!/usr/bin/env python3
"""Boots a staged Ombrix root file system as a home gateway in a sandbox.

The gateway is process 1 of its own user, pid, mount, IPC, UTS and net
namespaces. Its root is a tmpfs copy of the staged root entered by
pivot_root, with the machine's root detached; its root user is an
unprivileged id range of the machine (never the machine's root), its
/dev holds device nodes of its own and its console is a pty held by this
program. Its network is wired from outside, as a board's would be:

    ISP namespace  isp0 10.0.2.1/24 --veth-- wan0  gateway  lan1 --veth-- eth0  LAN host
    (dnsmasq, in.tftpd, rpcbind)              (br0 192.168.1.1/24)        (dhclient)
                                              lan2 (spare port, no peer)

Nothing here touches the machine's own network, mounts or processes. Every
file lives on a tmpfs mounted in a mount namespace of this program's own
(its /run), so nothing stays on the machine's disks; the ISP and the LAN
host are pid namespaces too. Each process started here dies with this
program, SIGKILL included (the kernel's parent-death signal, and a pid
namespace ends with its process 1); close() ends them all in order.

As a program (the README's run command calls it):
    gateway.py ROOTFS [--password-file F]
relays the console to this terminal until the gateway ends (reboot, halt,
power-off), Ctrl-C or a signal that would end this program;
    gateway.py ROOTFS -- APPLET [ARG...]
runs that one applet as process 1 of the same sandbox (no network) on this
program's input and output, and exits with its status. Tests import
Gateway and drive gateway.console.
"""
import argparse
import ctypes
import fcntl
import os
import platform
import pwd
import re
import secrets
import select
import signal
import stat
import struct
import subprocess
import sys
import termios
import time
import tty
import warnings
from pathlib import Path

warnings.filterwarnings("ignore", category=DeprecationWarning)
import crypt  # noqa: E402  the machine's libcrypt makes the device's shadow entry

ISP_ADDR, ISP_NET = "10.0.2.1", "10.0.2"
LAN_ADDR = "192.168.1.1"
IDS = 65536                  # ids 0..65535 of the gateway, mapped onto a range of the machine

_libc = ctypes.CDLL(None, use_errno=True)
_PR_SET_PDEATHSIG = 1

# The signals that would end this program. Its run command blocks them and
# takes them in the relay, so every one of them goes through close().
STOP_SIGNALS = (signal.SIGHUP, signal.SIGINT, signal.SIGQUIT, signal.SIGTERM, signal.SIGUSR1,
                signal.SIGUSR2, signal.SIGALRM, signal.SIGVTALRM, signal.SIGPROF, signal.SIGXCPU,
                signal.SIGPWR, signal.SIGIO, signal.SIGSTKFLT)


def _spawn(argv, **kw):
    """A child of this process in a session of its own (the terminal's
    signals reach only this program), killed by the kernel when this
    process ends, and with no signal blocked."""
    parent = os.getpid()

    def tie():
        _libc.prctl(_PR_SET_PDEATHSIG, signal.SIGKILL)
        if os.getppid() != parent:
            os._exit(1)
        signal.pthread_sigmask(signal.SIG_SETMASK, [])

    return subprocess.Popen(argv, start_new_session=True, preexec_fn=tie, **kw)


def _id_base(kind):
    """First id of the machine's range for the gateway: root's subordinate
    range in /etc/subuid or /etc/subgid, else 100000."""
    try:
        for line in Path(f"/etc/sub{kind}").read_text().splitlines():
            name, first, count = line.strip().split(":")
            if name in ("root", "0") and int(first) > 0 and int(count) >= IDS:
                return int(first)
    except (OSError, ValueError):
        pass
    return 100000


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
    id_map = ("0 0 65536", "0 0 65536")   # the test devices' ids are the machine's

    def _start_setup(self, script, args, timeout):
        """Runs the set-up script in new namespaces until it waits to start
        process 1 (it has printed "ready"); self.pid is then that process."""
        self.proc = subprocess.Popen(
            ["unshare", "--user", "--pid", "--fork", "--mount", "--ipc", "--uts", "--net",
             "--propagation", "private", "--", "/bin/sh", "-c", script, "setup", *map(str, args)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self._handshake(timeout)

    def _handshake(self, timeout):
        """Maps the set-up's ids, lets it go on and waits for its "ready";
        self.pid is then the process that will become process 1."""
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
        for name, line in zip(("uid_map", "gid_map"), self.id_map):
            with open(f"/proc/{self.proc.pid}/{name}", "w") as f:
                f.write(line + "\n")

    def _send(self, text):
        self.proc.stdin.write(text.encode() + b"\n")
        self.proc.stdin.flush()

    def _line(self, timeout):
        return _line_of(self.proc, timeout)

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
    with open(binary, "rb") as f:
        head = f.read(20)
    machine = int.from_bytes(head[18:20], "big" if head[5] == 2 else "little")
    return machine != {"x86_64": 62, "aarch64": 183}.get(platform.machine(), machine)


def _line_of(proc, timeout):
    ready, _, _ = select.select([proc.stdout], [], [], timeout)
    return proc.stdout.readline().decode().strip() if ready else None


def _await_ns(proc, kind, what):
    """Waits until proc is in a namespace of the kind other than this program's."""
    own = os.readlink(f"/proc/self/ns/{kind}")
    for _ in range(2000):
        try:
            if os.readlink(f"/proc/{proc.pid}/ns/{kind}") != own:
                return proc
        except OSError:
            pass
        if proc.poll() is not None:
            break
        time.sleep(0.005)
    proc.kill()
    proc.wait()
    raise RuntimeError(f"no {kind} namespace for {what}")


def _in_net(pid, argv):
    return ["nsenter", "-t", str(pid), "-n", "--", *argv]


# The gateway's start, run by the machine's root in this program's mount
# namespace: the machine's directories it reads come as read-only bind
# mounts, its console as a bind mount of the pty. The gateway's own mount
# namespace (made below, for a new user namespace) receives them locked:
# it can neither make them writable nor unmount them to see what lies below.
_SETUP = r"""
set -e
R="$1"; PTS="$2"; N="$3"; shift 3
while [ "$N" -gt 0 ]; do
    dir=$1; shift; N=$((N - 1))
    mount --bind "$dir" "$R$dir"
    mount -o remount,bind,ro,nosuid,nodev "$R$dir"
done
mount --bind "$PTS" "$R/dev/console"
exec /usr/bin/python3 -I -S -c "$ENTER" "$R" "$@"
"""

# Then, still as the machine's root: new user, mount, pid, IPC, UTS and
# net namespaces; this program maps the ids meanwhile. The first child is
# the gateway's process 1: as the gateway's root it mounts its own /proc
# and /sys (while the machine's are still in sight, which the kernel asks
# of a user namespace), enters the gateway's root by pivot_root and
# detaches the machine's, so no path leads back; then it becomes init.
# The parent stays behind and ends with it (and it with the parent).
_ENTER = r"""
import ctypes, os, select, signal, sys
libc = ctypes.CDLL(None, use_errno=True)
PIVOT_ROOT = {"x86_64": 155, "aarch64": 41}[os.uname().machine]
def line():
    text = b""
    while not text.endswith(b"\n"):
        part = os.read(0, 1)
        if not part:
            sys.exit(1)
        text += part
def check(rc, what):
    if rc != 0:
        print(what + ": " + os.strerror(ctypes.get_errno()), flush=True)
        os._exit(1)
root = sys.argv[1]
check(libc.unshare(0x10000000 | 0x20000 | 0x20000000 | 0x08000000 | 0x04000000 | 0x40000000),
      "unshare")
check(libc.mount(None, b"/", None, 0x4000 | 0x40000, None), "private mounts")
line()
alive, held = os.pipe()   # reads end of file once the parent has gone
child = os.fork()
if child:
    os.close(alive)
    status = os.waitpid(child, 0)[1]
    code = os.waitstatus_to_exitcode(status)
    sys.exit(code if code >= 0 else 128 - code)
os.close(held)
os.setgroups([])
os.setresgid(0, 0, 0)
os.setresuid(0, 0, 0)
libc.prctl(1, signal.SIGKILL)       # after the change of ids, which clears it
if select.select([alive], [], [], 0)[0]:
    os._exit(1)
os.close(alive)
for fs in ("proc", "sysfs"):
    where = root + ("/proc" if fs == "proc" else "/sys")
    check(libc.mount(fs.encode(), where.encode(), fs.encode(), 2 | 4 | 8, None), "mount " + fs)
# pivot_root takes no mount the namespace received locked: a recursive
# bind of the root is the gateway's own (what it holds stays locked).
check(libc.mount(root.encode(), root.encode(), None, 0x1000 | 0x4000, None), "bind the root")
console = os.open(root + "/dev/console", os.O_RDWR | os.O_NOCTTY)
os.chdir(root)
check(libc.syscall(PIVOT_ROOT, b".", b".machine"), "pivot_root")
os.chdir("/")
check(libc.umount2(b"/.machine", 2), "detach the machine's root")
os.rmdir("/.machine")
check(libc.sethostname(b"gateway", 7), "hostname")
print("ready", flush=True)
line()
command = sys.argv[2:]
stdio = [int(fd) for fd in os.environ["STDIO"].split(",")] if command else [console] * 3
for fd in (0, 1, 2):
    os.dup2(stdio[fd], fd)
os.closerange(3, 1024)
if command:
    # One applet by its name, through the tool-box's own applet (a name
    # that is none is reported as such), on the run command's input and output.
    env = {"PATH": "/bin:/sbin:/usr/bin:/usr/sbin", "HOME": "/root", "TERM": os.environ.get("TERM", "vt102")}
    os.execve("/bin/ombrix", ["ombrix", *command], env)
os.execve("/sbin/init", ["/sbin/init"], {"TERM": "vt102"})
"""


class Gateway(SandboxProcess):
    what = "gateway"

    def __init__(self, rootfs, password=None, files=None, isp=True, machine_dirs=(), command=None):
        """rootfs: the staged root (installed tool-box and its /etc); files:
        {"/etc/x": text or None} changes made to the gateway's copy (None
        removes); isp=False leaves the ISP without its DHCP server;
        machine_dirs: more directories of the machine the gateway sees
        read-only at their own paths (as it sees the C library's);
        command: [applet, args...] runs that one applet as process 1 on this
        program's own input and output instead of booting (no network)."""
        self.command = list(command or [])
        self.rootfs = Path(rootfs)
        self.password = password
        self.files = files or {}
        self.with_isp_dhcp = isp
        self.machine_dirs = [str(d) for d in machine_dirs]
        self.uid_base, self.gid_base = _id_base("uid"), _id_base("gid")
        self.id_map = f"0 {self.uid_base} {IDS}", f"0 {self.gid_base} {IDS}"
        self.console = None
        self.keeper = None     # holds this program's mount namespace and its /run
        self.tmp = None        # that /run, seen from here
        self.proc = None
        self.pid = None
        self.pidfd = None
        self.isp = None
        self.lan = None
        self.services = []
        self.made = set()      # the namespaces made here, as /proc/PID/ns links read
        self.returncode = None
        self.exec_time = None

    # ---------------------------------------------------------------- staging
    def _keep(self):
        """The mount namespace whose /run (a tmpfs) holds every file of this
        run: it vanishes with the last process in it."""
        self.keeper = _spawn(["unshare", "--mount", "--propagation", "private", "--", "/bin/sh", "-c",
                              "mount -t tmpfs -o mode=755 gateway-run /run && echo ready && "
                              "exec sleep infinity"],
                             stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)
        if _line_of(self.keeper, 30) != "ready":
            raise RuntimeError("no private /run for the gateway")
        self.tmp = Path(f"/proc/{self.keeper.pid}/root/run")
        self._note(self.keeper.pid, "mnt")

    def _in_keeper(self, argv):
        return ["nsenter", f"--mount=/proc/{self.keeper.pid}/ns/mnt", "--", *argv]

    def _stage(self):
        """The gateway's root: a tmpfs mounted by the machine's root (device
        nodes open only on such a one), its files owned by the gateway's
        ids. The password's hash is written into it and nowhere else."""
        subprocess.run(self._in_keeper(["sh", "-c", "mkdir /run/root && "
                                        "mount -t tmpfs -o mode=755 gateway-root /run/root"]),
                       check=True)
        root = self.tmp / "root"
        subprocess.run(["cp", "-a", f"{self.rootfs}/.", str(root)], check=True)
        for d in ("dev", "proc", "sys", "tmp", "var", "root", ".machine"):
            (root / d).mkdir(exist_ok=True)
        (root / "tmp").chmod(0o1777)
        for name, major, minor in (("null", 1, 3), ("zero", 1, 5), ("tty", 5, 0)):
            os.mknod(root / "dev" / name, 0o666 | stat.S_IFCHR, os.makedev(major, minor))
            (root / "dev" / name).chmod(0o666)
        (root / "dev/console").touch()
        os.symlink("/var/log", root / "dev/log")
        dirs = list(self.machine_dirs)
        libs = _library_dir(root / "bin/ombrix")
        if libs:
            dirs.append(libs)
            os.symlink("usr/lib", root / "lib")
            (root / "lib64").mkdir(exist_ok=True)
            for loader in Path("/lib64").glob("ld-linux*"):
                os.symlink(os.path.realpath(loader), root / "lib64" / loader.name)
        for d in dirs:
            (root / d.lstrip("/")).mkdir(parents=True, exist_ok=True)
        if self.password is not None:
            hashed = crypt.crypt(self.password, crypt.mksalt(crypt.METHOD_SHA512))
            shadow = root / "etc/shadow"
            lines = shadow.read_text().splitlines() if shadow.exists() else []
            lines = [ln for ln in lines if not ln.startswith("root:")]
            lines.insert(0, f"root:{hashed}:19000:0:99999:7:::")
            shadow.write_text("\n".join(lines) + "\n")
            shadow.chmod(0o600)
        for path, content in self.files.items():
            target = root / path.lstrip("/")
            if content is None:
                target.unlink(missing_ok=True)
            else:
                target.parent.mkdir(parents=True, exist_ok=True)
                target.write_text(content)
        for top, subdirs, names in os.walk(root):
            for name in [top, *(os.path.join(top, n) for n in subdirs + names)]:
                st = os.lstat(name)
                if st.st_uid < IDS and st.st_gid < IDS:
                    os.lchown(name, self.uid_base + st.st_uid, self.gid_base + st.st_gid)
        os.chown(self.console.slave_path, self.uid_base, self.gid_base)
        return dirs

    def _note(self, pid, *kinds):
        for kind in kinds:
            self.made.add(os.readlink(f"/proc/{pid}/ns/{kind}"))

    def _holder(self, name):
        """A process holding a fresh network and pid namespace (the ISP or
        the LAN host) in this program's mount namespace; what runs in its
        pid namespace ends with it."""
        proc = _spawn(self._in_keeper(["unshare", "--net", "--pid", "--fork", "--kill-child", "--",
                                       "sleep", "infinity"]), stdin=subprocess.DEVNULL)
        _await_ns(proc, "net", name)
        self._note(proc.pid, "net", "pid_for_children")
        return proc

    def _in_holder(self, holder, argv):
        return ["nsenter", "-t", str(holder.pid), "-n", f"--pid=/proc/{holder.pid}/ns/pid_for_children",
                f"--mount=/proc/{self.keeper.pid}/ns/mnt", "--", *argv]

    def _enter(self, dirs, timeout):
        """Starts the gateway's process 1 up to the point where it waits to
        become init (it has printed "ready")."""
        env = {"PATH": os.environ.get("PATH", "/usr/sbin:/usr/bin:/sbin:/bin"), "ENTER": _ENTER,
               "TERM": os.environ.get("TERM", "vt102")}
        stdio = ()
        if self.command:
            # The applet's input and output are this program's own.
            stdio = tuple(os.dup(fd) for fd in (0, 1, 2))
            env["STDIO"] = ",".join(map(str, stdio))
        try:
            self.proc = _spawn(self._in_keeper(["/bin/sh", "-c", _SETUP, "setup", "/run/root",
                                                self.console.slave_path, str(len(dirs)), *dirs,
                                                *self.command]),
                               env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, pass_fds=stdio)
        finally:
            for fd in stdio:
                os.close(fd)
        self._handshake(timeout)
        self.pidfd = os.pidfd_open(self.pid)
        if str(self.pid) not in Path(f"/proc/{self.proc.pid}/task/{self.proc.pid}/children").read_text().split():
            raise RuntimeError("the gateway's process 1 ended before it started")
        self._note(self.pid, "user", "pid", "mnt", "ipc", "uts", "net")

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
        """The ISP's DHCP server, TFTP server and portmapper, and the LAN
        host's DHCP client; their files are in /run."""
        tftp = self.tmp / "tftp"
        tftp.mkdir()
        (tftp / "firmware.bin").write_bytes(bytes(range(256)) * 4096 + b"end of image\n")
        # rpcbind keeps its state in /run/rpcbind, as the user _rpc.
        (self.tmp / "rpcbind").mkdir()
        try:
            rpc = pwd.getpwnam("_rpc")
            os.chown(self.tmp / "rpcbind", rpc.pw_uid, rpc.pw_gid)
        except KeyError:
            pass
        log = open(self.tmp / "isp.log", "ab")
        quiet = dict(stdin=subprocess.DEVNULL, stdout=log, stderr=log)
        if self.with_isp_dhcp:
            self.services.append(_spawn(self._in_holder(self.isp, [
                "dnsmasq", "--keep-in-foreground", "--no-daemon", "--conf-file=/dev/null",
                "--port=0", "--interface=isp0", "--bind-interfaces", "--user=root",
                f"--dhcp-range={ISP_NET}.100,{ISP_NET}.150,255.255.255.0,10m",
                f"--dhcp-option=option:dns-server,{ISP_ADDR}",
                "--dhcp-leasefile=/run/isp.leases", "--pid-file=/run/dnsmasq.pid",
                "--log-dhcp", "--log-facility=-"]), **quiet))
        self.services.append(_spawn(self._in_holder(self.isp, [
            "/usr/sbin/in.tftpd", "-L", "-a", f"{ISP_ADDR}:69", "-s", "/run/tftp", "-u", "root"]),
            **quiet))
        self.services.append(_spawn(self._in_holder(self.isp, ["rpcbind", "-f"]), **quiet))
        script = self.tmp / "lanhost-dhcp-script"
        script.write_text(_LAN_SCRIPT.replace("@LOG@", "/run/lanhost.events"))
        script.chmod(0o755)
        lanlog = open(self.tmp / "lanhost.log", "ab")
        self.services.append(_spawn(self._in_holder(self.lan, [
            "dhclient", "-4", "-d", "-v", "-lf", "/run/lanhost.leases",
            "-pf", "/run/dhclient.pid", "-sf", "/run/lanhost-dhcp-script", "eth0"]),
            stdin=subprocess.DEVNULL, stdout=lanlog, stderr=lanlog))
        log.close()
        lanlog.close()

    # ---------------------------------------------------------------- life cycle
    def start(self, rows=24, cols=80):
        try:
            self.console = Console(rows, cols)
            self._keep()
            dirs = self._stage()
            if not self.command:
                self.isp = self._holder("the ISP")
                self.lan = self._holder("the LAN host")
            self._enter(dirs, 60)
            if not self.command:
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
        """argv as the gateway's root in its namespaces and root (the way a second console would)."""
        return subprocess.run(["nsenter", "-t", str(self.pid), "-U", "-m", "-p", "-i", "-u", "-n",
                               "-r", "-w", "--", *map(str, argv)],
                              capture_output=True, text=True, timeout=timeout,
                              env={"PATH": "/bin:/sbin:/usr/bin:/usr/sbin"})

    def file(self, name):
        """A file of this run's /run (the ISP's and the LAN host's files)."""
        try:
            return (self.tmp / name).read_text(errors="replace")
        except (OSError, TypeError):
            return ""

    def wait(self, timeout=60):
        if self.returncode is None:
            self.returncode = self.proc.wait(timeout=timeout)
        return self.returncode

    def alive(self):
        return self.proc is not None and self.proc.poll() is None

    def leftovers(self):
        """Processes still in any namespace made here (empty after close())."""
        return processes_in(self.made)

    def close(self):
        """Ends everything started here: the gateway through its process 1
        (by pidfd: the pid may name another process once it has ended),
        then the services, the ISP, the LAN host and the /run they used."""
        if self.pidfd is not None:
            try:
                signal.pidfd_send_signal(self.pidfd, signal.SIGKILL)
            except ProcessLookupError:
                pass
            os.close(self.pidfd)
            self.pidfd = None
        for proc in (self.proc, *self.services, self.lan, self.isp, self.keeper):
            if proc is None:
                continue
            try:
                proc.wait(timeout=10 if proc is self.proc else 0)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait(timeout=10)
            for stream in (proc.stdin, proc.stdout, proc.stderr):
                if stream:
                    stream.close()
        self.services = []
        if self.proc and self.returncode is None:
            self.returncode = self.proc.returncode
        if self.console:
            self.console.close()
        assert stat.S_ISCHR(os.stat("/dev/null").st_mode), "/dev/null is no longer a device"

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.close()


def processes_in(namespaces):
    """Pids of the machine's processes that are in any of the namespaces
    (as /proc/PID/ns links read, e.g. "net:[4026532000]")."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            links = {os.readlink(f"/proc/{pid}/ns/{kind}") for kind in os.listdir(f"/proc/{pid}/ns")}
        except OSError:
            continue
        if links & namespaces:
            found.append(int(pid))
    return found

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
    """Console <-> this terminal until process 1 ends or a stop signal
    (blocked by main(), taken here) comes; Ctrl-C sends one."""
    fd = sys.stdin.fileno()
    interactive = os.isatty(fd)
    saved = termios.tcgetattr(fd) if interactive else None
    if interactive:
        tty.setraw(fd)
        mode = termios.tcgetattr(fd)
        mode[3] |= termios.ISIG  # Ctrl-C and Ctrl-\ still reach this program
        termios.tcsetattr(fd, termios.TCSANOW, mode)
    try:
        while gw.alive():
            got = signal.sigtimedwait(STOP_SIGNALS, 0)
            if got:
                return f"stopped by {signal.Signals(got.si_signo).name}"
            fds = [gw.console.master] + ([fd] if interactive else [])
            ready, _, _ = select.select(fds, [], [], 0.2)
            if gw.console.master in ready:
                try:
                    data = os.read(gw.console.master, 65536)
                except OSError:
                    data = b""
                if data:
                    try:
                        os.write(sys.stdout.fileno(), data)
                    except OSError:
                        return "this terminal has gone"
            if interactive and fd in ready:
                try:
                    data = os.read(fd, 1024)
                except OSError:
                    return "this terminal has gone"
                if data:
                    gw.console.send(data)
    finally:
        if saved:
            try:
                termios.tcsetattr(fd, termios.TCSADRAIN, saved)
            except termios.error:
                pass  # the terminal has hung up
    return f"process 1 ended ({gw.wait()})"


def _run_one(rootfs, command):
    """One applet of the staged root, as the process 1 of the same sandbox,
    on this program's input and output; its exit status is this program's."""
    gw = Gateway(rootfs, command=command)
    stopped = None
    try:
        gw.start()
        while gw.alive() and not stopped:
            stopped = signal.sigtimedwait(STOP_SIGNALS, 0.1)
    finally:
        gw.close()
    if stopped:
        return 128 + stopped.si_signo
    code = gw.returncode
    return code if code >= 0 else 128 - code


def main():
    # Every signal that would end this program waits for the relay, which
    # leaves through close(); SIGKILL is left to the kernel (see _spawn).
    signal.pthread_sigmask(signal.SIG_BLOCK, STOP_SIGNALS)
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("rootfs")
    ap.add_argument("--password-file", help="file holding the root password for this boot")
    argv = sys.argv[1:]
    # After "--": APPLET [ARG...], one applet run in the sandbox instead of a boot.
    cut = argv.index("--") if "--" in argv else len(argv)
    args, command = ap.parse_args(argv[:cut]), argv[cut + 1:]
    if command:
        return _run_one(args.rootfs, command)
    password = os.environ.get("OMBRIX_ROOT_PASSWORD")
    if args.password_file:
        password = Path(args.password_file).read_text().strip()
    generated = password is None
    if generated:
        password = secrets.token_urlsafe(9)
    gw = Gateway(args.rootfs, password=password)
    why = "set-up failed"
    try:
        gw.start()
        if signal.sigpending() & set(STOP_SIGNALS):
            why = "stopped during set-up"
        else:
            if generated:
                print(f"\r\n*** root password for this boot: {password}  "
                      f"(set OMBRIX_ROOT_PASSWORD to choose one) ***\r\n", flush=True)
            why = _relay(gw)
    finally:
        gw.close()
    try:
        print(f"\r\ngateway: {why}; every namespace and process it made is gone.", flush=True)
    except OSError:
        pass  # the terminal has hung up
    return 0


if __name__ == "__main__":
    sys.exit(main())
