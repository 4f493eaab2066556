// cvx-ui: `cvx ui`, the tuning page's server, as a program of its own that
// cvx starts (tools/cli/ui_launcher.cpp), so that only it loads the web
// server's libraries.
#include "ui/ui_command.h"

int main(int argc, char** argv) { return velcvx::tools::runUi(argc, argv); }
