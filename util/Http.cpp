#include "util/Http.h"
