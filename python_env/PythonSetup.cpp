#include "python_env/PythonSetup.h"
