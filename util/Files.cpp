#include "util/Files.h"
