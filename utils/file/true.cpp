#include "core/applets.h"

int true_main(int, char **) { return 0; }
