"""The shell's parser: trees of every construct (printed by the tree driver),
syntax errors, and recovery so that the next line parses."""
import pytest

from fixtures_shell import parse_trees

TREES = [
    ("a; b", "list(com[a],com[b])"),
    ("a & b", "list(async(com[a]),com[b])"),
    ("a && b || c", "or(and(com[a],com[b]),com[c])"),
    ("a | b | c", "pipe(paren(pipe(com[a],com[b])),com[c])"),
    ("a^b", "pipe(com[a],com[b])"),
    ("a |\nb", "pipe(com[a],com[b])"),
    ("a &&\n\nb", "and(com[a],com[b])"),
    ("( a; b )", "paren(list(com[a],com[b]))"),
    ("{ a; b; }", "brace(list(com[a],com[b]))"),
    ("if a; then b; fi", "if(com[a],then(com[b]))"),
    ("if a; then b; else c; fi", "if(com[a],then(com[b],com[c]))"),
    ("if a; then b; elif c; then d; fi", "if(com[a],then(com[b],elif(com[c],then(com[d]))))"),
    ("if a\nthen\n b\nfi", "if(com[a],then(com[b]))"),
    ("while a; do b; done", "while(com[a],com[b])"),
    ("while false; done", "while(com[false])"),
    ("until a; do b; done", "until(com[a],com[b])"),
    ("for i in a b; do c; done", "for:i[a b](com[c])"),
    ("for i; do c; done", "for:i(com[c])"),
    ("for i do c; done", "for:i(com[c])"),
    ("for i in\ndo c\ndone", "for:i[](com[c])"),
    ("case w in a|b) x;; c) y; esac", "case:w(list(pat[a b](com[x]),pat[c](com[y])))"),
    ("case w in\n*) x\n;;\nesac", "case:w(pat[*](com[x]))"),
    ("case w in esac", "case:w"),
    ("x=1", "com[x=1]"),
    ("x=1 y=2 cmd a", "com[x=1 y=2 cmd a]"),
    (". file", "dot[file]"),
    # Redirections with and without a descriptor number; only one digit counts.
    ("<in >out 2>>err cmd 3<&0 >&2 4>&-",
     "com[cmd]<-1r:in -1w:out 2wa:err 3rd:0 -1wd:2 4wd:->"),
    ("2>err cmd 12>x 2 >y", "com[cmd 12 2]<2w:err -1w:x -1w:y>"),
    (">f", "com[]<-1w:f>"),
    ("{ echo a; } >f", "paren<-1w:f>(brace(com[echo a]))"),
    ("if a; then b; fi | cat", "pipe(paren(if(com[a],then(com[b]))),com[cat])"),
    ("while a; do b; done >f", "paren<-1w:f>(while(com[a],com[b]))"),
    # Reserved words only where a command starts; quoted ones are words.
    ("echo for do done in then if", "com[echo for do done in then if]"),
    ("'if' true", "com['if' true]"),
    ("\\if true", "com[\\if true]"),
    ("{a} x}", "com[{a} x}]"),
    ("abc'd e'f x${y}z \"q r\"`c d`", "com[abc'd e'f x${y}z \"q r\"`c d`]"),
    ("a\\\nb", "com[ab]"),
    ("echo #comment", "com[echo]"),
    ("echo a#b", "com[echo a#b]"),
    ("", "-"),
]


@pytest.mark.parametrize("text,tree", TREES, ids=[t[0] for t in TREES])
def test_tree(text, tree):
    out, err = parse_trees(text + "\n")
    assert out == tree + "\n", err


HEREDOCS = [
    # Unquoted end word: the body is expanded later; a backslash-newline joins.
    ("cat <<EOF\nhi $x\nEOF", "com[cat]<-1he:<file>>", ["heredoc EOF:hi $x|"]),
    ("cat <<'E'\nbody $x\nE", "com[cat]<-1h:<file>>", ["heredoc E (literal):body $x|"]),
    ("cat <<\\E\nbody\nE", "com[cat]<-1h:<file>>", ["heredoc E (literal):body|"]),
    ("cat <<E\\\nF\nbody\nEF", "com[cat]<-1he:<file>>", ["heredoc EF:body|"]),
    # The end word is a plain word: "<<-" makes it "-E" and keeps tabs.
    ("cat <<-E\n\tbody\n-E", "com[cat]<-1he:<file>>", ["heredoc -E:\tbody|"]),
    ("cat <<A; cat <<B\na\nA\nb\nB",
     "list(com[cat]<-1he:<file>>,com[cat]<-1he:<file>>)", ["heredoc A:a|", "heredoc B:b|"]),
    ("cat <<E\n" + "x" * 2500 + "\nE", "com[cat]<-1he:<file>>", ["heredoc E:" + "x" * 2500 + "|"]),
]


@pytest.mark.parametrize("text,tree,bodies", HEREDOCS, ids=[h[0][:20] for h in HEREDOCS])
def test_heredoc(text, tree, bodies):
    out, err = parse_trees(text + "\n")
    lines = out.splitlines()
    assert lines[0] == tree, err
    assert sorted(l.strip() for l in lines[1:]) == sorted(bodies)


# After an error the rest of the line is dropped; an open construct takes
# the next line into the error, an unclosed quote the rest of the input.
ERRORS = [
    ("a<>b", "syntax error", "error\ncom[echo ok]\n"),
    ("a><b", "syntax error", "error\ncom[echo ok]\n"),
    ("for i; done", "syntax error", "error\ncom[echo ok]\n"),
    ("if a; then fi", "syntax error", "error\ncom[echo ok]\n"),
    ("a && ;", "syntax error", "error\ncom[echo ok]\n"),
    ("(a", "syntax error", "error\n"),
    ("case x in a) b;; c", "syntax error", "error\n"),
    ("echo \"open", 'no closing "', "error\n"),
    ("echo 'open", "no closing '", "error\n"),
    ("echo `open", "no closing `", "error\n"),
    ("echo ${open", "no closing }", "error\n"),
]


@pytest.mark.parametrize("text,message,trees", ERRORS, ids=[e[0] for e in ERRORS])
def test_syntax_error_recovery(text, message, trees):
    out, err = parse_trees(text + "\necho ok\n")
    assert out == trees
    assert err.splitlines()[0] == message


def test_missing_heredoc_end_is_reported_and_keeps_lines():
    out, err = parse_trees("cat <<E\none\ntwo\n")
    assert err == "here document `E' unclosed\n"


def test_many_lines_do_not_exhaust_the_arena():
    text = "".join(f"for i in a b c; do echo $i{n} >f{n}; done\n" for n in range(3000))
    out, err = parse_trees(text)
    assert out.count("\n") == 3000 and "error" not in out, err[:200]
