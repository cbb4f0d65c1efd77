// Cuts the character stream into the shell's tokens. Words keep their
// quotes and dollar forms as written; expansion applies them later.
#include <cstring>

#include "shell/shell.h"

namespace msh {

// A literal character takes two bytes (QESC and itself) but counts once
// against the limit, so the buffer has room for every character doubled.
char line_buffer[2 * LINE_SIZE];
char *const line_end = line_buffer + LINE_LIMIT;
// When nonzero, the next lex_token call returns this token instead of reading input.
int peek_token;
int at_command_start;
// Its meaning depends on the token: for TK_WORD the address of the saved text, for '<' and '>' the
// IO_ flags.
intptr_t token_value;
int io_unit = -1;
// Nonzero while a construct is open. read_char then reports the end of a file as 0 instead of
// moving on to the source below.
int multiline;
int syntax_errors;

namespace {
struct reserved_word {
    const char *name;
    int token;
};
constexpr reserved_word reserved_words[] = {
    {"for", TK_FOR},   {"case", TK_CASE}, {"esac", TK_ESAC}, {"while", TK_WHILE},
    {"do", TK_DO},     {"done", TK_DONE}, {"if", TK_IF},     {"in", TK_IN},
    {"then", TK_THEN}, {"else", TK_ELSE}, {"elif", TK_ELIF}, {"until", TK_UNTIL},
    {"fi", TK_FI},     {";;", TK_DSEMI},  {"||", TK_OR},     {"&&", TK_AND},
    {".", TK_DOT},     {"{", '{'},        {"}", '}'},        {nullptr, 0},
};
static_assert(sizeof reserved_words / sizeof reserved_words[0] == 20, "19 rows and the end row");

// Set by the first character that does not fit, so an overlong word gives one message; lex_token
// clears it for the next token.
bool word_overflow;

void store_word_char(int c) {
    if (!store_char(c) && !word_overflow) {
        word_overflow = true;
        shell_error("word too long");
    }
}

bool is_terminator(int c) {
    switch (c) {
    case ' ': case '\t': case ';': case '&': case '<': case '>': case '(': case ')':
    case '|': case '^': case '\n':
        return true;
    default:
        return false;
    }
}

// Stores the text together with both delimiters. An escaped closing character arrives with QUOTE
// added, differs from close and so does not end the loop.
int collect_quoted(int open, int close) {
    store_word_char(open);
    int c;
    multiline++;
    while ((c = get_char_escaped(close)) != close) {
        if (c == 0) {
            multiline--;
            unget_char(0);
            print_to_stderr("no closing ");
            char msg[2] = {static_cast<char>(close), 0};
            syntax_error_msg(msg);
        }
        if (c == '\n' && interactive && at_own_input()) current_prompt = ps2_var->value;
        store_word_char(c);
    }
    multiline--;
    store_word_char(close);
    return 0;
}

// Bodies start after the newline that ends the command line, so lex_token calls this on each
// newline it reads. They are read in list order, then the whole list goes in front of
// active_heredocs.
void read_pending_heredocs() {
    heredoc_record *list = pending_heredocs;
    if (!list) return;
    for (heredoc_record *h = list; h; h = h->next)
        read_heredoc_body(&h->redir->name, h->tag, h->expand ? 0 : '\'');
    heredoc_record *last = list;
    while (last->next) last = last->next;
    last->next = active_heredocs;
    active_heredocs = list;
    pending_heredocs = nullptr;
}

// c is the '<' or '>' already read. ">>" sets the append flag, ">&" uses up the '&' and adds
// IO_DUP, "<>" is a syntax error, and any other character that follows is pushed back.
int redirection_operator(int c) {
    int d = get_char_escaped(0);
    if (d == '<' || d == '>') {
        if (d != c) syntax_error();
        token_value = c == '<' ? IO_HERE : IO_WRITE | IO_APPEND;
        d = get_char_escaped(0);
    } else {
        token_value = c == '<' ? IO_READ : IO_WRITE;
    }
    if (d == '&' && token_value != IO_HERE) {
        token_value |= IO_DUP;
        return c;
    }
    unget_char(d);
    return c;
}
}  // namespace

namespace {
// Characters counted below counted_end, a position reached by storing; NULL
// once something was stored below the limit, where no count is needed.
const char *counted_end;
int counted_chars;
}  // namespace

bool line_full(const char *p) {
    if (p < line_end) {
        counted_end = nullptr;
        return false;
    }
    if (p >= line_buffer + sizeof line_buffer - 16) return true;
    if (!counted_end || counted_end > p) {
        counted_end = line_buffer;
        counted_chars = 0;
    }
    while (counted_end < p) {
        counted_end += *counted_end == QESC ? 2 : 1;
        counted_chars++;
    }
    return counted_chars >= LINE_LIMIT;
}

bool store_char(int c) {
    char *&p = current_env.line_ptr;
    if (p < line_end) counted_end = nullptr;
    else if (line_full(p)) return false;
    if ((c & QUOTE) || static_cast<char>(c) == QESC) *p++ = QESC;
    *p++ = static_cast<char>(c);
    return true;
}

int lookup_reserved_word(const char *s) {
    for (const reserved_word *r = reserved_words; r->name; r++)
        if (strcmp(r->name, s) == 0) return r->token;
    return 0;
}

int lex_token(int cont) {
    if (peek_token) {
        int t = peek_token;
        peek_token = 0;
        if (t == '\n') at_command_start = 1;
        return t;
    }
    int may_be_reserved = at_command_start;
    at_command_start = 0;
    current_env.line_ptr = line_buffer;
    line_buffer[sizeof line_buffer - 1] = 0;
    token_value = 0;
    word_overflow = false;
    int c;
    for (;;) {
        while ((c = get_char_escaped(0)) == ' ' || c == '\t') {
        }
        switch (c) {
        case 0:
            return 0;
        case '#':
            while ((c = read_char()) != 0 && c != '\n') {
            }
            unget_char(c);
            continue;
        case '(': case ')':
            at_command_start = 1;
            return c;
        case '&': case ';': case '|': {
            at_command_start = 1;
            int d = get_char_escaped(0);
            if (d > 0 && d < QUOTE) {
                char two[3] = {static_cast<char>(c), static_cast<char>(d), 0};
                int t = lookup_reserved_word(two);
                if (t == TK_AND || t == TK_OR || t == TK_DSEMI) return t;
            }
            unget_char(d);
            return c;
        }
        case '^':
            at_command_start = 1;
            return '|';
        case '\n':
            read_pending_heredocs();
            at_command_start = 1;
            if (multiline || cont) {
                if (interactive && at_own_input()) current_prompt = ps2_var->value;
                if (cont) continue;
            }
            return '\n';
        case '<': case '>':
            return redirection_operator(c);
        default:
            break;
        }
        break;
    }
    if (c >= '0' && c <= '9') {
        int d = get_char_escaped(0);
        if (d == '<' || d == '>') {
            io_unit = c - '0';
            return redirection_operator(d);
        }
        store_word_char(c);
        c = d;
    }
    for (;;) {
        if (c == '"' || c == '\'' || c == '`') {
            collect_quoted(c, c);
        } else if (c == '$') {
            store_word_char('$');
            c = get_char_escaped(0);
            if (c != '{') continue;
            collect_quoted('{', '}');
        } else if (c == 0 || is_terminator(c)) {
            unget_char(c);
            break;
        } else {
            store_word_char(c);
        }
        c = get_char_escaped(0);
    }
    *current_env.line_ptr = 0;
    if (may_be_reserved) {
        if (int t = lookup_reserved_word(line_buffer)) {
            at_command_start = 1;
            return t;
        }
    }
    token_value = reinterpret_cast<intptr_t>(save_string(line_buffer, current_area));
    return TK_WORD;
}

void syntax_error_msg(const char *msg) {
    static bool discarding;
    syntax_errors++;
    // Skipping the line below calls lex_token, which can run into an error of its own. The flag
    // makes that inner call report and fail at once instead of skipping again.
    if (discarding) {
        discarding = false;
    } else if (interactive && at_own_input()) {
        discarding = true;
        multiline = 0;
        peek_token = 0;
        while (!input_finished() && lex_token(0) != '\n') {
        }
        discarding = false;
    }
    shell_error(msg);
    shell_fail();
}

void syntax_error() { syntax_error_msg("syntax error"); }

}  // namespace msh
