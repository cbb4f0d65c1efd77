// The applet table, kept in strcmp order for the binary search, and the
// usage text of each row in the same order.
#include "core/applets.h"

#include <string_view>

namespace {
// OM_SUID_DROP is 0, so a drop row has flags 0, and a row written without flags would get this
// policy too. The dispatcher calls om_xdrop_to_real_ids before it runs such an entry.
constexpr uint32_t drop = om_suid_flags(OM_SUID_DROP);
// 1 shifted to bit 24 gives 0x01000000. apply_suid_policy has no case for it and falls into its
// default branch, so the entry starts with the ids the process already has and must deal with them
// itself.
constexpr uint32_t keep = om_suid_flags(OM_SUID_KEEP);
// 2 shifted to bit 24 gives 0x02000000. The dispatcher tests the effective user id and ends the
// process with an error message when it is not 0, so the entry of such a row runs with effective
// id 0.
constexpr uint32_t root = om_suid_flags(OM_SUID_REQUIRE_ROOT);
} // namespace

// find_applet_by_name halves this table, so a row out of order could make names unreachable.
// Looking up "ping" visits rows 18 (logread), 28 (rmmod), 23 (ombrix), 25 (ps) and then 24. "["
// comes first because its code is below the lower-case letters. Two names may share an entry, as
// "[" and test do, but policy and usage text belong to the row. A new applet needs its row here,
// its text at the same index of usage_messages and a higher OM_NUM_APPLETS. The null row at the
// end stops list_applets.
constexpr applet_entry applets[OM_NUM_APPLETS + 1] = {
    {"[", test_main, drop},
    {"arping", arping_main, drop},
    {"brctl", brctl_main, drop},
    {"cat", cat_main, drop},
    {"chmod", chmod_main, drop},
    {"date", date_main, drop},
    {"df", df_main, drop},
    {"echo", echo_main, drop},
    {"false", false_main, drop},
    {"getty", getty_main, drop},
    {"ifconfig", ifconfig_main, drop},
    {"init", init_main, drop},
    {"insmod", insmod_main, drop},
    {"kill", kill_main, drop},
    {"klogd", klogd_main, drop},
    {"linuxrc", init_main, drop},
    {"logger", logger_main, drop},
    {"login", login_main, root},
    {"logread", logread_main, drop},
    {"ls", ls_main, drop},
    {"lsmod", lsmod_main, drop},
    {"mount", mount_main, drop},
    {"msh", msh_main, drop},
    {"ombrix", ombrix_main, keep},
    {"ping", ping_main, keep},
    {"ps", ps_main, drop},
    {"reboot", reboot_main, drop},
    {"rm", rm_main, drop},
    {"rmmod", rmmod_main, drop},
    {"route", route_main, drop},
    {"sh", msh_main, drop},
    {"syslogd", syslogd_main, drop},
    {"test", test_main, drop},
    {"tftp", tftp_main, drop},
    {"true", true_main, drop},
    {"umount", umount_main, drop},
    {"wdhcpc", wdhcpc_main, drop},
    {"wdhcpd", wdhcpd_main, drop},
    {nullptr, nullptr, 0},
};

namespace {

// Compares neighbours at compile time through string_view, whose comparison works at compile time
// and orders bytes as unsigned values like strcmp does. The order checked here is therefore the
// one the lookup relies on at run time. Equal neighbours fail as well as swapped ones, so a name
// cannot stand in the table twice: the lookup could reach just one of the two rows.
constexpr bool table_is_sorted()
{
    // Starts at 1 because row i is compared with row i - 1, and stops before the end row, whose
    // null name must not become a string_view. With 38 rows the last pair compared is 36 and 37,
    // umount and wdhcpc's neighbour wdhcpd excluded from neither side: every row up to 37 takes
    // part.
    for (int i = 1; i < OM_NUM_APPLETS; ++i)
        if (std::string_view(applets[i - 1].name) >= std::string_view(applets[i].name))
            return false;
    return true;
}

// Counts rows up to the first null name instead of using the array size, which is fixed by
// OM_NUM_APPLETS and so would say nothing about how many rows were really written.
constexpr int table_rows()
{
    int n = 0;
    // Slots without an initializer are zero-filled and read as end rows. If one row were deleted
    // and the constant left at 38, slots 37 and 38 would both be null and the count would stop at
    // 37. If a 39th row took the place of the end row, the loop would read past the array, which
    // the compiler rejects in a constant expression.
    while (applets[n].name)
        ++n;
    return n;
}

// The lookup takes OM_NUM_APPLETS - 1 as its upper bound and hands the names it meets to strcmp. A
// short table would put a null name inside that range, so a wrong count has to stop the build. The
// number in the message must be changed together with the constant.
static_assert(table_rows() == OM_NUM_APPLETS, "the applet table must hold 38 rows and an end row");
// Adding a row at the end instead of at its sorted place stops the build here. Without the check
// the mistake would show only at run time, as an applet that is listed but not found by name.
static_assert(table_is_sorted(), "the applet table must stay in strcmp order");

} // namespace


// "\b" marks an applet without help text.
constexpr const char *usage_messages[OM_NUM_APPLETS] = {
    /* [ */ "\b",
    /* arping */ "[-fqbDUA] [-c count] [-w timeout] [-I device] [-s sender] target\n\n\nPing hosts by ARP requests/replies.\n\nOptions:\n\t-f\t\tQuit on first ARP reply\n\t-q\t\tBe quiet\n\t-b\t\tKeep broadcasting, don't go unicast\n\t-D\t\tDuplicated address detection mode\n\t-U\t\tUnsolicited ARP mode, update your neighbours\n\t-A\t\tARP answer mode, update your neighbours\n\t-c count\tStop after sending count ARP request packets\n\t-w timeout\tTime to wait for ARP reply, in seconds\n\t-I device\tOutgoing interface name, default is eth0\n\t-s sender\tSet specific sender IP address\n\ttarget\t\tTarget IP address of ARP request",
    /* brctl */ "COMMAND [OPTIONS]\n\nCreate, delete and configue ethernet bridge.\n\nCommands:\n\taddbr\t\t<bridge>\t\tadd bridge\n\taddif\t\t<bridge> <device>\tadd interface to bridge\n\tdelbr\t\t<bridge>\t\tdelete bridge\n\tdelif\t\t<bridge> <device>\tdelete interface from bridge\n\tshow\t\t\t\t\tshow a list of bridges\n\tshowmacs\t<bridge>\t\tshow a list of mac addrs\n\tshowstp\t\t<bridge>\t\tshow bridge stp info\n\tsetageing\t<bridge> <time>\t\tset ageing time\n\tsetbridgeprio\t<bridge> <prio>\t\tset bridge priority\n\tsetfd\t\t<bridge> <time>\t\tset bridge forward delay\n\tsetgcint\t<bridge> <time>\t\tset garbage collection interval\n\tsethello\t<bridge> <time>\t\tset hello time\n\tsetmaxage\t<bridge> <time>\t\tset max message age\n\tsetpathcost\t<bridge> <port> <cost>\tset path cost\n\tsetportprio\t<bridge> <port> <prio>\tset port priority\n\tstp\t\t<bridge> <state>\tturn stp on/off\n",
    /* cat */ "[-u] [FILE]...\n\nConcatenates FILE(s) and prints them to stdout.\n\nOptions:\n\t-u\tignored since unbuffered i/o is always used",
    /* chmod */ "[-R] MODE[,MODE]... FILE...\n\nEach MODE is one or more of the letters ugoa, one of the\nsymbols +-= and one or more of the letters rwxst.\n\nOptions:\n\t-R\tChanges files and directories recursively.",
    /* date */ "[OPTION]... [MMDDhhmm[[CC]YY][.ss]] [+FORMAT]\n\nDisplays the current time in the given FORMAT, or sets the system date.\n\nOptions:\n\t-R\t\tOutputs RFC-822 compliant date string\n\t-d STRING\tDisplays time described by STRING, not `now'\n\t-s\t\tSets time described by STRING\n\t-r FILE\t\tDisplays the last modification time of FILE\n\t-u\t\tPrints or sets Coordinated Universal Time",
    /* df */ "[-k] [FILESYSTEM ...]\n\nPrint the filesystem space used and space available.\n\nOptions:\n\n\t-k\tprint sizes in kilobytes(compatibility)",
    /* echo */ "[ARG ...]\n\nPrints the specified ARGs to stdout\n\n",
    /* false */ "\n\nReturn an exit code of FALSE (1).",
    /* getty */ "[OPTIONS]... baud_rate,... line [termtype]\n\nOpens a tty, prompts for a login name, then invokes /bin/login\n\nOptions:\n\t-h\t\tEnable hardware (RTS/CTS) flow control.\n\t-i\t\tDo not display /etc/issue before running login.\n\t-L\t\tLocal line, so do not do carrier detect.\n\t-m\t\tGet baud rate from modem's CONNECT status message.\n\t-w\t\tWait for a CR or LF before sending /etc/issue.\n\t-n\t\tDo not prompt the user for a login name.\n\t-f issue_file\tDisplay issue_file instead of /etc/issue.\n\t-l login_app\tInvoke login_app instead of /bin/login.\n\t-t timeout\tTerminate after timeout if no username is read.\n\t-I initstring\tSets the init string to send before anything else.\n\t-H login_host\tLog login_host into the utmp file as the hostname.",
    /* ifconfig */ "[-a] <interface> [<address>]\n\nconfigure a network interface\n\nOptions:\n\t[[-]broadcast [<address>]]  [[-]pointopoint [<address>]]\n\t[netmask <address>]  [dstaddr <address>]\n\t[hw ether <address>]  [metric <NN>]  [mtu <NN>]\n\t[[-]trailers]  [[-]arp]  [[-]allmulti]\n\t[multicast]  [[-]promisc]  [txqueuelen <NN>]  [[-]dynamic]\n\t[up|down] ...",
    /* init */ "\n\nInit is the parent of all processes.",
    /* insmod */ "[OPTION]... MODULE [symbol=value]...\n\nLoads the specified kernel modules into the kernel.\n\nOptions:\n\t-f\tForce module to load into the wrong kernel version.\n\t-k\tMake module autoclean-able.\n\t-v\tverbose output\n\t-q\tquiet output\n\t-L\tLock to prevent simultaneous loads of a module\n\t-o NAME\tSet internal module name to NAME\n\t-x\tdo not export externs",
    /* kill */ "[-signal] process-id [process-id ...]\n\nSend a signal (default is SIGTERM) to the specified process(es).\n\nOptions:\n\t-l\tList all signal names and numbers.",
    /* klogd */ "[-c n] [-n]\n\nKernel logger.\nOptions:\n\t-c n\tSets the default log level of console messages to n.\n\t-n\tRun as a foreground process.",
    /* linuxrc */ "\b",
    /* logger */ "[OPTION]... [MESSAGE]\n\nWrite MESSAGE to the system log.  If MESSAGE is omitted, log stdin.\n\nOptions:\n\t-s\tLog to stderr as well as the system log.\n\t-t TAG\tLog using the specified tag (defaults to user name).\n\t-p PRIORITY\tEnter the message with the specified priority.\n\t\tThis may be numerical or a ``facility.level'' pair.",
    /* login */ "[OPTION]... [username] [ENV=VAR ...]\n\nBegin a new session on the system\n\nOptions:\n\t-f\tDo not authenticate (user already authenticated)\n\t-h\tName of the remote host for this login.\n\t-p\tPreserve environment.",
    /* logread */ "[OPTION]...\n\nShows the messages from syslogd (using circular buffer).\n\nOptions:\n\t-f\t\toutput data as the log grows",
    /* ls */ "[-1AacCdeilnLrSsTtuvwxXk] [filenames...]\n\nList directory contents\n\nOptions:\n\t-1\tlist files in a single column\n\t-A\tdo not list implied . and ..\n\t-a\tdo not hide entries starting with .\n\t-C\tlist entries by columns\n\t-c\twith -l: show ctime\n\t-d\tlist directory entries instead of contents\n\t-e\tlist both full date and full time\n\t-i\tlist the i-node for each file\n\t-l\tuse a long listing format\n\t-n\tlist numeric UIDs and GIDs instead of names\n\t-L\tlist entries pointed to by symbolic links\n\t-r\tsort the listing in reverse order\n\t-S\tsort the listing by file size\n\t-s\tlist the size of each file, in blocks\n\t-T NUM\tassume Tabstop every NUM columns\n\t-t\twith -l: show modification time\n\t-u\twith -l: show access time\n\t-v\tsort the listing by version\n\t-w NUM\tassume the terminal is NUM columns wide\n\t-x\tlist entries by lines instead of by columns\n\t-X\tsort the listing by extension\n",
    /* lsmod */ "\n\nList the currently loaded kernel modules.",
    /* mount */ "[flags] DEVICE NODE [-o options,more-options]\n\nMount a filesystem.  Autodetection of filesystem type requires the\n/proc filesystem be already mounted.\n\nFlags:\n\t-a:\t\tMount all filesystems in fstab.\n\t-o option:\tOne of many filesystem options, listed below.\n\t-r:\t\tMount the filesystem read-only.\n\t-t fs-type:\tSpecify the filesystem type.\n\t-w:\t\tMount for reading and writing (default).\n\nOptions for use with the \"-o\" flag:\n\tasync/sync:\tWrites are asynchronous / synchronous.\n\tatime/noatime:\tEnable / disable updates to inode access times.\n\tdev/nodev:\tAllow use of special device files / disallow them.\n\texec/noexec:\tAllow use of executable files / disallow them.\n\tsuid/nosuid:\tAllow set-user-id-root programs / disallow them.\n\tremount:\tRe-mount a mounted filesystem, changing its flags.\n\tro/rw:\t\tMount for read-only / read-write.\n\tbind:\t\tUse the linux 2.4.x \"bind\" feature.\n\nThere are EVEN MORE flags that are specific to each filesystem.\nYou'll have to see the written documentation for those filesystems.",
    /* msh */ "\b",
    /* ombrix */ "\b",
    /* ping */ "[OPTION]... host\n\nSend ICMP ECHO_REQUEST packets to network hosts.\n\nOptions:\n\t-c COUNT\tSend only COUNT pings.\n\t-s SIZE\t\tSend SIZE data bytes in packets (default=56).\n\t-q\t\tQuiet mode, only displays output at start\n\t\t\tand when finished.",
    /* ps */ "\n\nReport process status\n\n\tThis version of ps accepts no options.",
    /* reboot */ "[-d<delay>]\n\nReboot the system.\nOptions:\n\t-d\t\tdelay interval for rebooting.",
    /* rm */ "[OPTION]... FILE...\n\nRemove (unlink) the FILE(s).  You may use '--' to\nindicate that all following arguments are non-options.\n\nOptions:\n\t-i\t\talways prompt before removing each destination\n\t-f\t\tremove existing destinations, never prompt\n\t-r or -R\tremove the contents of directories recursively",
    /* rmmod */ "[OPTION]... [MODULE]...\n\nUnloads the specified kernel modules from the kernel.\n\nOptions:\n\t-a\tRemove all unused modules (recursively)",
    /* route */ "[{add|del|delete}]\n\nEdit the kernel's routing tables.\n\nOptions:\n\t-n\t\tDont resolve names.\n\t-e\t\tDisplay other/more information.\n\t-A inet\t\tSelect address family.",
    /* sh */ "\b",
    /* syslogd */ "[OPTION]...\n\nLinux system and kernel logging utility.\nNote that this version of syslogd ignores /etc/syslog.conf.\n\nOptions:\n\t-m MIN\t\tMinutes between MARK lines (default=20, 0=off)\n\t-n\t\tRun as a foreground process\n\t-O FILE\t\tUse an alternate log file (default=/var/log/messages)\n\t-S\t\tMake logging output smaller.\n\t-R HOST[:PORT]\tLog to IP or hostname on PORT (default PORT=514/UDP)\n\t-L\t\tLog locally and via network logging (default is network only)\n\t-C [size(KiB)]\tLog to a circular buffer (read the buffer using logread)",
    /* test */ "EXPRESSION\n  or   [ EXPRESSION ]\n\nChecks file types and compares values returning an exit\ncode determined by the value of EXPRESSION.",
    /* tftp */ "[OPTION]... HOST [PORT]\n\nTransfers a file from/to a tftp server using \"octet\" mode.\n\nOptions:\n\t-l FILE\tLocal FILE.\n\t-r FILE\tRemote FILE.\n\t-g\tGet file.\n\t-p\tPut file.",
    /* true */ "\n\nReturn an exit code of TRUE (0).",
    /* umount */ "[flags] FILESYSTEM|DIRECTORY\n\nUnmount file systems\n\nFlags:\n\t-a\tUnmount all file systems\n\t-r\tTry to remount devices as read-only if mount is busy\n\t-f\tForce umount (i.e., unreachable NFS server)",
    /* wdhcpc */ "[-Cfbnqv] [-c CLIENTID] [-H HOSTNAME] [-i INTERFACE]\n[-p pidfile] [-r IP] [-s script]\n\n\t-c,\t--clientid=CLIENTID\tSet client identifier\n\t-C,\t--clientid-none\tSuppress default client identifier\n\t-H,\t--hostname=HOSTNAME\tClient hostname\n\t-h,\t                   \tAlias for -H\n\t-f,\t--foreground\tDo not fork after getting lease\n\t-b,\t--background\tFork to background if lease cannot be immediately negotiated.\n\t-i,\t--interface=INTERFACE\tInterface to use (default: eth0)\n\t-n,\t--now\tExit with failure if lease cannot be immediately negotiated.\n\t-p,\t--pidfile=file\tStore process ID of daemon in file\n\t-q,\t--quit\tQuit after obtaining lease\n\t-r,\t--request=IP\tIP address to request (default: none)\n\t-s,\t--script=file\tRun file at dhcp events (default: /usr/share/wdhcpc/default.script)\n\t-v,\t--version\tDisplay version",
    /* wdhcpd */ "[configfile]\n\n\n",
};

namespace {
// Checks that the initializers above fill the array. om_show_usage finds its text by the row's
// distance from the start of applets and reads the first character without a null test, so a
// missing text would crash the help output. The order of the texts is not checked here: it rests
// on the name comment in front of each text matching the applet row at the same index.
constexpr bool every_row_has_usage()
{
    // Initializers fill the array from the front, so a forgotten text does not leave a hole at its
    // own place. It moves the later texts down by one and leaves the last element null: with 37
    // texts, usage_messages[37] is the null one.
    for (const char *text : usage_messages)
        if (!text)
            return false;
    return true;
}
// An applet without help still needs an element. Give it "\b", which om_show_usage recognises by
// its first character and answers with "No help available."; an empty string would be printed as a
// usage line with nothing after the name.
static_assert(every_row_has_usage(), "every applet row needs its usage text");
} // namespace
