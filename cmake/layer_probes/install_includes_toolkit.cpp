// Must compile: the control for install_includes_cli.cpp, with the same
// target set-up and an allowed include only.
#include "toolkit/cli_options.h"
