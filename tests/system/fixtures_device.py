"""The device sandbox: the binary as process 1 of a small device of its own.

Device(files={...}, argv=["init"], env={...}) prepares, and .start() runs:
  - new user (uid_map "0 0 65536"), pid, mount, IPC, UTS and net namespaces;
  - a tmpfs root holding every applet link (/sbin/init, /sbin/reboot,
    /bin/..., /sbin/syslogd ...), the given files, and /bin/sh = dash
    (bind-mounted) with the machine's /usr read-only for its libraries;
  - a private /dev: /dev/console is the slave of a pty the test holds
    (device.console), /dev/null and /dev/zero, /dev/log -> /var/log;
  - /proc mounted; host name "ombrix".
With log=True (the default) the test binds the datagram socket /var/log
itself before process 1 starts (device.log); pass log=False when the
device's own syslogd binds it.

The first word of argv is run as process 1 (default "/sbin/init"). Inside
the device: device.run([...]) waits for a command, device.spawn([...])
starts one; device.path("/etc/x") is the file seen from here. device.signal()
signals process 1, device.wait() gives its end as a Popen return code
(-SIGHUP after a restart request, -SIGINT after halt or power-off).
device.close() kills process 1, which ends everything inside.

Import in a test file:  from fixtures_device import Device, device  # noqa
"""
import os
import re
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

import pytest

from conftest import APPLETS, BIN, IS_ROOT, ROOT

sys.path.insert(0, str(ROOT / "scripts"))
from gateway import Console, SandboxProcess  # noqa: E402

# Where each applet link lives on the device.
SBIN_APPLETS = {"init", "linuxrc", "reboot", "syslogd", "klogd", "getty", "ifconfig", "route",
                "insmod", "lsmod", "rmmod", "brctl"}

_SETUP = r'''
set -e
read go
R="$1"; PTS="$2"; BIN="$3"; STAGE="$4"; shift 4
mount -t tmpfs -o mode=755 ombrix-root "$R"
mkdir -p "$R/bin" "$R/sbin" "$R/etc/init.d" "$R/dev" "$R/proc" "$R/var" "$R/tmp" "$R/usr" "$R/root"
chmod 1777 "$R/tmp"
mount --bind /usr "$R/usr"
mount -o remount,bind,ro "$R/usr"
for d in lib lib64 lib32; do [ -e "/$d" ] && ln -s "usr/$d" "$R/$d"; done
touch "$R/bin/ombrix"
mount --bind "$BIN" "$R/bin/ombrix"
touch "$R/bin/sh"
mount --bind /bin/dash "$R/bin/sh"
for n in null zero; do touch "$R/dev/$n"; done
if [ ! -e "$STAGE.noconsole" ]; then touch "$R/dev/console"; mount --bind "$PTS" "$R/dev/console"; fi
mount --bind /dev/null "$R/dev/null"
mount --bind /dev/zero "$R/dev/zero"
ln -s /var/log "$R/dev/log"
mount -t proc proc "$R/proc"
hostname ombrix
ip link set lo up 2>/dev/null || true
cp -a "$STAGE/." "$R/"
# A file the test gave stands where an applet link would.
while read dir name; do
    [ -e "$R/$dir/$name" ] || [ -L "$R/$dir/$name" ] || ln -s /bin/ombrix "$R/$dir/$name"
done < "$STAGE.links"
touch "$R/.ombrix-device"
echo ready
read go
exec 0<>"$PTS" 1>&0 2>&0
exec env -i "$@"
'''


def _clean_env():
    env = {}
    for key in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"):
        if key in os.environ:
            env[key] = os.environ[key]
    return env


class LogSink:
    """The datagram socket at the device's /var/log, as syslog() reaches it.

    A thread drains it all the time: the C library's syslog() blocks its
    caller (process 1 too) while the socket's queue is full."""

    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(path)
        self.sock.settimeout(0.1)
        self.messages = []    # every datagram, as text
        self._pos = 0
        self._lock = threading.Lock()
        self._arrived = threading.Condition(self._lock)
        self._open = True
        self._thread = threading.Thread(target=self._drain, daemon=True)
        self._thread.start()

    def _drain(self):
        while self._open:
            try:
                data = self.sock.recv(65536)
            except socket.timeout:
                continue
            except OSError:
                break
            with self._arrived:
                self.messages.append(data.decode(errors="replace"))
                self._arrived.notify_all()

    def expect(self, pattern, timeout=10.0):
        """The next message (after the previous match) that matches pattern; the re match."""
        rx = re.compile(pattern, re.S)
        deadline = time.monotonic() + timeout
        with self._arrived:
            while True:
                while self._pos < len(self.messages):
                    found = rx.search(self.messages[self._pos])
                    self._pos += 1
                    if found:
                        return found
                left = deadline - time.monotonic()
                if left <= 0:
                    raise TimeoutError(f"log: no {pattern!r}; got {self.messages[-20:]!r}")
                self._arrived.wait(left)

    def settle(self, seconds):
        """The messages that arrive within the given time."""
        with self._lock:
            start = len(self.messages)
        time.sleep(seconds)
        with self._lock:
            return self.messages[start:]

    def close(self):
        self._open = False
        self._thread.join(timeout=5)
        self.sock.close()


class Device(SandboxProcess):
    what = "device"

    def __init__(self, files=None, argv=None, env=None, log=True, console=True):
        """files: {"/etc/inittab": text or bytes or (text, mode)}; argv: process 1's
        command line (default ["/sbin/init"]); env: its environment (the
        kernel gives init almost none); console=False leaves /dev/console out
        (process 1 still has the pty as its descriptors 0-2)."""
        self.files = files or {}
        self.argv = list(argv or ["/sbin/init"])
        self.env = dict(_clean_env(), **(env or {}))
        self.want_log = log
        self.want_console = console
        self.console = None
        self.log = None
        self.proc = None
        self.pid = None            # process 1, as this machine numbers it
        self._tmp = None
        self.returncode = None

    # ------------------------------------------------------------ life cycle
    def start(self):
        if not IS_ROOT:
            pytest.skip("needs root for the device's namespaces")
        self._tmp = tempfile.mkdtemp(prefix="omdev-", dir="/tmp")
        root = os.path.join(self._tmp, "r")
        stage = os.path.join(self._tmp, "s")
        os.mkdir(root)
        os.mkdir(stage)
        for path, content in self.files.items():
            mode = 0o644
            if isinstance(content, tuple):
                content, mode = content
            target = Path(stage + path)
            target.parent.mkdir(parents=True, exist_ok=True)
            target.write_bytes(content if isinstance(content, bytes) else content.encode())
            target.chmod(mode)
        if not self.want_console:
            open(stage + ".noconsole", "w").close()
        with open(stage + ".links", "w") as links:
            # "ombrix" is the binary itself; "sh" is dash until the shell lands.
            for name in (a for a in APPLETS if a not in ("ombrix", "sh")):
                links.write(f"{'sbin' if name in SBIN_APPLETS else 'bin'} {name}\n")
        self.console = Console()
        argv = [f"{k}={v}" for k, v in self.env.items()] + [shutil.which("chroot"), root] + self.argv
        try:
            self._start_setup(_SETUP, [root, self.console.slave_path, BIN, stage, *argv], 30)
            if self.want_log:
                self.log = LogSink(f"/proc/{self.pid}/root{root}/var/log")
            self._send("go")
            self.exec_time = time.monotonic()    # process 1 is being exec'd from here
            # From the change of root on, the device's files are under its root.
            self.root = f"/proc/{self.pid}/root"
            for _ in range(2000):
                if os.path.exists(self.root + "/.ombrix-device") or self.proc.poll() is not None:
                    break
                time.sleep(0.005)
        except BaseException:
            self.close()
            raise
        return self

    def close(self):
        if self.pid:
            try:
                os.kill(self.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        if self.proc:
            if self.proc.poll() is None:
                try:
                    self.proc.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    self.proc.kill()
                    self.proc.wait(timeout=10)
            for stream in (self.proc.stdin, self.proc.stdout, self.proc.stderr):
                try:
                    stream.close()
                except OSError:
                    pass
        if self.log:
            self.log.close()
        if self.console:
            self.console.close()
        if self._tmp:
            for sub in ("r", "s"):
                subprocess.run(["rm", "-rf", "--one-file-system", os.path.join(self._tmp, sub)],
                               check=False)
            for leftover in (os.path.join(self._tmp, "s.links"), os.path.join(self._tmp, "s.noconsole")):
                try:
                    os.unlink(leftover)
                except FileNotFoundError:
                    pass
            os.rmdir(self._tmp)
            self._tmp = None
        assert stat.S_ISCHR(os.stat("/dev/null").st_mode), "/dev/null is no longer a device"

    # ------------------------------------------------------------ inside the device
    def path(self, inside):
        """The device's file inside ("/etc/inittab"), as this machine reaches it."""
        return self.root + inside

    def _enter(self, argv):
        return ["nsenter", "-t", str(self.pid), "-U", "-m", "-p", "-i", "-u", "-n", "-r", "-w",
                "--preserve-credentials", "--", "env", "-i", "PATH=/bin:/sbin:/usr/bin",
                *[f"{k}={v}" for k, v in _clean_env().items()], *map(str, argv)]

    def run(self, argv, timeout=30, input=None):
        """Runs argv inside the device (its root, its namespaces); CompletedProcess, bytes."""
        return subprocess.run(self._enter(argv), capture_output=True, timeout=timeout, input=input)

    def spawn(self, argv, **kw):
        return subprocess.Popen(self._enter(argv), **kw)

    def signal(self, sig):
        os.kill(self.pid, sig)

    def wait(self, timeout=30):
        """Process 1's end as seen from outside (a Popen return code)."""
        if self.returncode is None:
            self.returncode = self.proc.wait(timeout=timeout)
        return self.returncode

    def alive(self):
        return self.proc.poll() is None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.close()


@pytest.fixture
def device():
    """device(files=..., argv=..., env=..., log=...) -> a started Device, closed after the test."""
    made = []

    def _make(**kw):
        made.append(Device(**kw).start())
        return made[-1]
    yield _make
    for dev in made:
        dev.close()
