#!/usr/bin/python3
"""CPU time per keystroke of the line editor on a pseudo terminal, against
dash (no editor: the terminal's own line discipline echoes) and bash with
readline, in one run: a 4000-character line with inserts at its start,
cursor moves and deletions, and the first Tab in a directory of 10,000 names.

CPU time is the process's own run time from /proc/PID/schedstat (ns), read
before a key and after its echo has come back. Goals: no editing keystroke
above 1 ms; the first Tab over 10,000 names (median of TABS tries) at most
twice bash's.
Usage: bench/lineedit.py [BUILD_DIR]   (default build/host)
"""
import os
import shutil
import sys
import tempfile
import time
from pathlib import Path

import pexpect

ROOT = Path(__file__).resolve().parents[1]
BUILD = Path(sys.argv[1]) if len(sys.argv) > 1 else ROOT / "build" / "host"
DRIVER = BUILD / "tests" / "system" / "lineedit_driver"
LINE = 4000
KEYS = 100
TABS = 7


def cpu_ns(pid):
    with open(f"/proc/{pid}/schedstat") as f:
        return int(f.read().split()[0])


def drain(child, quiet=0.03):
    while True:
        try:
            child.read_nonblocking(1 << 20, timeout=quiet)
        except pexpect.TIMEOUT:
            return


def per_key(child, key, count):
    """CPU ns of each of count presses of key."""
    costs = []
    for _ in range(count):
        drain(child, 0.01)
        before = cpu_ns(child.pid)
        child.send(key)
        drain(child)
        costs.append(cpu_ns(child.pid) - before)
    return costs


def spawn(name, cwd, log):
    env = {"PATH": "/usr/bin:/bin", "TERM": "xterm", "LC_ALL": "C", "HOME": cwd, "PS1": "$ ",
           "INPUTRC": "/dev/null"}
    if name == "ombrix":
        argv = [str(DRIVER), str(log), "$ "]
    elif name == "dash":
        argv = ["/usr/bin/dash", "-i"]  # no -E / -V: dash edits nothing itself
    else:
        argv = ["/usr/bin/bash", "--norc", "--noprofile", "-i"]
    child = pexpect.spawn(argv[0], argv[1:], env=env, cwd=cwd, dimensions=(24, 80))
    time.sleep(0.3)
    drain(child)
    return child


def report(name, what, costs):
    if not costs:
        print(f"{name:7s} {what:28s} n/a")
        return
    costs = sorted(costs)
    print(f"{name:7s} {what:28s} median {costs[len(costs) // 2] / 1e3:8.1f} us   "
          f"max {costs[-1] / 1e3:8.1f} us")


def main():
    if not DRIVER.exists():
        sys.exit(f"{DRIVER} is missing: build the host preset first")
    work = Path(tempfile.mkdtemp(prefix="ombrix-bench-lineedit-"))
    try:
        many = work / "many"
        many.mkdir()
        for i in range(10000):
            (many / f"f{i:05d}").touch()
        worst = 0
        tab_median = {}
        for name in ("ombrix", "dash", "bash"):
            child = spawn(name, str(many), work / f"{name}.log")
            for i in range(0, LINE, 500):
                child.send(b"y" * 500)
                drain(child, 0.1)
            inserts = moves = deletes = []
            if name != "dash":
                child.send(b"\x01")  # Ctrl-A: to the start
                drain(child)
                inserts = per_key(child, b"x", KEYS)
                child.send(b"\x1b[C" * 1000)
                drain(child, 0.1)
                moves = per_key(child, b"\x1b[D", KEYS)
                deletes = per_key(child, b"\x04", KEYS)
            ends = per_key(child, b"z", KEYS)          # typing at the end
            backs = per_key(child, b"\x7f", KEYS)      # backspace at the end
            child.send(b"\x15" if name != "dash" else b"\x15")
            drain(child, 0.1)
            tab = []
            for _ in range(TABS if name != "dash" else 0):
                child.send(b"cat f")
                drain(child)
                tab += per_key(child, b"\t", 1)
                child.send(b"\x03")
                drain(child)
            for what, costs in [("insert at start of 4000", inserts), ("cursor left", moves),
                                ("delete at cursor", deletes), ("type at end", ends),
                                ("backspace at end", backs), ("Tab over 10,000 names", tab)]:
                report(name, what, costs)
                if name == "ombrix" and what != "Tab over 10,000 names" and costs:
                    worst = max(worst, max(costs))
                if what == "Tab over 10,000 names" and costs:
                    tab_median[name] = sorted(costs)[len(costs) // 2]
            child.close(force=True)
        print(f"ombrix worst keystroke (editing keys): {worst / 1e3:.1f} us; goal 1000 us: "
              f"{'met' if worst <= 1e6 else 'NOT met'}")
        if "ombrix" in tab_median and tab_median.get("bash"):
            ratio = tab_median["ombrix"] / tab_median["bash"]
            print(f"Tab over 10,000 names: ombrix {tab_median['ombrix'] / 1e6:.1f} ms, bash "
                  f"{tab_median['bash'] / 1e6:.1f} ms, ratio {ratio:.2f}; goal 2.00: "
                  f"{'met' if ratio <= 2 else 'NOT met'}")
    finally:
        shutil.rmtree(work, ignore_errors=True)


main()
