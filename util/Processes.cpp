#include "util/Processes.h"
