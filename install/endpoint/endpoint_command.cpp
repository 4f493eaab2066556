// cvx endpoint: list the render endpoints, attach the effect to them and
// detach it again, check an installation (see install/endpoint/).
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "toolkit/cli_files.h"
#include "toolkit/cli_options.h"
#include "install/endpoint/audio_system.h"
#include "install/endpoint/endpoint_binding.h"
#include "install/endpoint/endpoint_doctor.h"
#include "install/endpoint/endpoint_command.h"
#include "toolkit/product_view.h"

namespace velcvx::tools {

namespace {

namespace ep = velcvx::tools::endpoint;

using cli::kExitFailure;
using cli::kExitOk;
using cli::kExitUsage;

constexpr char kUsage[] =
    "usage: cvx endpoint [--store DIR] list\n"
    "       cvx endpoint [--store DIR] attach ID|--default|--all-active [--replace]\n"
    "       cvx endpoint [--store DIR] detach ID|--all\n"
    "       cvx endpoint [--store DIR] doctor [--repair] [--allow-unsigned]\n"
    "\n"
    "Render endpoints are the playback devices Windows lists under\n"
    "HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\MMDevices\\Audio\\Render;\n"
    "ID is an endpoint id as 'list' shows it ({0.0.0.00000000}.{GUID}) or its {GUID}.\n"
    "\n"
    "list      every render endpoint: id, name, state, the effects in each slot,\n"
    "          whether its enhancements are off, whether cvx attached it\n"
    "attach    binds the effect (the stream-effect slot with the default mode; the\n"
    "          composite stream list where the endpoint keeps one; the legacy\n"
    "          pre-mix slot where it has only legacy slots) and switches the\n"
    "          endpoint's enhancements on. Every value it changes is backed up\n"
    "          first under HKEY_LOCAL_MACHINE\\SOFTWARE\\Velmora\\Sonarelle\\Clarivox\\Endpoints.\n"
    "          --default: the default playback device; --all-active: every active one.\n"
    "          --replace: take the slot from another effect (that effect stops).\n"
    "detach    puts back exactly what the backup holds and removes the backup;\n"
    "          --all: every endpoint cvx attached\n"
    "doctor    checks the module file, its registrations, the settings, each\n"
    "          attached endpoint's binding and enhancements, and whether Windows\n"
    "          loads unsigned modules; prints the fix for each failure.\n"
    "          --repair binds again the endpoints cvx attached whose binding a\n"
    "          driver or Windows update removed. --allow-unsigned sets\n"
    "          DisableProtectedAudioDG = 1 (doctor explains what that weakens;\n"
    "          'cvx setup remove' restores it).\n"
    "--restart-audio  afterwards, restarts the Windows Audio service so that\n"
    "          running programs' new streams get the change (Windows only).\n"
    "\n"
    "Changing endpoints needs an administrator's prompt on Windows.\n"
    "--store DIR (Linux) works on the registry store in DIR instead.\n"
    "Exit status: 0 done (doctor: everything needed holds), 1 failed or refused,\n"
    "2 bad arguments.\n";

int usageError(const std::string& message) { return cli::usageError("cvx endpoint", message); }

std::string slotText(const ep::WString& clsid) {
  if (clsid.empty()) return "-";
  return ep::narrow(clsid) + (ep::isOurClsid(clsid) ? " (Clarivox)" : "");
}

int cmdList() {
  std::vector<ep::EndpointInfo> all;
  std::string problem;
  if (!ep::listEndpoints(all, problem)) {
    std::fprintf(stderr, "cvx endpoint: %s\n", problem.c_str());
    return kExitFailure;
  }
  if (all.empty()) std::printf("no render endpoints\n");
  for (const ep::EndpointInfo& e : all) {
    std::printf("%s  %s  \"%s\"%s\n", ep::narrow(e.id).c_str(),
                e.hasState ? ep::stateText(e.state).c_str() : "no state",
                ep::narrow(e.friendlyName).c_str(),
                e.oursRuns() ? "  <- Clarivox" : "");
    if (!e.hasFxProperties()) {
      std::printf("    no effect slots (no FxProperties key): the effect cannot be attached here\n");
      continue;
    }
    if (!e.compositeStream.empty()) {
      std::printf("    stream effects (composite):");
      for (const ep::WString& c : e.compositeStream) std::printf(" %s", slotText(c).c_str());
      std::printf("\n");
    }
    std::printf("    stream (SFX) %s   mode (MFX) %s   endpoint (EFX) %s\n", slotText(e.stream).c_str(),
                slotText(e.mode).c_str(), slotText(e.endpointFx).c_str());
    std::printf("    legacy pre-mix (LFX) %s   post-mix (GFX) %s%s\n", slotText(e.preMix).c_str(),
                slotText(e.postMix).c_str(),
                e.usesCurrentSlots() && (!e.preMix.empty() || !e.postMix.empty())
                    ? "   (ignored: the current slots are in use)"
                    : "");
    std::printf("    enhancements %s%s\n", e.enhancementsOff ? "off" : "on",
                e.backedUp ? std::string("; attached by cvx (") .append(ep::slotName(e.backupSlot))
                                 .append(" slot, backup kept)").c_str()
                           : "");
  }
  return kExitOk;
}

int printReport(const ep::Report& r) {
  std::FILE* out = r.outcome == ep::Outcome::done || r.outcome == ep::Outcome::unchanged ? stdout
                                                                                       : stderr;
  std::fprintf(out, "%s\n", r.message.c_str());
  return out == stdout ? kExitOk : kExitFailure;
}

int cmdAttach(const std::vector<std::string_view>& targets, bool all, bool useDefault,
              bool replace) {
  if (static_cast<int>(all) + static_cast<int>(useDefault) + static_cast<int>(!targets.empty()) !=
      1) {
    return usageError("attach takes one of ID, --default or --all-active");
  }
  ep::AttachOptions options;
  options.replace = replace;
  if (all) return attachAllActive(options, stdout) ? kExitOk : kExitFailure;
  ep::WString id;
  if (useDefault) {
    std::string problem;
    if (!ep::defaultRenderEndpoint(id, problem)) {
      std::fprintf(stderr, "cvx endpoint: %s\n", problem.c_str());
      return kExitFailure;
    }
  } else {
    id = ep::wide(std::string(targets.front()).c_str());
  }
  return printReport(ep::attach(id, options));
}

int cmdDetach(const std::vector<std::string_view>& targets, bool all) {
  if (static_cast<int>(all) + static_cast<int>(!targets.empty()) != 1) {
    return usageError("detach takes ID or --all");
  }
  if (all) return detachAll(stdout) ? kExitOk : kExitFailure;
  return printReport(ep::detach(ep::wide(std::string(targets.front()).c_str())));
}

int cmdDoctor(bool repair, bool allowUnsigned) {
  ep::DoctorOptions options;
  options.repair = repair;
  options.allowUnsigned = allowUnsigned;
  options.settingsVerdict = settingsVerdict;
  const ep::DoctorResult result = ep::runDoctor(options);
  for (const std::string& r : result.repairs) std::printf("repair: %s\n", r.c_str());
  for (const ep::Check& c : result.checks) {
    std::printf("%s  %s\n", c.ok ? "ok  " : "FAIL", c.title.c_str());
    if (!c.detail.empty()) std::printf("    %s\n", c.detail.c_str());
    if (!c.ok && !c.fix.empty()) std::printf("    fix: %s\n", c.fix.c_str());
  }
  std::printf(result.allHold() ? "everything the effect needs holds\n"
                               : "the effect cannot run until the failures above are fixed\n");
  return result.allHold() ? kExitOk : kExitFailure;
}

}  // namespace

bool settingsVerdict(std::string& why) {
  const ProductView product = readAsProduct();
  why = product.effectEnabled ? "the effect runs with them (see cvx settings show)"
                              : "with them the effect passes audio through (see cvx settings show)";
  return product.effectEnabled;
}

bool attachAllActive(const endpoint::AttachOptions& options, std::FILE* out) {
  std::vector<ep::EndpointInfo> all;
  std::string problem;
  if (!ep::listEndpoints(all, problem)) {
    std::fprintf(stderr, "cvx endpoint: %s\n", problem.c_str());
    return false;
  }
  int bound = 0;
  bool failed = false;
  for (const ep::EndpointInfo& e : all) {
    if (!e.active()) continue;
    const ep::Report r = ep::attach(e.id, options);
    std::fprintf(out, "%s\n", r.message.c_str());
    if (r.outcome == ep::Outcome::done || r.outcome == ep::Outcome::unchanged) {
      ++bound;
    } else if (r.outcome == ep::Outcome::failed && e.hasFxProperties()) {
      failed = true;
    }
  }
  if (bound == 0) std::fprintf(stderr, "cvx endpoint: no active endpoint could be attached\n");
  return bound > 0 && !failed;
}

bool detachAll(std::FILE* out) {
  bool ok = true;
  for (const ep::WString& id : ep::attachedEndpointIds()) {
    const ep::Report r = ep::detach(id);
    std::fprintf(r.outcome == ep::Outcome::failed ? stderr : out, "%s\n", r.message.c_str());
    if (r.outcome == ep::Outcome::failed) ok = false;
  }
  return ok;
}

int runEndpoint(int argc, char** argv) {
  std::vector<std::string> words;
  std::optional<std::string> storeDir;
  bool all = false, allActive = false, useDefault = false, replace = false, repair = false,
       allowUnsigned = false, restart = false;
  cli::OptionParser parser("cvx endpoint", kUsage);
  parser.value("--store", "a directory", storeDir)
      .flag("--all", all)
      .flag("--all-active", allActive)
      .flag("--default", useDefault)
      .flag("--replace", replace)
      .flag("--repair", repair)
      .flag("--allow-unsigned", allowUnsigned)
      .flag("--restart-audio", restart);
  if (const std::optional<int> done = parser.parse(argc, argv, words)) return *done;
  if (std::string problem; storeDir && !cli::useExistingStore(*storeDir, problem)) {
    std::fprintf(stderr, "cvx endpoint: %s\n", problem.c_str());
    return kExitFailure;
  }
  all = all || allActive;
  if (words.empty()) return usageError("no command given (list, attach, detach or doctor)");
  const std::string_view command = words.front();
  const std::vector<std::string_view> targets(words.begin() + 1, words.end());
  if (targets.size() > 1) return usageError("one endpoint at a time");
  int rc = kExitUsage;
  if (command == "list") {
    if (!targets.empty() || all || useDefault) return usageError("list takes no arguments");
    rc = cmdList();
  } else if (command == "attach") {
    rc = cmdAttach(targets, all, useDefault, replace);
  } else if (command == "detach") {
    rc = cmdDetach(targets, all);
  } else if (command == "doctor") {
    if (!targets.empty() || all || useDefault) return usageError("doctor takes no endpoint");
    rc = cmdDoctor(repair, allowUnsigned);
  } else {
    return usageError("unknown command '" + std::string(command) + "'");
  }
  if (restart && rc != kExitUsage) {
    // A service that is there but did not restart fails the command: the
    // change does not reach new streams until Windows restarts.
    const platform::ServiceRestartResult result = platform::restartAudioService();
    const bool failed = ep::restartFailed(result.outcome);
    std::fprintf(failed ? stderr : stdout, "%s\n", ep::restartMessage(result).c_str());
    if (failed) rc = kExitFailure;
  }
  return rc;
}

}  // namespace velcvx::tools
