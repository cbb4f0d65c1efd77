"""date: formats and time texts against coreutils' date on the same instants
(a fixed zone and a summer-time zone); setting the clock only with the call
faked by strace and the capability dropped, and refused for real as an
ordinary user."""
import os
import re
import shutil
import time

import pytest

from conftest import IS_ROOT, needs_root
from fixtures_files import ENV_C, NOBODY, SUMMER_TZ, run_path

ZONES = {"utc": ENV_C, "berlin": {**ENV_C, "TZ": SUMMER_TZ}}
WINTER, SUMMER = 1_262_400_000 + 3 * 86400 + 45296, 1_277_000_000  # Jan 2010, Jun 2010
FORMATS = ["%Y-%m-%d %H:%M:%S", "%a %A %b %B %d %e %j %u %w", "%Z %z", "%s", "%%literal%n", "%I %p %y %C",
           "%D %T %R %F", "%U %W %V %G %g", "%c", "%x %X"]


@pytest.fixture
def stamped(tmp_path):
    paths = {}
    for name, t in (("winter", WINTER), ("summer", SUMMER)):
        p = tmp_path / name
        p.touch()
        os.utime(p, (t, t))
        paths[name] = p
    return paths


@pytest.mark.parametrize("zone", ZONES)
def test_formats_of_a_files_time_match_coreutils(links_dir, stamped, zone):
    env = ZONES[zone]
    for path in stamped.values():
        for args in [[], ["-u"]] + [["+" + f] for f in FORMATS] + [["-u", "+" + f] for f in FORMATS]:
            ours = run_path([links_dir / "date", "-r", path, *args], env=env)
            theirs = run_path(["/bin/date", "-r", path, *args], env=env)
            assert (ours.status, ours.stdout, ours.stderr) == (0, theirs.stdout, b""), args


def test_rfc_form_and_own_formats(links_dir, stamped):
    berlin = ZONES["berlin"]
    s = stamped["summer"]
    assert run_path([links_dir / "date", "-r", s, "-R"], env=berlin).stdout == \
        run_path(["/bin/date", "-r", s, "-R"], env=berlin).stdout
    assert run_path([links_dir / "date", "-r", s, "-R", "-u"], env=berlin).stdout == \
        b"Sun, 20 Jun 2010 02:13:20 GMT\n"
    for fmt in ["+%f", "+%fXYZ"]:
        assert run_path([links_dir / "date", "-r", s, fmt], env=berlin).stdout == b"2010.06.20-04:13:20\n"
    assert run_path([links_dir / "date", "+"]).stdout == b"\n"
    # A result longer than the buffer prints as an empty line.
    assert run_path([links_dir / "date", "+" + "x" * 300]).stdout == b"\n"


def _coreutils(text, env):
    return run_path(["/bin/date", "-d", text], env=env).stdout


# (our text, coreutils' text for the same instant); {d} is the reference day.
TEXTS = [
    ("10:20", "{d} 10:20"), ("10:20:30", "{d} 10:20:30"), ("05.27-08:19", "{y}-05-27 08:19"),
    ("05.27-08:19:07", "{y}-05-27 08:19:07"), ("2010.05.27-08:19", "2010-05-27 08:19"),
    ("2010.12.27-08:19:59", "2010-12-27 08:19:59"), ("0527081999", "1999-05-27 08:19"),
    ("052708192010", "2010-05-27 08:19"), ("05270819.30", "{y}-05-27 08:19:30"),
    ("0527081910", "2010-05-27 08:19"), ("0527081937", "2037-05-27 08:19"),
    ("0101000070", "1970-01-01 00:00"), ("03280230", "{y}-03-28 02:30"),
]


@pytest.mark.parametrize("zone", ["utc"])
def test_time_texts_match_coreutils(links_dir, stamped, zone):
    env = ZONES[zone]
    ref = stamped["winter"]
    day, year = time.strftime("%Y-%m-%d", time.gmtime(WINTER)), "2010"
    for ours_text, theirs_text in TEXTS:
        ours = run_path([links_dir / "date", "-r", ref, "-d", ours_text], env=env)
        want = _coreutils(theirs_text.format(d=day, y=year), env)
        assert (ours.status, ours.stdout, ours.stderr) == (0, want, b""), ours_text


def test_summer_time_texts_in_berlin(links_dir):
    env = ZONES["berlin"]
    # Summer, winter, and the hour that happens twice when summer time ends.
    for ours_text, theirs_text in [("2010.06.20-12:00", "2010-06-20 12:00"),
                                   ("2010.01.20-12:00", "2010-01-20 12:00"),
                                   ("2010.10.31-02:30", "2010-10-31 02:30")]:
        ours = run_path([links_dir / "date", "-d", ours_text, "+%s %Z"], env=env).stdout.split()
        theirs = int(run_path(["/bin/date", "-d", theirs_text, "+%s"], env=env).stdout)
        if ours_text.startswith("2010.10.31"):
            assert int(ours[0]) in (theirs, theirs - 3600, theirs + 3600)
        else:
            assert (int(ours[0]), ours[1]) == (theirs, b"CEST" if "06" in ours_text else b"CET")


BAD = ["1:x", "13010000", "00100000", "02300000", "04310000", "24:00", "10:60", "10:20:60", "99999999999:1",
       "1.2.3.4", "0527081969", "12", "-1:00", "1969.12.31-23:59", "1231235969"]


@pytest.mark.parametrize("text", BAD)
def test_invalid_texts_are_refused(links_dir, text):
    r = run_path([links_dir / "date", "-d", text])
    assert (r.status, r.stdout, r.stderr) == (1, b"", f"date: invalid date `{text}'\n".encode())


def test_option_errors(links_dir):
    for args in (["-d", "1:00", "-s", "1:00"], ["-d", "1:00", "-d", "2:00"], ["-x"]):
        r = run_path([links_dir / "date", *args])
        assert r.status == 1 and b"Usage: date [OPTION]..." in r.stderr
    r = run_path([links_dir / "date", "-r", "/nonexistent"])
    assert (r.status, r.stderr) == (1, b"date: File '/nonexistent' not found.\n: No such file or directory\n")


def _faked_clock(args, env=ENV_C):
    """Runs date with the clock calls answered by strace and CAP_SYS_TIME gone,
    so the host clock cannot move even if the fake missed."""
    if shutil.which("strace") is None:
        pytest.skip("strace is missing")
    # LeakSanitizer cannot run under ptrace.
    env = {**env, "ASAN_OPTIONS": env.get("ASAN_OPTIONS", "") + ":detect_leaks=0"}
    return run_path(["strace", "-f", "-qq", "-e", "trace=clock_settime,settimeofday,stime",
                     "-e", "inject=clock_settime,settimeofday:retval=0", "-e", "signal=none",
                     "setpriv", "--bounding-set=-sys_time", "--inh-caps=-sys_time", "--",
                     *args], env=env)


@needs_root
@pytest.mark.parametrize("args,seconds,out", [
    (["-s", "2010.05.27-08:19:07"], 1274948347, b"Thu May 27 08:19:07 UTC 2010\n"),
    (["0527081910"], 1274948340, b"Thu May 27 08:19:00 UTC 2010\n"),
    (["-u", "-s", "2010.05.27-08:19"], 1274948340, b"Thu May 27 08:19:00 UTC 2010\n"),
])
def test_setting_the_clock_passes_the_parsed_time(links_dir, args, seconds, out):
    r = _faked_clock([links_dir / "date", *args])
    assert r.status == 0, r.stderr
    assert r.stdout == out
    calls = [line for line in r.stderr.decode().splitlines() if "clock_settime" in line]
    assert calls and all("INJECTED" in c for c in calls)
    assert re.search(rf"tv_sec={seconds}\b", calls[-1]), calls


@needs_root
def test_setting_the_clock_in_berlin_uses_summer_time(links_dir):
    r = _faked_clock([links_dir / "date", "-s", "2010.06.20-04:13:20"], env=ZONES["berlin"])
    assert r.status == 0 and r.stdout == b"Sun Jun 20 04:13:20 CEST 2010\n"
    assert re.search(r"tv_sec=1277000000\b", r.stderr.decode())


def test_ordinary_user_is_refused_for_real(links_dir):
    user = NOBODY if IS_ROOT else None
    r = run_path([links_dir / "date", "-s", "2010.05.27-08:19"], user=user)
    assert r.status == 1
    assert r.stdout == b"Thu May 27 08:19:00 UTC 2010\n"
    assert r.stderr == b"date: cannot set date: Operation not permitted\n"
