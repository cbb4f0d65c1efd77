// Placeholder until the applet's code lands: removing this file is the switch.
#include "core/stubs/stub.h"

OM_STUB(brctl)
