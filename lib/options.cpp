/*
 * Turns command-line options into a bit mask in which the first letter of the option string is bit
 * 0, the next bit 1, and so on. om_getopt_ulflags builds one rule per letter, lets
 * om_opt_complementaly add side effects between letters, then runs getopt_long and applies the
 * rules in command-line order. Both globals must therefore be set before the call.
 */
#include "lib/options.h"

#include <cstdarg>
#include <cstring>

#include "lib/alloc.h"
#include "lib/messages.h"

const char *om_opt_complementaly;

namespace {
const struct option no_long_options[] = {{nullptr, 0, nullptr, 0}};
}
const struct option *om_applet_long_options = no_long_options;

namespace {

struct option_rule {
    char opt_char;
    unsigned char collects_list;
    uint32_t sets_bits;
    uint32_t clears_bits;
    uint32_t conflicts_with;
    void *arg_slot;
};

option_rule *find_rule(option_rule *rules, int c)
{
    for (option_rule *r = rules; r->opt_char; ++r)
        if (r->opt_char == c)
            return r;
    return nullptr;
}

// Groups are separated by ':' and start with the letter they apply to. Later letters are added to
// its set bits, after '-' to its clear bits and after '~' to its conflicts; '*' makes its values
// collect in a list. In "a-b:c~d", option a clears b, and c conflicts with d.
void apply_rules(option_rule *rules, const char *text)
{
    while (*text) {
        option_rule *target = find_rule(rules, static_cast<unsigned char>(*text));
        enum { set, clear, conflict } mode = set;
        if (*text != ':')
            ++text;
        for (; *text && *text != ':'; ++text) {
            if (*text == '-') {
                mode = clear;
            } else if (*text == '~') {
                mode = conflict;
            } else if (*text == '*') {
                if (target)
                    ++target->collects_list;
            } else if (option_rule *other = find_rule(rules, static_cast<unsigned char>(*text));
                       other && target) {
                uint32_t bits = other->sets_bits;
                if (mode == set)
                    target->sets_bits |= bits;
                else if (mode == clear)
                    target->clears_bits |= bits;
                else
                    target->conflicts_with |= bits;
            }
        }
        if (*text == ':')
            ++text;
    }
}

} // namespace

uint32_t om_getopt_ulflags(int argc, char **argv, const char *option_string, ...)
{
    // At most 32 options are stored, so the last entry stays zero and ends find_rule's search.
    option_rule rules[33] = {};
    const char *s = option_string;
    if (*s == '+' || *s == '-')
        ++s;

    va_list args;
    va_start(args, option_string);
    int count = 0;
    while (*s) {
        char c = *s++;
        bool takes_value = *s == ':';
        while (*s == ':')
            ++s;
        if (c == ':' || count == 32)
            continue;
        option_rule &r = rules[count];
        r.opt_char = c;
        r.sets_bits = 1u << count;
        // Each option with a value consumes one pointer argument, in option-string order: a char
        // **, or an llist_node ** if a '*' rule applies.
        r.arg_slot = takes_value ? va_arg(args, void *) : nullptr;
        ++count;
    }
    va_end(args);

    if (om_opt_complementaly)
        apply_rules(rules, om_opt_complementaly);

    uint32_t mask = 0;
    int c;
    while ((c = getopt_long(argc, argv, option_string, om_applet_long_options, nullptr)) > 0) {
        option_rule *r = find_rule(rules, c);
        if (!r)
            om_show_usage();
        // Only options already seen count: with "c~d", d before c sets bit 31, but c before d does
        // not unless d has a rule too.
        if (mask & r->conflicts_with)
            mask |= 1u << 31;
        // Order matters: with "a-b" and the letters "ab", -b -a leaves 1, while -a -b leaves 3.
        mask = (mask & ~r->clears_bits) | r->sets_bits;
        if (r->arg_slot) {
            if (r->collects_list) {
                // The current head is read, so the caller must initialise it.
                auto **head = static_cast<llist_node **>(r->arg_slot);
                *head = llist_add_to(*head, optarg);
            } else {
                *static_cast<char **>(r->arg_slot) = optarg;
            }
        }
    }
    return mask;
}
