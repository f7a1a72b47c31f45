#include "catalogue/Directories.h"
