// Must not compile: what the installer runs cannot see the cvx command
// above it (cvx is the top; nothing includes it).
#include "toolkit/cli_options.h"
#include "tools/cli/commands.h"
