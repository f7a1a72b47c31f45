#include "catalogue/Functionality.h"
