// Shell variables: one list of name=value records, positional and special
// parameters, and the environment handed to commands.
#include <cstring>

#include "shell/shell.h"

namespace msh {

var_record *var_list;
char unset_marker[1];
char **pos_params;
char **pos_vector;
int positional_loops;
int pos_count;
var_record *home_var, *path_var, *ifs_var, *ps1_var, *ps2_var, *status_var;

namespace {
var_record param_var;
char empty_text[1];

size_t name_length(const char *s) { return static_cast<size_t>(find_equals(s) - s); }

void print_name(const var_record *v) {
    char buf[128];
    size_t n = name_length(v->name);
    if (n >= sizeof buf) n = sizeof buf - 1;
    memcpy(buf, v->name, n);
    buf[n] = 0;
    print_to_stderr(buf);
}
}  // namespace

const char *find_equals(const char *s) {
    while (*s && *s != '=') s++;
    return s;
}

var_record *lookup_var(const char *name) {
    if (*name >= '0' && *name <= '9') {
        param_var.name = const_cast<char *>(name);
        param_var.status = VAR_READONLY;
        int n = 0;
        // The cap keeps the sum from overflowing: "12345" leaves the loop with n = 1234.
        for (const char *p = name; *p >= '0' && *p <= '9' && n < 1000; p++) n = n * 10 + (*p - '0');
        param_var.value = (n <= pos_count && pos_params) ? pos_params[n] : unset_marker;
        return &param_var;
    }
    for (var_record *v = var_list; v; v = v->next) {
        const char *a = v->name, *b = name;
        // Either side may carry a value: "PATH" matches the stored "PATH=/bin" because both sides
        // stop at the end of a name.
        while (*a == *b && *a && *a != '=') {
            a++;
            b++;
        }
        if ((*a == '=' || !*a) && (*b == '=' || !*b)) return v;
    }
    size_t len = name_length(name);
    auto *v = static_cast<var_record *>(getcell(sizeof(var_record)));
    auto *text = v ? static_cast<char *>(getcell(static_cast<unsigned>(len + 2))) : nullptr;
    if (!text) {
        free_cell(v);
        shell_error("out of string space");
        param_var.name = param_var.value = empty_text;
        return &param_var;
    }
    memcpy(text, name, len);
    text[len] = '=';
    text[len + 1] = 0;
    set_cell_area(v, 0);
    set_cell_area(text, 0);
    v->name = text;
    // Points at the marker, not at the empty text after '=', so unset and empty differ by address.
    v->value = unset_marker;
    v->status = VAR_OWN_TEXT;
    v->next = var_list;
    var_list = v;
    return v;
}

void set_var_value(var_record *v, const char *val, char *text) {
    if (v->status & VAR_READONLY) {
        print_name(v);
        shell_error(" is read-only");
        return;
    }
    char *old = v->name;
    bool owned = v->status & VAR_OWN_TEXT;
    // The same value again (a status, a loop's variable): the text stays.
    if (!text && owned && !is_unset(v) && strcmp(v->value, val) == 0) return;
    char *newval;
    if (!text) {
        size_t n = name_length(old);
        size_t vl = strlen(val);
        text = static_cast<char *>(getcell(static_cast<unsigned>(n + vl + 2)));
        if (!text) {
            shell_error("out of string space");
            return;
        }
        set_cell_area(text, 0);
        memcpy(text, old, n);
        text[n] = '=';
        memcpy(text + n + 1, val, vl + 1);
        newval = text + n + 1;
        v->status |= VAR_OWN_TEXT;
    } else {
        newval = const_cast<char *>(val);
    }
    if (owned && old != text) free_cell(old);
    v->name = text;
    v->value = newval;
}

void set_var(var_record *v, const char *val) { set_var_value(v, val, nullptr); }

int is_assignment(const char *word) {
    if (!name_start(static_cast<unsigned char>(*word))) return 0;
    for (const char *p = word + 1; *p; p++) {
        if (*p == '=') return 1;
        if (!name_char(static_cast<unsigned char>(*p))) return 0;
    }
    return 0;
}

int apply_assignment(char *word, int copy) { return assign_word(word, copy) != nullptr; }

var_record *assign_word(char *word, int copy) {
    if (!is_assignment(word)) return nullptr;
    var_record *v = lookup_var(word);
    char *val = const_cast<char *>(find_equals(word)) + 1;
    if (copy == 1) {
        set_var_value(v, val, nullptr);
    } else {
        bool was_readonly = v->status & VAR_READONLY;
        set_var_value(v, val, word);
        if (!was_readonly) v->status &= static_cast<uint8_t>(~VAR_OWN_TEXT);
    }
    return v;
}

void var_mark_export(var_record *v) { v->status |= VAR_EXPORT; }

void var_mark_readonly(var_record *v) {
    if (name_start(static_cast<unsigned char>(*v->name))) v->status |= VAR_READONLY;
}

char **make_environment(int all, word_block *b) {
    for (var_record *v = var_list; v; v = v->next)
        if (all || (v->status & VAR_EXPORT)) b = add_word(v->name, b);
    b = add_word(nullptr, b);
    return word_block_to_array(b);
}

int set_exit_status(int s) {
    exit_status = s;
    set_var(status_var ? status_var : lookup_var("?"), number_to_text(s));
    return s;
}

void set_dash_var() {
    // Room for 26 letters and the terminator; set_var copies the text, so a stack buffer will do.
    char text[27];
    int n = 0;
    for (int i = 0; i < 26; i++)
        if (option_flags[i]) text[n++] = static_cast<char>('a' + i);
    text[n] = 0;
    set_var(lookup_var("-"), text);
}

}  // namespace msh
