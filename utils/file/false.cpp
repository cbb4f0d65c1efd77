#include "core/applets.h"

int false_main(int, char **) { return 1; }
