// The "/proc" process scan and the lookups built on it.
#pragma once
#include <cstdint>

struct process_record {
    int32_t pid;
    char user_name[9];
    char state_text[4];
    uint32_t rss_kib;
    int32_t ppid;
    char *command_line;
    char command_name[16];
};

// Next process of the running scan in a static record, NULL at the end.
process_record *procps_scan(int with_command_line);
// Fills command_name, state_text, ppid and rss_kib from the text of
// "/proc/N/stat" (cut in place); false when the text has not that shape.
bool procps_parse_stat(char *text, process_record *record, unsigned page_size);
// Pids whose command name is name, then 0; or just -1. The caller frees it.
int32_t *find_pid_by_name(const char *name);

char *my_getpwuid(char *buffer, unsigned long uid, int size);
char *my_getug(char *buffer, const char *name, unsigned long id, int size, char letter);
