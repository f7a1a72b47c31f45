#include "engine/Downloader.h"
