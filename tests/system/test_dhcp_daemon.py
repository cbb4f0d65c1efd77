"""Daemon scaffolding of the DHCP suite: pid file, standard descriptors,
detaching, the signal pipe and the event-log stand-in, through the test driver.

Each daemon runs in a pid namespace of its own, so whatever it leaves running
ends with the namespace."""
import fcntl
import os
import re
import signal
import subprocess
import time
from pathlib import Path

import pytest

from conftest import IS_MIPS, needs_root
from fixtures_net import driver  # noqa: F401

# The driver reports signal numbers of its own platform.
SIGUSR1 = 16 if IS_MIPS else int(signal.SIGUSR1)


def wait_for(check, what, seconds=10):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if check():
            return
        time.sleep(0.05)
    raise AssertionError(f"never happened: {what}")


class Daemon:
    def __init__(self, driver, tmp_path, close_std):
        self.pidfile = tmp_path / "wdhcpc.pid"
        self.pidfile.write_text("1234567890\n")  # longer than any pid
        self.report = tmp_path / "report"
        self.out = tmp_path / "stdout"
        self.events = tmp_path / "events"
        env = {"OMBRIX_MSGLOG_FILE": str(self.events), "PATH": "/usr/sbin:/usr/bin:/sbin:/bin"}
        cmd = f"{driver} daemon wdhcpc {self.pidfile} {self.report}"
        cmd += " <&- >&- 2>&-" if close_std else f" >{self.out} 2>&1 </dev/null"
        # The driver's foreground process returns once it has detached; the
        # namespace's first process stays to adopt it.
        self.unshare = subprocess.Popen(["unshare", "--pid", "--fork", "--kill-child", "/bin/sh", "-c",
                                         f"{cmd}; echo started $? >>{self.report}; exec sleep 60"], env=env)
        wait_for(lambda: "ready" in self.text(), "daemon ready")
        self.pid = int(re.search(r"ready (\d+)", self.text()).group(1))
        children = Path(f"/proc/{self.unshare.pid}/task/{self.unshare.pid}/children").read_text().split()
        self.ns_init = int(children[0])

    def text(self):
        return self.report.read_text() if self.report.exists() else ""

    def signal(self, sig):
        subprocess.run(["nsenter", "-t", str(self.ns_init), "-p", "kill", f"-{int(sig)}", str(self.pid)],
                       check=True, timeout=10)

    def close(self):
        self.unshare.kill()
        self.unshare.wait(timeout=10)


@pytest.fixture
def daemon(driver, tmp_path):
    made = []

    def start(close_std=False):
        d = Daemon(driver, tmp_path, close_std)
        made.append(d)
        return d
    yield start
    for d in made:
        d.close()


@needs_root
def test_pid_file_foreground_log_and_sigterm(daemon):
    d = daemon()
    wait_for(lambda: "started 0" in d.text(), "foreground process returned")
    assert d.pidfile.read_text() == f"{d.pid}\n"
    # Nothing is logged after detaching.
    assert d.out.read_text() == "info, wdhcpc (v0.9.9-pre) started\ninfo, before background\n"
    d.signal(signal.SIGTERM)
    wait_for(lambda: "signal" in d.text(), "signal seen")
    assert "signal 15\n" in d.text()
    wait_for(lambda: not d.pidfile.exists(), "pid file removed at exit")
    events = d.events.read_text()
    assert re.fullmatch(r"\d+ 5 2 DRIVER:signal 15\n", events), events


@needs_root
def test_closed_standard_descriptors_end_on_dev_null(daemon):
    d = daemon(close_std=True)
    text = d.text()
    for fd in range(3):
        assert f"fd{fd} /dev/null\n" in text, text
    _, sp0, sp1 = map(int, re.search(r"ready (\d+) (\d+) (\d+)", text).groups())
    assert sp0 > 2 and sp1 > 2
    d.signal(signal.SIGUSR1)
    wait_for(lambda: "signal" in d.text(), "signal seen")
    assert f"signal {SIGUSR1}\n" in d.text()


def pid_file_lock_owners(path):
    """Pids (of this namespace) holding a POSIX lock on the file at path."""
    st = path.stat()
    inode = f"{os.major(st.st_dev):02x}:{os.minor(st.st_dev):02x}:{st.st_ino}"
    owners = set()
    for line in Path("/proc/locks").read_text().splitlines():
        fields = line.split()
        # "1: POSIX  ADVISORY  WRITE 1234 08:01:5678 0 EOF" (blocked waiters carry "->")
        if "->" not in fields and fields[1] == "POSIX" and fields[5] == inode:
            owners.add(int(fields[4]))
    return owners


def innermost_pid(pid):
    """The pid as the process's own pid namespace numbers it."""
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("NSpid:"):
            return int(line.split()[-1])
    return pid


@needs_root
def test_detached_daemon_holds_pid_file_lock_while_writing(driver, tmp_path):
    # Record locks are not inherited across fork: the detached process must
    # take the lock again itself, or a second instance could write the file
    # at the same time. strace holds every pid-file truncation for a while,
    # so the window in which the detached process writes its pid stays open
    # long enough to look at /proc/locks; the lock goes once the pid is written.
    pidfile = tmp_path / "locked.pid"
    pidfile.write_text("1234567890\n")
    report = tmp_path / "report"
    cmd = (f"exec strace -f -qq -o /dev/null -e trace=ftruncate -e inject=ftruncate:delay_enter=1500000 "
           f"{driver} daemon wdhcpc {pidfile} {report} >/dev/null 2>&1 </dev/null")
    ns = subprocess.Popen(["unshare", "--pid", "--fork", "--kill-child", "/bin/sh", "-c", cmd],
                          env={"OMBRIX_MSGLOG_FILE": str(tmp_path / "events"), "PATH": os.environ["PATH"]})
    try:
        # Once the standard descriptors are reported, the first process has
        # written its pid and the next truncation is the detached process's.
        wait_for(lambda: report.exists() and "fd2 " in report.read_text(), "start-up done", 20)
        seen, refused = set(), False
        deadline = time.monotonic() + 20
        while "ready" not in report.read_text() and time.monotonic() < deadline:
            seen |= {(pid, innermost_pid(pid)) for pid in pid_file_lock_owners(pidfile)
                     if Path(f"/proc/{pid}").exists()}
            with open(pidfile, "r+") as f:
                try:
                    fcntl.lockf(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
                    fcntl.lockf(f, fcntl.LOCK_UN)
                except OSError:
                    refused = True
            time.sleep(0.02)
        wait_for(lambda: "ready" in report.read_text(), "daemon ready", 20)
        daemon_pid = int(re.search(r"ready (\d+)", report.read_text()).group(1))
        assert daemon_pid in {inner for _, inner in seen}, \
            f"the detached daemon {daemon_pid} held no lock on its pid file; owners seen: {seen}"
        assert refused, "a second writer was never kept out of the pid file"
        assert pidfile.read_text() == f"{daemon_pid}\n"
        # Written and released: another instance may now take its turn.
        assert not pid_file_lock_owners(pidfile)
    finally:
        ns.kill()
        ns.wait(timeout=10)
