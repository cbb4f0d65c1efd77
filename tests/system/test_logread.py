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


# An unprivileged user (uid 1000) takes the ring's key before syslogd starts.
SQUAT = r'''
import ctypes, os, struct, sys, sysv_ipc
order, key, what = sys.argv[1], int(sys.argv[2]), sys.argv[3]
if what.startswith("user-"):
    os.setgid(1000)
    os.setuid(1000)
    what = what[5:]
libc = ctypes.CDLL(None, use_errno=True)
if what == "one-semaphore":
    sysv_ipc.Semaphore(key, sysv_ipc.IPC_CREX, 0o666)
elif what == "raised-semaphore":
    sem = libc.semget(key, 2, 0o1000 | 0o2000 | 0o666)
    ops = (ctypes.c_short * 3)(0, 1, 0)
    assert sem >= 0 and libc.semop(sem, ops, 1) == 0
elif what in ("segment", "forged-ring"):
    mem = sysv_ipc.SharedMemory(key, sysv_ipc.IPC_CREX, 0o666, 16384)
    if what == "forged-ring":
        text = b"forged line\n\0"
        mem.write(struct.pack(order + "iii", 16384 - 16, 0, len(text)) + text)
        sem = libc.semget(key, 2, 0o1000 | 0o2000 | 0o666)
        assert sem >= 0
print("squatted")
'''


def squat(dev, what):
    done = dev.run(["/usr/bin/python3", "-c", SQUAT, byte_order(), str(KEY), what])
    assert done.returncode == 0 and b"squatted" in done.stdout, done.stderr


def owners(dev):
    """(owner uid, mode) of the segment and of the semaphore set with the key."""
    done = dev.run(["/bin/sh", "-c", "cat /proc/sysvipc/shm /proc/sysvipc/sem"])
    found = {}
    for line in done.stdout.decode().splitlines():
        words = line.split()
        if words and words[0] == str(KEY):
            kind = "sem" if len(words) < 14 else "shm"
            uid = int(words[4]) if kind == "sem" else int(words[7])
            found[kind] = (uid, int(words[2], 8) & 0o777)
    return found


@pytest.mark.parametrize("what", ["user-one-semaphore", "user-raised-semaphore", "user-segment"])
def test_squatted_key_is_taken_back(log_device, what):
    dev = log_device
    squat(dev, what)
    proc = start_syslogd(dev, "-C")
    # The daemon neither dies, nor waits for the squatter's semaphore, nor
    # writes into a segment anybody may write.
    logger(dev, "after the squatter")
    shown = logread(dev, timeout=10)
    assert shown.returncode == 0 and b"after the squatter" in shown.stdout
    assert owners(dev) == {"shm": (0, 0o644), "sem": (0, 0o600)}
    stop_syslogd(proc, dev)


@pytest.mark.parametrize("what", ["user-forged-ring", "forged-ring"])
def test_logread_shows_no_segment_others_could_write(log_device, what):
    dev = log_device
    squat(dev, what)   # another user's, or root's but writable by anybody
    shown = logread(dev)
    assert shown.returncode == 1 and b"forged" not in shown.stdout


def ring_texts(out):
    return [line.split(" root: ", 1)[1].rsplit(" ", 1)[0].rstrip() for line in out.decode().splitlines()]


def test_follower_across_a_killed_and_restarted_daemon(log_device):
    dev = log_device
    proc = start_syslogd(dev, "-C")
    logger(dev, "a1", "a2")
    follower = dev.spawn(["/bin/logread", "-f"], stdout=__import__("subprocess").PIPE)
    time.sleep(1.5)
    logger(dev, "b1 " + "x" * 200, "b2")
    time.sleep(1.5)
    stop_syslogd(proc, dev, sig="KILL")
    proc = start_syslogd(dev, "-C")
    # The new ring's lines pass the follower's old position.
    logger(dev, "c1 " + "y" * 400, "c2")
    time.sleep(3)
    dev.run(["/usr/bin/pkill", "-INT", "-x", "logread"])
    out, _ = follower.communicate(timeout=10)
    # Nothing twice, no piece of an old line, nothing glued: the old run's
    # new lines, then the new ring from its start.
    assert ring_texts(out) == ["b1 " + "x" * 200, "b2", "c1 " + "y" * 400, "c2"]
    stop_syslogd(proc, dev)


def test_lapped_follower_starts_again_at_a_whole_line(log_device):
    from fixtures_syslog import send
    dev = log_device
    proc = start_syslogd(dev, "-C4")
    follower = dev.spawn(["/bin/logread", "-f"], stdout=__import__("subprocess").PIPE)
    time.sleep(1.5)
    # Far more than the ring holds, between two of the follower's polls.
    sent = [f"n{i:03d} " + chr(ord("a") + i % 26) * (150 + (i * 53) % 400) for i in range(60)]
    send(dev, *(f"<13>root: {t}".encode() for t in sent))
    time.sleep(3)
    dev.run(["/usr/bin/pkill", "-INT", "-x", "logread"])
    out, _ = follower.communicate(timeout=10)
    got = ring_texts(out)
    first = sent.index(got[0])
    assert got == sent[first:first + len(got)] and got[-1] == sent[-1]
    stop_syslogd(proc, dev)
