"""Behaviour the shell defines its own way (shell_dash_differences.txt), its
messages, built-ins and start-up, checked against written-out results."""
import os
import subprocess
import time

import pytest

from conftest import BIN, IS_MIPS, IS_ROOT, _clean_env
from fixtures_shell import sh, shell_env  # noqa: F401

# (script, stdin, stdout, stderr, status)
RULES = [
    ("nosuchcmd; echo $?", "", "255\n", "nosuchcmd: not found\n", 0),
    ("set -x; echo a b; x=1", "", "a b\n", "+echo a b\n+x=1\n", 0),
    ("readonly x=1; x=2; echo no", "", "", "x is read-only\n", 255),
    ("echo >/no/dir/f; echo $?", "", "255\n", "/no/dir/f: cannot create\n", 0),
    ("cat </no/file; echo $?", "", "255\n", "/no/file: cannot open\n", 0),
    ("echo hi >&x; echo $?", "", "255\n", "x: illegal >& argument\n", 0),
    ("echo hi >&-; echo $?", "", "1\n", None, 0),
    ("cd / >f; echo no", "", "", "cd: cannot redirect shell command\n", 255),
    ("trap 'echo bye' 0; trap", "", "bye\n", "0: echo bye\n", 0),
    ("trap x 200", "", "", "trap: bad signal number\n", 255),
    ("trap 'echo bye' 0; cd /nonexist; echo no", "", "bye\n", "/nonexist: bad directory\n", 255),
    ("umask 022; umask; umask 8; umask; umask abc; umask", "", "", "0022\n0000\n0000\n", 0),
    ("for 1 in a; do :; done", "", "", "1 is read-only\n", 255),
    ("echo ${1=x}", "", "", "cannot use ${...=...} with $n\n", 255),
    ("set -u; echo $nope", "", "", "unset variable: nope\n", 255),
    ("echo ${x?}", "", "", "missing value for x\n", 255),
    ("echo ${x?oops}", "", "", "oops\n", 255),
    ("shift", "", "", "nothing to shift\n", 255),
    ("break", "", "", "bad break/continue level\n", 255),
    ("for i in a; do break 0; done", "", "", "bad break/continue level\n", 255),
    ("exit 3x", "", "", "3x: bad number\n", 255),
    ("read", "", "", "Usage: read name ...\n", 255),
    ("export 1a", "", "", "1a: bad identifier\n", 255),
    ("cd", "", "", "", 0),
    ("x='a\\b'; printf '%s\\n' $x \"$x\" \"a\\b\"", "", "ab\na\\b\nab\n", "", 0),
    ("set a 'b c'; for w in \"$@\"; do echo [$w]; done; for w in \"$*\"; do echo [$w]; done", "",
     "[a b c]\n[a b c]\n", "", 0),
    ("echo $ \"$ x\" ${u:-y}", "", "x y\n", "", 0),
    ("IFS=:; echo a:b; for w in a:b; do echo [$w]; done", "", "a b\n[a]\n[b]\n", "", 0),
    ("for i in x=1 y; do echo $i; done", "", "y\n", "", 0),
    ("read a b; echo [$a] [$b]", " x\n", "[] [x]\n", "", 0),
    ("read a; echo [$a] $?; read b; echo $?", "part", "[part] 1\n1\n", "", 0),
    ("(exit 3) & wait; echo $?", "", "0\n", "", 0),
    ("cat <<E\n`echo x` $HOME\nE", "", "`echo x` /root\n" if False else None, "", 0),
    ("set; ", "", None, "", 0),
    ("x=1; export x; export", "", None, "", 0),
    ("help", "", "\nBuilt-in commands:\n-------------------\n"
     "\t. : break cd continue eval exec exit export help login newgrp\n"
     "\tread readonly set shift times trap umask wait\n\n", "", 0),
    ("times", "", None, "", 0),
    ("exec >f; echo hidden; exec echo last >&2", "", "", "last\n", 0),
    ("exec nosuchcmd; echo on", "", "", "nosuchcmd: not found\n", 255),
    ("echo $?; false; echo $?", "", "0\n1\n", "", 0),
    ("set -xv; echo $-; set -; echo $-", "", "vx\n\n", None, 0),
    ("eval 'echo a\necho b'", "", "a\n", "", 0),
    ("echo `echo a; exit 1` $?", "", "a 0\n", "", 0),
    ("x=`yes | head -c 40000`", "", "", "command output too long\n", 255),
    ("x=`head -c 1100 /dev/zero | tr -c a a`; y=\"$x$x\"; echo no", "", "", "input line too long\n", 255),
    ("set -- a b c; shift 4294967297; echo $#", "", "", "4294967297: bad number\n", 255),
    ("trap 'echo t' 4294967298; echo $?", "", "", "4294967298: bad number\n", 255),
    ("exit 4294967296", "", "", "4294967296: bad number\n", 255),
    ("exit 2147483647", "", "", "", 255),
    ("for i in 1; do continue 4294967297; done", "", "", "4294967297: bad number\n", 255),
    ("wait 4294967297", "", "", "4294967297: bad number\n", 255),
    ("z=3; x=`env | grep '^z='`; echo \"[$x]\"; env | grep -c '^z='", "", "[z=3]\n0\n", "", 1),
    # Deaths inside substitutions are reported, also of a command run in the child's place.
    ("x=`sh -c 'kill $$'`; y=`echo a; sh -c 'kill $$'`; echo \"[$x$y]\"", "", "[a]\n",
     "Terminated\nTerminated\n", 0),
]


@pytest.mark.parametrize("script,stdin,out,err,status", RULES, ids=[r[0][:40] for r in RULES])
def test_rule(sh, shell_env, script, stdin, out, err, status):
    work, env, link = shell_env
    r = sh(script + "\n", stdin.encode())
    if out is None and script.startswith("cat"):
        out = "`echo x` %s\n" % env["HOME"]
    if script.startswith("set; "):
        assert b"IFS= \t\n" in r.stdout and b"PS2=\n" in r.stdout and b"HOME=" in r.stdout
    elif script.startswith("x=1; export"):
        assert b"export x\n" in r.stdout and b"export PATH\n" in r.stdout and b"export IFS" not in r.stdout
    elif script == "times":
        lines = r.stdout.decode().splitlines()
        assert len(lines) == 2 and all(l.count("m") == 2 and l.endswith("s") for l in lines)
    else:
        assert r.stdout.decode() == out
    if err is not None:
        assert r.stderr.decode() == err
    assert r.status == status


def run_argv(argv, stdin=b"", cwd=None, env=None):
    p = subprocess.run(argv, executable=str(BIN), input=stdin, capture_output=True, cwd=cwd,
                       env=env or _clean_env(), timeout=20)
    return p.returncode, p.stdout.decode(), p.stderr.decode()


def test_dash_c_arguments_and_end_status():
    assert run_argv(["sh", "-c", "echo $0 $1 $#; false", "a", "b"]) == (1, "sh a 2\n", "")
    assert run_argv(["sh", "-c", "echo a"]) == (0, "a\n", "")


def test_script_arguments_assignments_and_options(tmp_path):
    script = tmp_path / "s"
    script.write_text("echo $0 $1 $2 $# $X $-\n")
    assert run_argv(["sh", "-xv", str(script), "X=1", "a"])[1] == f"{script} a 1 1 vx\n"
    assert run_argv(["sh", "/no/such/script"]) == (255, "", "/no/such/script: cannot open\n")
    # Only the first word holds options; the second is a script name.
    assert run_argv(["sh", "-x", "-v"])[2] == "-v: cannot open\n"


def test_standard_input_script_and_missing_final_newline():
    assert run_argv(["sh"], b"echo a\nx=5; echo $x")[1:] == ("a\n5\n", "")
    assert run_argv(["sh", "-n"], b"echo a\n") == (0, "", "")
    assert run_argv(["sh", "-v"], b"echo a") == (0, "a\n", "echo a\n")


def test_defaults_for_root_and_others():
    env = {"PS1": "x> "}
    out = run_argv(["sh"], b"echo \"$PATH|$PS1|$HOME|$SHELL|$IFS|\"; env | grep -c '^PS1='", env=env)[1]
    if IS_ROOT:
        assert out == "/sbin:/bin:/usr/sbin:/usr/bin|# |/|/bin/sh| \t\n|\n0\n"


def test_background_subshell_does_not_block():
    start = time.monotonic()
    code, out, _ = run_argv(["sh", "-c", "(sleep 5; echo late) >/dev/null 2>&1 & echo now"])
    assert (code, out) == (0, "now\n") and time.monotonic() - start < 4


@pytest.mark.skipif(not IS_ROOT, reason="needs root for a private mount namespace")
def test_login_profiles_and_unexecutable_scripts_run_through_bin_sh(tmp_path):
    """In a private mount namespace /bin/sh and /etc/profile are ours."""
    (tmp_path / ".profile").write_text("echo dot-profile\n")
    (tmp_path / "profile").write_text("echo etc-profile\n")
    plain = tmp_path / "plain"
    plain.write_text("echo plain $0 $1\n")
    plain.chmod(0o755)
    inner = (f"mount --bind {BIN} /bin/sh && mount --bind {tmp_path}/profile /etc/profile && "
             f"cd {tmp_path} && exec -a -sh /bin/sh")
    p = subprocess.run(["unshare", "--mount", "--propagation", "private", "/bin/bash", "-c", inner],
                       input=f"{plain} arg\necho `echo sub`\n".encode(), capture_output=True, timeout=30,
                       env=_clean_env())
    assert p.stdout.decode() == f"etc-profile\ndot-profile\nplain {plain} arg\nsub\n", p.stderr
