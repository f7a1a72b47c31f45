#include "engine/FileNames.h"
