// Test-only driver: parses shell input from standard input, one command line
// at a time, and prints each command tree on one line (not part of the
// tool-box). A syntax error prints "error" and parsing goes on with the next
// line, as in an interactive shell.
#include <cstdio>
#include <cstdlib>

#include "shell/shell.h"

using namespace msh;

namespace {

// print_tree indexes this by a node's type, so the order must follow the numeric values of the
// node types: type 0 prints "then", type 1 "com".
constexpr const char *type_names[] = {"then", "com",  "paren", "pipe", "list", "or",
                                      "and",  "for",  "do",    "case", "if",   "while",
                                      "until", "elif", "pat",  "brace", "async", "dot"};

void print_word(const char *w) {
    for (; *w; w++) {
        // A QESC with a character after it prints as a backslash, and that character is copied
        // without being examined. A QESC at the very end goes out as it is.
        if (*w == QESC && w[1]) {
            putchar('\\');
            w++;
        }
        putchar(*w);
    }
}

void print_tree(const tree_node *t) {
    if (!t) {
        fputs("-", stdout);
        return;
    }
    fputs(type_names[t->type], stdout);
    if (t->text) {
        putchar(':');
        print_word(t->text);
    }
    if (t->words) {
        putchar('[');
        for (char **w = t->words; *w; w++) {
            if (w != t->words) putchar(' ');
            print_word(*w);
        }
        putchar(']');
    }
    if (t->redirs) {
        putchar('<');
        for (redir_record **r = t->redirs; *r; r++) {
            if (r != t->redirs) putchar(' ');
            printf("%d", (*r)->fd);
            static constexpr char letters[] = "rhwaedc";
            // Bit b picks letter b, so flags 5 (bits 0 and 2) print "rw".
            for (int b = 0; b < 7; b++)
                if ((*r)->flags & (1 << b)) putchar(letters[b]);
            putchar(':');
            // A here-document's name is the path that print_heredocs opens, so the tree shows just
            // whether there is one.
            if ((*r)->flags & IO_HERE) fputs((*r)->name ? "<file>" : "<none>", stdout);
            else print_word((*r)->name);
        }
        putchar('>');
    }
    // A missing left child prints as "-", which keeps a lone right child, "(-,x)", apart from a
    // lone left one, "(x)".
    if (t->left || t->right) {
        putchar('(');
        print_tree(t->left);
        if (t->right) {
            putchar(',');
            print_tree(t->right);
        }
        putchar(')');
    }
}

// Prints the body of every here-document read for this line.
void print_heredocs() {
    for (heredoc_record *h = active_heredocs; h; h = h->next) {
        printf("  heredoc %s%s:", h->tag, h->expand ? "" : " (literal)");
        // Without a file the body stays empty. Newlines become "|" so that the body fits on one
        // output line.
        if (FILE *f = h->redir->name ? fopen(h->redir->name, "r") : nullptr) {
            int c;
            while ((c = fgetc(f)) != EOF) putchar(c == '\n' ? '|' : c == QESC ? '\\' : c);
            fclose(f);
        }
        putchar('\n');
    }
}

}  // namespace

int main() {
    static char block[ARENA_SIZE];
    arena_setup(block, sizeof block);
    input_reset();
    current_area = 1;
    ifs_var = lookup_var("IFS");
    set_var(ifs_var, " \t\n");
    ps1_var = lookup_var("PS1");
    ps2_var = lookup_var("PS2");
    path_var = lookup_var("PATH");
    home_var = lookup_var("HOME");
    interactive = 1;
    push_input_fd(0);
    for (;;) {
        pop_all_env_frames();
        reset_command_area();
        jmp_buf jb;
        // jb belongs to this pass of the loop, so the pointer is set again before parsing. A jump
        // through it makes setjmp return nonzero and takes the same path as a failed parse.
        failure_point = &jb;
        fflush(stdout);
        if (setjmp(jb) || parse_input()) {
            pop_all_env_frames();
            unlink_pending_heredocs();
            puts("error");
            continue;
        }
        print_tree(command_tree);
        putchar('\n');
        print_heredocs();
    }
}
