"""The front door: the applet name from argv[0], the tool-box applet's list
and re-dispatch, "--help" for every applet, and the set-uid policies."""
import shutil
import subprocess

import pytest

from conftest import APPLETS, _clean_env, needs_root, not_on_mips
from fixtures_dispatch import (BANNER, NOBODY, applet_list, as_nobody, held_process, proc_ids,
                               run_on_pty, suid_dir, usage_form)  # noqa: F401

# The list as it reads without a terminal: lines broken past 60 columns.
LIST_NAMES_60 = (
    b"\t[, arping, brctl, cat, chmod, date, df, echo, false, getty, ifconfig,\n"
    b"\tinit, insmod, kill, klogd, linuxrc, logger, login, logread, ls,\n"
    b"\tlsmod, mount, msh, ombrix, ping, ps, reboot, rm, rmmod, route,\n"
    b"\tsh, syslogd, test, tftp, true, umount, wdhcpc, wdhcpd\n\n"
)

no_setuid_on_mips = not_on_mips("binfmt_misc is registered without the C flag, "
                                "so set-uid bits do not apply to the emulated binary")


@pytest.mark.parametrize("argv0, applet", [
    ("ls", "ls"), ("/bin/ls", "ls"), ("-ls", "ls"), ("-/bin/ls", "ls"), ("./mount", "mount"),
    ("a/b/c/logger", "logger"), ("-/usr/sbin/route", "route"), ("sh", "sh"), ("/bin/sh", "sh"),
    ("-/bin/sh", "sh"),
])
def test_name_from_argv0(run, argv0, applet):
    r = run("ombrix", "--help", argv0=argv0)
    assert (r.status, r.stdout, r.stderr) == (1, b"", usage_form(applet))


@pytest.mark.parametrize("argv0", ["--ls", "/bin/-ls", "ls/", "LS", "", "not-an-applet"])
def test_unknown_name_lists_the_applets(run, argv0):
    r = run("ombrix", argv0=argv0)
    assert (r.status, r.stderr) == (0, b"")
    assert r.stdout == applet_list(60)


@pytest.mark.parametrize("args", [
    ("ombrix",), ("not-an-applet",), ("ombrix", "--help"), ("ombrix", "--help", "nosuch"),
    ("not-an-applet", "--help"), ("ombrix", "ombrix"), ("ombrix", "ombrix", "ls"),
    ("not-an-applet", "ombrix"),
])
def test_applet_list_without_terminal(run, args):
    r = run(*args)
    assert (r.status, r.stderr) == (0, b"")
    assert r.stdout == applet_list(60)
    assert r.stdout.endswith(b"Currently defined functions:\n" + LIST_NAMES_60)


@pytest.mark.parametrize("cols", [0, 1, 2, 21, 40, 81, 100, 200])
def test_applet_list_on_terminal(links_dir, cols):
    r = run_on_pty(links_dir / "ombrix", cols=cols)
    assert (r.status, r.stderr) == (0, b"")
    assert r.stdout == applet_list(cols - 20 if cols >= 2 else 60)


def test_applet_list_fails_on_full_output(links_dir):
    proc = subprocess.run([links_dir / "ombrix"], stdin=subprocess.DEVNULL,
                          stdout=open("/dev/full", "wb"), stderr=subprocess.PIPE,
                          env=_clean_env(), timeout=20)
    assert (proc.returncode, proc.stderr) == (1, b"")


@pytest.mark.parametrize("args, status", [
    (("ombrix", "true"), 0), (("ombrix", "false"), 1), (("not-an-applet", "false"), 1),
    (("ombrix", "/bin/false"), 1), (("ombrix", "-false"), 1), (("ombrix", "true", "x"), 0),
])
def test_redispatch_runs_argv1(run, args, status):
    r = run(*args)
    assert (r.status, r.stdout, r.stderr) == (status, b"", b"")


@pytest.mark.parametrize("args, applet", [
    (("ombrix", "ls", "--help"), "ls"), (("not-an-applet", "logger", "--help"), "logger"),
    (("ombrix", "-/sbin/route", "--help"), "route"), (("ombrix", "--help", "ls"), "ls"),
    (("ombrix", "--help", "ombrix"), "ombrix"), (("ombrix", "--help", "["), "["),
])
def test_redispatched_help(run, args, applet):
    r = run(*args)
    assert (r.status, r.stdout, r.stderr) == (1, b"", usage_form(applet))


@pytest.mark.parametrize("args, name", [
    (("ombrix", "nosuch"), "nosuch"), (("not-an-applet", "nosuch"), "nosuch"),
    (("ombrix", "/x/y/nosuch"), "nosuch"), (("ombrix", "-nosuch"), "nosuch"),
    (("ombrix", "LS", "-l"), "LS"), (("ombrix", "nosuch", "--help"), "nosuch"),
])
def test_applet_not_found(run, args, name):
    r = run(*args)
    assert (r.status, r.stdout, r.stderr) == (1, b"", f"{name}: applet not found\n".encode())


@pytest.mark.parametrize("name", [a for a in APPLETS if a not in ("[", "test", "ombrix")])
def test_help_of_every_applet(run, name):
    r = run(name, "--help")
    assert (r.status, r.stdout, r.stderr) == (1, b"", usage_form(name))


@pytest.mark.parametrize("name", APPLETS)
def test_help_through_the_toolbox(run, name):
    r = run("ombrix", "--help", name)
    assert (r.status, r.stdout, r.stderr) == (1, b"", usage_form(name))


@pytest.mark.parametrize("args", [("--help",), ("x", "--help"), ("--helpx",)])
def test_help_is_only_the_first_argument(run, args):
    # `true` ignores its arguments: only an exact "--help" first asks for usage.
    r = run("true", *args)
    if args == ("--help",):
        assert (r.status, r.stderr) == (1, usage_form("true"))
    else:
        assert (r.status, r.stdout, r.stderr) == (0, b"", b"")


@pytest.mark.parametrize("name, args", [
    ("test", ("--help",)), ("[", ("--help",)), ("[", ("--help", "]")),
    ("ombrix", ("test", "--help")),
])
def test_test_takes_help_as_an_operand(run, name, args):
    r = run(name, *args)
    out = r.stdout + r.stderr
    assert b"Usage:" not in out and b"No help available" not in out and BANNER.encode() not in out


@not_on_mips("the host's /proc/PID/cmdline shows qemu's own arguments, "
             "not the emulated program's argument area")
@pytest.mark.parametrize("via, args, stream, expected", [
    # A second visit of the tool-box prints its list: hold it in that write.
    ("ombrix", ("ombrix", "x", "y"), 1, [b"ombrix", b"x", b"y"]),
    ("not-an-applet", ("ombrix", "x"), 1, [b"ombrix", b"x"]),
    # df re-dispatched, held while it complains about its bad option.
    ("ombrix", ("df", "-@"), 2, [b"df", b"-@"]),
])
def test_redispatched_command_line(links_dir, via, args, stream, expected):
    argv0 = str(links_dir / via)
    proc, pid, release = held_process([argv0, *args], stream)
    try:
        cmdline = open(f"/proc/{pid}/cmdline", "rb").read()
    finally:
        release()
    original = b"\0".join([argv0.encode(), *(a.encode() for a in args)]) + b"\0"
    moved = b"\0".join(expected)
    assert cmdline == moved + b"\0" * (len(original) - len(moved))


@needs_root
@no_setuid_on_mips
@pytest.mark.parametrize("argv, stream, uids, gids", [
    # drop: every id becomes the real one
    (("df", "-@"), 2, [NOBODY] * 4, [NOBODY] * 4),
    # keep: real ids of the user, effective, saved and file-system ids of root
    (("ombrix",), 1, [NOBODY, 0, 0, 0], [NOBODY, 0, 0, 0]),
    # the tool-box keeps them, the applet it runs drops them
    (("ombrix", "df", "-@"), 2, [NOBODY] * 4, [NOBODY] * 4),
])
def test_setuid_policies(suid_dir, argv, stream, uids, gids):
    proc, pid, release = held_process([str(suid_dir / argv[0]), *argv[1:]], stream, **as_nobody())
    try:
        ids = proc_ids(pid)
    finally:
        release()
    assert ids == {"Uid": uids, "Gid": gids}


@needs_root
@pytest.mark.parametrize("where, args, status, err", [
    ("plain", (), 1, b"login: This applet requires root priviledges!\n"),
    ("plain", ("-f", "root"), 1, b"login: This applet requires root priviledges!\n"),
    ("plain", ("--help",), 1, usage_form("login")),
    pytest.param("suid", ("--help",), 1, usage_form("login"), marks=no_setuid_on_mips),
])
def test_login_requires_root(suid_dir, where, args, status, err):
    # Only paths that end before login's own code runs: login is never run here.
    d = suid_dir / "plain" if where == "plain" else suid_dir
    proc = subprocess.run([d / "login", *args], stdin=subprocess.DEVNULL, capture_output=True,
                          env=_clean_env(), timeout=20, **as_nobody())
    assert (proc.returncode, proc.stdout, proc.stderr) == (status, b"", err)


@needs_root
@no_setuid_on_mips
@pytest.mark.skipif(not shutil.which("strace"), reason="needs strace to fake system call results")
@pytest.mark.parametrize("inject, err", [
    ("setresuid:retval=0", b"df: privileges were not dropped\n"),
    ("setresgid:retval=0", b"df: privileges were not dropped\n"),
    ("setresgid:error=EPERM", b"df: cannot drop group privileges: Operation not permitted\n"),
    ("setresuid:error=EPERM", b"df: cannot drop user privileges: Operation not permitted\n"),
])
def test_failed_drop_stops_the_applet(suid_dir, inject, err):
    # strace -u runs the set-uid copy as nobody with its set-id bits in force.
    # The leak checker of a sanitizer build cannot work under ptrace.
    env = _clean_env()
    env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS"), "detect_leaks=0"]))
    proc = subprocess.run(["strace", "-f", "-qq", "-o", "/dev/null", "-u", "nobody",
                           "-e", "trace=setresuid,setresgid", "-e", f"inject={inject}",
                           str(suid_dir / "df"), "-@"],
                          stdin=subprocess.DEVNULL, capture_output=True, env=env, timeout=60)
    assert (proc.returncode, proc.stdout, proc.stderr) == (1, b"", err)
