"""A root of its own for mount and umount.

in_sandbox(script, files) runs a shell script in new user (0 0 65536), mount,
pid and network namespaces whose root is a fresh tmpfs (pivot_root; the old
root detached): the mount table holds only that tmpfs, the machine's /usr
(read-only, for the tools), the binary at /ombrix with applet links in /om,
/dev/null and /proc. The given files (a private /etc) are copied in first.
Nothing the script mounts or unmounts reaches this machine.
"""
import os
import subprocess
import tempfile
from pathlib import Path

from conftest import BIN
from fixtures_login import end_namespace, map_users

SETUP = r'''
set -e
R=$1; BIN=$2; STAGE=$3; SCRIPT=$4
mount -t tmpfs -o mode=755 sandroot "$R"
mkdir -p "$R/usr" "$R/etc" "$R/proc" "$R/old" "$R/mnt" "$R/tmp" "$R/dev" "$R/om"
chmod 1777 "$R/tmp"
mount --bind /usr "$R/usr"
mount -o remount,bind,ro "$R/usr"
for d in bin sbin lib lib64 lib32; do [ -e "/usr/$d" ] && ln -s "usr/$d" "$R/$d"; done
touch "$R/ombrix" "$R/dev/null"
mount --bind "$BIN" "$R/ombrix"
mount -o remount,bind,ro "$R/ombrix"
mount --bind /dev/null "$R/dev/null"
for a in mount umount cat; do ln -s /ombrix "$R/om/$a"; done
cp -a "$STAGE/." "$R/"
cd "$R"
pivot_root . old
cd /
mount -t proc proc /proc
umount -l /old
rmdir /old
ip link set lo up 2>/dev/null || true
set +e
exec /bin/sh -c "$SCRIPT"
'''


# The leak checker cannot stop a traced process's threads: under strace it
# stays off.
STRACE_WITHOUT_LEAK_CHECK = ('strace() { ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"'
                             ' command strace "$@"; }\n')


def in_sandbox(script, files=None, timeout=60):
    """Runs script in the sandbox root; returns (status, stdout, stderr) as text."""
    script = STRACE_WITHOUT_LEAK_CHECK + script
    with tempfile.TemporaryDirectory(prefix="ombrix-mount-") as tmp:
        root = Path(tmp) / "root"
        stage = Path(tmp) / "stage"
        root.mkdir()
        stage.mkdir()
        (stage / "etc").mkdir()
        for path, text in (files or {}).items():
            target = stage / path.lstrip("/")
            target.parent.mkdir(parents=True, exist_ok=True)
            target.write_text(text)
        go_read, go_write = os.pipe()
        proc = subprocess.Popen(
            ["unshare", "--user", "--mount", "--propagation", "private", "--pid", "--fork",
             "--kill-child", "--net", "--", "/bin/sh", "-c",
             'read _; exec /bin/sh -c "$0" sandbox "$@" </dev/null', SETUP, str(root), str(BIN), str(stage),
             script],
            stdin=go_read, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=_env())
        os.close(go_read)
        try:
            map_users(proc.pid)
            os.write(go_write, b"go\n")
            os.close(go_write)
            out, err = proc.communicate(timeout=timeout)
        finally:
            end_namespace(proc)
        return proc.returncode, out.decode(errors="replace"), err.decode(errors="replace")


def _env():
    env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL": "C"}
    for key in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"):
        if key in os.environ:
            env[key] = os.environ[key]
    return env
