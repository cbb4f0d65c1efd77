"""getty on a terminal line: arguments and speeds, the issue text and prompt,
the name read with erase and kill, parity and case, the modes it leaves, the
hand-over to the login program, and its errors in the system log."""
import os
import termios
import time

import pytest

from conftest import IS_MIPS, needs_root
from fixtures_device import device  # noqa: F401
from fixtures_login import sandbox  # noqa: F401

pytestmark = needs_root

PROMPT = b"gateway login: "
SHOW_LOGIN = """#!/bin/sh
echo "ARGS:$#:$*"
echo "TERM=${TERM-unset}"
echo "TTY=$(stat -c %u:%g:%a /dev/ttyS0)"
echo "READY"
read answer
"""
ISSUE = "Welcome \\n on \\l\n%s \\x%%\n"


@pytest.fixture
def line_box(sandbox):
    sandbox.write("group", "root:x:0:\ntty:x:5:\n")
    sandbox.write("issue", ISSUE)
    show = sandbox.dir / "showlogin"
    show.write_text(SHOW_LOGIN)
    show.chmod(0o755)
    sandbox.show_login = str(show)
    return sandbox


def start(box, *args, name="ttyS0", trace=None):
    tracer = ["strace", "-f", "-v", "-s", "256", "-e", "trace=ioctl,execve", "-o", str(trace)] if trace else []
    return box.start([*tracer, "getty", "-l", box.show_login, *args], name=name, on_line=False)


def hand_over(line):
    """What the login program got: its arguments, TERM, the tty, the modes."""
    text = line.expect(b"READY")
    modes = line.modes()
    line.send(b"\n")
    assert line.wait() == 0
    report = {}
    for raw in text.decode(errors="replace").replace("\r", "").split("\n"):
        key, sep, value = raw.partition(":" if raw.startswith("ARGS") else "=")
        if sep and key in ("ARGS", "TERM", "TTY"):
            report[key] = value
    return report, modes, text


@pytest.mark.parametrize("args, term", [
    (["115200,9600", "ttyS0", "xterm-mono"], "xterm-mono"),
    (["ttyS0", "115200,9600"], "vt100"),
])
def test_issue_prompt_and_hand_over(line_box, args, term):
    line = start(line_box, *args)
    text = line.expect(PROMPT)
    assert text.endswith(b"\r\nWelcome gateway on ttyS0\n\rLinux x%\n\rgateway login: ")
    line.send(b"alice\r")
    report, modes, shown = hand_over(line)
    assert b"alice" in shown
    assert report == {"ARGS": "2:-- alice", "TERM": term, "TTY": "0:5:620"}
    iflag, oflag, cflag, lflag, ispeed, ospeed, cc = modes
    assert ospeed == termios.B115200
    assert cflag & (termios.CSIZE | termios.HUPCL | termios.CREAD) == termios.CS8 | termios.HUPCL | termios.CREAD
    assert iflag & (termios.ICRNL | termios.IXON | termios.IXOFF) == termios.ICRNL | termios.IXON | termios.IXOFF
    assert oflag & (termios.OPOST | termios.ONLCR) == termios.OPOST | termios.ONLCR
    wanted = termios.ISIG | termios.ICANON | termios.ECHO | termios.ECHOE | termios.ECHOK | termios.ECHOKE
    assert lflag & wanted == wanted
    assert not iflag & termios.IUCLC and not cflag & termios.PARENB
    assert [cc[termios.VERASE], cc[termios.VKILL], cc[termios.VINTR], cc[termios.VQUIT], cc[termios.VEOF]] == \
        [b"\x7f", b"\x15", b"\x03", b"\x1c", b"\x04"]


@pytest.mark.parametrize("typed, shown, name, check", [
    (b"alx\x08ice\r", b"alx\x08 \x08ice", "alice", "erase-bs"),
    (b"bob@alice\r", b"bob\x08 \x08\x08 \x08\x08 \x08alice", "alice", "kill-at"),
    (b"ALICE\r", b"ALICE", "alice", "caps"),
    (b"Alice\n", b"Alice", "Alice", "mixed-lf"),
    (b"\xe1\xe2\xe2\xff\x8d", b"\xe1\xe2\xe2\x88\xa0\x88", "ab", "even-parity"),
])
def test_name_editing_and_learned_modes(line_box, typed, shown, name, check):
    # A pseudo terminal keeps 8 bits without parity whatever it is told, so
    # the control flags are read from the request getty makes.
    trace = line_box.dir / "ioctl.trace"
    line = start(line_box, "9600", "ttyS0", trace=trace)
    line.expect(PROMPT)
    line.send(typed)
    report, modes, text = hand_over(line)
    assert shown in text
    # (with OLCUC the terminal shows the login program's output in capitals)
    assert report["ARGS"] == f"2:-- {name}".upper() if check == "caps" else f"2:-- {name}"
    calls = trace.read_text()
    assert f'["{line_box.show_login}", "--", "{name}"]' in calls
    iflag, oflag, cflag, lflag, _, _, cc = modes
    case = (bool(iflag & termios.IUCLC), bool(oflag & termios.OLCUC), bool(lflag & termios.XCASE))
    assert case == ((True,) * 3 if check == "caps" else (False,) * 3)
    assert bool(iflag & termios.ICRNL) == (check != "mixed-lf")
    requests = [t for t in trace.read_text().splitlines() if "TCSETS" in t and "ICANON" in t]
    cflag_text = requests[-1].split("c_cflag=")[1].split(",")[0].split("|")
    parity = (bool(iflag & termios.INPCK), bool(iflag & termios.ISTRIP),
              "PARENB" in cflag_text, "CS7" in cflag_text, "PARODD" in cflag_text)
    assert parity == ((True, True, True, True, False) if check == "even-parity" else (False,) * 5)
    if check == "erase-bs":
        assert cc[termios.VERASE] == b"\x08"
    if check == "kill-at":
        assert cc[termios.VKILL] == b"@"


def test_break_switches_to_the_next_speed(line_box):
    two = start(line_box, "9600,2400", "ttyS0")
    one = start(line_box, "9600", "ttyS0")
    for line in (two, one):
        line.expect(PROMPT)
        line.send(b"\x00")
    two.expect(b"Welcome gateway")
    assert b"Welcome" not in one.rest(timeout=2.5)  # one speed: the NUL is ignored
    two.expect(PROMPT)
    assert two.modes()[5] == termios.B2400
    for line in (two, one):
        line.send(b"alice\r")
    report, modes, text = hand_over(two)
    assert modes[5] == termios.B2400 and report["ARGS"] == "2:-- alice"
    report, modes, text = hand_over(one)
    assert modes[5] == termios.B9600 and report["ARGS"] == "2:-- alice"


def test_no_name_wait_and_init_string(line_box):
    quiet = start(line_box, "-n", "-i", "-H", "far.example", "9600", "ttyS0")
    report, _, _ = hand_over(quiet)
    assert report["ARGS"] == "1:--"

    waiting = start(line_box, "-w", "-I", "AT\\r\\n", "9600", "ttyS0")
    waiting.expect(b"AT\r\n")
    time.sleep(1.5)
    assert b"Welcome" not in waiting.rest(timeout=1)
    waiting.send(b"x\r")
    waiting.expect(PROMPT)
    waiting.send(b"bob\r")
    assert hand_over(waiting)[0]["ARGS"] == "2:-- bob"


@pytest.mark.parametrize("connect, speed", [
    (b"CONNECT 2400", termios.B2400),
    (b"CONNECT 2400\r", termios.B9600),   # anything after the digits: no change
    (b"CONNECT 1234", termios.B9600),     # not a rate of the table
])
def test_modem_connect_message_sets_speed(line_box, connect, speed):
    line = start(line_box, "-m", "-I", "ATZ\\r", "9600", "ttyS0")
    line.expect(b"ATZ\r")
    line.send(connect)
    line.expect(PROMPT)
    line.send(b"alice\r")
    _, modes, _ = hand_over(line)
    assert modes[5] == speed


def test_hang_up_end_of_file_and_time_out(line_box):
    hung = start(line_box, "9600", "ttyS0")
    eof = start(line_box, "9600", "ttyS0")
    slow = start(line_box, "-t", "2", "9600", "ttyS0")
    for line in (hung, eof, slow):
        line.expect(PROMPT)
    os.close(hung.master)
    eof.send(b"al\x04")
    assert hung.wait() == 0
    assert eof.wait() == 0
    assert slow.wait() == 128 + 14  # ended by the alarm


ERROR_CASES = [
    (["9600,1234", "ttyS0"], "bad speed: 1234"),
    ([",".join(["9600"] * 11), "ttyS0"], "too many alternate speeds"),
    (["-t", "0", "9600", "ttyS0"], "bad timeout value: 0"),
    (["9600", "nosuch"], "/dev/nosuch: No such file or directory"),
    (["9600", "log"], "/dev/log: not a character device"),
    (["9600", "null"], "null: ioctl: "),
    (["-l", "/nonexistent", "9600", "ttyS0"], "ttyS0: can't exec /nonexistent: No such file or directory"),
]


def test_errors_go_to_the_log_after_a_pause(line_box):
    lines = []
    for args, message in ERROR_CASES:
        line = line_box.start(["getty", *args], on_line=False)
        lines.append((line, message))
    start_time = time.monotonic()
    lines[-1][0].expect(PROMPT)
    lines[-1][0].send(b"alice\r")
    log = []
    for line, message in lines:
        log = line_box.wait_logged(message, timeout=20)
        entry = next(e for e in log if message in e)
        assert entry.startswith("<35>") and "getty" in entry  # auth facility, error level
    for line, message in lines:
        assert line.wait() == 1, message
    assert time.monotonic() - start_time >= 9.5
    assert not any(b"bad" in line.rest(timeout=0.5) for line, _ in lines)


def test_usage(run):
    for args in ([], ["9600"], ["-x", "9600", "ttyS0"]):
        r = run("getty", *args)
        assert r.status == 1 and b"Usage: getty" in r.stderr, args


def test_init_runs_getty_and_login_from_inittab(device):
    """The device's own path: init respawns getty on the console, getty hands
    the name to /bin/login, login starts the user's shell; the end of the
    session brings the prompt back."""
    profile = ('echo "SESSION $0 $(id -u) $(pwd) $USER"\n'
               'echo "TTY=$(stat -c %u:%g:%a /dev/console)"\nexit 0\n')
    dev = device(files={
        "/etc/inittab": "console::respawn:/sbin/getty -L 38400 console vt102\n",
        "/etc/nsswitch.conf": "passwd: files\ngroup: files\nshadow: files\n",
        "/etc/passwd": "root:x:0:0:root:/root:/bin/sh\nfree::1002:1002::/tmp:/bin/sh\n",
        "/etc/group": "root:x:0:\ntty:x:5:\nfree:x:1002:\n",
        "/etc/shadow": ("root:*:19000::::::\n", 0o600),
        "/etc/issue": "Device \\n on \\l\n",
        "/etc/profile": profile,
    })
    dev.console.expect(rb"Device ombrix on console\n\rombrix login: ", timeout=20)
    dev.console.send(b"free\r")
    dev.console.expect(rb"SESSION -sh 1002 /tmp free\r\n", timeout=20)
    dev.console.expect(rb"TTY=1002:1002:600\r\n")
    # The session ended: init starts a new getty, which claims the line again.
    dev.console.expect(rb"ombrix login: ", timeout=20)
    assert dev.run(["stat", "-c", "%u:%g:%a", "/dev/console"]).stdout == b"0:5:620\n"


def test_line_is_hung_up_before_the_prompt(line_box):
    """A process of an earlier session holding the line must lose it before
    the next user types: getty hangs the line up and opens it again. The
    sandbox may not hang up a terminal, so the call's success is simulated."""
    trace = line_box.dir / "hangup.trace"
    tracer = ["strace", "-f", "-e", "trace=vhangup,openat,write", "-e", "inject=vhangup:retval=0",
              "-o", str(trace)]
    line = line_box.start([*tracer, "getty", "-l", line_box.show_login, "9600", "ttyS0"],
                          on_line=False)
    line.expect(PROMPT)
    line.send(b"alice\n")
    hand_over(line)
    calls = trace.read_text().splitlines()
    hangup = next(i for i, c in enumerate(calls) if "vhangup()" in c)
    reopened = [i for i, c in enumerate(calls) if 'openat(AT_FDCWD, "ttyS0"' in c]
    prompt = next(i for i, c in enumerate(calls) if "login: " in c and "write(" in c)
    assert len(reopened) == 2 and reopened[0] < hangup < reopened[1] < prompt, calls
