#include "util/Texts.h"
