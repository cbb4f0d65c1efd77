"""Fixtures of the shell's suites: the shell and dash run on the same script,
stdin, environment and fixture directory; the parse-tree driver."""
import os
import shutil
import subprocess
from pathlib import Path

import pytest

from conftest import BIN, Result, _clean_env

TREE_DRIVER = Path(os.environ.get("OMBRIX_SHELL_TREE_DRIVER",
                                  BIN.parent / "tests" / "system" / "shell_tree_driver"))
DASH = shutil.which("dash") or "/bin/dash"


def make_glob_tree(root):
    """Files for globbing: dot files, blanks in names, empty and nested dirs."""
    for name in ["a1", "a2", "b1", "B0", ".hidden", "with blank", "x*y"]:
        (root / name).write_text(name + "\n")
    (root / "dir1").mkdir()
    (root / "dir1" / "inner").write_text("inner\n")
    (root / "dir1" / "sub").mkdir()
    (root / "dir1" / "sub" / "deep").write_text("deep\n")
    (root / "empty").mkdir()


# External commands: coreutils, or the tool-box's own in front of PATH.
OWN_COMMANDS = ["echo", "test", "[", "cat"]


@pytest.fixture(params=["coreutils", "own"])
def shell_env(tmp_path, request):
    """(work dir, environment, path of a link named sh to the binary)."""
    work = tmp_path / "work"
    work.mkdir()
    make_glob_tree(work)
    bindir = tmp_path / "bin"
    bindir.mkdir()
    link = bindir / "sh"
    os.symlink(BIN, link)
    env = _clean_env()
    if request.param == "own":
        for name in OWN_COMMANDS:
            os.symlink(BIN, bindir / name)
        env["PATH"] = f"{bindir}:{env['PATH']}"
    env["HOME"] = str(tmp_path)
    env["TMPDIR"] = str(tmp_path)
    return work, env, link


def run_script(shell, script, work, env, stdin=b"", args=(), timeout=20):
    path = work.parent / "script.sh"
    path.write_text(script)
    proc = subprocess.run([str(shell), str(path), *args], cwd=work, env=env, input=stdin,
                          capture_output=True, timeout=timeout)
    return Result(proc)


@pytest.fixture
def both(shell_env):
    """both(script, stdin=b"", args=()) -> (ours, dash's) results."""
    work, env, link = shell_env

    def _both(script, stdin=b"", args=()):
        return (run_script(link, script, work, env, stdin, args),
                run_script(DASH, script, work, env, stdin, args))
    return _both


@pytest.fixture
def sh(shell_env):
    """sh(script, stdin=b"", args=()) -> the shell's result."""
    work, env, link = shell_env
    return lambda script, stdin=b"", args=(): run_script(link, script, work, env, stdin, args)


def parse_trees(text):
    """The tree driver's output for the input text, one line per command line."""
    proc = subprocess.run([str(TREE_DRIVER)], input=text.encode(), capture_output=True,
                          timeout=20, env=_clean_env())
    return proc.stdout.decode(), proc.stderr.decode()
