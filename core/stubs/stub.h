// Entry of an applet whose code is not part of this build yet.
#pragma once
#include "core/applets.h"

#define OM_STUB(name) \
    int name##_main(int, char **) { om_not_implemented(); }
