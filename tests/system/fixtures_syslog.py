"""syslogd inside the device sandbox.

log_device(device) gives a device whose process 1 only sleeps, with a user
table naming root; start_syslogd(dev, *args) runs `syslogd -n ARGS` there,
returns its Popen once /var/log is a socket; stop_syslogd(proc, dev) ends it
with SIGTERM and returns (status, standard output).

Import in a test file:  from fixtures_syslog import log_device, start_syslogd, stop_syslogd  # noqa
"""
import os
import signal
import stat
import subprocess
import tempfile
import time

import pytest

from fixtures_device import device  # noqa: F401

PASSWD = "root:x:0:0:root:/root:/bin/sh\n"


@pytest.fixture
def log_device(device):  # noqa: F811
    return device(argv=["/usr/bin/sleep", "1000"], log=False,
                  files={"/etc/passwd": PASSWD, "/etc/group": "root:x:0:\n"})


def _is_socket(path):
    try:
        return stat.S_ISSOCK(os.stat(path).st_mode)
    except FileNotFoundError:
        return False


def start_syslogd(dev, *args):
    sock = dev.path("/var/log")
    if _is_socket(sock):
        os.unlink(sock)
    # Its standard output goes to a file: a full pipe would stop the daemon.
    out = tempfile.TemporaryFile()
    proc = dev.spawn(["/sbin/syslogd", "-n", *map(str, args)], stdout=out, stderr=subprocess.PIPE)
    proc.out = out
    deadline = time.monotonic() + 10
    while not _is_socket(sock):
        if proc.poll() is not None or time.monotonic() > deadline:
            raise RuntimeError(f"syslogd did not start: {proc.communicate(timeout=5)} {output(proc)}")
        time.sleep(0.01)
    # The ring buffer is made after the socket: wait for its last start-up line.
    if any(str(a).startswith("-C") for a in args):
        while "allocated share memory" not in output(proc):
            if proc.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError(f"syslogd -C did not start: {output(proc)}")
            time.sleep(0.01)
    return proc


def syslogd_pid(dev):
    out = dev.run(["/usr/bin/pgrep", "-x", "syslogd"]).stdout.split()
    return int(out[0])


def stop_syslogd(proc, dev, sig="TERM"):
    dev.run(["/usr/bin/kill", f"-{sig}", str(syslogd_pid(dev))])
    proc.communicate(timeout=10)
    return proc.returncode, output(proc)


def output(proc):
    proc.out.seek(0)
    return proc.out.read().decode(errors="replace")


def file_lines(dev, path, count, timeout=10):
    """The first count lines of the device's file, waiting for them."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            lines = open(dev.path(path), errors="replace").read().splitlines()
        except FileNotFoundError:
            lines = []
        if len(lines) >= count or time.monotonic() > deadline:
            return lines
        time.sleep(0.02)


def send(dev, *datagrams):
    """Raw datagrams to the device's /var/log, in order."""
    import socket
    s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    try:
        for d in datagrams:
            s.sendto(d, dev.path("/var/log"))
    finally:
        s.close()


def kill_quietly(proc):
    if proc.poll() is None:
        proc.send_signal(signal.SIGKILL)
        proc.wait(timeout=10)
