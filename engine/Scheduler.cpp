#include "engine/Scheduler.h"
