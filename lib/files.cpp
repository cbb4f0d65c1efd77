#include "lib/files.h"
