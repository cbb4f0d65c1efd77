#!/usr/bin/python3
"""init's own cost, in one run, in the device sandbox (needs root):
  - exec of process 1 to the ask-first prompt, with a table of 20 once and
    respawn entries whose commands exit at once, less those commands' own time;
  - SIGTERM to the reboot request, less the shutdown's fixed sleeps (4 s)
    and its four sync() calls (timed right after, from here);
  - resident memory of process 1.
Goal: under 10 ms added to either path, under 1 MiB resident (host build).
Usage: bench/init_boot.py [BINARY]   (default build/host/ombrix)
"""
import os
import signal
import statistics
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
os.environ.setdefault("OMBRIX_BIN", sys.argv[1] if len(sys.argv) > 1 else str(ROOT / "build/host/ombrix"))
sys.path.insert(0, str(ROOT / "tests/system"))
from fixtures_device import Device  # noqa: E402

ENTRIES = 20
TABLE = "".join(f"::{'once' if i % 2 else 'respawn'}:/bin/true {i}\n" for i in range(ENTRIES))
TABLE += "::askfirst:/bin/true prompt\n"
SHUTDOWN_SLEEPS = 4.0
RUNS = 5


def command_time(dev):
    """Wall time of one /bin/true start inside the device, from a shell loop of 200."""
    begin = time.monotonic()
    dev.run(["/bin/sh", "-c", "i=0; while [ $i -lt 200 ]; do /bin/true; i=$((i+1)); done"])
    return (time.monotonic() - begin) / 200


def one_run():
    dev = Device(files={"/etc/inittab": TABLE}, log=True)
    dev.start()
    begin = dev.exec_time
    try:
        dev.console.expect(b"Please press Enter", timeout=30)
        to_prompt = time.monotonic() - begin
        status = open(f"/proc/{dev.pid}/status").read()
        rss = tuple(int(status.split(f"{k}:")[1].split()[0]) for k in ("VmRSS", "RssAnon", "RssFile"))
        per_command = command_time(dev)
        begin = time.monotonic()
        dev.signal(signal.SIGTERM)
        dev.wait(30)
        to_reboot = time.monotonic() - begin - SHUTDOWN_SLEEPS
        # The sequence syncs four times; what that costs is the disks', not init's.
        begin = time.monotonic()
        for _ in range(4):
            os.sync()
        syncs = time.monotonic() - begin
        return to_prompt, per_command, to_reboot - syncs, rss
    finally:
        dev.close()


def teardown_only():
    """SIGKILL to a process 1 that only sleeps, to its end as seen from here."""
    dev = Device(argv=["/usr/bin/sleep", "100"], log=True)
    dev.start()
    time.sleep(0.2)
    begin = time.monotonic()
    dev.signal(signal.SIGKILL)
    dev.wait(30)
    spent = time.monotonic() - begin
    dev.close()
    return spent


def main():
    runs = [one_run() for _ in range(RUNS)]
    base = statistics.median(teardown_only() for _ in range(RUNS))
    prompt = statistics.median(r[0] for r in runs)
    command = statistics.median(r[1] for r in runs)
    reboot = statistics.median(r[2] for r in runs)
    rss = max(r[3] for r in runs)
    # None of the 21 commands is waited for: their time overlaps init's.
    print(f"exec to prompt {prompt*1e3:.1f} ms with {ENTRIES} once/respawn entries "
          f"(one command alone {command*1e3:.2f} ms) (goal: init adds < 10 ms)")
    print(f"SIGTERM to reboot request less sleeps and syncs {reboot*1e3:.1f} ms, of which namespace "
          f"teardown {base*1e3:.1f} ms: init's own {(reboot - base)*1e3:.1f} ms (goal < 10)")
    print(f"process 1 resident {rss[0]} KiB (goal < 1024): its own (anonymous) {rss[1]} KiB, "
          f"pages of the executable shared with every applet {rss[2]} KiB")


if __name__ == "__main__":
    main()
