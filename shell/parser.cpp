// Recursive-descent parser: one command line into the command tree.
#include <cstring>
#include <unistd.h>

#include "shell/shell.h"

namespace msh {

// Turns the token stream from lex_token into a tree of tree_node records, leaving the result in
// command_tree. Control descends from parse_input through lists, and-or chains and pipelines to
// single commands, and compound commands recurse into parse_command_list for their bodies. One
// token of lookahead is shared through peek_token: a function that reads a token it can't use
// stores it there for the next reader. Words and redirections gather in word_list and redir_list
// until a node takes them as null-terminated arrays. Nodes live in arena cells, so a tree is valid
// only until the command area is reset.
tree_node *command_tree;
word_block *word_list, *redir_list;

namespace {

// Never returns null: when the arena is full it reports the problem and leaves through shell_fail,
// so callers need no check.
void *alloc_tree_cell(unsigned n) {
    void *p = getcell(n);
    if (!p) {
        print_to_stderr("command line too complicated\n");
        shell_fail();
    }
    return p;
}

tree_node *new_tree_node() {
    auto *t = static_cast<tree_node *>(alloc_tree_cell(sizeof(tree_node)));
    // Zeroing matters: parse_command tests redirs on nodes that never set it, and a missing child
    // must read as null.
    memset(t, 0, sizeof *t);
    return t;
}

tree_node *make_tree_node(int type, tree_node *left, tree_node *right, char **words) {
    tree_node *t = new_tree_node();
    t->type = type;
    t->left = left;
    t->right = right;
    t->words = words;
    return t;
}

// A null side disappears, so lists can be built up from nothing. Three commands a; b; c nest to
// the left as TLIST(TLIST(a, b), c).
tree_node *join_lists(tree_node *a, tree_node *b) {
    if (!a) return b;
    if (!b) return a;
    return make_tree_node(TLIST, a, b, nullptr);
}

void parser_add_word(char *w) { word_list = add_word(w, word_list); }

// Empties word_list so that the next command starts afresh. Callers append a null word first,
// which terminates the array.
char **parser_take_words() {
    char **v = word_block_to_array(word_list);
    word_list = nullptr;
    return v;
}

char *token_word() { return reinterpret_cast<char *>(token_value); }

void expect_token(int token, int cont) {
    int t = lex_token(cont);
    // The token counts as consumed even when it is the wrong one.
    peek_token = 0;
    if (t != token) syntax_error();
}

// Looks at the next token without consuming it; a caller that then accepts it clears peek_token or
// reads it again.
int peek(int cont) {
    int t = lex_token(cont);
    peek_token = t;
    return t;
}

tree_node *parse_and_or();
tree_node *parse_command(int cont);
tree_node *parse_then_part();

// Returns 1 after consuming one redirection, or 0 with the token put back, so callers can simply
// loop on it.
int parse_redirection(int cont) {
    int t = lex_token(cont);
    if (t != '<' && t != '>') {
        peek_token = t;
        return 0;
    }
    // Must be read before the next token, because the file name overwrites token_value.
    int flags = static_cast<int>(token_value);
    expect_token(TK_WORD, 0);
    auto *r = static_cast<redir_record *>(alloc_tree_cell(sizeof(redir_record)));
    r->fd = static_cast<int16_t>(io_unit);
    r->flags = static_cast<uint16_t>(flags);
    r->name = token_word();
    redir_list = add_word(reinterpret_cast<char *>(r), redir_list);
    // The descriptor number applies to this redirection only; -1 means none was given.
    io_unit = -1;
    if (flags & IO_HERE) {
        auto *h = static_cast<heredoc_record *>(alloc_string_space(sizeof(heredoc_record)));
        char *tag = expand_to_string(r->name, EXP_SUBST);
        if (!tag) return 1;
        h->redir = r;
        h->next = nullptr;
        h->owner = getpid();
        r->name = nullptr;
        // Appended at the tail, so the bodies are queued in the order their operators appear on
        // the line.
        heredoc_record **end = &pending_heredocs;
        while (*end) end = &(*end)->next;
        *end = h;
        // Any literal character in the end word makes the body literal.
        flags |= IO_EXPAND;
        // Strips the marks in place; out never overtakes p. The bytes QESC E O F become EOF and
        // clear IO_EXPAND. A QESC at the very end marks nothing and is copied as it is.
        char *out = tag;
        for (const char *p = tag; *p; p++) {
            if (*p == QESC && p[1]) {
                flags &= ~IO_EXPAND;
                p++;
            }
            *out++ = *p;
        }
        *out = 0;
        h->tag = tag;
        h->expand = flags & IO_EXPAND;
        // Stored again because IO_EXPAND was decided after the record was first filled in.
        r->flags = static_cast<uint16_t>(flags);
    }
    return 1;
}

tree_node *parse_nested(int type, int close) {
    // While multiline is nonzero, parse_command_list treats a newline as a separator instead of
    // the end. A syntax error skips the matching decrement, and reset_command_area then sets the
    // count back to 0.
    multiline++;
    tree_node *t = parse_command_list();
    expect_token(close, 0);
    multiline--;
    return make_tree_node(type, t, nullptr, nullptr);
}

// With done_alone, as while and until use it, a bare done is accepted as an empty body and gives
// null. A for loop must have do.
tree_node *parse_do_group(int done_alone) {
    int t = lex_token(1);
    if (t == TK_DONE && done_alone) return nullptr;
    if (t != TK_DO) syntax_error();
    tree_node *list = parse_command_list();
    expect_token(TK_DONE, 0);
    return list;
}

// Returns a node of type 0 with the then list on the left and the else part on the right. For
// "then b; elif c; then d" the right side is a TELIF node holding c on its left and another such
// node for d on its right.
tree_node *parse_then_part() {
    int tok = lex_token(0);
    if (tok != TK_THEN) {
        peek_token = tok;
        return nullptr;
    }
    tree_node *t = new_tree_node();
    t->left = parse_command_list();
    if (!t->left) syntax_error();
    tok = lex_token(0);
    if (tok == TK_ELSE) {
        t->right = parse_command_list();
        if (!t->right) syntax_error();
    } else if (tok == TK_ELIF) {
        tree_node *e = make_tree_node(TELIF, nullptr, nullptr, nullptr);
        e->left = parse_command_list();
        e->right = parse_then_part();
        t->right = e;
    } else {
        peek_token = tok;
    }
    return t;
}

tree_node *parse_case(int cont) {
    tree_node *t = make_tree_node(TCASE, nullptr, nullptr, nullptr);
    expect_token(TK_WORD, 0);
    t->text = token_word();
    // Set so that the coming word can be taken as the reserved word in.
    at_command_start = 1;
    multiline++;
    expect_token(TK_IN, 1);
    at_command_start = 1;
    tree_node *branches = nullptr;
    (void)cont;
    while (peek(1) != TK_ESAC) {
        tree_node *pat = make_tree_node(TPAT, nullptr, nullptr, nullptr);
        expect_token(TK_WORD, 1);
        parser_add_word(token_word());
        int tok;
        // Collects alternatives: "a|b) x" gives a TPAT node with words {a, b, null} and x on its
        // left.
        while ((tok = lex_token(0)) == '|') {
            expect_token(TK_WORD, 0);
            parser_add_word(token_word());
        }
        peek_token = tok;
        parser_add_word(nullptr);
        pat->words = parser_take_words();
        expect_token(')', 0);
        pat->left = parse_command_list();
        // The last branch may leave out its ;; before esac.
        if (peek(1) != TK_ESAC) expect_token(TK_DSEMI, 1);
        branches = join_lists(branches, pat);
    }
    t->left = branches;
    expect_token(TK_ESAC, 0);
    multiline--;
    return t;
}

tree_node *parse_for() {
    tree_node *t = make_tree_node(TFOR, nullptr, nullptr, nullptr);
    expect_token(TK_WORD, 0);
    t->text = token_word();
    multiline++;
    at_command_start = 1;
    int tok = lex_token(0);
    if (tok == TK_IN) {
        at_command_start = 0;
        while ((tok = lex_token(0)) == TK_WORD) parser_add_word(token_word());
        // An in with no words still yields an array holding just the null, whereas a loop without
        // in leaves words null, so the two cases stay distinct.
        parser_add_word(nullptr);
        peek_token = tok;
        t->words = parser_take_words();
    } else {
        peek_token = tok;
    }
    tok = lex_token(0);
    // Swallows one optional separator before do; any other token goes back.
    if (tok != '\n' && tok != ';') peek_token = tok;
    t->left = parse_do_group(0);
    multiline--;
    return t;
}

// Gathers words and redirections in any order. The words stay in word_list for parse_command to
// take; null means that no command starts here.
tree_node *parse_simple_command() {
    tree_node *t = nullptr;
    for (;;) {
        int tok = peek(0);
        if (tok == '<' || tok == '>') {
            peek_token = 0;
            peek_token = tok;
            parse_redirection(0);
        } else if (tok == TK_WORD) {
            if (!t) t = make_tree_node(TCOM, nullptr, nullptr, nullptr);
            peek_token = 0;
            parser_add_word(token_word());
        } else {
            break;
        }
    }
    // A line such as >file has no words but is still a command.
    if (!t && redir_list) t = make_tree_node(TCOM, nullptr, nullptr, nullptr);
    return t;
}

tree_node *parse_command(int cont) {
    // Nested commands pass through here too, so the outer command's redirections are set aside and
    // restored on every normal return.
    word_block *saved_redirs = redir_list;
    redir_list = nullptr;
    if (multiline) cont = 1;
    while (parse_redirection(cont)) cont = 0;
    tree_node *t;
    int c = lex_token(cont);
    switch (c) {
    case '(':
        t = parse_nested(TPAREN, ')');
        break;
    case '{':
        t = parse_nested(TBRACE, '}');
        break;
    case TK_IF:
        multiline++;
        t = make_tree_node(TIF, nullptr, nullptr, nullptr);
        t->left = parse_command_list();
        t->right = parse_then_part();
        expect_token(TK_FI, 0);
        multiline--;
        break;
    case TK_WHILE:
    case TK_UNTIL:
        multiline++;
        t = make_tree_node(c == TK_WHILE ? TWHILE : TUNTIL, nullptr, nullptr, nullptr);
        t->left = parse_command_list();
        t->right = parse_do_group(1);
        multiline--;
        break;
    case TK_FOR:
        t = parse_for();
        break;
    case TK_CASE:
        t = parse_case(cont);
        break;
    case TK_DOT:
        t = make_tree_node(TDOT, nullptr, nullptr, nullptr);
        expect_token(TK_WORD, 0);
        parser_add_word(token_word());
        parser_add_word(nullptr);
        t->words = parser_take_words();
        break;
    default:
        // The token is put back, so when no command is found the caller still sees what ended it.
        peek_token = c;
        t = parse_simple_command();
        if (!t) {
            redir_list = saved_redirs;
            return nullptr;
        }
        break;
    }
    while (parse_redirection(0)) {
    }
    if (redir_list) {
        redir_list = add_word(nullptr, redir_list);
        t->redirs = reinterpret_cast<redir_record **>(word_block_to_array(redir_list));
        redir_list = nullptr;
    }
    // Only TCOM and TPAREN nodes carry redirections. Thus "while a; do b; done >f" becomes a
    // TPAREN node that holds the redirection, with the loop on its left.
    if (t->type != TCOM && t->type != TPAREN && t->redirs) {
        tree_node *w = make_tree_node(TPAREN, t, nullptr, nullptr);
        w->redirs = t->redirs;
        t->redirs = nullptr;
        t = w;
    }
    if (t->type == TCOM) {
        parser_add_word(nullptr);
        t->words = parser_take_words();
    }
    redir_list = saved_redirs;
    return t;
}

tree_node *parse_pipeline(int cont) {
    tree_node *t = parse_command(cont);
    if (!t) return nullptr;
    int tok;
    while ((tok = lex_token(0)) == '|') {
        multiline++;
        tree_node *p = parse_command(1);
        multiline--;
        if (!p) syntax_error();
        // The left side must be a TCOM or TPAREN node, and an earlier pipe is neither. So a | b |
        // c becomes TPIPE(TPAREN(TPIPE(a, b)), c).
        if (t->type != TCOM && t->type != TPAREN) t = make_tree_node(TPAREN, t, nullptr, nullptr);
        t = make_tree_node(TPIPE, t, p, nullptr);
    }
    peek_token = tok;
    return t;
}

tree_node *parse_and_or() {
    tree_node *t = parse_pipeline(0);
    if (!t) return nullptr;
    int tok;
    // Both operators have equal precedence and group to the left: a && b || c is TOR(TAND(a, b),
    // c).
    while ((tok = lex_token(0)) == TK_AND || tok == TK_OR) {
        multiline++;
        tree_node *p = parse_pipeline(1);
        multiline--;
        if (!p) syntax_error();
        t = make_tree_node(tok == TK_AND ? TAND : TOR, t, p, nullptr);
    }
    peek_token = tok;
    return t;
}

}  // namespace

tree_node *parse_command_list() {
    tree_node *t = parse_and_or();
    if (!t) return nullptr;
    // The & is only peeked at, so the loop below reads it again as a separator: a & b gives
    // TLIST(TASYNC(a), b).
    if (peek(0) == '&') t = make_tree_node(TASYNC, t, nullptr, nullptr);
    for (;;) {
        int c = lex_token(0);
        if (c == ';' || c == '&' || (c == '\n' && multiline)) {
            tree_node *p = parse_and_or();
            // A trailing separator is allowed; the list simply ends before the token that stopped
            // it.
            if (!p) return t;
            if (peek(0) == '&') p = make_tree_node(TASYNC, p, nullptr, nullptr);
            t = join_lists(t, p);
        } else {
            peek_token = c;
            return t;
        }
    }
}

int parse_input() {
    at_command_start = 1;
    peek_token = 0;
    syntax_errors = 0;
    // A blank line leaves this null, and run_one_command passes that on to execute_tree.
    command_tree = parse_command_list();
    // Anything left over before the newline, such as an unmatched closing parenthesis, is a syntax
    // error.
    expect_token('\n', 0);
    return syntax_errors != 0;
}

}  // namespace msh
