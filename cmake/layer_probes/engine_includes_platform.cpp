// Must not compile: the engine's ground floor cannot see the platform layer.
#include "engine/core/status.h"
#include "platform/win32_api.h"
