// Applets whose code has not landed yet: each says so and fails.
#include <cstdio>
#include <cstdlib>

#include "core/applets.h"
#include "lib/messages.h"

// Flushes stdout first so that buffered output comes before the message, then exits with status 1.
// It never returns, so the stub entries need no return value.
int om_not_implemented()
{
    fflush(stdout);
    fprintf(stderr, "%s: not implemented\n", om_applet_name);
    exit(1);
}

// Pastes the name onto _main, so OM_STUB(cat) defines cat_main, the entry that the table row
// points to.
#define OM_STUB(name) \
    int name##_main(int, char **) { om_not_implemented(); }

OM_STUB(arping)
OM_STUB(brctl)
OM_STUB(cat)
OM_STUB(chmod)
OM_STUB(date)
OM_STUB(df)
OM_STUB(echo)
OM_STUB(getty)
OM_STUB(ifconfig)
OM_STUB(init)
OM_STUB(insmod)
OM_STUB(kill)
OM_STUB(klogd)
OM_STUB(logger)
OM_STUB(login)
OM_STUB(logread)
OM_STUB(ls)
OM_STUB(lsmod)
OM_STUB(mount)
OM_STUB(msh)
OM_STUB(ping)
OM_STUB(ps)
OM_STUB(reboot)
OM_STUB(rm)
OM_STUB(rmmod)
OM_STUB(route)
OM_STUB(syslogd)
OM_STUB(test)
OM_STUB(tftp)
OM_STUB(umount)
