#!/usr/bin/python3
"""syslogd under load next to rsyslog, in the device sandbox (needs root).

10^5 lines of 100 bytes from 1, 4 and 15 concurrent senders, to a file (ours
and rsyslog's imuxsock + omfile, rate limiting off) and to our ring buffer.
Per run: lines per second until the last is stored (the daemon's CPU clock
stops moving), lines lost (sequence numbers missing), daemon CPU time.
Goal: at least rsyslog's rate with no loss to file; the ring at least twice
rsyslog's file rate.
Usage: bench/syslogd_load.py [BINARY] [LINES]
"""
import os
import re
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
os.environ.setdefault("OMBRIX_BIN", sys.argv[1] if len(sys.argv) > 1 else str(ROOT / "build/host/ombrix"))
LINES = int(sys.argv[2]) if len(sys.argv) > 2 else 100_000
sys.path.insert(0, str(ROOT / "tests/system"))
from fixtures_device import Device  # noqa: E402

RSYSLOG_CONF = """
global(workDirectory="/tmp")
module(load="imuxsock" SysSock.Use="off")
input(type="imuxsock" Socket="/var/log" RateLimit.Interval="0")
*.* action(type="omfile" file="/tmp/rsyslog.log")
"""

SENDER = r'''
import os, socket, sys
lines, senders = int(sys.argv[1]), int(sys.argv[2])
kids = []
for k in range(senders):
    pid = os.fork()
    if pid == 0:
        s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        s.connect("/var/log")
        for seq in range(k, lines, senders):
            head = b"<13>bench: seq=%07d " % seq
            s.send(head + b"x" * (100 - len(head)))
        os._exit(0)
    kids.append(pid)
for pid in kids:
    os.waitpid(pid, 0)
'''


def cpu_seconds(dev, name):
    pids = dev.run(["/usr/bin/pgrep", "-x", name]).stdout.split()
    total = 0.0
    for pid in pids:
        fields = dev.run(["/usr/bin/cat", f"/proc/{int(pid)}/stat"]).stdout.decode().rsplit(")", 1)[1].split()
        total += (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    return total


def until_idle(dev, name, since):
    """When the daemon's CPU clock last moved (it has stored the last line)."""
    last, last_change = cpu_seconds(dev, name), time.monotonic()
    while time.monotonic() - last_change < 0.5:
        time.sleep(0.05)
        now = cpu_seconds(dev, name)
        if now != last:
            last, last_change = now, time.monotonic()
    return last_change - since, last


def start(dev, kind):
    sock = dev.path("/var/log")
    if os.path.exists(sock):
        os.unlink(sock)
    if kind == "rsyslog":
        Path(dev.path("/tmp/rsyslog.conf")).write_text(RSYSLOG_CONF)
        daemon = dev.spawn(["/usr/sbin/rsyslogd", "-n", "-f", "/tmp/rsyslog.conf", "-i", "/tmp/rsyslog.pid"],
                           stdout=open(os.devnull, "w"), stderr=open(os.devnull, "w"))
    else:
        args = ["-O", "/tmp/ombrix.log"] if kind == "file" else ["-C65536"]
        daemon = dev.spawn(["/sbin/syslogd", "-n", *args], stdout=open(os.devnull, "w"),
                           stderr=open(os.devnull, "w"))
    deadline = time.monotonic() + 10
    while not os.path.exists(sock) and time.monotonic() < deadline:
        time.sleep(0.01)
    time.sleep(0.3)
    return daemon


def stored_sequences(dev, kind):
    if kind == "ring":
        text = dev.run(["/bin/logread"], timeout=120).stdout.decode(errors="replace")
    else:
        text = open(dev.path("/tmp/rsyslog.log" if kind == "rsyslog" else "/tmp/ombrix.log"),
                    errors="replace").read()
    return set(int(m) for m in re.findall(r"seq=(\d{7})", text))


def one(kind, senders):
    dev = Device(argv=["/usr/bin/sleep", "100000"], log=False)
    dev.start()
    try:
        name = "rsyslogd" if kind == "rsyslog" else "syslogd"
        start(dev, kind)
        cpu_before = cpu_seconds(dev, name)
        begin = time.monotonic()
        dev.run(["/usr/bin/python3", "-c", SENDER, str(LINES), str(senders)], timeout=600)
        elapsed, cpu_after = until_idle(dev, name, begin)
        lost = LINES - len(stored_sequences(dev, kind))
        return LINES / elapsed, lost, cpu_after - cpu_before
    finally:
        dev.close()


def main():
    print(f"{LINES} lines of 100 bytes; lines/s until stored, lines lost, daemon CPU s")
    for senders in (1, 4, 15):
        row = []
        for kind in ("rsyslog", "file", "ring"):
            rate, lost, cpu = one(kind, senders)
            row.append(f"{kind:8s} {rate:9.0f}/s lost {lost:6d} cpu {cpu:5.2f}s")
        print(f"senders {senders:2d}: " + " | ".join(row))


if __name__ == "__main__":
    main()
