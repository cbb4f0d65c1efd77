"""Terminal sessions for getty and login inside a sandbox of their own.

Each Line is one pseudo terminal whose master the test holds and drives as a
person at the keyboard would (pexpect on the master). The program runs in new
user (0 0 65536), mount, pid, UTS and IPC namespaces, with a private /etc on
tmpfs (copied from the test's files), a private /dev on tmpfs holding the
line as /dev/ttyS0 (or another name), /dev/null and /dev/log, the last a
symlink to a datagram socket the test reads: what the programs log.

Import in a test file:  from fixtures_login import accounts, sandbox  # noqa
"""
import os
import signal
import socket
import subprocess
import tempfile
import termios
import time
from pathlib import Path

import pexpect.fdpexpect
import pytest

from conftest import BIN, IS_MIPS

HOST = "gateway"

# Inside the sandbox: hand the line to the program, or let it open the line
# itself. The shell stays process 1 of the pid namespace so that signals
# with default actions (the alarm) reach the program.
SETUP = r'''
set -e
T=$1; LINE=$2; NAME=$3; MODE=$4; STATUS=$5; shift 5
hostname gateway
mount -t proc proc /proc
mount -t tmpfs -o mode=755 tmpfs "$T/newdev"
touch "$T/newdev/null" "$T/newdev/$NAME"
mount --bind /dev/null "$T/newdev/null"
mount --bind "$LINE" "$T/newdev/$NAME"
ln -s "$T/log" "$T/newdev/log"
mount --move "$T/newdev" /dev
mount -t tmpfs -o mode=755 tmpfs /etc
cp -a "$T/etc/." /etc/
set +e
if [ "$MODE" = tty ]; then
    setsid -w -c "$@" <>"/dev/$NAME" >&0 2>&0
else
    "$@" </dev/null >/dev/null 2>&1
fi
echo "status=$?" >"$STATUS"
'''


# The first shell waits until the test has written the id maps, then
# starts the real one: an exec with the mapped root id gives it the
# namespace's full capabilities.
WAIT_FOR_MAP = 'read _; exec /bin/sh -c "$0" sandbox "$@" </dev/null'


def map_users(pid):
    """Maps ids 0-65535 of the new user namespace of pid onto the same host ids."""
    own = os.readlink("/proc/self/ns/user")
    deadline = time.monotonic() + 10
    while os.readlink(f"/proc/{pid}/ns/user") == own:
        if time.monotonic() > deadline:
            raise AssertionError("no user namespace")
        time.sleep(0.005)
    for name in ("uid_map", "gid_map"):
        with open(f"/proc/{pid}/{name}", "w") as f:
            f.write("0 0 65536\n")


def end_namespace(proc):
    """Ends a sandbox started by unshare --fork: killing its process 1 ends
    everything inside (the exec that gave the namespace's capabilities also
    cleared unshare's kill-on-exit request)."""
    if proc.poll() is None:
        try:
            kids = Path(f"/proc/{proc.pid}/task/{proc.pid}/children").read_text().split()
        except FileNotFoundError:
            kids = []
        for kid in kids:
            try:
                os.kill(int(kid), signal.SIGKILL)
            except ProcessLookupError:
                pass
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def make_hash(kind, password):
    if kind == "sha512":
        out = subprocess.run(["openssl", "passwd", "-6", "-salt", "ombrixsalt", password],
                             capture_output=True, text=True, check=True)
    else:
        out = subprocess.run(["mkpasswd", "-m", "yescrypt", password],
                             capture_output=True, text=True, check=True)
    return out.stdout.strip()


class Sandbox:
    """A directory tree that becomes /etc and the log socket of one test."""

    def __init__(self, links):
        self.dir = Path(tempfile.mkdtemp(prefix="ombrix-login-"))
        os.chmod(self.dir, 0o755)
        self.links = links
        self.etc = self.dir / "etc"
        self.etc.mkdir()
        (self.dir / "newdev").mkdir()
        self.log_socket = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.log_socket.bind(str(self.dir / "log"))
        os.chmod(self.dir / "log", 0o666)
        self.log_socket.setblocking(False)
        self.lines = []
        self.log_seen = []
        self.write("nsswitch.conf", "passwd: files\ngroup: files\nshadow: files\nhosts: files\n")

    def write(self, name, text, mode=0o644):
        path = self.etc / name
        path.write_text(text)
        os.chmod(path, mode)
        return path

    def remove(self, name):
        (self.etc / name).unlink(missing_ok=True)

    def home(self, user):
        path = self.dir / "home" / user
        path.mkdir(parents=True, exist_ok=True)
        return path

    def logged(self):
        """Every log line received so far, as text."""
        while True:
            try:
                self.log_seen.append(self.log_socket.recv(4096).decode(errors="replace"))
            except BlockingIOError:
                return list(self.log_seen)

    def wait_logged(self, text, timeout=10):
        deadline = time.monotonic() + timeout
        seen = []
        while time.monotonic() < deadline:
            seen = self.logged()
            if any(text in line for line in seen):
                return seen
            time.sleep(0.05)
        raise AssertionError(f"{text!r} not logged; log: {seen!r}")

    def start(self, argv, name="ttyS0", on_line=True):
        """Starts argv (applet names resolve to the binary) on a new line."""
        line = Line(self, argv, name, on_line)
        self.lines.append(line)
        return line

    def close(self):
        for line in self.lines:
            line.close()
        self.log_socket.close()
        subprocess.run(["rm", "-rf", str(self.dir)], check=False)


class Line:
    def __init__(self, box, argv, name, on_line):
        self.box = box
        self.master, slave = os.openpty()
        slave_path = os.ttyname(slave)
        argv = [str(box.links / a) if (box.links / a).exists() and "/" not in a else str(a) for a in argv]
        self.status_file = box.dir / f"status-{len(box.lines)}"
        self.output_path = box.dir / f"output-{len(box.lines)}"
        self.output = open(self.output_path, "wb")
        go_read, go_write = os.pipe()
        self.proc = subprocess.Popen(
            ["unshare", "--user", "--mount", "--propagation", "private", "--pid", "--fork", "--kill-child",
             "--uts", "--ipc", "--", "/bin/sh", "-c", WAIT_FOR_MAP, SETUP, str(box.dir),
             slave_path, name, "tty" if on_line else "self", str(self.status_file), *argv],
            stdin=go_read, stdout=self.output, stderr=subprocess.STDOUT, env=_env())
        os.close(go_read)
        map_users(self.proc.pid)
        os.write(go_write, b"go\n")
        os.close(go_write)
        # Held open so that the line never looks hung up before the
        # program has opened it.
        self.slave = slave
        self.term = pexpect.fdpexpect.fdspawn(self.master, timeout=20 if not IS_MIPS else 40,
                                              encoding=None)

    def expect(self, pattern, timeout=-1):
        self.term.expect_exact(pattern, timeout=timeout)
        return self.term.before + self.term.after

    def send(self, data):
        if isinstance(data, str):
            data = data.encode()
        os.write(self.master, data)

    def modes(self):
        return termios.tcgetattr(self.master)

    def wait(self, timeout=20):
        """The program's exit status as the sandbox's shell saw it."""
        try:
            self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            end_namespace(self.proc)
            raise AssertionError(f"still running after {timeout} s: {self.output_path.read_bytes()!r}")
        out = self.output_path.read_bytes()
        assert self.status_file.exists(), f"sandbox failed: {out!r}"
        return int(self.status_file.read_text().strip().split("=")[1])

    def rest(self, timeout=5):
        """Whatever the terminal still shows, until it goes quiet."""
        data = b""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                data += self.term.read_nonblocking(4096, timeout=0.3)
            except pexpect.TIMEOUT:
                if self.proc.poll() is not None:
                    break
            except pexpect.EOF:
                break
        return data

    def program_pid(self, comm):
        """The host pid of the sandbox's process named comm."""
        todo = [self.proc.pid]
        while todo:
            pid = todo.pop()
            try:
                if Path(f"/proc/{pid}/comm").read_text().strip() == comm:
                    return pid
                for task in Path(f"/proc/{pid}/task").iterdir():
                    todo += [int(c) for c in (task / "children").read_text().split()]
            except (FileNotFoundError, ProcessLookupError):
                continue
        return None

    def close(self):
        end_namespace(self.proc)
        self.output.close()
        for fd in (self.master, self.slave):
            try:
                os.close(fd)
            except OSError:
                pass


def _env():
    env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL": "C", "TERM": "vt100"}
    for key in ("ASAN_OPTIONS", "UBSAN_OPTIONS"):
        if key in os.environ:
            env[key] = os.environ[key]
    return env


@pytest.fixture
def sandbox(links_dir):
    box = Sandbox(links_dir)
    yield box
    box.close()
    assert os.path.exists("/dev/null") and os.stat("/dev/null").st_mode & 0o170000 == 0o020000


# A login profile that shows what login handed on, then ends the session.
PROFILE = r'''echo "ARGV0=$0"
echo "ID=$(id -u):$(id -g):$(id -G)"
echo "CWD=$(pwd)"
env | sort | sed 's/^/ENV:/'
echo "TTY=$(stat -c %u:%g:%a "$(tty)")"
echo "END-OF-SESSION"
exit 0
'''

PASSWORDS = {"alice": "Wonder-Land1", "yuki": "yes Crypt!", "root": "r00t-Pass"}


@pytest.fixture(scope="session")
def hashes():
    return {"sha512": make_hash("sha512", PASSWORDS["alice"]),
            "yescrypt": make_hash("yescrypt", PASSWORDS["yuki"]),
            "root": make_hash("sha512", PASSWORDS["root"])}


@pytest.fixture
def accounts(sandbox, hashes):
    """The sandbox with the test accounts, their homes and the profile."""
    box = sandbox
    homes = {u: box.home(u) for u in ("root", "alice", "yuki", "free")}
    box.write("passwd",
              f"root:x:0:0:root:{homes['root']}:/bin/sh\n"
              f"alice:x:1000:1000:Alice:{homes['alice']}:/bin/sh\n"
              f"yuki:x:1001:1001:Yuki:{homes['yuki']}:/bin/sh\n"
              f"free::1002:1002:No password:{homes['free']}:\n"
              f"banged:x:1003:1003::/:/bin/sh\n"
              f"starred:x:1004:1004::/:/bin/sh\n"
              f"pwstar:*:1005:1005::/:/bin/sh\n"
              f"ghost:x:1006:1006::/:/bin/sh\n"
              f"nohome:x:1007:1007::/nonexistent:/bin/sh\n")
    box.write("shadow",
              f"root:{hashes['root']}:19000:0:99999:7:::\n"
              f"alice:{hashes['sha512']}:19000:0:99999:7:::\n"
              f"yuki:{hashes['yescrypt']}:19000:0:99999:7:::\n"
              f"banged:!{hashes['sha512']}:19000::::::\n"
              f"starred:*:19000::::::\n"
              f"pwstar:{hashes['sha512']}:19000::::::\n"
              f"nohome:{hashes['sha512']}:19000::::::\n", mode=0o600)
    box.write("group", "root:x:0:\ntty:x:5:\nalice:x:1000:\nyuki:x:1001:\nfree:x:1002:\n"
                       "staff:x:50:alice\n")
    box.write("profile", PROFILE)
    box.write("securetty", "console\nttyS0  \n# ttyS1\n\n")
    for home in homes.values():
        os.chown(home, 0, 0)
    os.chown(homes["alice"], 1000, 1000)
    os.chown(homes["yuki"], 1001, 1001)
    return box


def session_report(text):
    """The lines the profile printed, as a dict, with ENV as a dict."""
    if isinstance(text, bytes):
        text = text.decode(errors="replace")
    report = {"ENV": {}}
    for raw in text.replace("\r", "").split("\n"):
        if raw.startswith("ENV:"):
            key, _, value = raw[4:].partition("=")
            report["ENV"][key] = value
        elif "=" in raw and raw.split("=", 1)[0] in ("ARGV0", "ID", "CWD", "TTY"):
            key, _, value = raw.partition("=")
            report[key] = value
    return report


BIN_PATH = BIN
