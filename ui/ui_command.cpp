// cvx ui: the tuning page, served on this machine. What differs between
// the systems is in the platform layer (takeStopRequests, openInBrowser).
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "platform/os_services.h"
#include "toolkit/cli_files.h"
#include "toolkit/cli_options.h"
#include "ui/ui_command.h"
#include "ui/endpoint_panel.h"
#include "ui/live_session.h"
#include "ui/ui_server.h"
#include "ui/ui_service.h"

namespace velcvx::tools {

namespace {

using cli::kExitFailure;
using cli::kExitOk;

constexpr char kUsage[] =
    "usage: cvx ui [--store DIR] [--port N] [--no-browser]\n"
    "\n"
    "Serves the tuning page on this machine (127.0.0.1 only) and prints its\n"
    "address: the effect's status and switches, the two sections, gains,\n"
    "ceiling and slope with their response and boost law drawn as you move\n"
    "them, Apply (checked as 'cvx blob make' checks), Revert, Reset to the\n"
    "built-in tuning, and Import/Export of a .reg file. Live plays the tuning\n"
    "on screen where the effect runs as you move it (the store, and a running\n"
    "Clarivox PipeWire sink on Linux); Cancel puts the stored one back, Apply\n"
    "keeps it. On Windows (and over a\n"
    "store that holds render endpoints) it also lists the endpoints with\n"
    "their binding, attaches and detaches the effect as 'cvx endpoint' does,\n"
    "and shows what 'cvx endpoint doctor' finds. The address holds a random\n"
    "token that every request must carry; keep it to yourself.\n"
    "\n"
    "  --store DIR    (Linux) the settings store in DIR, which must exist; otherwise\n"
    "                 $VELCVX_REGISTRY_ROOT, or $XDG_DATA_HOME/velcvx/registry,\n"
    "                 or ~/.local/share/velcvx/registry\n"
    "  --port N       the port to listen on (default: a free one)\n"
    "  --no-browser   do not open the page in the default browser\n"
    "Ctrl-C stops the server. Exit status: 0 stopped, 1 failed, 2 bad arguments.\n";

}  // namespace

// Parses the options, picks the store, then builds service, live session and server in that order,
// binds, prints the address and blocks until a stop request. Bad options end it with the parser's
// own status; a store, bind or serving failure gives kExitFailure.
int runUi(int argc, char** argv) {
  int port = 0;
  bool noBrowser = false;
  std::optional<std::string> storeDir;
  std::vector<std::string> words;
  cli::OptionParser parser("cvx ui", kUsage);
  parser.value("--store", "a directory", storeDir)
      .value("--port", "a port number, 0 to 65535",
             [&port](const std::string& v) {
               char* end = nullptr;
               const long n = std::strtol(v.c_str(), &end, 10);
               // The whole word must be a number: "80x" leaves `end` at the x and is refused, as
               // is an empty word. A value too big for long comes back from strtol as LONG_MAX, so
               // the 65535 check refuses it too.
               if (v.empty() || end != v.c_str() + v.size() || n < 0 || n > 65535) return false;
               port = static_cast<int>(n);
               return true;
             })
      .flag("--no-browser", noBrowser);
  // A value here means the parser has settled the run, and it is the exit status to return.
  if (const std::optional<int> done = parser.parse(argc, argv, words)) return *done;
  if (!words.empty()) return parser.usageError("unexpected argument '" + words.front() + "'");
  if (std::string problem; storeDir && !cli::useExistingStore(*storeDir, problem)) {
    std::fprintf(stderr, "cvx ui: %s\n", problem.c_str());
    return kExitFailure;
  }
  const bool browser = !noBrowser;

  platform::takeStopRequests();

  // Live session and server both work on this object, the server through a reference, so it is
  // declared first and destroyed last.
  ui::Service service(ui::systemEndpointPanel());
  // Declared before the server, so that it outlives it: a live session still
  // on when the server stops is cancelled (the stored tuning put back).
  ui::LiveSession live(service, ui::systemDeviceSink());
  ui::Server server(service, ui::newToken(), {}, &live);
  // Binding must come before url() is used: with port 0 the real port is known only afterwards,
  // and the address contains it.
  if (server.bind(port) < 0) {
    std::fprintf(stderr, "cvx ui: %s\n", server.bindProblem().c_str());
    return kExitFailure;
  }
  std::printf("cvx ui: the tuning page is at %s\n(Ctrl-C stops it)\n", server.url().c_str());
  // Output to a pipe or file is fully buffered, so without the flush a program waiting for the
  // address might not see it while the server runs.
  std::fflush(stdout);
  if (browser) platform::openInBrowser(server.url());

  // run() blocks, so ending it takes the second callable, which calls stop(). The result tells a
  // requested stop (exit 0) from a server that could not serve (exit 1).
  const bool served = platform::runUntilStopRequest([&server] { return server.run(); },
                                                    [&server] { server.stop(); });
  if (!served) {
    std::fprintf(stderr, "cvx ui: the server stopped with an error\n");
    return kExitFailure;
  }
  std::printf("cvx ui: stopped\n");
  return kExitOk;
}

}  // namespace velcvx::tools
