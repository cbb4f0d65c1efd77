"""A program on a pseudo terminal of known size, driven as a user would: the
bytes it writes are kept, and a terminal emulator (pyte) shows what the user
would see. Also the line editor's test driver and the lines it returned."""
import os
import signal
import termios
import time
from pathlib import Path

import pexpect
import pyte

from conftest import BIN, IS_MIPS

LINEEDIT_DRIVER = Path(os.environ.get("OMBRIX_LINEEDIT_DRIVER",
                                      BIN.parent / "tests" / "system" / "lineedit_driver"))
# qemu-user starts and runs more slowly; every wait below is bounded by these.
QUIET = 0.3 if IS_MIPS else 0.15
TIMEOUT = 30 if IS_MIPS else 8


class PtySession:
    def __init__(self, argv, env, cwd=None, cols=80, rows=24):
        self.cols, self.rows = cols, rows
        self.screen = pyte.Screen(cols, rows)
        self.stream = pyte.ByteStream(self.screen)
        self.output = b""
        self.child = pexpect.spawn(argv[0], argv[1:], env=env, cwd=cwd, dimensions=(rows, cols))

    def _take(self, wait):
        try:
            data = self.child.read_nonblocking(65536, timeout=wait)
        except (pexpect.TIMEOUT, pexpect.EOF):
            return b""
        self.output += data
        self.stream.feed(data)
        return data

    def send(self, keys):
        self.child.send(keys)

    def settle(self):
        """Reads until the program stays quiet; returns what came."""
        start = len(self.output)
        deadline = time.monotonic() + TIMEOUT
        while time.monotonic() < deadline and self._take(QUIET):
            pass
        return self.output[start:]

    def wait_for(self, predicate, what="the screen"):
        deadline = time.monotonic() + TIMEOUT
        while not predicate():
            if time.monotonic() > deadline:
                raise AssertionError(f"timed out waiting for {what}; screen:\n" + "\n".join(self.display()))
            self._take(0.05)

    def keys(self, keys):
        """Sends keys and returns exactly the bytes written in answer."""
        self.settle()
        self.send(keys)
        return self.settle()

    def display(self):
        return [line.rstrip() for line in self.screen.display]

    def cursor(self):
        return self.screen.cursor.y, self.screen.cursor.x

    def resize(self, rows, cols):
        self.screen.resize(rows, cols)
        self.cols, self.rows = cols, rows
        self.child.setwinsize(rows, cols)

    def termios_lflag(self):
        # On Linux the master side reads the settings of the terminal itself.
        return termios.tcgetattr(self.child.child_fd)[3]

    def finish(self):
        """Waits for the end; returns (exit status, signal)."""
        deadline = time.monotonic() + TIMEOUT
        while self.child.isalive() and time.monotonic() < deadline:
            self._take(0.05)
        if self.child.isalive():
            self.child.kill(signal.SIGKILL)
            raise AssertionError("the program did not end")
        self._take(0.01)
        self.final_lflag = self.termios_lflag()
        self.child.close()
        return self.child.exitstatus, self.child.signalstatus

    def close(self):
        if self.child.isalive():
            self.child.kill(signal.SIGKILL)
        self.child.close(force=True)


class EditorSession(PtySession):
    """The line editor's driver on a terminal; lines() are the lines it returned."""

    def __init__(self, tmp_path, prompt="$ ", env=None, cwd=None, cols=80, rows=24, wrapper=(), extra=()):
        self.log = Path(tmp_path) / "lines.log"
        env = dict(env or {"PATH": "/usr/bin:/bin", "LC_ALL": "C"})
        env.setdefault("TERM", "xterm")
        for key in ("ASAN_OPTIONS", "UBSAN_OPTIONS"):
            if key in os.environ:
                env[key] = os.environ[key]
        argv = [*wrapper, str(LINEEDIT_DRIVER), str(self.log), prompt, *extra]
        super().__init__(argv, env, cwd=cwd, cols=cols, rows=rows)
        self.prompt = prompt
        self.wait_for(lambda: prompt == "" or prompt.strip() in "\n".join(self.display()), "the prompt")
        self.wait_for(lambda: self.log.exists() and self.log.read_bytes().startswith(b"pid "), "the driver")
        self.pid = int(self.log.read_bytes().split(b"\n", 1)[0].split()[1])

    def lines(self):
        data = self.log.read_bytes().split(b"\n", 1)[1]
        out = []
        while data:
            length, rest = data.split(b":", 1)
            out.append(rest[:int(length)])
            data = rest[int(length):]
        return out

    def line(self, keys):
        """Types keys and Enter; returns the line the editor gave back."""
        count = len(self.lines())
        self.send(keys + b"\r")
        self.wait_for(lambda: len(self.lines()) > count, "the line")
        self.settle()
        return self.lines()[count]
