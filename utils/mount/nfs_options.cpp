#include "utils/mount/nfs_options.h"

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/alloc.h"
#include "lib/messages.h"

namespace {

// A whole decimal number within [low, high].
bool number_in_range(const char *text, long long low, long long high, int *value)
{
    if (*text < '0' || *text > '9')
        return false;
    char *end;
    errno = 0;
    long long v = strtoll(text, &end, 10);
    if (*end || errno == ERANGE || v < low || v > high)
        return false;
    *value = static_cast<int>(v);
    return true;
}

struct number_option {
    const char *name;
    int32_t nfs_mount_record::*field; // null: a setting, below
    int nfs_settings::*setting;
    long long low, high;
};

// The kernel takes at most 1 MiB per read or write; time-outs are in
// tenths of a second (ten minutes at most), attribute times in seconds.
constexpr number_option number_options[] = {
    {"rsize", &nfs_mount_record::rsize, nullptr, 0, 1048576},
    {"wsize", &nfs_mount_record::wsize, nullptr, 0, 1048576},
    {"timeo", &nfs_mount_record::timeo, nullptr, 0, 6000},
    {"retrans", &nfs_mount_record::retrans, nullptr, 0, 65535},
    {"acregmin", &nfs_mount_record::acregmin, nullptr, 0, INT32_MAX},
    {"acregmax", &nfs_mount_record::acregmax, nullptr, 0, INT32_MAX},
    {"acdirmin", &nfs_mount_record::acdirmin, nullptr, 0, INT32_MAX},
    {"acdirmax", &nfs_mount_record::acdirmax, nullptr, 0, INT32_MAX},
    {"actimeo", nullptr, nullptr, 0, INT32_MAX},
    {"retry", nullptr, &nfs_settings::retry, 0, INT32_MAX / 60},
    {"port", nullptr, &nfs_settings::port, 0, 65535},
    {"mountport", nullptr, &nfs_settings::mountport, 0, 65535},
    {"mountprog", nullptr, &nfs_settings::mountprog, 1, INT32_MAX},
    {"mountvers", nullptr, &nfs_settings::mountvers, 0, INT32_MAX},
    {"nfsprog", nullptr, &nfs_settings::nfsprog, 1, INT32_MAX},
    {"nfsvers", nullptr, &nfs_settings::nfsvers, 0, INT32_MAX},
    {"vers", nullptr, &nfs_settings::nfsvers, 0, INT32_MAX},
    {"namlen", &nfs_mount_record::namlen, nullptr, 1, 255},
};

const number_option *find_number_option(const char *name)
{
    for (const number_option &o : number_options)
        if (strcmp(name, o.name) == 0)
            return &o;
    return nullptr;
}

bool bad_value(const char *name, const char *value)
{
    om_error_msg("bad value for NFS option %s: %s", name, value);
    return false;
}

bool parse_text_option(const char *word, const char *value_text, nfs_settings &s)
{
    if (strcmp(word, "mounthost") == 0) {
        free(s.mounthost);
        s.mounthost = om_xstrndup(value_text, strcspn(value_text, " \t\n\r,"));
        // A text that begins with a digit is an address, and a whole one.
        s.mounthost_numeric = s.mounthost[0] >= '0' && s.mounthost[0] <= '9';
        if (s.mounthost_numeric && inet_pton(AF_INET, s.mounthost, &s.mounthost_address) != 1)
            return bad_value(word, value_text);
    } else if (strcmp(word, "proto") == 0) {
        if (strncmp(value_text, "tcp", 3) == 0)
            s.tcp = true;
        else if (strncmp(value_text, "udp", 3) == 0)
            s.tcp = false;
        else
            printf("Warning: Unrecognized proto= option.\n");
    } else if (strcmp(word, "addr") != 0) {
        printf("unknown nfs mount parameter: %s=%d\n", word, atoi(value_text));
        return false;
    }
    return true;
}

bool parse_flag_option(char *word, nfs_settings &s, int record_version)
{
    bool val = true;
    const char *name = word;
    if (strncmp(name, "no", 2) == 0) {
        val = false;
        name += 2;
    }
    if (strcmp(name, "bg") == 0) s.bg = val;
    else if (strcmp(name, "fg") == 0) s.bg = !val;
    else if (strcmp(name, "soft") == 0) s.soft = val;
    else if (strcmp(name, "hard") == 0) s.soft = !val;
    else if (strcmp(name, "intr") == 0) s.intr = val;
    else if (strcmp(name, "posix") == 0) s.posix = val;
    else if (strcmp(name, "cto") == 0) s.nocto = !val;
    else if (strcmp(name, "ac") == 0) s.noac = !val;
    else if (strcmp(name, "tcp") == 0) s.tcp = val;
    else if (strcmp(name, "udp") == 0) s.tcp = !val;
    else if (strcmp(name, "lock") == 0) {
        if (record_version >= 3)
            s.nolock = !val;
        else
            printf("Warning: option nolock is not supported.\n");
    } else {
        printf("unknown nfs mount option: %s%s\n", val ? "" : "no", name);
        return false;
    }
    return true;
}

} // namespace

void nfs_record_defaults(nfs_mount_record &rec)
{
    rec = nfs_mount_record{};
    rec.retrans = 3;
    rec.acregmin = 3;
    rec.acregmax = 60;
    rec.acdirmin = 30;
    rec.acdirmax = 60;
    rec.namlen = 255;
}

bool parse_nfs_options(char *text, nfs_settings &s, nfs_mount_record &rec, int record_version)
{
    char *saved = nullptr;
    for (char *word = strtok_r(text, ",", &saved); word; word = strtok_r(nullptr, ",", &saved)) {
        char *eq = strchr(word, '=');
        if (!eq) {
            if (!parse_flag_option(word, s, record_version))
                return false;
            continue;
        }
        *eq = '\0';
        const char *value_text = eq + 1;
        const number_option *o = find_number_option(word);
        if (!o) {
            if (!parse_text_option(word, value_text, s))
                return false;
            continue;
        }
        int value;
        if (!number_in_range(value_text, o->low, o->high, &value))
            return bad_value(word, value_text);
        if (o->field == &nfs_mount_record::namlen && record_version < 2)
            printf("Warning: Option namlen is not supported.\n");
        else if (o->field)
            rec.*o->field = value;
        else if (o->setting)
            s.*o->setting = value;
        else // actimeo
            rec.acregmin = rec.acregmax = rec.acdirmin = rec.acdirmax = value;
    }
    return true;
}
