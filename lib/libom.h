// Everything an applet needs from the shared library.
#pragma once
#include "lib/alloc.h"
#include "lib/files.h"
#include "lib/login.h"
#include "lib/messages.h"
#include "lib/net.h"
#include "lib/options.h"
#include "lib/parse.h"
#include "lib/procs.h"
