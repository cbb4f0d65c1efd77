"""The ring buffer of syslogd -C and logread, in the device sandbox; an
inspector inside the device reads the segment in the binary's byte order."""
import json
import signal
import time

import pytest

from conftest import BIN
from fixtures_device import device  # noqa: F401
from fixtures_syslog import log_device, start_syslogd, stop_syslogd  # noqa: F401

KEY = 0x414E4547


def byte_order():
    with open(BIN, "rb") as f:
        head = f.read(6)
    return ">" if head[5] == 2 else "<"


INSPECT = r'''
import ctypes, json, struct, sys, sysv_ipc
libc = ctypes.CDLL(None, use_errno=True)
order, key, what = sys.argv[1], int(sys.argv[2]), sys.argv[3]
if what == "header":
    mem = sysv_ipc.SharedMemory(key)
    size, oldest, write = struct.unpack(order + "iii", mem.read(12))
    print(json.dumps({"segment": mem.size, "size": size, "oldest": oldest, "write": write,
                      "mode": mem.mode & 0o777}))
elif what == "hold":
    # Takes the writer's hold the way a writer without undo would, then dies.
    sem = libc.semget(key, 2, 0)
    ops = (ctypes.c_short * 9)(0, 0, 0, 1, 0, 0, 0, 1, 0)
    assert libc.semop(sem, ops, 3) == 0
    print(json.dumps({"held": True}))
'''


def inspect(dev, what):
    done = dev.run(["/usr/bin/python3", "-c", INSPECT, byte_order(), str(KEY), what])
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


def logger(dev, *texts):
    for text in texts:
        assert dev.run(["/bin/logger", text]).returncode == 0


def logread(dev, *args, timeout=15):
    return dev.run(["/bin/logread", *args], timeout=timeout)


def test_without_daemon_bad_arguments_and_empty_buffer(log_device):
    dev = log_device
    assert logread(dev).returncode == 1
    for args in (["-x"], ["-f", "-f"], ["extra"]):
        usage = logread(dev, *args)
        assert usage.returncode == 1 and b"Shows the messages from syslogd" in usage.stderr
    proc = start_syslogd(dev, "-C")
    empty = logread(dev)
    assert (empty.returncode, empty.stdout) == (0, b"<empty syslog>\n")
    header = inspect(dev, "header")
    assert header == {"segment": 16384, "size": 16384 - 16, "oldest": 0, "write": 0, "mode": 0o644}
    code, out = stop_syslogd(proc, dev)
    assert code == 1 and "Exiting Syslogd!" in out
    assert logread(dev).returncode == 1   # removed with the daemon


@pytest.mark.parametrize("arg,segment", [("-C64", 65536), ("-C2", 16384), ("-C4", 4096),
                                         ("-C99999999", 64 * 1024 * 1024)])
def test_segment_sizes(log_device, arg, segment):
    dev = log_device
    proc = start_syslogd(dev, arg)
    assert inspect(dev, "header")["segment"] == segment
    stop_syslogd(proc, dev)


def test_wrap_keeps_the_newest_whole_lines(log_device):
    dev = log_device
    proc = start_syslogd(dev, "-C4")
    sent = [f"n{i:03d} " + "w" * ((i * 37) % 900) for i in range(40)]
    logger(dev, *sent)
    shown = logread(dev).stdout.decode().splitlines()
    texts = [line.split(" root: ", 1)[1].rsplit(" ", 1)[0].rstrip() for line in shown]
    # A suffix of what was sent, whole lines only, the newest last.
    assert texts == [t.rstrip() for t in sent[len(sent) - len(texts):]]
    assert len(texts) >= 3 and texts[-1] == sent[-1].rstrip()
    header = inspect(dev, "header")
    assert 0 <= header["oldest"] < header["size"] and 0 <= header["write"] < header["size"]
    stop_syslogd(proc, dev)


def test_two_writers_and_a_follower(log_device):
    dev = log_device
    proc = start_syslogd(dev, "-C64")
    logger(dev, "before the follower")
    follower = dev.spawn(["/bin/logread", "-f"], stdout=__import__("subprocess").PIPE)
    time.sleep(0.5)
    writers = [dev.spawn(["/bin/sh", "-c", f'i=0; while [ $i -lt 30 ]; do /bin/logger "w{w} $i";'
                          ' i=$((i+1)); done']) for w in range(2)]
    for w in writers:
        assert w.wait(60) == 0
    time.sleep(1.5)
    dev.run(["/usr/bin/pkill", "-INT", "-x", "logread"])
    out, _ = follower.communicate(timeout=10)
    assert follower.returncode == 0
    got = [line.split(" root: ", 1)[1].rsplit(" ", 1)[0].strip() for line in out.decode().splitlines()]
    assert "before the follower" not in got
    assert sorted(got) == sorted(f"w{w} {i}" for w in range(2) for i in range(30))
    stop_syslogd(proc, dev)


def test_killed_daemon_hangs_nobody(log_device):
    dev = log_device
    proc = start_syslogd(dev, "-C")
    logger(dev, "first run")
    stop_syslogd(proc, dev, sig="KILL")
    # Left behind: the segment and the set. A holder that died without undo, too.
    inspect(dev, "hold")
    proc = start_syslogd(dev, "-C")
    logger(dev, "second run")
    shown = logread(dev, timeout=10)
    assert shown.returncode == 0 and b"second run" in shown.stdout and b"first run" not in shown.stdout
    stop_syslogd(proc, dev)


def test_ring_with_remote_copies(log_device):
    import socket
    from fixtures_net import ns_socket
    dev = log_device
    listener = ns_socket(dev.pid, socket.AF_INET, socket.SOCK_DGRAM)
    listener.bind(("127.0.0.1", 1514))
    listener.settimeout(5)
    proc = start_syslogd(dev, "-C", "-R", "127.0.0.1:1514")
    logger(dev, "both ways")
    assert listener.recv(2048) == b"<13> root: both ways"
    shown = logread(dev).stdout.decode()
    assert shown.endswith(" ombrix user.notice root: both ways  56\n"), shown
    stop_syslogd(proc, dev)
    listener.close()
