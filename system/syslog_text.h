// The text side of the logging programs: the facility and priority names,
// labels, cleaning a received datagram into lines, the kernel log's line
// prefixes and logger's priority words. No system calls.
#pragma once
#include <cstddef>

struct syslog_name {
    const char *name;
    int code;
};
// The system's name tables, ended by a row without name.
const syslog_name *syslog_facility_names();
const syslog_name *syslog_priority_names();

// The name of the first row with the code, or NULL.
const char *syslog_name_of(const syslog_name *table, int code);
// A leading digit: the number; else the row's code ignoring case; -1 if none.
int decode_name(const char *name, const syslog_name *table);

// "facility.severity", or "<priority>" when either name is unknown.
void syslog_make_label(int priority, char (&label)[20]);

constexpr size_t syslog_line_max = 1023;
using syslog_line_fn = void (*)(int priority, const char *line, void *user);
// Cuts the received bytes into messages (NUL-separated) and each into
// cleaned lines of at most syslog_line_max characters.
void syslog_split_datagram(const char *data, size_t length, syslog_line_fn emit, void *user);

// True when text begins with its own "Mmm dd hh:mm:ss " stamp.
bool syslog_has_stamp(const char *text);

// Kernel log text into lines: a "<n>" at a line's start gives its
// priority (default 6). A line without its newline yet waits for the next feed.
struct klog_lines {
    char line[4096];
    size_t length;
};
void klog_feed(klog_lines *state, const char *data, size_t length, syslog_line_fn emit, void *user);

// logger's -p text: the priority, or -1 (bad facility) / -2 (bad severity).
int logger_priority(const char *text);
