"""The shell on a terminal: banner, prompts, errors that do not end it,
SIGTERM ignored, PATH copied to the environment after each line."""
import os
import signal
import termios
import time

import pexpect

from conftest import BIN, _clean_env

BANNER = "Ombrix v1.01 (2010.05.27-08:19+0000) Built-in shell (msh)"


def spawn_sh(tmp_path, *args):
    env = _clean_env()
    env["HOME"] = str(tmp_path)
    return pexpect.spawn("/bin/bash", ["-c", f'exec -a sh {BIN} "$@"', "sh", *args], env=env,
                         cwd=str(tmp_path), timeout=10, encoding="utf-8")


def test_banner_prompt_and_commands(tmp_path):
    child = spawn_sh(tmp_path)
    child.expect_exact(BANNER)
    child.expect_exact("Enter 'help' for a list of built-in commands.")
    prompt = "# " if os.geteuid() == 0 else "$ "
    child.expect_exact(prompt)
    child.sendline("echo hi; if true")
    child.expect_exact("> ")
    child.sendline("then echo yes; fi")
    child.expect("yes")
    # An error in an interactive shell does not end it.
    child.sendline("cd /nonexistent")
    child.expect_exact("/nonexistent: bad directory")
    # An interrupt ends the running command and abandons the rest of the line.
    child.sendline("sleep 20; echo not-reached")
    time.sleep(0.5)
    child.sendintr()
    child.expect_exact(prompt)
    child.sendline("echo back")
    child.expect("\r\nback\r\n")
    assert "\nnot-reached" not in child.before
    # ('^' is a pipe in this shell: the pattern is quoted.)
    child.sendline("PATH=/bin:/x; env | grep '^PATH='")
    child.expect_exact("\r\nPATH=/bin:/x\r\n")
    child.kill(signal.SIGTERM)
    time.sleep(0.3)
    child.sendline("PATH=/usr/bin:/bin; echo alive $?")
    child.expect("\r\nalive 0\r\n")
    child.sendline("exit 4")
    child.expect(pexpect.EOF)
    child.close()
    assert child.exitstatus == 4


PROMPT = "# " if os.geteuid() == 0 else "$ "


def test_end_of_terminal_input_leaves_with_status_0(tmp_path):
    child = spawn_sh(tmp_path)
    child.expect_exact("commands.")
    child.expect_exact(PROMPT)
    child.sendline("false")
    child.expect_exact(PROMPT)
    child.sendeof()
    child.expect(pexpect.EOF)
    child.close()
    assert child.exitstatus == 0


def test_keys_typed_while_a_command_runs_reach_the_next_prompt(tmp_path):
    fifo = tmp_path / "hold"
    os.mkfifo(fifo)
    child = spawn_sh(tmp_path)
    child.expect_exact("commands.")
    child.expect_exact(PROMPT)
    child.sendline("cat hold; echo released")
    deadline = time.monotonic() + child.timeout
    while not termios.tcgetattr(child.child_fd)[3] & termios.ICANON:
        assert time.monotonic() < deadline, "the command never started"
        time.sleep(0.02)
    # Typed in the terminal's line settings: a command, the line that command
    # reads from the terminal, then Ctrl-D on the empty line after it; the z
    # shows the terminal has taken all of it.
    child.send("read x; echo got $x\rfor read\r\x04z")
    child.expect_exact("z")
    with open(fifo, "w"):
        pass
    child.expect_exact("released")
    child.expect("\r\ngot for read\r\n")
    child.expect(pexpect.EOF)
    child.close()
    assert child.exitstatus == 0
