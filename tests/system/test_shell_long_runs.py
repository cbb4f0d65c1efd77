"""Long runs of one command line against dash: tens of thousands of loop
rounds, each of which frees and reuses the arena's cells many times."""
import subprocess

import pytest

from conftest import IS_MIPS, Result

from fixtures_shell import DASH, run_script, shell_env  # noqa: F401

DIGITS = "0 1 2 3 4 5 6 7 8 9"


def nested_loops(depth, body, after):
    """One line: depth nested for loops over the ten digits around body."""
    names = "abcdefgh"[:depth]
    head = " ".join(f"for {n} in {DIGITS}; do" for n in names)
    return f"{head} {body}; {'done; ' * depth}{after}\n"


# Whether a stale cell is reused depends on where the cells fall, which the
# number of imported variables shifts: try several counts, as a script file
# and as -c text.
@pytest.mark.parametrize("how", ["file", "-c"])
@pytest.mark.parametrize("variables", [0, 4, 6, 10, 20, 40])
def test_ten_thousand_rounds_of_case_end_in_ok(shell_env, variables, how):
    work, env, link = shell_env
    env = dict(env, **{f"V{i}": "x" * 9 for i in range(variables)})
    script = nested_loops(4, "case $a in *9) v=nine;; *) v=other;; esac", "echo ok $v")
    if how == "file":
        r = run_script(link, script, work, env)
    else:
        r = Result(subprocess.run([str(link), "-c", script], cwd=work, env=env, capture_output=True,
                                  timeout=20))
    assert (r.stdout, r.stderr, r.status) == (b"ok nine\n", b"", 0)


# A hundred rounds write a here-document and run a substitution that reads one.
def heredoc_and_subst(depth):
    key = "".join(f"${n}" for n in "abcdefgh"[2:depth])
    return (f"case {key} in\n"
            f"{'0' * (depth - 2)}) cat <<E >>f\n$a$b$c\nE\n"
            "    s=`cat <<E\n$a$b$c.\nE\n`; n=$s;;\n"
            "*9) v=nine;;\n"
            "*) v=other$d;;\n"
            "esac")


@pytest.mark.parametrize("depth", [4] if IS_MIPS else [4, 5])
def test_long_loops_with_heredocs_and_substitutions_match_dash(shell_env, depth):
    work, env, link = shell_env
    script = ">f\n" + nested_loops(depth, heredoc_and_subst(depth), "echo $n $v $a$b$c; wc -l <f")
    ours = run_script(link, script, work, env, timeout=120)
    dash = run_script(DASH, script, work, env, timeout=120)
    assert (ours.stdout, ours.status) == (dash.stdout, dash.status), ours.stderr
    assert ours.stdout.startswith(b"99")
