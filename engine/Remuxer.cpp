#include "engine/Remuxer.h"
