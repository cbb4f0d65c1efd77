#include "lib/procs.h"
