"""The shell against dash on the language both speak: the same script, stdin,
environment and glob tree give the same output and exit status. Where the
shell deliberately differs, shell_dash_differences.txt says why and the
expected output is written out below."""
import os
import signal

import pytest

from conftest import IS_MIPS, IS_ROOT
from fixtures_shell import both, sh, shell_env  # noqa: F401

COMMON = {
    "lists": "true; false; echo $?\nfalse && echo no\nfalse || echo yes\ntrue && echo t1 && echo t2\n",
    "status_of_list": "true; false\necho $?\n",
    "pipeline": "echo a b c | tr a-z A-Z | tr ' ' '\\n' | sort -r\nfalse | true; echo $?\ntrue | false; echo $?\n",
    "big_pipe": "i=0\nwhile test $i -lt 3; do seq 1 20000; i=`expr $i + 1`; done | wc -l\n",
    "compound_into_pipe": "{ seq 1 30000; echo end; } | tail -1\nfor i in 1 2; do echo $i; done | wc -l\n",
    "if_elif": "for x in 1 2 3; do if test $x = 1; then echo one; elif test $x = 2; then echo two; else echo other; fi; done\n",
    "while_until": "i=0\nwhile test $i != 3; do echo w$i; i=`expr $i + 1`; done\nuntil test $i = 0; do i=`expr $i - 1`; echo u$i; done\n",
    "for_forms": "for i in a b c; do echo $i; done\nset -- x y\nfor i; do echo p$i; done\nfor i in x y=1; do echo $i; done\n",
    "break_continue": "for i in 1 2 3; do for j in a b c; do test $j = b && continue; test $i = 2 && break 2; echo $i$j; done; done\necho after\n",
    "jumps_over_nodes": "for i in 1 2 3 4; do if [ $i = 2 ]; then continue; fi; if test $i = 4; then { break; }; fi; echo $i; done\nwhile :; do while :; do echo in; break 2; done; done\n",
    "compound_status": (
        "while false; do :; done; echo w$?\n"
        "false; until true; do :; done; echo u$?\n"
        "false; if false; then :; fi; echo i$?\n"
        "if true; then false; fi; echo i2$?\n"
        "false; for i in; do :; done; echo f$?\n"
        "for i in 1 2; do false; done; echo f2$?\n"
        "for i in 1 2; do if [ $i = 2 ]; then break; fi; false; done; echo b$?\n"
        "for i in 1 2; do false; continue; done; echo c$?\n"
        "for i in 1 2; do for j in 1; do false; break 2; done; done; echo b2$?\n"
        "i=0; while [ $i -lt 2 ]; do i=`expr $i + 1`; false; done; echo w2$?\n"
        "false; case x in y) ;; esac; echo k$?\n"
        "false; case x in x) ;; esac; echo k2$?\n"
        "case x in x) false;; esac; echo k3$?\n"
        "{ false; }; echo br$?\n"
        "false; { true; } ; echo br2$?\n"
        "if false; then :; elif false; then :; fi; echo e$?\n"
        "while :; do false; break; done; echo wb$?\n"
        "false; while break; do :; done; echo wbc$?\n"),
    "script_ends_with_a_loop": "i=0\nwhile [ $i != 2 ]; do i=`expr $i + 1`; done\n",
    "assignments_join_parameters": (
        "set -- one ab c; y=$*; echo \"[$y]\"; y=$@x; echo \"[$y]\"; y=$*$*; echo \"[$y]\"\n"
        "for w in $*; do echo \"<$w>\"; done; for w in \"$*\"; do echo \"<$w>\"; done\n"
        "for w in x$@y; do echo \"<$w>\"; done\n"
        "set -- 'a  b' c; y=$*; echo \"[$y]\"; set -- 'p*'; y=$*; echo \"[$y]\"\n"),
    "set_double_dash_alone_clears": (
        "set -- a b\nset --\necho $# [$*]\nset -- x y\nl=\nset -- $l\necho $#\n"
        "for a; do echo stale $a; done\nset -x\nset -- q\necho $#\n"),
    # Quoted text close to the line limit: each literal character counts once.
    "long_quoted_words": (
        "x=`head -c 1100 /dev/zero | tr -c a a`; y=\"$x\"; echo \"$y\" | wc -c\n"
        "set -- `seq 1 400`; z=\"$*\"; echo \"$z\" | wc -c\n"
        "w=\"`head -c 1900 /dev/zero | tr -c b b`\"; echo \"$w\" | wc -c\n"
        "v='`head -c 2000 /dev/zero | tr -c c c`'; echo \"$v\" | wc -c\n"),
    "pipeline_stages": (
        "x=1 | y=2 | cat; echo \"[$x$y]\"\necho a | z=3 | cat; echo \"[$z]\"\n"
        "(echo r; echo s) | cat | sort -r\necho t | (cat | cat) | cat\n"
        "exit 3 | cat | false; echo $?\nfalse | cat | true; echo $?\n"
        "cat <<E | cat | tr a-z A-Z\nheredoc $HOME\nE\n"
        "for i in 1 2; do echo $i; done | cat | wc -l\nif true; then echo i; fi | cat | cat\n"
        "echo u | cat >&2 | cat\n"),
    "long_pipelines": (
        "echo hi" + " | cat" * 200 + "\n"
        "echo x" + " | cat" * 60 + " | false; echo $?\n"
        "false" + " | cat" * 60 + " | true; echo $?\n"),
    "case": "for w in abc x.c '' Zed ']x' '*'; do case $w in a*) echo A;; *.c|*.h) echo C;; '') echo empty;; [A-Z]*) echo upper;; []]x) echo bracket;; \\*) echo star;; esac; done\ncase nomatch in x) echo no;; esac; echo $?\n",
    "subshell_isolation": "x=1; (x=5; cd /; echo in $x); echo out $x; pwd | sed 's|.*/||'\n",
    "brace_redirect": "{ echo a; echo b; } >f; cat f\nif true; then echo c; fi >>f; cat f\n",
    "redirections": "echo one >f; echo two >>f; cat <f\necho err 1>&2 2>/dev/null\n(echo out; echo err >&2) 2>&1 | sort\nexec 3<f; cat <&3\n>new; cat new\nexec 4>&1; echo four >&4\n",
    "heredocs": "x=val\ncat <<EOF\n$x \\$x ${x}y\nEOF\ncat <<'EOF'\n$x `echo sub`\nEOF\ncat <<A; cat <<B\na\nA\nb\nB\nwhile read l; do echo [$l]; done <<E\n1\n2\nE\n",
    "heredoc_targets": "(cat; echo sub) <<A\na\nA\n{ read x; echo brace $x; } <<B\nb\nB\ncat <<C | tr a-z A-Z\nc\nC\nfor i in 1 2; do cat; done <<D\nd\nD\nif true; then cat; fi <<E 2>&1\ne $HOME\nE\n",
    "heredoc_background": "{ sleep 0.3; cat; } <<E &\nlate\nE\necho now\nfor i in 1 2; do cat <<F & done\nbg\nF\nwait\n(sleep 0.2; cat <<G) &\ng\nG\nwait\n",
    "heredoc_in_subst": "x=`cat <<EOF\ninside\nEOF\n`\necho $x\n",
    "parameters": "x=a; e=\necho ${x-d} ${u-d} ${e-d} ${x+p} ${u+p} .\necho ${v=set} $v\necho $#\nset -- a 'b c' d\necho $# $1 $3\necho $*\nfor w in $@; do echo [$w]; done\n",
    "splitting": "x='a  b   c'\nfor w in $x; do echo [$w]; done\nfor w in \"$x\"; do echo [$w]; done\ny=\"  lead\"\nfor w in $y; do echo [$w]; done\nIFS=:\nz='p:q:r'\nfor w in $z; do echo [$w]; done\n",
    "empty_words": "e=\nset -- $e\necho $#\nset -- \"$e\"\necho $#\nset -- \"\" x\necho $#\n",
    "quoting": "echo 'a  b' \"c  d\" e\\ \\ f\necho \"$HOME\" | sed 's|.*/||'\necho '$HOME' \"\\$HOME\"\necho abc'd e'f\n",
    "subst": "x=`echo a; echo; echo b; echo; echo`\necho \"[$x]\"\necho [`echo a b`]\nfor w in `printf 'x\\ny z'`; do echo [$w]; done\necho \"`echo  q   r`\"\n",
    "globbing": "echo *\necho a*\necho [ab]1\necho .*\necho d*/\necho */*\necho nomatch*\necho \"*\" '*' \\*\necho dir1/*/deep\necho /no/such/*\necho x*y\ncd empty; echo *; cd ..\n",
    "read_builtin": "read a b; echo [$a] [$b]\nwhile read l; do echo got $l; done\n:\n",
    "background_wait": "sleep 0.2 & p=$!\nwait\necho waited\n(sleep 0.1; echo bg) & wait $!\necho fg\n",
    "traps": "trap 'echo bye' 0\ntrap 'echo term' 15\nkill $$\necho after\n",
    "eval_exec": "eval echo a b\ncmd='echo c d'\neval $cmd\neval\necho $?\nexec >out\necho hidden\nexec echo last\necho never\n",
    "exit_status": "(exit 3); echo $?\nsh -c 'exit 4'; echo $?\n",
    "exit_n": "echo before\nexit 7\necho not\n",
    "exit_256": "exit 256\n",
    "shift_set": "set a b c d\nshift\necho $1 $#\nshift 2\necho $1 $#\n",
    "export_env": "export X=1\nY=2\nZ=3 env | grep '^[XYZ]=' | sort\nenv | grep '^[XYZ]=' | sort\n",
    "assign_prefix_builtin": "x=1 :\necho $x\n",
    "cd_umask": "cd /; pwd\numask 027; touch /tmp/../$HOME/m; ls -l $HOME/m | cut -c1-10\ncd; pwd | sed 's|.*/||'\n",
    "colon_true": ": anything; echo $?\n",
    "dot_file": "echo 'echo from dot; y=9' >inc\n. ./inc\necho $y\n",
    "nested_quotes_in_subst": "echo \"`echo \\\"in q\\\"`\"\n",
    "long_loop": "i=0\nwhile test $i -lt 200; do case $i in *0) x=$i;; esac; i=`expr $i + 1`; done\necho $x\n",
    "stdin_script_args": "echo $1 $2 $#\n",
    # The shape of a start-up script: a config file read with '.', service
    # scripts started in order, a table read line by line.
    "start_up_script": (
        "mkdir -p etc/init.d\n"
        "printf 'HOSTNAME=gw\\n# c\\nLAN_IP=192.168.1.1\\n' >etc/rc.conf\n"
        "printf '#!/bin/sh\\necho one $1\\n' >etc/init.d/S10one\n"
        "printf '#!/bin/sh\\necho two $1\\nexit 3\\n' >etc/init.d/S20two\n"
        "chmod +x etc/init.d/S*\n"
        "[ -f etc/rc.conf ] && . ./etc/rc.conf\n"
        "echo \"host=$HOSTNAME ip=$LAN_IP\"\n"
        "for f in etc/init.d/S*; do [ -x $f ] && $f start; done\n"
        "while read key val; do case \"$key\" in \\#*|'') continue;; esac; echo \"k=$key v=$val\"; done <<EOF\n"
        "a 1\n# skip\n\nb 2 3\nEOF\n"
        "x=`echo $LAN_IP | cut -d. -f1-3`\necho net=$x.0 >/dev/null 2>&1 && echo chained\n"
        "exit 0\n"),
}


@pytest.mark.parametrize("name", sorted(COMMON))
def test_same_as_dash(both, name):
    script = COMMON[name]
    stdin = b"one two three\nl1\nl2\n" if name == "read_builtin" else b""
    args = ("A", "B") if name == "stdin_script_args" else ()
    ours, dash = both(script, stdin, args)
    assert (ours.stdout, ours.status) == (dash.stdout, dash.status), ours.stderr


def test_set_a_b_in_a_loop_keeps_memory(sh):
    # 2048 rounds of six new words would overflow the arena if old ones stayed.
    r = sh("l=x; for a in 1 2 3 4 5 6 7 8 9; do l=\"$l $l\"; done\n"
           "for i in $l; do for j in 1 2 3 4; do set a b c d e f; done; done; echo $#\n")
    assert r.stdout == b"6\n" and r.status == 0, r.stderr


def test_eight_bit_text_survives(sh):
    r = sh("x='h\u00e9llo w\u00f6rld'\necho \"$x\" $x\ncase \u00e9 in \u00e9) echo m;; esac\n")
    assert r.stdout.decode() == "h\u00e9llo w\u00f6rld h\u00e9llo w\u00f6rld\nm\n"


def test_star_matching_is_not_exponential(sh):
    r = sh("case aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa in *a*a*a*a*a*a*a*a*a*a*b) echo m;; *) echo n;; esac\n")
    assert r.stdout == b"n\n"


def test_heredoc_files_are_removed(sh, shell_env):
    work, env, link = shell_env
    r = sh("cat <<E\nx\nE\nfor i in 1 2; do cat <<F\n$i\nF\ndone\n"
           "{ sleep 0.2; cat; } <<G &\ng\nG\n(cat <<H; cat <<I) &\nh\nH\ni\nI\nwait\n")
    assert r.stdout == b"x\n1\n2\nh\ni\ng\n"
    assert [p for p in work.parent.iterdir() if p.name.startswith(".msh_")] == []


def test_every_pipeline_stage_has_the_descriptors_of_a_lone_command(sh):
    # Stages started from the shell must not keep the other stages' pipes.
    r = sh("ls /proc/self/fd >lone; cat lone | tr '\\n' ' '; echo\n"
           "echo a | ls /proc/self/fd | cat | cat | tr '\\n' ' '; echo\n"
           "echo a | cat | cat | ls /proc/self/fd | tr '\\n' ' '; echo\n")
    first, *stages = r.stdout.decode().splitlines()
    assert stages == [first, first], r.stderr
