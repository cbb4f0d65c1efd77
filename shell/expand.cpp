// Word expansion by reading: the word is pushed as a source, and every
// parameter or back-quoted command read pushes its text on top of it.
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <sys/wait.h>
#include <unistd.h>

#include "lib/alloc.h"
#include "lib/messages.h"
#include "shell/shell.h"

namespace msh {

namespace {

// Output of one command substitution; longer output is refused, not cut.
constexpr size_t SUBST_OUTPUT_MAX = 32768;

bool is_ifs(int c) {
    if (c <= 0 || c >= QUOTE) return false;
    for (const char *p = ifs_var->value; *p; p++)
        if (static_cast<unsigned char>(*p) == c) return true;
    return false;
}

// True while characters come from a value or from command output, where quotes and dollar signs
// are plain text. The test against input_base leaves out sources below the current expansion.
bool from_substitution() {
    io_source *s = current_env.input_top;
    return s >= current_env.input_base && (s->kind == SRC_PARAM || s->kind == SRC_SUBST);
}

void put(int c) {
    if (!store_char(c)) {
        expand_error++;
        shell_error("word too long");
    }
}

void push_string(const char *text, source_fn fn) {
    temp_arg.word = text;
    temp_arg.buf_id = -1;
    push_input_source(&temp_arg, fn);
}

// Runs the command text in a child whose standard output is the pipe.
[[noreturn]] void run_substituted_command(char *text, int out) {
    dup2(out, 1);
    close(out);
    interactive = 0;
    // The commands inside see every variable of the shell, exported or not.
    for (var_record *v = var_list; v; v = v->next)
        if (!is_unset(v) && name_start(static_cast<unsigned char>(*v->name))) var_mark_export(v);
    set_cell_area(text, 0);
    last_command_in_place = true;
    pop_all_env_frames();
    input_reset();
    push_string(text, src_line_string_char);
    for (;;) run_one_command();
}

int command_substitution(int quoted) {
    io_source *s = current_env.input_top;
    const char *start = s->source_arg->word;
    const char *p = start;
    while (*p && *p != '`') p += (*p == QESC && p[1]) ? 2 : 1;
    if (*p != '`') {
        expand_error++;
        shell_error("no closing `");
        return 0;
    }
    auto *text = static_cast<char *>(alloc_string_space(static_cast<unsigned>(p - start + 1)));
    char *t = text;
    for (const char *q = start; q < p; q++) {
        if (*q == QESC && q + 1 < p) q++;
        *t++ = *q;
    }
    *t = 0;
    s->source_arg->word = p + 1;
    int pv[2];
    if (open_pipe_pair(pv) < 0) return 0;
    pid_t pid = fork_child();
    if (pid < 0) {
        close_pipe_pair(pv);
        expand_error++;
        shell_error(om_msg_memory_exhausted);
        return 0;
    }
    if (pid == 0) {
        close(pv[0]);
        run_substituted_command(text, pv[1]);
    }
    close(pv[1]);
    static char output[SUBST_OUTPUT_MAX + 1];
    size_t n = 0;
    bool too_long = false;
    for (;;) {
        char chunk[512];
        ssize_t r = safe_read(pv[0], chunk, sizeof chunk);
        if (r <= 0) break;
        for (ssize_t i = 0; i < r; i++) {
            if (!chunk[i]) continue;
            if (n == SUBST_OUTPUT_MAX) too_long = true;
            else output[n++] = chunk[i];
        }
    }
    close(pv[0]);
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A command run in place of the child: its death is reported here, as
    // the child would have reported it.
    if (WIFSIGNALED(status)) report_signal_death(pid, pid, status);
    if (too_long) {
        expand_error++;
        shell_error("command output too long");
        return 0;
    }
    while (n && output[n - 1] == '\n') n--;
    output[n] = 0;
    push_string(save_string(output, current_area), quoted ? src_subst_char : src_subst_blank_char);
    return 1;
}

// Position of the first unquoted operator of a ${...} text after its first
// character, or NULL.
char *find_operator(char *name) {
    char *p = name;
    if (!*p) return nullptr;
    // The first character belongs to the name even if it looks like an operator: "?" has no
    // operator, "?-5" has "-".
    p += (*p == QESC && p[1]) ? 2 : 1;
    for (; *p; p++) {
        if (*p == QESC && p[1]) {
            p++;
            continue;
        }
        if (strchr("=-+?", *p)) return p;
    }
    return nullptr;
}

// Returns -1 when a source was pushed for the value, 0 on failure.
int parameter_expansion(int quoted) {
    char *s = current_env.line_ptr;
    int c = read_char();
    if (c != '{') {
        if (c & QUOTE || c == 0) {
            unget_char(c);
        } else {
            put(c);
            if (name_start(c)) {
                while (name_char(c = read_char()) && !(c & QUOTE)) {
                    if (!line_full(current_env.line_ptr)) put(c);
                }
                unget_char(c);
            }
        }
    } else {
        io_source *src = current_env.input_top;
        uint8_t kind = src->kind;
        src->kind = SRC_OTHER;
        while ((c = read_expanded_char('"', 0)) != 0 && c != '}' && c != '\n') {
            if (!line_full(current_env.line_ptr)) put(c);
        }
        if (current_env.input_top == src) src->kind = kind;
        if (c != '}') {
            expand_error++;
            shell_error("unclosed ${");
            return 0;
        }
    }
    if (line_full(current_env.line_ptr)) {
        expand_error++;
        shell_error("string in ${} too long");
        return 0;
    }
    *current_env.line_ptr = 0;
    char op = 0;
    char *operand = nullptr;
    if (char *o = find_operator(s)) {
        op = *o;
        *o = 0;
        operand = o + 1;
    }
    strip_quote_bits(s);
    if ((strcmp(s, "*") == 0 || strcmp(s, "@") == 0)) {
        if (pos_count >= 2) {
            current_env.line_ptr = s;
            temp_arg.wordlist = pos_params + 1;
            temp_arg.buf_id = -1;
            push_input_source(&temp_arg, quoted ? src_quoted_positional_char : src_positional_char);
            return -1;
        }
        s[0] = '1';
    }
    var_record *v = lookup_var(s);
    const char *val = v->value;
    bool encoded = false;  // val is operand text that keeps its literal marks
    if (val == unset_marker) {
        if (op == '=') {
            if (*s >= '0' && *s <= '9') {
                expand_error++;
                shell_error("cannot use ${...=...} with $n");
                return 0;
            }
            set_var(v, strip_quote_bits(save_string(operand, current_area)));
            val = v->value;
        } else if (op == '-') {
            val = save_string(operand, current_area);
            encoded = true;
        } else if (op == '?') {
            expand_error++;
            if (!*operand) {
                print_to_stderr("missing value for ");
                shell_error(s);
            } else {
                shell_error(strip_quote_bits(operand));
            }
            return 0;
        }
    } else if (op == '+') {
        val = save_string(operand, current_area);
        encoded = true;
    }
    if (opt('u') && val == unset_marker) {
        expand_error++;
        print_to_stderr("unset variable: ");
        shell_error(s);
        return 0;
    }
    current_env.line_ptr = s;
    if (encoded)
        push_string(val, quoted ? src_stored_quoted_char : src_stored_word_char);
    else
        push_string(val, quoted ? src_quoted_string_char : src_string_char);
    return -1;
}

// One word of the expansion at line_ptr; false when no word is left.
bool collect_word(int flags) {
    char *sp = current_env.line_ptr;
    // Stays true while the text so far could be the name in NAME=value. From the = on,
    // after_equals has substitutions read as quoted, so that A=$x stays one word even if x
    // contains blanks.
    bool scanning = flags & EXP_KEYWORDS;
    int after_equals = 0;
    int c;
    for (;;) {
    step1:
        c = read_expanded_char('"', after_equals);
        if (expand_error) return false;
        if (c == 0) {
            if (current_env.line_ptr == sp) return false;
            *current_env.line_ptr = 0;
            return true;
        }
        if ((c == '"' || c == '\'') && !from_substitution()) {
            scanning = false;
            int q = c;
            while ((c = read_expanded_char(q, 1)) != q && c != 0) {
                if (q == '\'' || (c != '$' && c != '`' && c != '"')) c |= QUOTE;
                put(c);
            }
            if (expand_error) return false;
            // Goes on to the second loop even if the quotes were empty, so "" yields an empty word
            // where no text at all yields none.
            break;
        }
        if ((flags & EXP_SPLIT) && is_ifs(c)) continue;
        unget_char(c);
        if (!name_start(c)) scanning = false;
        break;
    }
    for (;;) {
        c = read_expanded_char('"', after_equals);
        if (expand_error) return false;
        bool quote = (c == '"' || c == '\'') && !from_substitution();
        if (c == 0 || ((flags & EXP_SPLIT) && is_ifs(c)) || quote) {
            scanning = false;
            // A separator put back here is skipped at the start of the next call. A quote instead
            // continues the same word: a"b c"d is one word.
            unget_char(c);
            if (quote) goto step1;
            *current_env.line_ptr = 0;
            return true;
        }
        if (scanning) {
            if (c == '=') {
                after_equals = 1;
                scanning = false;
            } else if (!name_char(c)) {
                scanning = false;
            }
        }
        put(c);
    }
}

}  // namespace

bool needs_expansion(const char *word, int flags) {
    for (const char *p = word; *p; p++) {
        if (*p == QESC && p[1]) {
            p++;
            continue;
        }
        switch (*p) {
        case '$': case '`': case '\'': case '"':
            return true;
        case '[': case '*': case '?':
            if (flags & EXP_GLOB) return true;
            break;
        default:
            break;
        }
        if (is_ifs(static_cast<unsigned char>(*p))) return true;
    }
    return false;
}

// Works in place, as the text can only get shorter. A QESC at the very end has nothing to mark and
// is kept.
char *strip_quote_bits(char *s) {
    if (!s) return s;
    char *out = s;
    for (const char *p = s; *p; p++) {
        if (*p == QESC && p[1]) p++;
        *out++ = *p;
    }
    *out = 0;
    return s;
}

int read_expanded_char(int context, int quoted) {
    for (;;) {
        int c = get_char_escaped(context);
        // Substituted text is not expanded again: with x set to the text $y, $x yields the two
        // characters $y.
        if (from_substitution() || context == '\'') return c;
        if (c == '`') {
            // Only a word being expanded has command text after its back-quote.
            if (current_env.input_top->fn != src_stored_word_char) return c;
            if (!command_substitution(quoted)) return 0;
            current_env.input_top->kind = SRC_SUBST;
            continue;
        }
        if (c == '$') {
            if (parameter_expansion(quoted) == 0) return 0;
            current_env.input_top->kind = SRC_PARAM;
            continue;
        }
        return c;
    }
}

// Appends the words that one word expands to, possibly none or, with EXP_SPLIT, several. Returns 1
// on success and 0 on failure or for a null word; words added before a failure stay in the list.
int expand_word(char *word, word_block **out, int flags) {
    expand_error = 0;
    if (!word) return 0;
    if (!needs_expansion(word, flags)) {
        char *w = save_string(word, current_area);
        if (flags & EXP_TRIM) strip_quote_bits(w);
        *out = add_word(w, *out);
        return 1;
    }
    jmp_buf jb;
    pending_error_point = &jb;
    if (push_env_frame(setjmp(jb))) {
        expand_error++;
        return 0;
    }
    push_string(word, src_stored_word_char);
    // Makes reading stop at the end of the word instead of running on into the shell's own input.
    current_env.input_base = current_env.input_top;
    if (current_env.line_ptr > line_buffer + LINE_SIZE / 2) current_env.line_ptr = line_buffer;
    while (!expand_error) {
        char *start = current_env.line_ptr;
        if (!collect_word(flags)) break;
        current_env.line_ptr = start;
        char *w = save_string(start, current_area);
        if (flags & EXP_GLOB) {
            // The marks are left on here, so that a quoted * can be told from a pattern.
            generate_file_names(w, out);
        } else {
            if (flags & EXP_TRIM) strip_quote_bits(w);
            *out = add_word(w, *out);
        }
    }
    pop_env_frame();
    return !expand_error;
}

char **expand_words(char **words, int flags) {
    // The words of most commands are gathered here; more move into a cell,
    // and freeing ignores the local block.
    constexpr int LOCAL_WORDS = 16;
    alignas(word_block) char room[offsetof(word_block, words) + LOCAL_WORDS * sizeof(char *)];
    auto *b = reinterpret_cast<word_block *>(room);
    b->capacity = LOCAL_WORDS;
    b->count = 0;
    bool failed = false;
    char **w = words;
    for (; *w && is_assignment(*w); w++)
        if (!expand_word(*w, &b, flags & ~EXP_GLOB)) failed = true;
    if (opt('k'))
        for (char **k = w; *k; k++)
            if (is_assignment(*k) && !expand_word(*k, &b, flags & ~EXP_GLOB)) failed = true;
    b = add_word(nullptr, b);
    for (; *w; w++) {
        if (opt('k') && is_assignment(*w)) continue;
        if (!expand_word(*w, &b, flags & ~EXP_KEYWORDS)) failed = true;
    }
    b = add_word(nullptr, b);
    char **v = word_block_to_array(b);
    return failed ? nullptr : v;
}

char *expand_to_string(char *word, int flags) {
    // Room for the one word wanted: a second one moves the words into a
    // cell, and freeing ignores the local block.
    word_block one;
    one.capacity = 1;
    one.count = 0;
    word_block *b = &one;
    int ok = expand_word(word, &b, flags);
    static char empty[1];
    char *w = b->count ? b->words[0] : empty;
    free_cell(b);
    return ok ? w : nullptr;
}

}  // namespace msh
