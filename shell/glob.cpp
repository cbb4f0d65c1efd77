// Pattern matching and file name generation. Patterns are stored words:
// QESC before a byte makes it literal.
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <sys/stat.h>

#include "shell/shell.h"

namespace msh {

namespace {

// One decoded step of a pattern. Callers advance by len, so an escape and its byte stay together;
// len is 0 only at the NUL that ends the pattern.
struct pattern_char {
    int c;        // the byte
    bool quoted;  // literal, never special
    int len;      // bytes it takes in the pattern
};

// QESC and '*' give {'*', true, 2}, a bare '*' gives {'*', false, 1}. A QESC that is the last byte
// has nothing to protect and stands for itself. Bytes pass through unsigned char so that values
// above 127 compare equal to the subject byte and order correctly in ranges.
pattern_char pattern_at(const char *p) {
    if (*p == QESC && p[1]) return {static_cast<unsigned char>(p[1]), true, 2};
    return {static_cast<unsigned char>(*p), false, *p ? 1 : 0};
}

// Matches one bracket expression at p (just after '[') against sc; returns
// the pattern position after ']' or NULL when it does not match or is open.
const char *match_bracket(const char *p, int sc) {
    bool invert = false;
    pattern_char pc = pattern_at(p);
    if (pc.c == '!' && !pc.quoted) {
        invert = true;
        p += pc.len;
    }
    bool found = false;
    // A ']' in first place, also right after '!', is an ordinary member: "[]a]" matches ']' or
    // 'a'.
    bool first = true;
    for (;;) {
        pc = pattern_at(p);
        if (!pc.len) return nullptr;
        if (pc.c == ']' && !pc.quoted && !first) break;
        first = false;
        p += pc.len;
        pattern_char dash = pattern_at(p);
        // At the end of the pattern hi just repeats dash with len 0, so nothing past the NUL is
        // read.
        pattern_char hi = dash.len ? pattern_at(p + dash.len) : dash;
        // A '-' makes a range only when a member follows it. In "[a-c]" with sc 'b', 'a' <= 'b' <=
        // 'c' holds and both '-' and 'c' are skipped; in "[a-]" the '-' is left for the next round
        // as a plain member.
        if (dash.c == '-' && !dash.quoted && hi.len && !(hi.c == ']' && !hi.quoted)) {
            if (pc.c <= sc && sc <= hi.c) found = true;
            p += dash.len + hi.len;
        } else if (pc.c == sc) {
            found = true;
        }
    }
    return found != invert ? p + 1 : nullptr;
}

int compare_names(const void *a, const void *b) {
    return strcmp(*static_cast<char *const *>(a), *static_cast<char *const *>(b));
}

// Only c has to end in a NUL; a and b are taken by length. Copying cn + 1 bytes of c also ends the
// result.
char *join3(const char *a, size_t an, const char *b, size_t bn, const char *c) {
    size_t cn = strlen(c);
    auto *r = static_cast<char *>(alloc_string_space(static_cast<unsigned>(an + bn + cn + 1)));
    memcpy(r, a, an);
    memcpy(r + an, b, bn);
    memcpy(r + an + bn, c, cn + 1);
    return r;
}

// Expands the path component of u that holds its first pattern character.
void expand_component(char *u, word_block **next) {
    const char *q = u;
    for (; *q; q++) {
        if (*q == QESC && q[1]) {
            q++;
            continue;
        }
        if (strchr("[?*", *q)) break;
    }
    const char *comp = q;
    while (comp > u && comp[-1] != '/') comp--;
    size_t prefix_len = static_cast<size_t>(comp - u);
    // The added "." makes an empty prefix name the current directory, and turns "/" into "/.".
    char *dir = join3(u, prefix_len, ".", 1, "");
    strip_quote_bits(dir);
    const char *rest = strchr(comp, '/');
    if (!rest) rest = comp + strlen(comp);
    size_t pat_len = static_cast<size_t>(rest - comp);
    char *pattern = join3(comp, pat_len, "", 0, "");
    bool rest_plain = *rest && !has_pattern_char(rest);
    DIR *d = opendir(dir);
    if (d) {
        // Names with a leading dot are offered only when the pattern itself starts with a dot,
        // quoted or not.
        bool dot_pattern = pattern_at(pattern).c == '.';
        while (struct dirent *e = readdir(d)) {
            char name[256];
            strncpy(name, e->d_name, 255);
            name[255] = 0;
            if (name[0] == '.' && !dot_pattern) continue;
            if (!pattern_match(name, pattern)) continue;
            // Pattern characters and escape bytes of a name stay literal.
            char coded[512];
            // At worst all 255 bytes of a name need an escape, and 510 bytes plus the NUL still
            // fit.
            size_t n = 0;
            for (const char *p = name; *p; p++) {
                if (strchr("[?*", *p) || *p == QESC) coded[n++] = QESC;
                coded[n++] = *p;
            }
            coded[n] = 0;
            char *path = join3(u, prefix_len, coded, n, rest);
            // The listing proves only that this component exists, so literal components after it
            // are checked with stat. The marks are stripped from a copy, because path must keep
            // them for later passes.
            if (rest_plain) {
                char *plain = save_string(path, current_area);
                struct stat st;
                bool exists = stat(strip_quote_bits(plain), &st) == 0;
                free_cell(plain);
                if (!exists) {
                    free_cell(path);
                    continue;
                }
            }
            *next = add_word(path, *next);
        }
        closedir(d);
    }
    free_cell(dir);
    free_cell(pattern);
}

}  // namespace

bool has_pattern_char(const char *w) {
    for (; *w; w++) {
        if (*w == QESC && w[1]) {
            w++;
            continue;
        }
        if (strchr("[?*", *w)) return true;
    }
    return false;
}

int pattern_match(const char *s, const char *p) {
    if (!s) return 0;
    // Iterative: on a mismatch go back to the last '*' and let it take one
    // more subject character, so no pattern costs more than |s| x |p| steps.
    const char *star_p = nullptr, *star_s = nullptr;
    for (;;) {
        pattern_char pc = pattern_at(p);
        int sc = static_cast<unsigned char>(*s);
        if (pc.len && pc.c == '*' && !pc.quoted) {
            while (pattern_at(p).c == '*' && !pattern_at(p).quoted) p++;
            if (!*p) return 1;
            // The star has taken nothing yet. For "*ab" against "aab", 'b' fails on the second
            // 'a'; star_s moves on by one, the pattern restarts after the star, and "ab" matches.
            star_p = p;
            star_s = s;
            continue;
        }
        const char *np = nullptr;
        if (!pc.len) {
            if (!sc) return 1;
        } else if (sc) {
            if (pc.c == '?' && !pc.quoted) np = p + 1;
            else if (pc.c == '[' && !pc.quoted) np = match_bracket(p + 1, sc);
            else if (pc.c == sc) np = p + pc.len;
        }
        if (np) {
            p = np;
            s++;
            continue;
        }
        // Without an earlier star, or with the subject used up by it, there is no other way left
        // to match.
        if (!star_p || !*star_s) return 0;
        s = ++star_s;
        p = star_p;
    }
}

void generate_file_names(char *w, word_block **out) {
    // Keep the mark only where it protects a pattern character.
    char *o = w;
    for (const char *p = w; *p; p++) {
        if (*p == QESC && p[1]) {
            if (strchr("[?*", p[1]) || p[1] == QESC) *o++ = QESC;
            p++;
        }
        *o++ = *p;
    }
    *o = 0;
    if (!has_pattern_char(w)) {
        *out = add_word(strip_quote_bits(w), *out);
        return;
    }
    word_block *current = add_word(save_string(w, current_area), nullptr);
    // Each pass expands one component of every word that still has a pattern. It comes to an end
    // because matched names go in with their pattern characters escaped.
    for (;;) {
        bool more = false;
        for (int i = 0; i < current->count; i++)
            if (has_pattern_char(current->words[i])) more = true;
        if (!more) break;
        word_block *next = new_word_block(current->count * 2 > 0 ? current->count * 2 : 1);
        for (int i = 0; i < current->count; i++) {
            char *u = current->words[i];
            if (has_pattern_char(u)) expand_component(u, &next);
            else next = add_word(save_string(u, current_area), next);
            free_cell(u);
        }
        free_cell(current);
        current = next;
    }
    // The marks go before sorting, so that the order is that of the real names.
    for (int i = 0; i < current->count; i++) strip_quote_bits(current->words[i]);
    qsort(current->words, current->count, sizeof(char *), compare_names);
    // A pattern without matches is passed on as the word itself.
    if (current->count == 0) {
        *out = add_word(strip_quote_bits(w), *out);
    } else {
        for (int i = 0; i < current->count; i++) *out = add_word(current->words[i], *out);
    }
    free_cell(current);
}

}  // namespace msh
