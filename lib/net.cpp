#include "lib/net.h"
