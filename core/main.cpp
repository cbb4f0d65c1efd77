/*
 * Passes the process arguments to om_main, which never returns.
 */
#include "core/applets.h"

int main(int argc, char **argv)
{
    om_main(argc, argv);
}
