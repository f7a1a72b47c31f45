#include "util/Arrays.h"
