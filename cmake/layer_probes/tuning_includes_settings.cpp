// Must not compile: the tuning library lies below the settings and cannot
// see them.
#include "tuning/tuning.h"
#include "settings/settings_store.h"
