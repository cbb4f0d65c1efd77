"""init as process 1 of the device sandbox: its table, actions, console,
signals, shutdown and the reboot applet."""
import os
import re
import signal
import subprocess
import time

import pytest

from conftest import IS_MIPS
from fixtures_device import device  # noqa: F401

BANNER = "Ombrix v1.01 (2010.05.27-08:19+0000) multi-call binary"
PROMPT = b"\nPlease press Enter to activate this console. "


def script(body):
    return ("#!/bin/sh\n" + body + "\n", 0o755)


def inittab(*lines):
    return "\n".join(lines) + "\n"


def started(log, program, timeout=10):
    """The pid of the next "Starting pid" message for program."""
    return int(log.expect(rf"Starting pid (\d+), console \S+: '{re.escape(program)}'", timeout).group(1))


def test_builtin_table_runs_rcs_then_asks_first(device):
    dev = device(files={"/etc/init.d/rcS": script("echo rcS-begin; sleep 0.5; echo rcS-end")})
    dev.console.expect(r"\rinit started:  " + re.escape(BANNER) + r"\r\n")
    dev.log.expect(r"^<30>.*init: init started:  " + re.escape(BANNER) + "$")
    dev.console.expect(b"rcS-begin\r\nrcS-end\r\n")
    dev.console.expect(re.escape(PROMPT))
    # tty2..tty4 do not exist on this device: their entries are dropped.
    assert dev.console.settle(0.3).count(b"Please press Enter") == 0
    assert not [m for m in dev.log.messages if "'/bin/sh'" in m]
    dev.console.send("\n")
    started(dev.log, "/bin/sh")
    dev.console.send('echo "[$0|$HOME|$PATH|$SHELL|$USER|$TERM]"\n')
    dev.console.expect(r"\[-sh\|/\|/usr/bin:/bin:/usr/sbin:/sbin\|/bin/sh\|root\|linux\]")
    assert not any("\r" in m for m in dev.log.messages)


def test_kinds_run_in_order_whatever_the_lines_order(device):
    dev = device(files={
        "/etc/inittab": inittab(
            "::once:/tmp/step once",
            "::respawn:/tmp/step respawn",
            "::wait:/tmp/step wait",
            "::sysinit:/tmp/step sysinit"),
        "/tmp/step": script('echo "$1-begin" >> /tmp/order; sleep 0.3; echo "$1-end" >> /tmp/order;'
                            ' [ "$1" = once ] && sleep 1 && echo once-late >> /tmp/order'
                            ' ; [ "$1" = respawn ] && exec sleep 100; true'),
    })
    for _ in range(4):
        started(dev.log, "/tmp/step")
    deadline = time.monotonic() + 10
    order = []
    while "once-late" not in order and time.monotonic() < deadline:
        time.sleep(0.1)
        order = open(dev.path("/tmp/order")).read().split()
    assert order[:4] == ["sysinit-begin", "sysinit-end", "wait-begin", "wait-end"]
    assert set(order[4:6]) == {"once-begin", "respawn-begin"}
    # once is not waited for: respawn began before once ended.
    assert order.index("respawn-begin") < order.index("once-end")
    assert order[-1] == "once-late"


def test_respawn_restarts_each_second_and_logs_exit(device):
    dev = device(files={"/etc/inittab": inittab("::respawn:/bin/true")})
    first = started(dev.log, "/bin/true")
    dev.log.expect(rf"^<30>.*init: Process '/bin/true' \(pid {first}\) exited\.  Scheduling it for restart\.$")
    begin = time.monotonic()
    started(dev.log, "/bin/true")
    for _ in range(2):
        started(dev.log, "/bin/true")
    pace = (time.monotonic() - begin) / 2
    assert 0.7 < pace < 1.6


def test_command_words_shell_form_and_tty_field(device):
    dev = device(files={
        "/etc/inittab": inittab(
            "::wait:echo shell-form > /dev/console",
            "console::wait:  /tmp/args \t one   two\t\tthree  ",
            "/dev/console::wait:/tmp/args dup-first",
            "ttyS0::wait:/tmp/args no-such-tty",
            "::respawn:/tmp/args dup",
            "::wait:/tmp/args dup"),
        "/tmp/args": script('echo "args=$# [$1|$2|$3] $0" > /dev/console'),
    })
    assert started(dev.log, "/bin/sh")
    dev.console.expect(b"shell-form\r\n")
    assert dev.log.expect(r"console (\S+): '/tmp/args'").group(1) == "/dev/console"
    dev.console.expect(r"args=3 \[one\|two\|three\] /tmp/args\r\n")
    dev.console.expect(r"args=1 \[dup-first\|\|\] ")
    # The duplicate keeps one entry, of the later kind: run once, not respawned.
    dev.console.expect(r"args=1 \[dup\|\|\] ")
    dev.console.settle(1.5)
    assert b"no-such-tty" not in dev.console.seen and dev.console.seen.count(b"[dup|") == 1


def test_bad_lines_are_reported_once_and_skipped(device):
    long_tail = "::once:/tmp/mark"
    long_line = "::once:/tmp/mark " + "x" * (255 - len("::once:/tmp/mark ")) + long_tail
    dev = device(files={
        "/etc/inittab": inittab(
            "  ::sysinit",
            "id::respawn:",
            "::Respawn:/bin/true",
            long_line,
            "# a comment",
            "",
            "::once:/tmp/mark good"),
        "/tmp/mark": script('echo "mark:$1" > /dev/console'),
    })
    for text in ("  ::sysinit", "id::respawn:", "::Respawn:/bin/true"):
        dev.console.expect(r"\rBad inittab entry: " + re.escape(text) + r"\r\n")
        dev.log.expect(r"init: Bad inittab entry: " + re.escape(text) + "$")
    dev.console.expect(r"\rBad inittab entry: " + re.escape(long_line[:255]) + r"\r\n")
    dev.console.expect(b"mark:good\r\n")
    dev.console.settle(0.3)
    assert dev.console.seen.count(b"Bad inittab entry") == 4
    assert dev.console.seen.count(b"mark:") == 1


def test_reload_adds_and_removes_lines_while_a_session_lives(device):
    dev = device(files={
        "/etc/inittab": inittab("::respawn:/tmp/long one", "::respawn:/tmp/long two"),
        "/tmp/long": script('echo $$ > /tmp/pid.$1; echo "up:$1"; exec sleep 100'),
    })
    started(dev.log, "/tmp/long")
    started(dev.log, "/tmp/long")
    dev.console.expect(b"up:(one|two)")
    dev.console.expect(b"up:(one|two)")
    with open(dev.path("/etc/inittab"), "w") as f:
        f.write(inittab("::respawn:/tmp/long one", "::askfirst:/tmp/long three"))
    dev.signal(signal.SIGHUP)
    dev.log.expect(r"init: Reloading /etc/inittab$")
    dev.console.expect(re.escape(PROMPT), timeout=1.5)
    # The removed line's session keeps running; once it ends it is not started again.
    assert _device_pids(dev, "sleep") == 2
    two = int(open(dev.path("/tmp/pid.two")).read())
    _kill_inside(dev, two)
    dev.log.expect(rf"Process '/tmp/long two' \(pid {two}\) exited")
    dev.console.send("\n")
    dev.console.expect(b"up:three")
    started(dev.log, "/tmp/long")
    assert not [m for m in dev.log.settle(1.3) if "Starting" in m]


def _device_pids(dev, name):
    out = dev.run(["/usr/bin/pgrep", "-c", "-x", name]).stdout
    return int(out or 0)


def _kill_inside(dev, pid, sig="KILL"):
    dev.run(["/usr/bin/kill", f"-{sig}", str(pid)])


def test_init_q_reloads_and_init_by_hand_prints_usage(device):
    dev = device(files={"/etc/inittab": inittab("::respawn:/bin/sleep 100")})
    started(dev.log, "/bin/sleep")
    done = dev.run(["/sbin/init", "-q"])
    assert done.returncode == 0
    dev.log.expect(r"init: Reloading /etc/inittab$")
    by_hand = dev.run(["/sbin/init"])
    assert by_hand.returncode == 1 and b"Init is the parent of all processes." in by_hand.stderr


def test_sigterm_shuts_down_and_restarts(device):
    dev = device(files={
        "/etc/inittab": inittab(
            "::respawn:/tmp/stubborn",
            "::shutdown:/tmp/down first",
            "::shutdown:/tmp/down second"),
        "/tmp/stubborn": script("trap 'echo got-TERM > /dev/console' TERM; while :; do sleep 0.1; done"),
        "/tmp/down": script('echo "down:$1"'),
    })
    started(dev.log, "/tmp/stubborn")
    time.sleep(0.2)
    dev.signal(signal.SIGTERM)
    seq = [b"down:first\r\n", b"down:second\r\n", b"\rThe system is going down NOW !!\r\n",
           b"\rSending SIGTERM to all processes.\r\n", b"got-TERM",
           b"\rSending SIGKILL to all processes.\r\n", b"\rPlease stand by while rebooting the system.\r\n"]
    for text in seq:
        dev.console.expect(re.escape(text))
    for text in ("The system is going down NOW !!", "Sending SIGTERM to all processes.",
                 "Sending SIGKILL to all processes.", "Please stand by while rebooting the system."):
        dev.log.expect(re.escape(text) + "$")
    assert dev.wait(15) == -signal.SIGHUP


def _traced(dev):
    """strace following process 1 from outside, tracing only reboot(2)."""
    out = f"/tmp/omdev-strace-{dev.pid}"
    tracer = subprocess.Popen(["strace", "-f", "-e", "trace=reboot", "-o", out, "-p", str(dev.pid)],
                              stderr=subprocess.PIPE, stdout=subprocess.DEVNULL)
    line = tracer.stderr.readline()
    assert b"attached" in line, line
    return tracer, out


@pytest.mark.parametrize("sig,command", [(signal.SIGUSR1, "LINUX_REBOOT_CMD_HALT"),
                                         (signal.SIGUSR2, "LINUX_REBOOT_CMD_POWER_OFF")])
def test_halt_and_power_off(device, sig, command):
    dev = device(files={"/etc/inittab": inittab("::respawn:/bin/sleep 100")})
    started(dev.log, "/bin/sleep")
    tracer, out = _traced(dev)
    try:
        dev.signal(sig)
        dev.console.expect(re.escape(b"\rThe system is halted. Press Reset or turn off power\r\n"))
        assert dev.wait(15) == -signal.SIGINT
        tracer.wait(timeout=10)
        calls = open(out).read()
        assert command in calls and "LINUX_REBOOT_CMD_CAD_ON" in calls
    finally:
        if tracer.poll() is None:
            tracer.kill()
            tracer.wait()
        if os.path.exists(out):
            os.unlink(out)


def test_ctrlaltdel_runs_the_builtin_reboot(device):
    dev = device(files={"/etc/init.d/rcS": script("true")})
    dev.console.expect(re.escape(PROMPT))
    dev.signal(signal.SIGINT)
    started(dev.log, "/sbin/reboot")
    dev.console.expect(b"Please stand by while rebooting the system.")
    assert dev.wait(15) == -signal.SIGHUP


def test_sighup_during_rcs_restarts_init(device):
    dev = device(files={
        "/etc/init.d/rcS": script("[ -e /tmp/again ] && exit 0; touch /tmp/again; echo rcS-wait; sleep 30"),
        "/bin/umount": script('echo "umount $*"'),
        "/sbin/swapoff": script('echo "swapoff $*"'),
    })
    dev.console.expect(b"rcS-wait")
    dev.signal(signal.SIGHUP)     # before the start-up actions are done: restart
    dev.console.expect(b"umount -a -r\r\n")
    dev.console.expect(b"swapoff -a\r\n")
    dev.console.expect(b"Sending SIGKILL to all processes.")
    dev.console.expect(r"\rinit started:  " + re.escape(BANNER))
    dev.console.expect(re.escape(PROMPT))
    assert dev.alive()


def test_sigquit_without_restart_entry_and_stop_defers_reload(device):
    dev = device(files={"/etc/inittab": inittab("::respawn:/bin/sleep 100")})
    started(dev.log, "/bin/sleep")
    dev.signal(signal.SIGQUIT)
    dev.signal(signal.SIGTSTP)
    time.sleep(0.2)
    dev.signal(signal.SIGHUP)
    assert not [m for m in dev.log.settle(1.2) if "Reloading" in m or "going down" in m]
    dev.signal(signal.SIGCONT)
    dev.log.expect(r"Reloading /etc/inittab$", timeout=3)
    assert b"going down" not in dev.console.seen


def test_single_user_shell_is_restarted(device):
    dev = device(argv=["/sbin/init", "single"], files={"/etc/init.d/rcS": script("echo rcS-ran")})
    started(dev.log, "/bin/sh")
    dev.console.send("exit\n")
    started(dev.log, "/bin/sh")
    assert b"rcS-ran" not in dev.console.seen and b"Please press" not in dev.console.seen


@pytest.mark.parametrize("env,term", [({"CONSOLE": "/dev/no-such"}, "linux"),
                                      ({"TERM": "xterm"}, "xterm")])
def test_console_fallback_and_term(device, env, term):
    dev = device(env=env, files={"/etc/inittab": inittab("::once:/tmp/show"),
                                 "/tmp/show": script('echo "term=$TERM tty=$(tty)"')})
    dev.console.expect(r"\rinit started:  ")
    assert dev.log.expect(r"console (\S+): '/tmp/show'").group(1) == "/dev/console"
    dev.console.expect(rf"term={term} tty=/dev/console\r\n")


def test_no_console_device_falls_back_to_dev_null(device):
    dev = device(console=False, files={"/etc/init.d/rcS": script("echo rcS-ran")})
    dev.log.expect(r"init: init started:  ")
    assert dev.log.expect(r"console (\S+): '/etc/init.d/rcS'").group(1) == "/dev/null"
    # The ask-first entries on the console are dropped: nothing else starts.
    assert not [m for m in dev.log.settle(1.2) if "Starting" in m]
    assert b"Please press Enter" not in dev.console.settle(0.2) and dev.alive()


def test_reboot_delay_and_no_init(device):
    dev = device(files={"/etc/inittab": inittab("::respawn:/bin/sleep 100")})
    started(dev.log, "/bin/sleep")
    begin = time.monotonic()
    reboot = dev.spawn(["/sbin/reboot", "-d", "1"])
    dev.console.expect(b"The system is going down NOW !!")
    assert time.monotonic() - begin >= 1.0
    reboot.wait(10)     # it may still be there for the SIGTERM to all
    assert dev.wait(15) == -signal.SIGHUP

    other = device(argv=["/usr/bin/sleep", "30"], log=False)
    lonely = other.run(["/sbin/reboot"])
    assert lonely.returncode == 1 and lonely.stderr == b"reboot: no process killed\n"
