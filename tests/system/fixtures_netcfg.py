"""A network namespace for ifconfig and route, with iproute2 as the oracle.

Box holds one namespace of its own (from fixtures_net.Netns). box.applet()
runs an applet inside it; with proc= (file name -> text) the applet sees a
tmpfs over /proc holding only those /proc/net files, with etc= a tmpfs over
/etc holding those files (and an nsswitch.conf reading files only). Both live
in a private mount namespace made for that one run, so nothing of this
machine's /proc or /etc is touched. /proc/self stays a link into a real /proc
(the sanitizers read their options there); the applet reads /proc/net.

Import in a test file:  from fixtures_netcfg import box  # noqa
"""
import json
import os
import subprocess
import tempfile
from pathlib import Path

import pytest

from conftest import IS_MIPS, IS_ROOT, Result
from fixtures_net import Netns

NSSWITCH = "hosts: files\nnetworks: files\nservices: files\nprotocols: files\n"

_PRIVATE_ROOTS = """set -e
if [ -n "$ETC_FIXTURE" ]; then mount -t tmpfs tmpfs /etc; cp "$ETC_FIXTURE"/* /etc/; fi
if [ -n "$PROC_FIXTURE" ]; then
    mount -t tmpfs tmpfs /proc; mkdir /proc/net /proc/.real
    # The sanitizers read their options through /proc/self: keep that one real.
    mount -t proc proc /proc/.real; ln -s .real/self /proc/self; ln -s .real/thread-self /proc/thread-self
    for f in "$PROC_FIXTURE"/*; do [ -e "$f" ] && cp "$f" /proc/net/; done
fi
exec "$@"
"""

# qemu-user mistranslates the queue-length requests both ways (set: ERANGE).
txqlen_ok = pytest.mark.skipif(IS_MIPS, reason="qemu-user: SIOCGIFTXQLEN and SIOCSIFTXQLEN are mistranslated")


class Box:
    def __init__(self, links_dir):
        self.links_dir = links_dir
        self.ns = Netns()
        self.tmp = tempfile.TemporaryDirectory(prefix="ombrix-netcfg-")
        self.runs = 0

    def ip(self, *args, check=True):
        return self.ns.run(["ip", *map(str, args)], check=check)

    def sh(self, script):
        return self.ns.run(["sh", "-c", script])

    def link(self, name):
        """iproute2's view of one link, as JSON (with statistics)."""
        out = self.ip("-d", "-s", "-s", "-j", "link", "show", "dev", name).stdout
        return json.loads(out)[0]

    def addrs(self, name):
        """[(address, prefixlen, broadcast or None, peer or None, label), ...]"""
        out = json.loads(self.ip("-j", "-4", "addr", "show", "dev", name).stdout)
        found = []
        for entry in out:
            for a in entry.get("addr_info", []):
                found.append((a["local"], a["prefixlen"], a.get("broadcast"), a.get("address"), a.get("label")))
        return found

    def routes(self):
        return self.ip("-4", "route", "show").stdout

    def _fixture_dir(self, kind, files):
        self.runs += 1
        d = Path(self.tmp.name) / f"{kind}{self.runs}"
        d.mkdir()
        for name, text in files.items():
            (d / name).write_text(text)
        return d

    def applet(self, name, *args, proc=None, etc=None, timeout=20, prefix=()):
        argv = [*prefix, str(self.links_dir / name), *map(str, args)]
        env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL": "C", "ETC_FIXTURE": "", "PROC_FIXTURE": ""}
        for key in ("ASAN_OPTIONS", "UBSAN_OPTIONS"):
            if key in os.environ:
                env[key] = os.environ[key]
        if etc is not None:
            env["ETC_FIXTURE"] = str(self._fixture_dir("etc", {"nsswitch.conf": NSSWITCH, **etc}))
        if proc is not None:
            env["PROC_FIXTURE"] = str(self._fixture_dir("proc", proc))
        if proc is not None or prefix:
            # The leak checker needs /proc/PID of the whole real /proc, and no tracer.
            env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS"), "detect_leaks=0"]))
        if etc is not None or proc is not None:
            argv = ["unshare", "--mount", "--propagation", "private", "--", "sh", "-c", _PRIVATE_ROOTS, "sh", *argv]
        proc_ = subprocess.run(self.ns.cmd(argv), capture_output=True, env=env, timeout=timeout)
        return Result(proc_)

    def close(self):
        self.ns.close()
        self.tmp.cleanup()


@pytest.fixture
def box(links_dir):
    if not IS_ROOT:
        pytest.skip("needs root for network namespaces")
    b = Box(links_dir)
    try:
        yield b
    finally:
        b.close()


def blocks(text):
    """The listing as {name: [lines of its block]} in printed order."""
    if isinstance(text, bytes):
        text = text.decode()
    result = {}
    for chunk in text.split("\n\n"):
        lines = chunk.strip("\n").split("\n")
        if lines and lines[0]:
            result[lines[0].split()[0]] = lines
    return result
