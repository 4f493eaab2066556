// What `cvx ui` does differently on each system: taking Ctrl-C, opening the
// default browser, and whether there are endpoints to bind. One source file
// per system: ui_platform_posix.cpp, ui_platform_windows.cpp.
#pragma once

#include <optional>
#include <string>

#include "tools/ui/ui_server.h"
#include "tools/ui/ui_service.h"

namespace velcvx::tools::ui {

// Makes Ctrl-C (and, on POSIX, termination) stop serveUntilStopped() instead
// of the process. Call it first, before any thread starts.
void takeStopRequests();

// Serves until Ctrl-C or termination stops the server, or it fails. False
// when it could not serve.
bool serveUntilStopped(Server& server);

// Opens `url` in the default browser where there is one; quietly does
// nothing otherwise (the address is printed either way).
void openBrowser(const std::string& url);

// The endpoint panel where the system has endpoints: on Windows always, on
// POSIX when the store holds a render endpoint tree.
std::optional<EndpointPanel> systemEndpointPanel();

}  // namespace velcvx::tools::ui
