"""kill and ps, each run as pid 1's child in a pid namespace with its own
/proc (private mount namespace): the processes they see and signal are the
ones the test started there, read back against /proc and procps."""
import json
import os
import signal
import subprocess
import textwrap

import pytest

from conftest import IS_MIPS, _clean_env, needs_root

PY = "/usr/bin/python3"

# Runs first in every namespace script: applet runner, signal receivers.
PRELUDE = textwrap.dedent(r"""
    import json, os, select, signal, subprocess, sys, time
    LINKS = sys.argv[1]
    PY = "/usr/bin/python3"
    ENV = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL": "C"}
    ENV.update({k: v for k, v in os.environ.items() if k.endswith("SAN_OPTIONS")})

    def run(name, *args, **kw):
        p = subprocess.run([os.path.join(LINKS, name), *map(str, args)], capture_output=True, env=ENV,
                           timeout=20, **kw)
        return {"status": p.returncode, "out": p.stdout.decode(errors="replace"),
                "err": p.stderr.decode(errors="replace")}

    RECV = ("import signal, sys\n"
            "sigs = signal.valid_signals() - {signal.SIGKILL, signal.SIGSTOP}\n"
            "signal.pthread_sigmask(signal.SIG_BLOCK, sigs)\n"
            "print('ready', flush=True)\n"
            "while True:\n"
            "    print(signal.sigwaitinfo(sigs).si_signo, flush=True)\n")

    class Receiver:
        # A process that reports every signal it gets, one number a line.
        def __init__(self):
            self.p = subprocess.Popen([PY, "-c", RECV], stdout=subprocess.PIPE, text=True)
            assert self.p.stdout.readline().strip() == "ready"
            self.pid = self.p.pid

        def got(self, wait=1.0):
            # Signals received within wait seconds; ("dead", -N) when it was ended.
            out, deadline = [], time.monotonic() + wait
            while True:
                left = deadline - time.monotonic()
                if left <= 0 or not select.select([self.p.stdout], [], [], left)[0]:
                    break
                line = self.p.stdout.readline()
                if not line:
                    self.p.wait()
                    return ["dead", self.p.returncode]
                out.append(int(line))
                wait = 0.2
                deadline = time.monotonic() + wait
            return out

        def close(self):
            if self.p.poll() is None:
                self.p.kill()
            self.p.wait()

    def receiver_at(pid):
        # The next process gets pid (the namespace's last pid is set just below it).
        with open("/proc/sys/kernel/ns_last_pid", "w") as f:
            f.write(str(pid - 1))
        r = Receiver()
        assert r.pid == pid, r.pid
        return r
""")


def in_pidns(links_dir, body, timeout=60):
    script = PRELUDE + textwrap.dedent(body)
    p = subprocess.run(["unshare", "--pid", "--fork", "--mount", "--mount-proc", "--propagation", "private",
                        PY, "-c", script, str(links_dir)], capture_output=True, timeout=timeout, env=_clean_env())
    assert p.returncode == 0, p.stderr.decode()
    return json.loads(p.stdout)


def sig(name):
    """A signal as the receivers (host processes) number it."""
    return int(getattr(signal, name))


# ---------------------------------------------------------------- kill

@needs_root
def test_kill_signal_forms(links_dir):
    forms = [[], ["-HUP"], ["-hup"], ["-SIGUSR1"], ["-sigusr1"], ["-usr2"], ["-1"], ["-2"], ["-TERM"],
             ["-0"], ["-EXIT"], ["-9"], ["-KILL"], ["-SIGKILL"], ["-kill"]]
    res = in_pidns(links_dir, f"""
        out = []
        for form in {forms!r}:
            r = Receiver()
            k = run("kill", *form, r.pid)
            out.append({{"form": form, "kill": k, "got": r.got()}})
            r.close()
        print(json.dumps(out))
    """)
    want = {(): [sig("SIGTERM")], ("-HUP",): [1], ("-hup",): [1], ("-SIGUSR1",): [sig("SIGUSR1")],
            ("-sigusr1",): [sig("SIGUSR1")], ("-usr2",): [sig("SIGUSR2")], ("-1",): [1], ("-2",): [2],
            ("-TERM",): [15], ("-0",): [], ("-EXIT",): [], ("-9",): ["dead", -9], ("-KILL",): ["dead", -9],
            ("-SIGKILL",): ["dead", -9], ("-kill",): ["dead", -9]}
    for r in res:
        assert (r["kill"]["status"], r["kill"]["err"]) == (0, ""), r
        assert r["got"] == want[tuple(r["form"])], r


@needs_root
def test_kill_pids_errors_and_statuses(links_dir):
    res = in_pidns(links_dir, """
        a, b, c = Receiver(), Receiver(), Receiver()
        out = {}
        out["two"] = [run("kill", "-USR2", a.pid, b.pid), a.got(), b.got()]
        out["missing"] = run("kill", 99998, 99999)
        out["stops_at_bad"] = [run("kill", a.pid, "x", b.pid), a.got(), b.got()]
        out["no_pids"] = [run("kill", "-HUP"), a.got(0.3)]
        out["bad_signal"] = [run("kill", "-nosuch", a.pid), a.got(0.3)]
        out["negative"] = [run("kill", "-9", "-1"), a.got(0.3), b.got(0.3), c.got(0.3)]
        out["junk"] = [run("kill", f"{a.pid}abc"), a.got(0.3)]
        # 2^32 - 1 must not wrap to -1 (every process of the namespace).
        out["wrap"] = [run("kill", "-9", 4294967295), run("kill", "-9", 4294967296 + a.pid), a.got(0.3),
                       b.got(0.3), c.got(0.3)]
        out["many"] = run("kill", "-0", *range(100000, 100300))
        for r in (a, b, c):
            r.close()
        octal, hexa = receiver_at(8), receiver_at(16)
        out["octal"] = [run("kill", "010"), octal.got()]
        out["hex"] = [run("kill", "-HUP", "0x10"), hexa.got()]
        print(json.dumps(out))
    """)
    usr2, term = sig("SIGUSR2"), sig("SIGTERM")
    assert res["two"] == [{"status": 0, "out": "", "err": ""}, [usr2], [usr2]]
    assert res["missing"] == {"status": 2, "out": "", "err": "kill: Could not kill pid '99998': No such process\n"
                                                             "kill: Could not kill pid '99999': No such process\n"}
    k, a, b = res["stops_at_bad"]
    assert (k["status"], k["err"], a, b) == (1, "kill: Bad PID 'x'\n", [term], [])
    assert res["no_pids"] == [{"status": 0, "out": "", "err": ""}, []]
    k, a = res["bad_signal"]
    assert (k["status"], k["err"], a) == (1, "kill: bad signal name 'nosuch'\n", [])
    k, *got = res["negative"]
    assert (k["status"], k["err"], got) == (1, "kill: Bad PID '-1'\n", [[], [], []])
    k, a = res["junk"]
    assert k["status"] == 1 and k["err"].startswith("kill: Bad PID '") and a == []
    k1, k2, *got = res["wrap"]
    assert (k1["status"], k1["err"]) == (1, "kill: Bad PID '4294967295'\n")
    assert k2["status"] == 1 and "Bad PID" in k2["err"] and got == [[], [], []]
    # 300 failures: the status stops at 255 instead of wrapping.
    assert res["many"]["status"] == 255 and res["many"]["err"].count("\n") == 300
    assert res["octal"] == [{"status": 0, "out": "", "err": ""}, [term]]
    assert res["hex"] == [{"status": 0, "out": "", "err": ""}, [1]]


def test_kill_listing_and_usage(run):
    r = run("kill", "-l")
    assert r.status == 0
    lines = r.stdout.decode().split("\n")
    assert lines[-1] == "" and lines[-2] != ""
    entries = []
    for line in lines[:-1]:
        assert len(line) % 20 == 0 and len(line) <= 80, line
        entries += [line[i:i + 20] for i in range(0, len(line), 20)]
    assert all(len(line) == 80 for line in lines[:-2])  # four to a line
    listed = {int(e[:2]): e[4:].rstrip() for e in entries}
    assert all(e[2:4] == ") " for e in entries)
    if not IS_MIPS:  # the host's numbering
        assert listed[9] == "SIGKILL" and listed[15] == "SIGTERM" and listed[int(signal.SIGUSR1)] == "SIGUSR1"
    assert len(listed) >= 30
    usr1 = 16 if IS_MIPS else int(signal.SIGUSR1)
    for args, out in ((["9"], b"KILL\n"), (["KILL"], b"9\n"), (["USR1"], str(usr1).encode() + b"\n"),
                      (["sigterm", "nosuch", "1"], b"15\nHUP\n")):
        r = run("kill", "-l", *args)
        assert (r.status, r.stdout) == (0, out), args
    r = run("kill")
    assert r.status == 1 and b"Usage: kill" in r.stderr


# ---------------------------------------------------------------- ps

PS_BODY = r"""
    import pty, fcntl, struct, termios, tempfile, shutil
    procs = {}
    def start(key, argv, **kw):
        procs[key] = subprocess.Popen(argv, **kw)
    start("sleeper", ["sleep", "60"])
    start("stopped", ["sleep", "60"])
    start("niced", ["nice", "-n", "5", "sleep", "60"])
    start("daemon", ["setpriv", "--reuid", "1", "--regid", "1", "--clear-groups", "sleep", "60"])
    start("nameless", ["setpriv", "--reuid", "4242", "--regid", "4242", "--clear-groups", "sleep", "60"])
    start("long", [PY, "-c", "import time; time.sleep(60)", "x" * 120])
    tmp = tempfile.mkdtemp()
    odd = os.path.join(tmp, "sl eep\nx")
    shutil.copy("/bin/sleep", odd)
    start("odd", [odd, "60"])
    zombie = os.fork()
    if zombie == 0:
        os._exit(0)
    os.kill(procs["stopped"].pid, signal.SIGSTOP)
    pids = {k: p.pid for k, p in procs.items()}
    pids["zombie"] = zombie
    def settled():
        ok = True
        for k, pid in pids.items():
            state = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()[0]
            ok &= state == {"stopped": "T", "zombie": "Z"}.get(k, "S")
        return ok
    deadline = time.monotonic() + 10
    while not settled() and time.monotonic() < deadline:
        time.sleep(0.05)
    time.sleep(0.3)  # setpriv and nice have exec'd their commands
    # The device looks users up in its files only. A static test binary that
    # falls through to this machine's systemd module would crash loading it.
    nss = os.path.join(tmp, "nsswitch.conf")
    with open(nss, "w") as f:
        f.write("passwd: files\ngroup: files\n")
    subprocess.run(["mount", "--bind", nss, "/etc/nsswitch.conf"], check=True)
    out = {"pids": pids}
    out["plain"] = run("ps", stdin=subprocess.DEVNULL)
    out["args"] = run("ps", "aux", "-x", stdin=subprocess.DEVNULL)
    master, slave = pty.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 30, 0, 0))
    out["pty30"] = run("ps", stdin=slave)
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 1, 0, 0))
    out["pty1"] = run("ps", stdin=slave)
    out["stat"] = {k: open(f"/proc/{pid}/stat").read() for k, pid in pids.items()}
    out["cmdline"] = {k: open(f"/proc/{pid}/cmdline", "rb").read().hex() for k, pid in pids.items()}
    out["procps"] = subprocess.run(["ps", "-o", "pid=,user=,rss=", "-p", ",".join(map(str, pids.values()))],
                                   capture_output=True, text=True).stdout
    for p in procs.values():
        p.kill()
        p.wait()
    os.waitpid(zombie, 0)
    shutil.rmtree(tmp)
    print(json.dumps(out))
"""


@pytest.fixture(scope="module")
def ps_run(links_dir):
    if os.geteuid() != 0:
        pytest.skip("needs root (namespaces)")
    return in_pidns(links_dir, PS_BODY)


def lines_by_pid(text):
    lines = text.split("\n")
    assert lines[0] == "  PID  Uid     VmSize Stat Command" and lines[-1] == ""
    return {int(line[:5]): line for line in lines[1:-1]}


def test_ps_columns_users_states_and_sizes(ps_run):
    lines = lines_by_pid(ps_run["plain"]["out"])
    procps = {int(f[0]): f for f in (line.split() for line in ps_run["procps"].splitlines())}
    page_kib = os.sysconf("SC_PAGE_SIZE") // 1024
    users = {"daemon": "daemon", "nameless": "4242"}
    states = {"stopped": "T  ", "zombie": "Z  ", "niced": "S N"}
    for key, pid in ps_run["pids"].items():
        line = lines[pid]
        assert line[5] == " " and line[14] == " " and line[21] == " " and line[25] == " ", line
        assert line[6:14].rstrip() == users.get(key, "root"), line
        assert line[22:25] == states.get(key, "S  "), line
        stat = ps_run["stat"][key].rsplit(")", 1)[1].split()
        rss = int(stat[21]) * page_kib
        if key == "zombie":
            assert rss == 0 and line[14:22] == " " * 8, line
        else:
            assert int(line[15:21]) == rss, line
            # procps sums the memory counters another way; it agrees closely.
            assert abs(rss - int(procps[pid][2])) <= max(256, rss // 4), (line, procps[pid])
            assert procps[pid][1] in (users.get(key, "root"), "4242")


def test_ps_command_lines_and_names(ps_run):
    lines = lines_by_pid(ps_run["plain"]["out"])
    pids = ps_run["pids"]
    assert lines[pids["sleeper"]][26:] == "sleep 60 "
    assert lines[pids["zombie"]][26:] == "[python3]"
    # Blanks and newlines of the command line show as blanks.
    assert lines[pids["odd"]][26:].endswith("sl eep x 60 ")
    # Standard input is no terminal: 80 columns, one kept free.
    long = lines[pids["long"]]
    assert len(long) == 79 and long[26:] == bytes.fromhex(ps_run["cmdline"]["long"]).replace(b"\0", b" ").decode()[:53]
    assert ps_run["args"]["out"].count("\n") >= len(pids) + 1 and ps_run["args"]["status"] == 0


def test_ps_width_follows_the_terminal(ps_run):
    narrow = lines_by_pid(ps_run["pty30"]["out"].replace("\r\n", "\n"))
    pids = ps_run["pids"]
    assert len(narrow[pids["long"]]) == 29
    assert narrow[pids["zombie"]][26:] == "[p]"  # room 3: the name is cut to fit its brackets
    wide = lines_by_pid(ps_run["pty1"]["out"].replace("\r\n", "\n"))
    assert len(wide[pids["long"]]) == 79  # a width below 2 counts as 80
