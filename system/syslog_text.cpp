// Names, labels and line cleaning shared by syslogd, klogd and logger.
#include <cstddef>
#define SYSLOG_NAMES
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wwrite-strings"
#include <syslog.h>
#pragma GCC diagnostic pop

#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "system/syslog_text.h"

namespace {

// Turns raw log bytes into pairs of priority and text line, handed one at a time to the caller's
// emit function, and translates between priority numbers and names. The name lookups walk tables
// copied once from the system header. A priority holds the severity in its low three bits and the
// facility in the bits above, so 13 is 8 (user) plus 5 (notice). The datagram splitter keeps
// nothing between calls, while the kernel log feed carries an unfinished line over in its state.
template <size_t N>
struct name_table {
    syslog_name rows[N + 1];
};

template <size_t N>
name_table<N> copy_table(const CODE (&codes)[N])
{
    // Zero-filling leaves the extra last row with a null name, which is where the lookups stop.
    name_table<N> table{};
    for (size_t i = 0; i < N; ++i)
        table.rows[i] = {codes[i].c_name, codes[i].c_val};
    return table;
}

// Copied on first use: a copy made at start would be written (and its pages
// faulted in) by every applet that starts.
template <size_t N>
const syslog_name *filled(name_table<N> &table, const CODE (&codes)[N])
{
    if (!table.rows[0].name)
        table = copy_table(codes);
    return table.rows;
}

decltype(copy_table(facilitynames)) facilities;
decltype(copy_table(prioritynames)) priorities;

const syslog_name *facility_rows() { return filled(facilities, facilitynames); }
const syslog_name *priority_rows() { return filled(priorities, prioritynames); }

// Reads up to text[15], so the caller must first know that 16 characters exist. Only the
// separators are tested, as in "Jan  1 00:00:00 ", not the letters or digits.
bool at_stamp_shape(const char *text)
{
    return text[3] == ' ' && text[6] == ' ' && text[9] == ':' && text[12] == ':' && text[15] == ' ';
}

constexpr int priority_max = 0x3FF;

// The digits of a "<n>" priority at text (at most length bytes): how many
// there are, and their value, which stops growing past the largest
// priority so that no count of digits can overflow it.
size_t read_priority_digits(const char *text, size_t length, int *value)
{
    size_t n = 0;
    *value = 0;
    for (; n < length && isdigit(static_cast<unsigned char>(text[n])); ++n)
        if (*value <= priority_max)
            *value = *value * 10 + (text[n] - '0');
    return n;
}

// Bytes 0x80-0x9F are the 8-bit forms of the controls: shown as M-^X so
// that no terminal takes them for a control sequence.
size_t escaped_width(unsigned char c)
{
    if (c < 0x20 && c != '\n')
        return 2;
    if (c >= 0x80 && c < 0xA0)
        return 4;
    return 1;
}

} // namespace

const syslog_name *syslog_facility_names() { return facility_rows(); }
const syslog_name *syslog_priority_names() { return priority_rows(); }

const char *syslog_name_of(const syslog_name *table, int code)
{
    for (; table->name; ++table)
        if (table->code == code)
            return table->name;
    return nullptr;
}

int decode_name(const char *name, const syslog_name *table)
{
    if (isdigit(static_cast<unsigned char>(*name)))
        return atoi(name);
    for (; table->name; ++table)
        if (strcasecmp(name, table->name) == 0)
            return table->code;
    return -1;
}

void syslog_make_label(int priority, char (&label)[20])
{
    const char *facility = syslog_name_of(facility_rows(), priority & 0x3F8);
    const char *severity = syslog_name_of(priority_rows(), priority & 7);
    if (facility && severity)
        snprintf(label, sizeof(label), "%s.%s", facility, severity);
    else
        snprintf(label, sizeof(label), "<%d>", priority);
}

void syslog_split_datagram(const char *data, size_t length, syslog_line_fn emit, void *user)
{
    size_t i = 0;
    while (i < length) {
        const size_t message_end = i + strnlen(data + i, length - i);
        bool first = true;
        // One message may give several lines; only its start may hold a priority.
        while (i < message_end || first) {
            int priority = 13;
            if (first && i < message_end && data[i] == '<') {
                ++i;
                i += read_priority_digits(data + i, message_end - i, &priority);
                if (i < message_end)
                    ++i; // the '>' (or whatever stands there)
                if (priority > priority_max)
                    priority = 13;
            }
            first = false;
            char line[syslog_line_max + 1];
            size_t used = 0;
            while (i < message_end) {
                unsigned char c = static_cast<unsigned char>(data[i]);
                size_t width = escaped_width(c);
                if (used + width > syslog_line_max)
                    break; // this character starts the next line
                if (c == '\n') {
                    line[used++] = ' ';
                } else if (width > 1) {
                    if (width == 4) {
                        line[used++] = 'M';
                        line[used++] = '-';
                    }
                    line[used++] = '^';
                    line[used++] = static_cast<char>((c & 0x7F) ^ 0x40);
                } else {
                    line[used++] = static_cast<char>(c);
                }
                ++i;
            }
            line[used] = '\0';
            emit(priority, line, user);
        }
        i = message_end + 1;
    }
}

bool syslog_has_stamp(const char *text)
{
    return strnlen(text, 16) >= 16 && at_stamp_shape(text);
}

void klog_feed(klog_lines *state, const char *data, size_t length, syslog_line_fn emit, void *user)
{
    for (size_t i = 0; i < length; ++i) {
        bool full = state->length == sizeof(state->line) - 1;
        if (data[i] != '\n' && !full) {
            state->line[state->length++] = data[i];
            continue;
        }
        state->line[state->length] = '\0';
        const char *text = state->line;
        int priority = 6;
        if (*text == '<') {
            ++text;
            text += read_priority_digits(text, state->length, &priority);
            if (*text == '>')
                ++text;
            if (priority > priority_max)
                priority = 6;
        }
        emit(priority, text, user);
        state->length = 0;
        if (full && data[i] != '\n')
            state->line[state->length++] = data[i]; // it did not fit: it starts the next line
    }
}

int logger_priority(const char *text)
{
    const char *dot = strchr(text, '.');
    int facility = 8; // user
    const char *severity_text = text;
    if (dot) {
        char name[64];
        size_t n = static_cast<size_t>(dot - text);
        if (n >= sizeof(name))
            n = sizeof(name) - 1;
        memcpy(name, text, n);
        name[n] = '\0';
        facility = decode_name(name, facility_rows());
        if (facility < 0)
            return -1;
        severity_text = dot + 1;
    }
    int severity = decode_name(severity_text, priority_rows());
    if (severity < 0)
        return -2;
    return (severity & 7) | (facility & 0x3F8);
}
