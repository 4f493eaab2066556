// cvx pipewire: Clarivox as the desktop's output on Linux. `enable` installs
// the plugin and the sink for the user and starts the sink beside the
// running PipeWire (the daemon and what plays keep running), makes it the
// default output and sends it to a device; `disable` undoes exactly that;
// `status` and `doctor` say how it stands; `set` retunes the running sink.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "toolkit/cli_options.h"
#include "tools/cli/commands.h"
#include "pipewire/pipewire_graph.h"
#include "pipewire/sink_config.h"
#include "pipewire/sink_setup.h"

namespace velcvx::tools {

namespace {

namespace pw = velcvx::tools::pipewire;
namespace fs = std::filesystem;
using cli::kExitFailure;
using cli::kExitOk;

// PipeWire keeps two defaults: this key holds the output that was chosen, the next one the output
// in use at the moment. Setting, restoring and examining the default go through the chosen one;
// status shows the one in use when there is one.
constexpr const char* kDefaultKey = "default.configured.audio.sink";
constexpr const char* kActiveDefaultKey = "default.audio.sink";

constexpr char kUsage[] =
    "usage: cvx pipewire enable [--device NAME]\n"
    "       cvx pipewire disable\n"
    "       cvx pipewire status\n"
    "       cvx pipewire doctor [--repair]\n"
    "       cvx pipewire set CONTROL VALUE [CONTROL VALUE...]\n"
    "\n"
    "enable   installs the Clarivox plugin (~/.lv2) and sink (~/.config/pipewire)\n"
    "         for you, starts the sink beside the running PipeWire (nothing is\n"
    "         restarted; with a systemd user session it is the user service\n"
    "         clarivox-sink.service, which comes back at each login), and makes\n"
    "         it the default output. Without --device the sink follows: it plays\n"
    "         where the session manager sends a stream of its own (headphones\n"
    "         plugged in take the sound as they would without Clarivox). With\n"
    "         --device NAME (a sink's node.name; 'cvx pipewire status' lists\n"
    "         them) it stays on that device, and comes back to it when it\n"
    "         returns. Running it again changes only what differs.\n"
    "disable  puts the previous default output back (unless you have chosen\n"
    "         another since), stops the sink, and removes only what enable\n"
    "         installed\n"
    "status   what plays through Clarivox, where it goes, and its tuning\n"
    "doctor   finds a sink that is not running, a device that went away, and a\n"
    "         default output that moved off Clarivox; --repair mends them\n"
    "set      changes the running sink's controls (the plugin's, as in\n"
    "         lv2/clarivox.ttl: low_boost 9) at once, and keeps them in the\n"
    "         sink's configuration for its next start\n"
    "\n"
    "Exit status: 0 done (doctor: nothing wrong, or all mended), 1 failed\n"
    "(doctor: a problem left), 2 bad arguments.\n";

// Returns the exit status, so that the actions can write return fail(...). Its text may run over
// several lines, as the device list does.
int fail(const std::string& message) {
  std::fprintf(stderr, "cvx pipewire: %s\n", message.c_str());
  return kExitFailure;
}

// A node as a user knows it: the program that plays, or the device's
// description, beside the node name that --device takes.
std::string describe(const pw::GraphNode& node) {
  // A program whose name equals its node name would be printed twice, so it falls through to the
  // description. A node "alsa_out" described as "Speakers" becomes "alsa_out (Speakers)".
  if (!node.application.empty() && node.application != node.name) {
    return node.application + " (" + node.name + ")";
  }
  if (node.description != node.name) return node.name + " (" + node.description + ")";
  return node.name;
}

// Clarivox's own sink is an Audio/Sink too. Leaving it out keeps it off the device list and makes
// enable refuse it as --device, which would send the sink's sound back into itself.
bool isDevice(const pw::GraphNode& node) {
  return node.mediaClass == "Audio/Sink" && node.name != pw::kSinkNode;
}

// The text begins with a line break, even when there is no device, so callers put it straight
// after a colon.
std::string deviceList(const pw::GraphSnapshot& graph) {
  std::string list;
  for (const pw::GraphNode& n : graph.nodes) {
    if (isDevice(n)) list += "\n  " + describe(n);
  }
  return list.empty() ? "\n  (none)" : list;
}

// Waits up to `seconds` for both sides of the sink to be in the graph.
bool waitForSink(pw::Connection& connection, pw::GraphSnapshot& graph, double seconds, std::string& problem) {
  // Ten tries a second: 10 seconds give 100 tries with a pause of 100 ms after each, plus the time
  // the snapshots take.
  for (int i = 0; i < static_cast<int>(seconds * 10); ++i) {
    // A failed snapshot ends the wait at once with its reason in problem. Running out of time adds
    // nothing to problem, and enable uses that to choose between showing the reason and pointing
    // at the log.
    if (!connection.snapshot(graph, problem)) return false;
    if (graph.node(pw::kSinkNode) != nullptr && graph.node(pw::kOutputNode) != nullptr) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

// What an action knows about this user's set-up. enabled is set once, by openSession, and is not
// updated when a record is saved later: during a first enable it stays false to the end, and both
// the undoing of a failure and the noting of the previous default rely on that.
struct Session {
  pw::UserPaths paths;
  pw::SinkRecord record;
  bool enabled = false;  // a record exists
};

// An empty result means success here; a value is the exit status of a failure that has already
// been printed.
std::optional<int> openSession(Session& session) {
  const std::optional<pw::UserPaths> paths = pw::userPaths();
  if (!paths) return fail("HOME is not set: there is no user to set up");
  session.paths = *paths;
  std::string problem;
  const std::optional<pw::SinkRecord> record = pw::loadRecord(session.paths, problem);
  // Tested before the record itself, because a missing record is no error: no record and no
  // problem means not enabled, while a record that cannot be loaded must not pass for that.
  if (!problem.empty()) return fail(problem);
  session.enabled = record.has_value();
  if (record) session.record = *record;
  return std::nullopt;
}

// The sink's configuration file installed for the user: the shipped one
// (a newer cvx's, after an upgrade) with the tuning the user's copy holds
// carried over, and the device chosen.
bool installSinkConf(const pw::ShippedFiles& shipped, Session& s, const std::optional<std::string>& device,
                     bool& changed, std::string& problem) {
  std::string text;
  // Ownership comes from the record, not from the file's contents: a file at this path that the
  // record does not list is taken to be the user's, and is neither read nor overwritten.
  const bool ours = s.record.owns(s.paths.sinkConf);
  if (!ours && fs::exists(s.paths.sinkConf)) {
    problem = s.paths.sinkConf.string() + " exists and is not cvx's: it is left alone";
    return false;
  }
  if (!pw::readText(shipped.sinkConf, text, problem)) return false;
  std::string tuned;
  if (ours && fs::exists(s.paths.sinkConf)) {
    if (!pw::readText(s.paths.sinkConf, tuned, problem)) return false;
    // The text starts as the shipped configuration and each control value from the user's copy is
    // put into it. With low_boost 9 in the user's copy, the 9 replaces the shipped value, while
    // the rest of the shipped text stays. Changes to the user's copy other than control values are
    // not carried over.
    for (const pw::SinkControl& control : pw::sinkControls(tuned)) {
      // A control the new sink no longer has is dropped.
      if (std::optional<std::string> kept = pw::withControl(text, control.name, control.value)) text = *kept;
    }
  }
  const std::optional<std::string> routed = pw::withTarget(text, device);
  if (!routed) {
    problem = "the sink configuration has no playback.props to send it to a device";
    return false;
  }
  // tuned holds the installed text, so this compares the finished result with what is on disk.
  // Running enable again with the same device and the same shipped file gives equal texts: nothing
  // is written, and changed lets the caller leave a running sink alone.
  changed = !ours || !fs::exists(s.paths.sinkConf) || tuned != *routed;
  if (changed && !pw::writeText(s.paths.sinkConf, *routed, problem)) return false;
  // Added only when it was not listed before, so the record holds the path once. The record is
  // changed in memory only; the caller has to save it.
  if (!ours) s.record.installed.push_back(s.paths.sinkConf);
  return true;
}

// Must run before installSinkConf, which writes into the folder made here. The order in which
// paths are added to the record matters as well, since removeInstalled works backwards through it.
// changed is set to true but never to false, so the caller starts it at false; saving the record
// is also the caller's part.
bool installFiles(const pw::ShippedFiles& shipped, Session& s, bool& changed, std::string& problem) {
  std::string ignored;
  // The plugin: cvx's own copy, unless the system's LV2 path has it already
  // or a copy the user put there is kept.
  if (!shipped.bundleOnSystemPath) {
    // Three cases: a copy of cvx's own is installed again, a missing one is installed and
    // recorded, and a copy that is the user's is used as it is. The last is not recorded, so
    // disable will not remove it.
    const bool ours = s.record.owns(s.paths.bundle);
    if (ours || !fs::exists(s.paths.bundle)) {
      if (!pw::installBundle(shipped.bundle, s.paths.bundle, problem)) return false;
      if (!ours) s.record.installed.push_back(s.paths.bundle);
    } else {
      std::printf("using the plugin already in %s\n", s.paths.bundle.c_str());
    }
  }
  // The host's configuration: its own file, and the folder its sink is in.
  std::string shippedHost;
  if (!pw::readText(shipped.hostConf, shippedHost, problem)) return false;
  if (s.record.owns(s.paths.hostConf) || !fs::exists(s.paths.hostConf)) {
    std::string current;
    // Rewritten when it is missing, unreadable or different from the shipped text. A read error
    // goes to ignored because writing the file anew is the answer to it.
    if (!fs::exists(s.paths.hostConf) || !pw::readText(s.paths.hostConf, current, ignored) || current != shippedHost) {
      if (!pw::writeText(s.paths.hostConf, shippedHost, problem)) return false;
      changed = true;
    }
    if (!s.record.owns(s.paths.hostConf)) s.record.installed.push_back(s.paths.hostConf);
  } else {
    // Stricter than for the plugin: the host cannot run on a configuration of unknown content, so
    // a file that is not cvx's ends the installation.
    problem = s.paths.hostConf.string() + " exists and is not cvx's: it is left alone";
    return false;
  }
  // Recorded only when it was not there before, so a folder the user already had is not removed by
  // disable.
  if (!fs::exists(s.paths.dropInDir)) {
    std::error_code ec;
    fs::create_directories(s.paths.dropInDir, ec);
    s.record.installed.push_back(s.paths.dropInDir);
  }
  return true;
}

// Stops the sink and removes what the record says cvx installed, the newest
// first (the sink before its folder), then the record.
bool removeInstalled(Session& s, std::string& problem) {
  // The host goes first, while its files are still in place. If it cannot be stopped, nothing is
  // removed and the record stays complete.
  if (!pw::stopHost(s.paths, s.record, problem)) return false;
  // With the plugin, host file, folder and sink file recorded in that order, the sink file goes
  // first and the folder is empty when its turn comes. A path leaves the list only after its
  // removal, so after a failure the list still names exactly what is left to do.
  while (!s.record.installed.empty()) {
    const fs::path path = s.record.installed.back();
    std::error_code ec;
    if (path == s.paths.dropInDir) {
      fs::remove(path, ec);  // only when empty: a file of the user's stays
      // A folder that still holds something makes remove report an error. It is cleared here, so
      // the folder counts as dealt with and is dropped from the record although it stays on disk.
      if (ec && fs::exists(path)) ec.clear();
    } else {
      // Handles both single files and the plugin's folder. A path that is already gone is no
      // error, so a half-finished removal can be run again.
      fs::remove_all(path, ec);
    }
    if (ec) {
      problem = "cannot remove " + path.string() + ": " + ec.message();
      // Saves the shortened list, so that the next disable goes on from the path that failed.
      pw::saveRecord(s.paths, s.record, problem);
      return false;
    }
    s.record.installed.pop_back();
  }
  // Last of all: without the record cvx would no longer know which files are its own.
  return pw::removeRecord(s.paths, problem);
}

// Works in two halves. Up to the device check it only reads and asks, so a refusal there has
// nothing to undo. From failEnable on it changes things in a fixed order: files, record, host,
// waiting for the sink's nodes, default output.
int enable(int argc, char** argv) {
  cli::OptionParser parser("cvx pipewire", kUsage);
  std::optional<std::string> device;
  parser.value("--device", "a device NAME", device);
  std::vector<std::string> words;
  if (const std::optional<int> done = parser.parse(argc, argv, words)) return *done;
  if (!words.empty()) return parser.usageError("enable takes no words: '" + words[0] + "'");

  Session s;
  if (const std::optional<int> failed = openSession(s)) return *failed;
  std::string problem;
  const std::optional<pw::ShippedFiles> shipped = pw::findShippedFiles(problem);
  if (!shipped) return fail(problem);
  if (fs::exists(s.paths.daemonDropIn)) {
    return fail("PipeWire itself loads a Clarivox sink from " + s.paths.daemonDropIn.string() +
                " (scripts/lv2-install.sh); remove it first (lv2-install.sh --remove) or keep using it");
  }
  // Opened before anything is installed, so that without a running PipeWire the command leaves no
  // files behind.
  const std::unique_ptr<pw::Connection> connection = pw::Connection::open(problem);
  if (!connection) return fail(problem);
  pw::GraphSnapshot graph;
  if (!connection->snapshot(graph, problem)) return fail(problem);
  if (device) {
    // The name must match a node's name exactly. A name that belongs to a playing program, or to
    // Clarivox's own sink, is found in the graph but refused by isDevice.
    const pw::GraphNode* node = graph.node(*device);
    if (node == nullptr || !isDevice(*node)) {
      return fail("no output device '" + *device + "'; the devices are:" + deviceList(graph));
    }
  }

  // Each step is written down as soon as it is done. A first enable that
  // fails takes back what it did; a later one leaves the set-up that was
  // there for `doctor --repair` or `disable`.
  const auto failEnable = [&s](const std::string& message) {
    std::string undoProblem;
    // s is captured by reference, so the removal sees what has been recorded up to the moment of
    // the failure. If a first enable fails while starting the host, all that was recorded by then
    // is removed; if the removal fails too, both reasons are printed.
    if (!s.enabled && removeInstalled(s, undoProblem)) {
      return fail(message + "\nnothing is left installed");
    }
    return fail(message + (undoProblem.empty() ? "" : "\nand " + undoProblem));
  };
  bool changed = false;
  bool sinkChanged = false;
  // The record is saved between the two installations as well as after them, so files already in
  // place are known to a later disable even if the program is ended in between. The chain stops at
  // the first step that fails, with its reason in problem.
  const bool ok = installFiles(*shipped, s, changed, problem) && pw::saveRecord(s.paths, s.record, problem) &&
                  installSinkConf(*shipped, s, device, sinkChanged, problem) &&
                  pw::saveRecord(s.paths, s.record, problem);
  if (!ok) return failEnable(problem);
  // An empty name stands for following the session manager. It reaches the disk with one of the
  // later saves.
  s.record.device = device.value_or("");

  // The previous default, once: a second enable must not take Clarivox for it.
  if (!s.enabled) {
    const auto it = graph.defaults.find(kDefaultKey);
    // The graph is still the one from before the installation. With no configured default, or with
    // Clarivox already in that place, the flag is false, and disable will clear the default
    // instead of restoring a name.
    s.record.hadPreviousDefault = it != graph.defaults.end() && it->second != pw::kSinkNode;
    s.record.previousDefault = s.record.hadPreviousDefault ? it->second : "";
  }
  // Both are needed: a host can run without having loaded the sink, and a sink in the graph need
  // not belong to the host in the record.
  const bool running = pw::hostRunning(s.record) && graph.node(pw::kSinkNode) != nullptr;
  // When the sink runs and no configuration changed, the start is skipped and what is playing is
  // not interrupted.
  if (!running || changed || sinkChanged) {
    if (running) std::printf("restarting the Clarivox sink for its new configuration (only the sink)\n");
    if (!pw::startHost(s.paths, s.record, problem)) return failEnable(problem);
    // Saved again after the start, because the record is what hostRunning and stopHost work from
    // later.
    if (!pw::saveRecord(s.paths, s.record, problem)) return failEnable(problem);
    // The old sink's nodes go before the new ones come.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  if (!waitForSink(*connection, graph, 10, problem)) {
    return failEnable("the Clarivox sink did not appear in PipeWire" +
                (problem.empty() ? " (see " + s.paths.log.string() + ")" : ": " + problem));
  }
  // Set only once the sink's nodes are in the graph, so the default does not name an output that
  // is not there.
  if (!connection->setDefault(kDefaultKey, std::string(pw::kSinkNode), problem)) return failEnable(problem);
  if (!pw::saveRecord(s.paths, s.record, problem)) return failEnable(problem);

  std::printf("Clarivox is the default output (%s)\n", pw::kSinkNode);
  // Where its sound goes, once the session manager has linked it (a daemon
  // without one links nothing).
  std::string playsOn;
  // Up to 30 looks, 100 ms apart, so about three seconds, ending at the first one that finds a
  // link. This is only for the message: a failed snapshot or a vanished node ends the loop, not
  // the command.
  for (int i = 0; i < 30 && playsOn.empty(); ++i) {
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (!connection->snapshot(graph, problem)) break;
    const pw::GraphNode* output = graph.node(pw::kOutputNode);
    if (output == nullptr) break;
    for (const pw::GraphNode* n : graph.fedBy(output->id)) playsOn += (playsOn.empty() ? "" : ", ") + n->name;
  }
  if (playsOn.empty()) playsOn = "no device yet (nothing has linked it)";
  if (device) {
    std::printf("it plays on %s, and stays on %s\n", playsOn.c_str(), device->c_str());
  } else {
    std::printf("it plays on %s, and follows the session manager's choice of device\n", playsOn.c_str());
    // Shown when following took the sound to another place than before, or to none yet. If the
    // default was A and the sink plays on B, it tells how to pin it to A.
    if (s.record.hadPreviousDefault && playsOn != s.record.previousDefault) {
      std::printf("(your default was %s: 'cvx pipewire enable --device %s' keeps it there)\n",
                  s.record.previousDefault.c_str(), s.record.previousDefault.c_str());
    }
  }
  if (s.record.host != "systemd") {
    std::printf("the sink runs until PipeWire stops (no systemd user session to start it at login:\n"
                "run 'cvx pipewire doctor --repair' to start it again)\n");
  }
  return kExitOk;
}

// The default output is put right while the sink still exists, and only then is the sink stopped
// and removed, so what plays has somewhere to go.
int disable(int argc, char** argv) {
  cli::OptionParser parser("cvx pipewire", kUsage);
  std::vector<std::string> words;
  if (const std::optional<int> done = parser.parse(argc, argv, words)) return *done;
  if (!words.empty()) return parser.usageError("disable takes no words: '" + words[0] + "'");
  Session s;
  if (const std::optional<int> failed = openSession(s)) return *failed;
  if (!s.enabled) {
    std::printf("Clarivox is not enabled by cvx for this user: nothing to undo\n");
    return kExitOk;
  }
  std::string problem;
  // The default back, if it is still Clarivox and PipeWire is there to ask.
  if (const std::unique_ptr<pw::Connection> connection = pw::Connection::open(problem)) {
    pw::GraphSnapshot graph;
    // Leaving here, or when the default cannot be set, happens before anything is removed: the
    // set-up and its record stay whole and disable can be run again.
    if (!connection->snapshot(graph, problem)) return fail(problem);
    const auto it = graph.defaults.find(kDefaultKey);
    if (it != graph.defaults.end() && it->second == pw::kSinkNode) {
      const std::optional<std::string> previous =
          s.record.hadPreviousDefault ? std::optional<std::string>(s.record.previousDefault) : std::nullopt;
      // With no earlier default on record, previous is empty and the call takes the configured
      // default away instead of naming an output.
      if (!connection->setDefault(kDefaultKey, previous, problem)) return fail(problem);
      std::printf("the default output is %s again\n",
                  previous ? previous->c_str() : "the session manager's choice");
    } else if (it != graph.defaults.end()) {
      // A default that is no longer Clarivox was changed after enable and is left alone. If none
      // is configured at all, neither message is printed.
      std::printf("the default output stays %s, as you chose it\n", it->second.c_str());
    }
  } else {
    std::printf("PipeWire is not running: the default output is left as it is\n");
  }
  // Also reached when PipeWire could not be opened, since the files and the record can be removed
  // without it.
  if (!removeInstalled(s, problem)) return fail(problem);
  std::printf("Clarivox is disabled; what cvx installed is removed\n");
  return kExitOk;
}

// What is wrong, each with its mend.
struct Finding {
  std::string what;
  std::string mend;
  // doctor reinstalls and restarts for 0 and 1. For 2 setting the default is enough, and a repair
  // does that in every case.
  int kind;  // 0 sink not running, 1 device gone, 2 default moved
};

// Only looks, and changes nothing, so doctor can call it before the repair and again afterwards to
// judge the result. The three checks are independent: one call can report a missing sink, a
// missing device and a moved default together.
std::vector<Finding> examine(const Session& s, const pw::GraphSnapshot& graph) {
  std::vector<Finding> found;
  const pw::GraphNode* sink = graph.node(pw::kSinkNode);
  if (sink == nullptr || graph.node(pw::kOutputNode) == nullptr) {
    // Tells a host that has ended from one that runs without its nodes in the graph, and adds the
    // recorded paths that are missing, since a deleted file can be the cause of either.
    std::string why = pw::hostRunning(s.record) ? "its host runs but the sink did not load"
                                                : "its host is not running";
    for (const fs::path& p : s.record.installed) {
      if (!fs::exists(p)) why += "; " + p.string() + " is missing";
    }
    found.push_back({"the Clarivox sink is not in PipeWire (" + why + ")",
                     "reinstall what is missing and start the sink again", 0});
  }
  // Applies only to a pinned sink; one that follows has no device that could be gone.
  if (!s.record.device.empty()) {
    const pw::GraphNode* device = graph.node(s.record.device);
    if (device == nullptr) {
      found.push_back({"the device " + s.record.device + " that Clarivox stays on is gone",
                       "let Clarivox follow the session manager's choice (enable --device NAME pins it again)",
                       1});
    }
  }
  const auto it = graph.defaults.find(kDefaultKey);
  // A default that is not set counts as moved too, because only the configured value is looked at
  // here, not the one in use.
  if (it == graph.defaults.end() || it->second != pw::kSinkNode) {
    found.push_back({"the default output is " + (it == graph.defaults.end() ? std::string("not set") : it->second) +
                         ", not Clarivox: what plays goes around the effect",
                     "make Clarivox the default output again", 2});
  }
  return found;
}

// Without --repair this only reports, and exits with 1 if there is a finding. With it, the exit
// status depends on a second examination, not on whether the repair steps went through.
int doctor(int argc, char** argv) {
  cli::OptionParser parser("cvx pipewire", kUsage);
  bool repair = false;
  parser.flag("--repair", repair);
  std::vector<std::string> words;
  if (const std::optional<int> done = parser.parse(argc, argv, words)) return *done;
  if (!words.empty()) return parser.usageError("doctor takes no words: '" + words[0] + "'");
  Session s;
  if (const std::optional<int> failed = openSession(s)) return *failed;
  if (!s.enabled) {
    std::printf("Clarivox is not enabled for this user ('cvx pipewire enable' sets it up)\n");
    return kExitOk;
  }
  std::string problem;
  const std::unique_ptr<pw::Connection> connection = pw::Connection::open(problem);
  if (!connection) return fail(problem);
  pw::GraphSnapshot graph;
  if (!connection->snapshot(graph, problem)) return fail(problem);
  const std::vector<Finding> found = examine(s, graph);
  if (found.empty()) {
    std::printf("Clarivox is set up and plays: nothing to mend\n");
    return kExitOk;
  }
  for (const Finding& f : found) std::printf("problem: %s\n  mend: %s\n", f.what.c_str(), f.mend.c_str());
  if (!repair) {
    std::printf("run 'cvx pipewire doctor --repair' to mend %s\n", found.size() == 1 ? "it" : "them");
    return kExitFailure;
  }
  bool restart = false;
  // A missing device needs the restart as well: its name is in the sink's configuration file,
  // which the host reads when it starts.
  for (const Finding& f : found) restart = restart || f.kind == 0 || f.kind == 1;
  if (restart) {
    const std::optional<pw::ShippedFiles> shipped = pw::findShippedFiles(problem);
    if (!shipped) return fail(problem);
    bool changed = false;
    bool sinkChanged = false;
    const bool gone = !s.record.device.empty() && graph.node(s.record.device) == nullptr;
    // A device that is gone becomes an empty optional, so the sink follows from now on. The
    // record's device is emptied to match, so the pin does not come back by itself when the device
    // does.
    const std::optional<std::string> device =
        gone || s.record.device.empty() ? std::nullopt : std::optional<std::string>(s.record.device);
    // A failure from here on takes nothing back, unlike in a first enable: the set-up stays for
    // another attempt. The two flags are not consulted, because the host is started in any case.
    if (!installFiles(*shipped, s, changed, problem) || !installSinkConf(*shipped, s, device, sinkChanged, problem)) {
      return fail(problem);
    }
    s.record.device = device.value_or("");
    if (!pw::saveRecord(s.paths, s.record, problem) || !pw::startHost(s.paths, s.record, problem) ||
        !pw::saveRecord(s.paths, s.record, problem)) {
      return fail(problem);
    }
    // As in enable, gives the old sink's nodes time to go, so that the wait does not take them for
    // the new ones.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    if (!waitForSink(*connection, graph, 10, problem)) {
      return fail("the Clarivox sink still does not load (see " + s.paths.log.string() + ")");
    }
  }
  if (!connection->setDefault(kDefaultKey, std::string(pw::kSinkNode), problem)) return fail(problem);
  // A fresh snapshot is needed, since the one from the wait was taken before the default was set
  // and would still show the old value.
  if (!connection->snapshot(graph, problem)) return fail(problem);
  const std::vector<Finding> left = examine(s, graph);
  for (const Finding& f : left) std::printf("still: %s\n", f.what.c_str());
  if (!left.empty()) return kExitFailure;
  std::printf("mended\n");
  return kExitOk;
}

// Reads only, and needs no record: without one it still lists the default and the devices. A sink
// that is not running is an answer here, not a failure, so the exit status stays 0.
int status(int argc, char** argv) {
  cli::OptionParser parser("cvx pipewire", kUsage);
  std::vector<std::string> words;
  if (const std::optional<int> done = parser.parse(argc, argv, words)) return *done;
  if (!words.empty()) return parser.usageError("status takes no words: '" + words[0] + "'");
  Session s;
  if (const std::optional<int> failed = openSession(s)) return *failed;
  std::string problem;
  const std::unique_ptr<pw::Connection> connection = pw::Connection::open(problem);
  if (!connection) return fail(problem);
  pw::GraphSnapshot graph;
  if (!connection->snapshot(graph, problem)) return fail(problem);
  std::printf("enabled: %s\n", s.enabled ? "yes" : "no");
  if (s.enabled) {
    // The joined string is a temporary, but it lives until the whole printf statement ends, so its
    // c_str() stays valid for the call.
    std::printf("device: %s\n", s.record.device.empty() ? "follows the session manager's choice"
                                                        : ("stays on " + s.record.device).c_str());
  }
  const auto configured = graph.defaults.find(kDefaultKey);
  const auto active = graph.defaults.find(kActiveDefaultKey);
  // The output in use is preferred to the chosen one, as the two can differ: with A chosen but
  // unplugged and B playing, this prints B.
  std::printf("default output: %s\n",
              active != graph.defaults.end() ? active->second.c_str()
              : configured != graph.defaults.end() ? configured->second.c_str() : "(none)");
  const pw::GraphNode* sink = graph.node(pw::kSinkNode);
  const pw::GraphNode* output = graph.node(pw::kOutputNode);
  if (sink == nullptr || output == nullptr) {
    std::printf("sink: not running\n");
    return kExitOk;
  }
  std::printf("sink: running (node %u)\n", sink->id);
  // Its tuning: the plugin's controls as the running node holds them.
  std::vector<std::pair<std::string, float>> controls;
  // If the controls cannot be read, the tuning line is left out and the rest of the status still
  // follows.
  if (connection->controls(sink->id, controls, problem)) {
    std::string tuning;
    const std::string prefix = std::string(pw::kPluginNode) + ":";
    for (const auto& [name, value] : controls) {
      // The node reports a control as the plugin's node name, a colon and the control's name.
      // Searching from position 0 accepts the prefix only at the start; other parameters are
      // skipped, and the prefix is cut off for printing.
      if (name.rfind(prefix, 0) != 0) continue;
      char text[64];
      // %g prints 9 rather than 9.000000. An entry longer than 63 characters is cut off, not
      // written past the buffer.
      std::snprintf(text, sizeof text, "%s%s %g", tuning.empty() ? "" : ", ", name.c_str() + prefix.size(),
                    static_cast<double>(value));
      tuning += text;
    }
    std::printf("tuning: %s\n", tuning.empty() ? "(the node reports no controls)" : tuning.c_str());
  }
  // The sink is two nodes: programs feed the one looked up here, and the sound leaves by the
  // other, so the links behind it are asked for with the output node's id.
  const std::vector<const pw::GraphNode*> in = graph.feeding(sink->id);
  std::printf("playing through it:%s\n", in.empty() ? " nothing" : "");
  for (const pw::GraphNode* n : in) std::printf("  %s\n", describe(*n).c_str());
  const std::vector<const pw::GraphNode*> out = graph.fedBy(output->id);
  std::printf("goes to:%s\n", out.empty() ? " nowhere (not linked to a device)" : "");
  for (const pw::GraphNode* n : out) std::printf("  %s\n", describe(*n).c_str());
  std::printf("devices:%s\n", deviceList(graph).c_str());
  return kExitOk;
}

// All pairs are checked and put into the text in memory first. If the third of three pairs is
// wrong, the first two have changed neither the running sink nor the file.
int setControls(int argc, char** argv) {
  cli::OptionParser parser("cvx pipewire", kUsage);
  std::vector<std::string> words;
  if (const std::optional<int> done = parser.parse(argc, argv, words)) return *done;
  if (words.empty() || words.size() % 2 != 0) return parser.usageError("set needs CONTROL VALUE pairs");
  Session s;
  if (const std::optional<int> failed = openSession(s)) return *failed;
  if (!s.enabled || !fs::exists(s.paths.sinkConf)) {
    return fail("Clarivox is not enabled for this user ('cvx pipewire enable' first)");
  }
  std::string problem;
  std::string text;
  if (!pw::readText(s.paths.sinkConf, text, problem)) return fail(problem);
  std::vector<std::pair<std::string, float>> live;
  for (size_t i = 0; i < words.size(); i += 2) {
    const std::optional<std::string> value = pw::controlValueText(words[i + 1]);
    if (!value) return parser.usageError("the value of " + words[i] + " must be a number: '" + words[i + 1] + "'");
    // Each change builds on the text left by the one before. A control named twice therefore ends
    // with its last value in the file, and the live list keeps both in the order given.
    std::optional<std::string> changed = pw::withControl(text, words[i], *value);
    if (!changed) {
      std::string names;
      for (const pw::SinkControl& c : pw::sinkControls(text)) names += " " + c.name;
      return parser.usageError("the sink has no control '" + words[i] + "'; it has:" + names);
    }
    text = *changed;
    // Uses the same prefixed name that status strips off. The number is read from the checked
    // text, so the sink and the file get the same value.
    live.emplace_back(std::string(pw::kPluginNode) + ":" + words[i], std::stof(*value));
  }
  // Live first: a sink that is not running is still retuned for its start.
  bool applied = false;
  // PipeWire not running is no failure here: the values then go only into the file and take effect
  // at the next start.
  if (const std::unique_ptr<pw::Connection> connection = pw::Connection::open(problem)) {
    pw::GraphSnapshot graph;
    if (!connection->snapshot(graph, problem)) return fail(problem);
    if (const pw::GraphNode* sink = graph.node(pw::kSinkNode)) {
      // A sink that refuses the values ends the command before the file is written, so its next
      // start keeps the old tuning.
      if (!connection->setControls(sink->id, live, problem)) return fail(problem);
      applied = true;
    }
  }
  if (!pw::writeText(s.paths.sinkConf, text, problem)) return fail(problem);
  std::printf("%s; kept in %s\n", applied ? "set on the running sink" : "the sink is not running",
              s.paths.sinkConf.c_str());
  return kExitOk;
}

}  // namespace

int runPipewire(int argc, char** argv) {
  // Must come before argv[1] is read, which need not hold an action when there are no arguments.
  if (argc < 2) return cli::usageError("cvx pipewire", "no action given (enable, disable, status, doctor, set)");
  const std::string action = argv[1];
  if (action == "--help" || action == "-h") {
    std::fputs(kUsage, stdout);
    return kExitOk;
  }
  // Moves the arguments on by one, so that the action's name takes the place of the program's name
  // and the action's parser sees only what follows it.
  if (action == "enable") return enable(argc - 1, argv + 1);
  if (action == "disable") return disable(argc - 1, argv + 1);
  if (action == "status") return status(argc - 1, argv + 1);
  if (action == "doctor") return doctor(argc - 1, argv + 1);
  if (action == "set") return setControls(argc - 1, argv + 1);
  return cli::usageError("cvx pipewire", "unknown action '" + action + "'");
}

}  // namespace velcvx::tools
