// Must compile: the control for engine_includes_platform.cpp, with the same
// target set-up and an allowed include only.
#include "engine/core/status.h"
