#include "tools/ui/ui_platform.h"

#include <windows.h>
#include <shellapi.h>

#include <atomic>

#include "platform/wide_string.h"
#include "tools/ui/endpoint_panel.h"

namespace velcvx::tools::ui {

namespace {

// The server Ctrl-C stops; the console's handler runs on a thread of its own.
std::atomic<Server*> gServing{nullptr};
std::atomic<bool> gStopAsked{false};

BOOL WINAPI onConsoleControl(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
      gStopAsked = true;
      if (Server* s = gServing.load()) s->stop();
      return TRUE;
    default: return FALSE;
  }
}

}  // namespace

void takeStopRequests() { SetConsoleCtrlHandler(onConsoleControl, TRUE); }

bool serveUntilStopped(Server& server) {
  gServing = &server;
  // Ctrl-C that came before the server was known here: it does not start.
  bool served = true;
  if (!gStopAsked) served = server.run();
  gServing = nullptr;
  SetConsoleCtrlHandler(onConsoleControl, FALSE);
  return served;
}

void openBrowser(const std::string& url) {
  const std::wstring wide = platform::toWide(url);
  ShellExecuteW(nullptr, L"open", wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
}

std::optional<EndpointPanel> systemEndpointPanel() { return registryEndpointPanel(); }

}  // namespace velcvx::tools::ui
