// What a placeholder entry does: say so and fail.
#include <cstdio>
#include <cstdlib>

#include "core/applets.h"
#include "lib/messages.h"

int om_not_implemented()
{
    fflush(stdout);
    fprintf(stderr, "%s: not implemented\n", om_applet_name);
    exit(1);
}
