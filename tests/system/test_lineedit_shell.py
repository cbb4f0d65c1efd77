"""The interactive shell on a real pseudo terminal, with its line editor:
editing, history across commands, completion along the shell's own PATH, and
Ctrl-D ending the shell with status 0 without its exit trap."""
import os
import shutil
import tempfile
import termios
from pathlib import Path

import pytest

from conftest import IS_ROOT
from fixtures_pty import PtySession

PROMPT = "# " if IS_ROOT else "$ "


@pytest.fixture
def shell(links_dir):
    work = Path(tempfile.mkdtemp(prefix="ombrix-lineedit-sh-"))
    (work / "bin").mkdir()
    (work / "bin" / "mytool").write_text("#!/bin/sh\necho mytool ran\n")
    os.chmod(work / "bin" / "mytool", 0o755)
    env = {"PATH": "/usr/bin:/bin", "HOME": str(work), "TERM": "xterm", "LC_ALL": "C"}
    for key in ("ASAN_OPTIONS", "UBSAN_OPTIONS"):
        if key in os.environ:
            env[key] = os.environ[key]
    s = PtySession([str(links_dir / "sh")], env, cwd=str(work))
    s.work = work
    s.wait_for(lambda: s.display()[-1:] and PROMPT.strip() in "\n".join(s.display()), "the prompt")
    yield s
    s.close()
    shutil.rmtree(work, ignore_errors=True)


def run(s, keys, expect):
    s.send(keys)
    s.wait_for(lambda: expect in s.display(), repr(expect))


def test_edited_lines_run_and_history_recalls_them(shell):
    s = shell
    assert "Enter 'help' for a list of built-in commands." in s.display()
    run(s, b"echo wrld\x02\x02\x02o\x05!\r", "world!")
    run(s, b"echo two\r", "two")
    s.send(b"\x1b[A\x1b[A\r")  # two back: the first command again
    s.wait_for(lambda: s.display().count("world!") == 2, "the recalled command's output")
    s.send(b"abc\x03")  # Ctrl-C: a fresh line, no signal to the shell
    run(s, b"echo $?\r", "0")


def test_completion_follows_the_path_the_shell_sets(shell):
    s = shell
    s.send(b"myt\t")
    s.wait_for(lambda: s.output.endswith(b"myt\x07"), "the bell")
    s.send(b"\x03")
    run(s, b"PATH=%s/bin\r" % str(s.work).encode(), PROMPT.rstrip())
    s.send(b"myt\t")
    s.wait_for(lambda: s.display()[s.cursor()[0]].rstrip() == PROMPT + "mytool", "the completed command")
    run(s, b"\r", "mytool ran")


def test_ctrl_d_on_an_empty_line_ends_the_shell_without_its_exit_trap(shell):
    s = shell
    run(s, b"trap 'echo TRAP RAN' 0\r", PROMPT.rstrip())
    s.send(b"x\x01\x04\x04")  # the first Ctrl-D deletes, the second ends
    assert s.finish() == (0, None)
    assert s.output.endswith(b"exit\r\n")
    assert "TRAP RAN" not in s.display()  # only the typed command shows the words
    lflag = s.final_lflag
    assert lflag & termios.ECHO and lflag & termios.ICANON
