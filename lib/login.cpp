#include "lib/login.h"
