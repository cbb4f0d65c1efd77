"""login on a terminal: accounts and hashes, the refusals with their delay,
the root-terminal and no-login rules, the session it hands to the shell."""
import os
import signal
import termios
import time

import pytest

from conftest import IS_MIPS, needs_root
from fixtures_login import PASSWORDS, accounts, hashes, sandbox, session_report  # noqa: F401

pytestmark = needs_root

PROMPT = b"gateway login: "
NO_CRYPT = "built without libcrypt: only SHA-512 hashes can be checked, yescrypt is refused"
needs_crypt = pytest.mark.skipif(IS_MIPS, reason=NO_CRYPT)
SESSION_ENV = {"HOME", "LOGNAME", "PATH", "PWD", "SHELL", "TERM", "USER"}


def echo_goes_off(line, timeout=5):
    """The prompt is written before echo is switched off: wait for the switch."""
    deadline = time.monotonic() + timeout
    while line.modes()[3] & termios.ECHO:
        if time.monotonic() > deadline:
            return False
        time.sleep(0.02)
    return True


def finish_session(line):
    text = line.expect(b"END-OF-SESSION")
    assert line.wait() == 0
    return session_report(text)


@pytest.mark.parametrize("args, typed, password, user", [
    pytest.param([], "  alice  trailing words", "alice", "alice", id="sha512-typed"),
    pytest.param(["--", "yuki"], None, "yuki", "yuki", marks=needs_crypt, id="yescrypt-argument"),
    pytest.param(["-p", "alice"], None, "alice", "alice", id="keep-env-changes-nothing"),
    pytest.param(["free"], None, None, "free", id="empty-password"),
    pytest.param(["-f", "alice"], None, None, "alice", id="already-authenticated"),
])
def test_accepted_login_starts_login_shell(accounts, args, typed, password, user):
    line = accounts.start(["login", *args])
    if typed is not None:
        line.expect(PROMPT)
        line.send(typed + "\n")
    if password:
        line.expect(b"Password: ")
        assert echo_goes_off(line)  # no echo while the password is typed
        line.send(PASSWORDS[password] + "\n")
    report = finish_session(line)
    uid = {"alice": 1000, "yuki": 1001, "free": 1002}[user]
    home = str(accounts.dir / "home" / user)
    assert report["ARGV0"] == "-sh"
    assert report["ID"].split(":")[:2] == [str(uid), str(uid)]
    assert report["CWD"] == home
    assert set(report["ENV"]) == SESSION_ENV
    assert report["ENV"]["HOME"] == home and report["ENV"]["USER"] == user
    assert report["ENV"]["LOGNAME"] == user and report["ENV"]["SHELL"] == "/bin/sh"
    assert report["ENV"]["PATH"] == "/bin:/usr/bin" and report["ENV"]["TERM"] == "vt100"
    assert report["TTY"] == f"{uid}:{uid}:600"
    if user == "alice":
        assert "50" in report["ID"].split(":")[2].split()  # groups of /etc/group


@pytest.mark.skipif(not IS_MIPS, reason="this build checks every hash kind with libcrypt")
def test_hash_kind_without_hashing_library_is_refused(accounts):
    """Without libcrypt a yescrypt hash cannot be checked: refused, no prompt."""
    line = accounts.start(["login", "yuki"])
    text = line.expect(b"Login incorrect")
    assert b"cannot check passwords: built without password hashing" in text
    assert b"Password: " not in text


def test_root_session_and_its_log(accounts):
    """uid 0 gets root's search path and the root log line, with the -h host."""
    accounts.write("passwd", (accounts.etc / "passwd").read_text() +
                   f"toor::0:0::{accounts.dir / 'home' / 'root'}:/bin/sh\n")
    line = accounts.start(["login", "-h", "remote.example", "toor"])
    report = finish_session(line)
    assert report["ID"].startswith("0:0:")
    assert report["ENV"]["PATH"] == "/usr/sbin:/bin:/usr/bin:/sbin"
    assert set(report["ENV"]) == SESSION_ENV
    accounts.wait_logged("root login  on `ttyS0' from `remote.example'")


def refusal_cases():
    long_name = "a" * 31
    return [
        # (name typed, password typed or None for no prompt, terminal)
        ("alice", "not-the-password", "ttyS0"),
        ("nosuchuser", "anything", "ttyS0"),
        ("banged", PASSWORDS["alice"], "ttyS0"),    # '!' before the shadow hash
        ("starred", "anything", "ttyS0"),           # '*' as the shadow hash
        ("pwstar", PASSWORDS["alice"], "ttyS0"),    # '*' in the user record
        ("ghost", "anything", "ttyS0"),             # no shadow record at all
        ("toor", None, "ttyS1"),                    # uid 0 on a terminal not listed
        (long_name + "bb", "anything", "ttyS0"),    # longer than the record: not cut
    ]


def test_refusals_ask_wait_and_say_login_incorrect(accounts):
    """Every refusal reads the same to the user, after at least 3 seconds."""
    base = (accounts.etc / "passwd").read_text()
    accounts.write("passwd", base + f"{'a' * 31}::1010:1010::/:/bin/sh\n"
                   f"toor::0:0::{accounts.dir / 'home' / 'root'}:/bin/sh\n")
    lines = []
    for name, password, tty in refusal_cases():
        line = accounts.start(["login"], name=tty)
        lines.append((line, name, password))
    for line, name, password in lines:
        line.expect(PROMPT)
        line.send(name + "\n")
    started = {}
    for line, name, password in lines:
        if password is not None:
            line.expect(b"Password: ")
            line.send(password + "\n")
        started[name] = time.monotonic()
    for line, name, password in lines:
        text = line.expect(b"Login incorrect")
        assert time.monotonic() - started[name] >= 2.5, name
        assert b"no valid shadow password" not in text
        line.expect(PROMPT)  # the next attempt asks for the name again
        assert line.proc.poll() is None, name
    log = accounts.logged()
    assert any("no valid shadow password" in entry for entry in log), log


def test_third_failure_logs_and_ends(accounts):
    line = accounts.start(["login", "-h", "far.example"])
    for _ in range(3):
        line.expect(PROMPT)
        line.send("nosuchuser\n")
        line.expect(b"Password: ")
        line.send("guess\n")
        line.expect(b"Login incorrect")
    assert line.wait() == 1
    accounts.wait_logged("invalid password for `UNKNOWN' on `ttyS0' from `far.example'")


@pytest.mark.parametrize("securetty, tty, allowed", [
    ("console\nttyS0  \n# ttyS1\n\n", "ttyS0", True),   # listed, trailing blanks
    ("console\nttyS0  \n# ttyS1\n\n", "ttyS1", False),  # only in a comment
    (None, "ttyS1", True),                              # no list: any terminal
    ("->loop", "ttyS0", False),                         # list there but unreadable
])
def test_root_terminal_rule(accounts, securetty, tty, allowed):
    accounts.write("passwd", (accounts.etc / "passwd").read_text() +
                   f"toor::0:0::{accounts.dir / 'home' / 'root'}:/bin/sh\n")
    accounts.remove("securetty")
    if securetty == "->loop":
        os.symlink("securetty", accounts.etc / "securetty")
    elif securetty is not None:
        accounts.write("securetty", securetty)
    line = accounts.start(["login", "toor"], name=tty)
    if allowed:
        assert finish_session(line)["ID"].startswith("0:")
    else:
        line.expect(b"Login incorrect")
        line.expect(PROMPT)


@pytest.mark.parametrize("user, allowed", [("free", False), ("toor", True)])
def test_nologin_turns_away_all_but_root(accounts, user, allowed):
    accounts.write("passwd", (accounts.etc / "passwd").read_text() +
                   f"toor::0:0::{accounts.dir / 'home' / 'root'}:/bin/sh\n")
    accounts.write("nologin", "Down for repairs\nback at noon\n")
    accounts.write("motd", "Welcome to the gateway\n")
    line = accounts.start(["login", user])
    text = line.expect(b"back at noon\r")
    assert b"Down for repairs\rback at noon\r" in text
    if allowed:
        line.expect(b"[Disconnect bypassed -- root login allowed.]")
        text = line.expect(b"END-OF-SESSION")
        assert b"Welcome to the gateway" in text
        assert line.wait() == 0
    else:
        assert line.wait() == 1
        assert b"Welcome" not in line.rest()


def test_motd_and_missing_home(accounts):
    accounts.write("passwd", (accounts.etc / "passwd").read_text() +
                   "roamer::1020:1020::/nonexistent:/bin/sh\n")
    accounts.write("motd", "Message of the day\n")
    line = accounts.start(["login", "roamer"])
    text = line.expect(b"END-OF-SESSION")
    assert b"warning: cannot change to home directory" in text
    assert b"Message of the day" in text
    assert session_report(text)["CWD"] == "/"
    assert line.wait() == 0


def test_name_prompt_repeats_and_ends(accounts):
    line = accounts.start(["login"])
    for _ in range(10):
        line.expect(PROMPT)
        line.send("   \n")
    assert line.wait() == 1
    line = accounts.start(["login"])
    line.expect(PROMPT)
    line.send("\x04")  # end of input at the prompt
    assert line.wait() == 1


def test_time_out_restores_echo_and_fails(accounts):
    """The dialogue's alarm, fired while the password is typed without echo."""
    line = accounts.start(["login", "alice"])
    line.expect(b"Password: ")
    assert echo_goes_off(line)
    pid = line.program_pid("login")
    assert pid
    os.kill(pid, signal.SIGALRM)
    line.expect(b"Login timed out after 60 seconds.")
    assert line.wait() == 1
    assert line.modes()[3] & termios.ECHO


def test_refused_without_terminal_or_rights(run):
    r = run("login", "free")
    assert (r.status, r.stdout, r.stderr) == (1, b"", b"")
    r = run("login", "-ffree")
    assert r.status == 1 and b"Usage: login" in r.stderr
    r = run("login", "-f", "free", preexec_fn=lambda: os.setresuid(65534, 0, 0))
    assert r.status != 0 and r.stderr == b"login: -f permission denied\n"


def today():
    return int(time.time()) // 86400


@pytest.mark.parametrize("expire, allowed", [
    ("1", False),                     # long past
    (str(today()), False),            # it ends today
    (str(today() + 2), True),
    ("", True),                       # no date: never
])
def test_shadow_expiry_date(accounts, expire, allowed):
    """An expired account is refused like a locked one, its password unused."""
    shadow = (accounts.etc / "shadow").read_text().splitlines()
    shadow = [(line.rsplit(":", 2)[0] + f":{expire}:") if line.startswith("alice:") else line
              for line in shadow]
    accounts.write("shadow", "\n".join(shadow) + "\n", mode=0o600)
    line = accounts.start(["login", "alice"])
    line.expect(b"Password: ")
    line.send(PASSWORDS["alice"] + "\n")
    if allowed:
        assert finish_session(line)["ID"].startswith("1000:")
    else:
        line.expect(b"Login incorrect")
        line.expect(PROMPT)


@pytest.mark.parametrize("key", [b"\x03", b"\x1c"])   # Ctrl-C, Ctrl-\
def test_interrupt_at_password_prompt_restores_echo(accounts, key):
    line = accounts.start(["login", "alice"])
    line.expect(b"Password: ")
    assert echo_goes_off(line)
    line.send(key)
    line.wait()
    assert line.modes()[3] & termios.ECHO


def cpu_ns(pid):
    with open(f"/proc/{pid}/schedstat") as f:
        return int(f.read().split()[0])


def test_refused_accounts_cost_a_hash_like_known_ones(accounts):
    """The time to "Login incorrect" must not tell a known name from an
    unknown or locked one: all of them hash what was typed."""
    costs = {}
    for name in ("alice", "nosuchuser", "banged"):
        line = accounts.start(["login", name])
        line.expect(b"Password: ")
        assert echo_goes_off(line)
        pid = line.program_pid("login")
        before = cpu_ns(pid)
        line.send("not-the-password\n")
        line.expect(b"Login incorrect")
        costs[name] = cpu_ns(pid) - before
        line.close()
    for name in ("nosuchuser", "banged"):
        assert costs[name] > costs["alice"] / 3, costs
