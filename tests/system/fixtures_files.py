"""Fixtures of the file-command suites: a tree holding every kind of file,
runs of the applet next to the coreutils or dash program that reads the same
input, and runs inside a private mount namespace (device nodes, mounts)."""
import os
import socket
import subprocess
import tempfile
from pathlib import Path

import pytest

from conftest import BIN, Result, _clean_env

NOBODY = 65534
# A fixed zone with summer time, and one without, for every date and ls run.
SUMMER_TZ = "Europe/Berlin"
ENV_C = {**_clean_env(), "TZ": "UTC0"}

SPARSE_SIZE = 4 * 1024 ** 3 + 4099


def make_tree(root: Path):
    """Every file kind an unprivileged user can make, plus odd names.
    Returns the root."""
    (root / "reg").write_bytes(b"hello\n")
    (root / "empty").touch()
    with open(root / "sparse", "wb") as f:
        f.truncate(SPARSE_SIZE)
    (root / "dir").mkdir()
    (root / "dir" / "inner").write_text("x")
    (root / "dir" / ".hidden").write_text("h")
    os.mkfifo(root / "fifo")
    s = socket.socket(socket.AF_UNIX)
    s.bind(str(root / "sock"))
    s.close()
    os.symlink("reg", root / "link")
    os.symlink("nowhere", root / "dangling")
    os.symlink("dir", root / "dirlink")
    os.link(root / "reg", root / "hard")
    for name, mode in (("suid", 0o4755), ("sgid", 0o2750), ("sticky", 0o1777), ("none", 0o000),
                       ("exec", 0o711)):
        p = root / name
        p.write_bytes(b"")
        os.chmod(p, mode)
    os.chmod(root / "dir", 0o755)
    (root / "with blank").write_text("b")
    (root / "ctl\x01\tname").write_text("c")
    (root / ".dot").write_text("d")
    return root


@pytest.fixture
def tree():
    with tempfile.TemporaryDirectory(prefix="ombrix-files-") as d:
        os.chmod(d, 0o755)
        yield make_tree(Path(d))


def run_path(argv, input=b"", env=None, timeout=30, cwd=None, user=None):
    """Runs argv (a program path first); user=NOBODY runs it through setpriv."""
    if user is not None:
        argv = ["setpriv", f"--reuid={user}", f"--regid={user}", "--clear-groups", "--", *argv]
    proc = subprocess.run(list(map(str, argv)), input=input, capture_output=True, timeout=timeout,
                          env=env if env is not None else ENV_C, cwd=cwd)
    return Result(proc)


def in_mount_ns(script, env=None, timeout=60):
    """Runs a sh script in a private mount namespace; $OMBRIX is the binary."""
    e = dict(env if env is not None else ENV_C)
    e["OMBRIX"] = str(BIN)
    proc = subprocess.run(["unshare", "--mount", "--propagation", "private", "sh", "-euc", script],
                          capture_output=True, timeout=timeout, env=e)
    return Result(proc)
