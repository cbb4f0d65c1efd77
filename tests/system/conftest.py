"""Shared fixtures of the black-box suites.

The binary under test comes from OMBRIX_BIN (set by ctest); OMBRIX_TARGET is
"mips" when it is the cross-built binary, run through qemu-user by binfmt_misc.
"""
import os
import subprocess
import tempfile
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
BIN = Path(os.environ.get("OMBRIX_BIN", ROOT / "build" / "host" / "ombrix")).resolve()
TARGET = os.environ.get("OMBRIX_TARGET", "host")
IS_MIPS = TARGET == "mips"
IS_ROOT = os.geteuid() == 0

APPLETS = [
    "[", "arping", "brctl", "cat", "chmod", "date", "df", "echo", "false", "getty",
    "ifconfig", "init", "insmod", "kill", "klogd", "linuxrc", "logger", "login",
    "logread", "ls", "lsmod", "mount", "msh", "ombrix", "ping", "ps", "reboot", "rm",
    "rmmod", "route", "sh", "syslogd", "test", "tftp", "true", "umount", "wdhcpc", "wdhcpd",
]

needs_root = pytest.mark.skipif(not IS_ROOT, reason="needs root (namespaces, set-uid files)")
not_on_mips = lambda why: pytest.mark.skipif(IS_MIPS, reason="qemu-user: " + why)


class Result:
    def __init__(self, proc):
        self.status = proc.returncode
        self.stdout = proc.stdout
        self.stderr = proc.stderr

    def __repr__(self):
        return f"Result(status={self.status}, stdout={self.stdout!r}, stderr={self.stderr!r})"


@pytest.fixture(scope="session")
def links_dir():
    """A directory with a link to the binary under every applet name."""
    with tempfile.TemporaryDirectory(prefix="ombrix-links-") as d:
        os.chmod(d, 0o755)
        for name in APPLETS + ["not-an-applet"]:
            os.symlink(BIN, os.path.join(d, name))
        yield Path(d)


@pytest.fixture
def run(links_dir):
    """run(name, *args, input=b"", env=None, argv0=None, **kw) -> Result.

    Runs the binary through the link called `name`; argv0 replaces argv[0]
    (for forms such as "-sh"). Output is bytes.
    """
    def _run(name, *args, input=b"", env=None, argv0=None, timeout=20, **kw):
        path = str(links_dir / name)
        argv = [argv0 if argv0 is not None else path, *map(str, args)]
        proc = subprocess.run(argv, executable=path, input=input, capture_output=True,
                              env=env if env is not None else _clean_env(), timeout=timeout, **kw)
        return Result(proc)
    return _run


def _clean_env():
    env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL": "C"}
    for key in ("ASAN_OPTIONS", "UBSAN_OPTIONS"):
        if key in os.environ:
            env[key] = os.environ[key]
    return env
