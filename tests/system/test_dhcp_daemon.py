"""Daemon scaffolding of the DHCP suite: pid file, standard descriptors,
detaching, the signal pipe and the event-log stand-in, through the test driver.

Each daemon runs in a pid namespace of its own, so whatever it leaves running
ends with the namespace."""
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
