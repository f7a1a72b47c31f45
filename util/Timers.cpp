#include "util/Timers.h"
