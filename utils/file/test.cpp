// test and [: a conditional expression over the argument words, answered by
// the exit status (0 true, 1 false). A recursive-descent parser with one word
// of look-ahead, driven by the operator table.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "core/applets.h"
#include "lib/libom.h"

namespace {

enum test_kind : uint16_t { unary, binary, negation, logical, parenthesis };

struct test_operator {
    const char *text;
    uint16_t code;
    uint16_t kind;
};

enum : uint16_t {
    op_end = 0, op_r = 1, op_w, op_x, op_e, op_f, op_d, op_c, op_b, op_p, op_S, op_h, op_s, op_t,
    op_u, op_g, op_k, op_nt, op_ot, op_ef, op_O, op_G, op_z, op_n, op_eq_str, op_ne_str, op_lt_str,
    op_gt_str, op_eq, op_ne, op_ge, op_gt, op_le, op_lt, op_not, op_and, op_or, op_open, op_close,
    op_operand
};

constexpr test_operator test_operators[] = {
    {"-r", op_r, unary},   {"-w", op_w, unary},   {"-x", op_x, unary},   {"-e", op_e, unary},
    {"-f", op_f, unary},   {"-d", op_d, unary},   {"-c", op_c, unary},   {"-b", op_b, unary},
    {"-p", op_p, unary},   {"-u", op_u, unary},   {"-g", op_g, unary},   {"-k", op_k, unary},
    {"-s", op_s, unary},   {"-t", op_t, unary},   {"-z", op_z, unary},   {"-n", op_n, unary},
    {"-h", op_h, unary},   {"-O", op_O, unary},   {"-G", op_G, unary},   {"-L", op_h, unary},
    {"-S", op_S, unary},   {"=", op_eq_str, binary}, {"!=", op_ne_str, binary},
    {"<", op_lt_str, binary}, {">", op_gt_str, binary}, {"-eq", op_eq, binary},
    {"-ne", op_ne, binary}, {"-ge", op_ge, binary}, {"-gt", op_gt, binary},
    {"-le", op_le, binary}, {"-lt", op_lt, binary}, {"-nt", op_nt, binary},
    {"-ot", op_ot, binary}, {"-ef", op_ef, binary}, {"!", op_not, negation},
    {"-a", op_and, logical}, {"-o", op_or, logical}, {"(", op_open, parenthesis},
    {")", op_close, parenthesis}, {nullptr, 0, 0},
};
static_assert(op_operand == 39 && op_close == 38 && op_S == 10 && op_z == 22);

char **test_current_word;
const test_operator *test_current_op;
int test_group_count;
gid_t *test_group_list;

int test_lex(const char *word)
{
    test_current_op = nullptr;
    if (!word)
        return op_end;
    for (const test_operator *row = test_operators; row->text; ++row)
        if (!strcmp(word, row->text)) {
            test_current_op = row;
            return row->code;
        }
    return op_operand;
}

bool is_binary(const char *word)
{
    return test_lex(word) != op_operand && test_current_op && test_current_op->kind == binary;
}

[[noreturn]] void test_syntax_error(const char *op, const char *message)
{
    if (op && *op)
        om_error_msg_and_die("%s: %s", op, message);
    om_error_msg_and_die("%s", message);
}

long test_parse_int(const char *word)
{
    char *end;
    errno = 0;
    long value = strtol(word, &end, 10);
    if (errno)
        om_error_msg_and_die("%s: out of range", word);
    if (*om_skip_whitespace(end))
        om_error_msg_and_die("%s: bad number", word);
    return value;
}

bool in_supplementary_groups(gid_t gid)
{
    if (test_group_count == 0) {
        int n = getgroups(0, nullptr);
        if (n <= 0)
            return false;
        size_t bytes = sizeof(gid_t) * static_cast<size_t>(n);
        test_group_list = static_cast<gid_t *>(xrealloc(test_group_list, bytes));
        test_group_count = getgroups(n, test_group_list);
        if (test_group_count < 0)
            test_group_count = 0;
    }
    for (int i = 0; i < test_group_count; ++i)
        if (test_group_list[i] == gid)
            return true;
    return false;
}

int test_access_check(const char *path, int mode)
{
    uid_t euid = geteuid();
    struct stat st;
    if (stat(path, &st))
        return -1;
    if (euid == 0) {
        if (mode != 1)
            return 0;
        if (st.st_mode & 0111)
            return 0;
    }
    unsigned bits = static_cast<unsigned>(mode);
    if (st.st_uid == euid)
        bits <<= 6;
    else if (st.st_gid == getgid() || st.st_gid == getegid() || in_supplementary_groups(st.st_gid))
        bits <<= 3;
    return (st.st_mode & bits) ? 0 : -1;
}

int test_binary_op()
{
    const char *left = *test_current_word;
    const char *op_text = *++test_current_word;
    test_lex(op_text);
    int code = test_current_op->code;
    const char *right = *++test_current_word;
    if (!right)
        test_syntax_error(op_text, "argument expected");
    switch (code) {
    case op_eq_str: return strcmp(left, right) == 0;
    case op_ne_str: return strcmp(left, right) != 0;
    case op_lt_str: return strcmp(left, right) < 0;
    case op_gt_str: return strcmp(left, right) > 0;
    case op_nt:
    case op_ot:
    case op_ef: {
        struct stat a, b;
        if (stat(left, &a) || stat(right, &b))
            return 0;
        if (code == op_nt)
            return a.st_mtime > b.st_mtime;
        if (code == op_ot)
            return a.st_mtime < b.st_mtime;
        return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
    }
    }
    long l = test_parse_int(left);
    long r = test_parse_int(right);
    switch (code) {
    case op_eq: return l == r;
    case op_ne: return l != r;
    case op_ge: return l >= r;
    case op_gt: return l > r;
    case op_le: return l <= r;
    default: return l < r;
    }
}

int file_test(int code, const char *path)
{
    struct stat st;
    if (code == op_h)
        return lstat(path, &st) == 0 && S_ISLNK(st.st_mode);
    if (stat(path, &st))
        return 0;
    switch (code) {
    case op_r: return test_access_check(path, 4) == 0;
    case op_w: return test_access_check(path, 2) == 0;
    case op_x: return test_access_check(path, 1) == 0;
    case op_e: return 1;
    case op_f: return S_ISREG(st.st_mode);
    case op_d: return S_ISDIR(st.st_mode);
    case op_c: return S_ISCHR(st.st_mode);
    case op_b: return S_ISBLK(st.st_mode);
    case op_p: return S_ISFIFO(st.st_mode);
    case op_S: return S_ISSOCK(st.st_mode);
    case op_s: return st.st_size > 0;
    case op_u: return (st.st_mode & S_ISUID) != 0;
    case op_g: return (st.st_mode & S_ISGID) != 0;
    case op_k: return (st.st_mode & S_ISVTX) != 0;
    case op_O: return st.st_uid == geteuid();
    case op_G: return st.st_gid == getegid();
    }
    return 0;
}

int test_or_expr(int code);

int test_primary(int code)
{
    if (code == op_not)
        return !test_primary(test_lex(*++test_current_word));
    if (code == op_end)
        test_syntax_error(nullptr, "argument expected");
    if (code == op_open) {
        int result = test_or_expr(test_lex(*++test_current_word));
        if (test_lex(*++test_current_word) != op_close)
            test_syntax_error(nullptr, "closing paren expected");
        return result;
    }
    if (test_current_op && test_current_op->kind == unary) {
        const char *op_text = test_current_op->text;
        const char *operand = *++test_current_word;
        if (!operand)
            test_syntax_error(op_text, "argument expected");
        switch (code) {
        case op_z: return *operand == '\0';
        case op_n: return *operand != '\0';
        case op_t: return isatty(static_cast<int>(test_parse_int(operand)));
        }
        return file_test(code, operand);
    }
    if (test_current_word[1] && is_binary(test_current_word[1]))
        return test_binary_op();
    return **test_current_word != '\0';
}

int test_and_expr(int code)
{
    int left = test_primary(code);
    if (test_lex(*++test_current_word) == op_and) {
        int right = test_and_expr(test_lex(*++test_current_word));
        return right && left;
    }
    --test_current_word;
    return left;
}

int test_or_expr(int code)
{
    int left = test_and_expr(code);
    if (test_lex(*++test_current_word) == op_or) {
        int right = test_or_expr(test_lex(*++test_current_word));
        return right || left;
    }
    --test_current_word;
    return left;
}

} // namespace

int test_main(int argc, char **argv)
{
    if (!strcmp(om_applet_name, "[")) {
        if (strcmp(argv[argc - 1], "]"))
            om_error_msg_and_die("missing ]");
        argv[--argc] = nullptr;
    }
    char **args = argv + 1;
    int n = argc - 1;
    if (n == 0)
        return 1;
    if (n == 1)
        return *args[0] ? 0 : 1;
    bool first_is_not = !strcmp(args[0], "!");
    if (n == 2 && first_is_not)
        return *args[1] ? 1 : 0;
    if (n == 3 && !first_is_not && is_binary(args[1])) {
        test_current_word = args;
        return test_binary_op() ? 0 : 1;
    }
    if (n == 4 && first_is_not && is_binary(args[2])) {
        test_current_word = args + 1;
        return test_binary_op() ? 1 : 0;
    }
    test_current_word = args;
    int result = test_or_expr(test_lex(args[0]));
    if (test_current_word[1])
        test_syntax_error(test_current_word[1], "unknown operand");
    return result ? 0 : 1;
}
