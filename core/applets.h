// The applet table and the dispatcher that runs a row by name.
#pragma once
#include <cstdint>

using applet_main_fn = int (*)(int argc, char **argv);

// One row binds a name to an entry and a policy. A null name marks the end row.
struct applet_entry {
    const char *name;
    applet_main_fn entry;
    uint32_t flags; // bits 24-27: set-uid policy
};

// Values of the four-bit policy field; OM_SUID_DROP is what zero flags mean.
enum : uint32_t {
    OM_SUID_DROP = 0,
    OM_SUID_KEEP = 1,
    OM_SUID_REQUIRE_ROOT = 2,
};
constexpr uint32_t om_suid_flags(uint32_t policy) { return policy << 24; }
// Undoes om_suid_flags: 0x02000000 gives 2, and bits outside 24-27 are masked away.
constexpr uint32_t om_suid_policy(uint32_t flags) { return (flags >> 24) & 0xf; }

constexpr int OM_NUM_APPLETS = 38;
extern const applet_entry applets[OM_NUM_APPLETS + 1];
// Parallel to applets: the text of a row is found by the row's index.
extern const char *const usage_messages[OM_NUM_APPLETS];

// Set by run_applet_by_name before the entry runs, and null after a failed lookup. om_show_usage
// takes the name and text from it.
extern const applet_entry *running_applet;

const applet_entry *find_applet_by_name(const char *name);
// A found applet ends the process with its status. The call returns, with 0, only for an unknown
// name inside another dispatch; om_main then reports it.
int run_applet_by_name(const char *name, int argc, char **argv);
[[noreturn]] int om_main(int argc, char **argv);
// Shifts argv down by one (argc >= 2), moving the texts too when they are contiguous.
void om_drop_first_argument(int argc, char **argv);

int arping_main(int, char **);
int brctl_main(int, char **);
int cat_main(int, char **);
int chmod_main(int, char **);
int date_main(int, char **);
int df_main(int, char **);
int echo_main(int, char **);
int false_main(int, char **);
int getty_main(int, char **);
int ifconfig_main(int, char **);
int init_main(int, char **);
int insmod_main(int, char **);
int kill_main(int, char **);
int klogd_main(int, char **);
int logger_main(int, char **);
int login_main(int, char **);
int logread_main(int, char **);
int ls_main(int, char **);
int lsmod_main(int, char **);
int mount_main(int, char **);
int msh_main(int, char **);
int ombrix_main(int, char **);
int ping_main(int, char **);
int ps_main(int, char **);
int reboot_main(int, char **);
int rm_main(int, char **);
int rmmod_main(int, char **);
int route_main(int, char **);
int syslogd_main(int, char **);
int test_main(int, char **);
int tftp_main(int, char **);
int true_main(int, char **);
int umount_main(int, char **);
int wdhcpc_main(int, char **);
int wdhcpd_main(int, char **);
