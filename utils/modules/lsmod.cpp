// lsmod: the kernel's module list under a header.
#include <cstdio>

#include "core/applets.h"
#include "lib/libom.h"

int lsmod_main(int, char **)
{
    printf("Module                  Size  Used by\n");
    return om_xprint_file_by_name("/proc/modules") < 0 ? 1 : 0;
}
