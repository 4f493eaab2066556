// Must not compile: the programs' shared support cannot see the tuning
// page's server above it.
#include "toolkit/cli_support.h"
#include "ui/ui_service.h"
