"""syslogd, logger and klogd in the device sandbox, with glibc's syslog(),
util-linux logger and a UDP listener as peers."""
import re
import socket
import time

import pytest

from fixtures_device import device  # noqa: F401
from fixtures_net import ns_socket
from fixtures_syslog import (file_lines, log_device, output, send, start_syslogd,  # noqa: F401
                             stop_syslogd)

STAMP = r"[A-Z][a-z]{2} [ \d]\d \d\d:\d\d:\d\d"
FACILITIES = {0: "kern", 1: "user", 2: "mail", 3: "daemon", 4: "auth", 5: "syslog", 6: "lpr",
              7: "news", 8: "uucp", 9: "cron", 10: "authpriv", 11: "ftp",
              **{16 + i: f"local{i}" for i in range(8)}}
SEVERITIES = ["emerg", "alert", "crit", "err", "warn", "notice", "info", "debug"]


def split_line(line):
    """(stamp, host, label, text, length field) of one log line ("... text %3i")."""
    m = re.fullmatch(rf"({STAMP}) (\S+) (\S+) (.*)", line)
    assert m, line
    rest, number = m.group(4).rsplit(" ", 1)
    if len(number) < 3:
        assert rest.endswith(" " * (3 - len(number))), line
        rest = rest[:len(rest) - (3 - len(number))]
    return m.group(1), m.group(2), m.group(3), rest, int(number)


def cut_line(line):
    """(label, text) of a line cut at the line limit (no length field)."""
    m = re.fullmatch(rf"{STAMP} ombrix (\S+) (.*)", line)
    assert m, line
    return m.group(1), m.group(2)


def test_labels_stamps_cleaning_and_lengths(log_device):
    dev = log_device
    proc = start_syslogd(dev, "-O", "/tmp/messages")
    cases = [
        (b"<30>Dec 26 10:00:00 init: started", "daemon.info", "init: started", "Dec 26 10:00:00"),
        (b"no priority", "user.notice", "no priority", None),
        (b"<999>big", "<999>", "big", None),
        (b"<4096>huge", "user.notice", "huge", None),
        (b"<a>rest", "kern.emerg", ">rest", None),
        (b"<0>zero", "kern.emerg", "zero", None),
        (b"x <13> y", "user.notice", "x <13> y", None),
        (b"tab\there nl\nx del\x7f", "user.notice", "tab^Ihere nl x del\x7f", None),
    ]
    send(dev, *[c[0] for c in cases])
    grid = [(f * 8 + s, f"{name}.{SEVERITIES[s]}") for f, name in FACILITIES.items() for s in range(8)]
    grid += [(12 * 8 + 1, "<97>"), (24 * 8 + 2, "mark.crit")]
    send(dev, *[f"<{p}>grid {p}".encode() for p, _ in grid])
    lines = file_lines(dev, "/tmp/messages", len(cases) + len(grid))
    assert len(lines) == len(cases) + len(grid)
    for line, (_, label, text, stamp) in zip(lines, cases):
        got_stamp, host, got_label, got_text, length = split_line(line)
        assert (host, got_label, got_text) == ("ombrix", label, text)
        assert got_stamp == stamp if stamp else got_stamp.startswith("Jan ")
        assert length == len(got_stamp) + len(host) + len(got_label) + len(got_text) + 9
    for line, (priority, label) in zip(lines[len(cases):], grid):
        assert split_line(line)[2:4] == (label, f"grid {priority}")
    code, out = stop_syslogd(proc, dev)
    assert "Receive message:<30>Dec 26 10:00:00 init: started.\n" in out


def test_split_messages_empty_datagram_and_senders(log_device):
    dev = log_device
    proc = start_syslogd(dev, "-O", "/tmp/messages")
    send(dev, b"<11>one\0<12>two", b"", b"<13>" + b"\x01" * 600, b"after-empty")
    dev.run(["/usr/bin/python3", "-c",
             "import syslog; syslog.openlog('pyclient', 0, syslog.LOG_LOCAL3);"
             "syslog.syslog(syslog.LOG_WARNING, 'from glibc')"], timeout=30)
    dev.run(["/usr/bin/logger", "-u", "/var/log", "-t", "ul", "-p", "mail.info", "from util-linux"])
    lines = file_lines(dev, "/tmp/messages", 7)
    texts = [split_line(line)[2:4] if i != 2 else cut_line(line) for i, line in enumerate(lines)]
    assert texts[:2] == [("user.err", "one"), ("user.warn", "two")]
    # The file line is cut to the line limit; the rest of the message follows whole.
    # 600 control characters take 1200: 511 pairs, then the other 89 on a line of their own.
    assert texts[2][0] == "user.notice" and texts[2][1].startswith("^A^A") and len(lines[2]) == 1021
    assert texts[3] == ("user.notice", "^A" * 89)
    assert texts[4] == ("user.notice", "after-empty")
    assert texts[5] == ("local3.warn", "pyclient: from glibc")
    assert texts[6] == ("mail.info", "ul: from util-linux")
    assert proc.poll() is None
    stop_syslogd(proc, dev)


@pytest.mark.parametrize("args,local,remote", [
    (["-l", "3"], False, False),
    (["-R", "127.0.0.1:1514", "-l", "3", "-r", "7"], False, True),
    (["-R", "127.0.0.1:1514", "-l", "3", "-r", "3"], False, False),
    (["-R", "127.0.0.1:1514", "-L", "-l", "7", "-r", "3"], True, True),
    (["-R", "127.0.0.1:1514"], False, True),
])
def test_levels_local_and_remote(log_device, args, local, remote):
    dev = log_device
    listener = ns_socket(dev.pid, socket.AF_INET, socket.SOCK_DGRAM)
    listener.bind(("127.0.0.1", 1514))
    listener.settimeout(2)
    proc = start_syslogd(dev, "-O", "/tmp/messages", *args)
    send(dev, b"<14>Dec 26 10:00:00 app: info line", b"<11>err line")
    got = []
    try:
        while len(got) < 2:
            got.append(listener.recv(2048))
    except socket.timeout:
        pass
    lines = file_lines(dev, "/tmp/messages", 2, timeout=1.0)
    err_local = "-R" not in args or "-L" in args
    assert [split_line(x)[3] for x in lines] == (["app: info line"] if local else []) + \
        (["err line"] if err_local else [])
    assert got == ([b"<14> app: info line"] if remote else []) + ([b"<11> err line"] if "-R" in args else [])
    stop_syslogd(proc, dev)
    listener.close()


def test_console_fallback_and_exit(log_device):
    dev = log_device
    # A file below /var/log cannot be: /var/log is the socket.
    proc = start_syslogd(dev, "-O", "/var/log/messages")
    send(dev, b"<13>to the console")
    dev.console.expect(rf"{STAMP} ombrix user.notice to the console +\d+\r?\n")
    code, out = stop_syslogd(proc, dev)
    assert code == 1
    dev.console.expect(r"syslog\.emerg System log daemon exiting\.")
    assert not dev.run(["/usr/bin/test", "-e", "/var/log"]).returncode == 0


def test_logger_arguments_stdin_and_stderr(log_device):
    dev = log_device
    proc = start_syslogd(dev, "-O", "/tmp/messages")
    assert dev.run(["/bin/logger", "a", "b", "c"]).returncode == 0
    dev.run(["/bin/logger", "-p", "local0.err", "-t", "tagged", "numbers"])
    dev.run(["/bin/logger", "-p", "7"], input=b"first\n\nthird")
    dev.run(["/bin/logger"], input=b"x" * 1500 + b"\n")
    copy = dev.run(["/bin/logger", "-s", "-t", "echo", "to stderr too"])
    assert copy.stderr.endswith(b"to stderr too\n") and b"echo" in copy.stderr
    bad = dev.run(["/bin/logger", "-p", "bogus.err", "x"])
    assert bad.returncode == 1 and bad.stderr == b"logger: unknown facility name: bogus\n"
    bad = dev.run(["/bin/logger", "-p", "user.bogus", "x"])
    assert bad.returncode == 1 and bad.stderr == b"logger: unknown priority name: user.bogus\n"
    lines = file_lines(dev, "/tmp/messages", 8)
    texts = [split_line(line)[2:4] if i != 4 else cut_line(line) for i, line in enumerate(lines)]
    assert texts[0] == ("user.notice", "root: a b c")
    assert texts[1] == ("local0.err", "tagged: numbers")
    assert texts[2:4] == [("user.debug", "root: first"), ("user.debug", "root: third")]
    # The character that did not fit starts the next line.
    assert texts[4][1].startswith("root: xxx") and texts[5][1] == "root: " + "x" * 477
    assert texts[6] == ("user.notice", "echo: to stderr too")
    assert len(lines) == 7
    stop_syslogd(proc, dev)


def test_klogd_without_kernel_log_rights(log_device):
    dev = log_device
    for bad in ("0", "9", "10"):
        usage = dev.run(["/sbin/klogd", "-n", "-c", bad])
        assert usage.returncode == 1 and b"Kernel logger." in usage.stderr
    proc = start_syslogd(dev, "-O", "/tmp/messages")
    assert dev.run(["/sbin/klogd", "-n"]).returncode == 1
    texts = [split_line(line)[2:4] for line in file_lines(dev, "/tmp/messages", 2)]
    assert texts == [("kern.notice", "kernel: klogd started: Ombrix v1.01 (2010.05.27-08:19+0000)"),
                     ("kern.err", "kernel: klogd: Error return from sys_sycall: 1 - Operation not permitted. ")]
    stop_syslogd(proc, dev)
