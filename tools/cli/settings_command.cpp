// cvx settings: show the four values the effect reads, decoded, with the
// product's own verdict on them; switch them by name; reset them.
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/wide_string.h"
#include "platform/win32_api.h"
#include "settings/settings_store.h"
#include "tuning/blob_model.h"
#include "toolkit/cli_support.h"
#include "tools/cli/commands.h"
#include "tools/cli/store_follower.h"
#include "toolkit/product_view.h"
#include "install/setup/reset_settings.h"

namespace velcvx::tools {

namespace {

namespace bm = velcvx::tuning;
using cli::kExitFailure;
using cli::kExitOk;
using cli::kExitUsage;

// The switch names listed here are also spelled out in kSwitches and in cmdSet's unknown-switch
// message, so a new switch needs all three changed. The reset paragraph likewise states in words
// the values that cmdReset writes.
constexpr char kUsage[] =
    "usage: cvx settings [--store DIR] show\n"
    "       cvx settings [--store DIR] set SWITCH on|off\n"
    "       cvx settings [--store DIR] reset\n"
    "\n"
    "The effect reads four values under\n"
    "HKEY_LOCAL_MACHINE\\SOFTWARE\\Velmora\\Sonarelle\\Clarivox:\n"
    "  ClarivoxEnabled              DWORD 1: the effect runs\n"
    "  AutoVolumeAdjustmentEnabled  DWORD 0 or 1: automatic level control off/on\n"
    "  ClarivoxData                 the coefficient blob (see 'cvx blob')\n"
    "  Log                          DWORD 1: diagnostic capture files\n"
    "A missing or bad ClarivoxEnabled, AutoVolumeAdjustmentEnabled or\n"
    "ClarivoxData makes the effect pass audio through unchanged.\n"
    "\n"
    "show      the values decoded, whether the product accepts each, and so\n"
    "          whether the effect runs (exit 1 when it would not)\n"
    "set       SWITCH is enabled (ClarivoxEnabled), auto-volume\n"
    "          (AutoVolumeAdjustmentEnabled) or log (Log)\n"
    "reset     ClarivoxEnabled 1, AutoVolumeAdjustmentEnabled 0 (the automatic\n"
    "          level control off: the product's default configuration, which\n"
    "          'cvx process' also runs with by default) and ClarivoxData the\n"
    "          built-in blob (as 'cvx blob make' writes it); Log is left as it is\n"
    "Each value is written whole; a running effect picks the change up.\n"
    "\n"
    "--store DIR uses the store in DIR, which must exist (mkdir DIR makes a new,\n"
    "empty one); otherwise $VELCVX_REGISTRY_ROOT, or\n"
    "$XDG_DATA_HOME/velcvx/registry, or ~/.local/share/velcvx/registry.\n"
    "Exit status: 0 done, 1 failed (show: the effect would not run), 2 bad\n"
    "arguments.\n";

int usageError(const std::string& message) { return cli::usageError("cvx settings", message); }

// Prints one line: name, stored value, meaning. The meaning is printed even when accepted is
// false, directly before the refusal note, so callers with a value that can be refused pass an
// empty meaning in that case.
void showSwitch(const char* name, const cli::StoredValue& v, bool accepted, const char* meaning) {
  std::printf("  %-28s %-24s %s%s\n", name, cli::describeStored(v).c_str(), meaning,
              accepted ? "" : "  <- the product refuses this: the effect passes audio through");
}

// The stored values supply the text of each line, while the ProductView supplies the verdicts and
// the exit status. The status follows product.effectEnabled alone: the header figures, the silence
// warning and the blob checks further down are information and do not change it.
int cmdShow() {
  const cli::StoredValue enabled = cli::readSetting(kValueClarivoxEnabled);
  const cli::StoredValue autoVolume = cli::readSetting(kValueAutoVolume);
  const cli::StoredValue data = cli::readSetting(kValueClarivoxData);
  const cli::StoredValue log = cli::readSetting(kValueLog);
  const ProductView product = readAsProduct();

  std::printf("%s\n", cli::kSettingsKeyDisplay);
  // Anything but the DWORD 1 switches the effect off; that is a setting, not a fault.
  showSwitch("ClarivoxEnabled", enabled, true,
             product.enabledSwitchAccepted ? "effect on" : "effect off");
  // Just the value 1 is reported as level control on. The same word is used again in the closing
  // summary, so the two places agree.
  const int32_t leveler = product.config.section3Enabled;
  showSwitch("AutoVolumeAdjustmentEnabled", autoVolume, product.autoVolumeAccepted,
             product.autoVolumeAccepted ? (leveler == 1 ? "automatic level control on"
                                                        : "automatic level control off")
                                        : "");
  // A refused blob gets an empty meaning here; the reason comes from the parser's verdict printed
  // below, provided the value is there and is REG_BINARY.
  showSwitch("ClarivoxData", data, product.blobAccepted,
             product.blobAccepted ? "coefficient blob accepted" : "");
  // Log is passed as accepted whatever it holds, so a missing or odd Log never gets the note that
  // audio passes through.
  showSwitch("Log", log, true, product.logSwitch ? "capture files on" : "capture files off");

  if (data.present()) {
    bm::Blob blob;
    // The type is tested before decode, so bytes stored under another type are never read as a
    // blob. If decoding fails, the header lines are left out without a message, because the
    // verdict below reports on the same bytes.
    if (data.type == REG_BINARY && bm::decode(data.data, blob)) {
      const bm::Header& h = blob.header;
      std::printf("  ClarivoxData header: input gain %g dB (word %d), output gain %g dB (word %d),\n"
                  "    boost ceiling %d dB, slopeSelect %d\n",
                  static_cast<double>(h.inputGainDb), bm::gainWordOf(h.inputGainDb),
                  static_cast<double>(h.outputGainDb), bm::gainWordOf(h.outputGainDb),
                  h.boostCeiling, h.slopeSelect);
    }
    // Kept apart from the decode test above so that a blob decode refuses still gets its verdict
    // and its first problem printed.
    if (data.type == REG_BINARY) {
      std::printf("  ClarivoxData: the product's parser: %s\n",
                  describeBlobError(productBlobVerdict(data.data)));
      const bm::CheckResult result = bm::check(data.data);
      if (bm::outputsSilence(data.data)) std::printf("  ClarivoxData: warning: %s\n", bm::kSilentTuningNote);
      // front() in the failing branch needs at least one entry, so check must not return a result
      // that is not ok with an empty problem list.
      if (result.ok()) {
        std::printf("  ClarivoxData checks: passed\n");
      } else {
        // The count covers the whole list but just the first message is shown; one problem prints
        // "1 problem", three print "3 problems".
        std::printf("  ClarivoxData checks: FAILED (%zu problem%s), first: %s\n",
                    result.problems.size(), result.problems.size() == 1 ? "" : "s",
                    result.problems.front().message.c_str());
      }
    }
  }

  const StageConfig& words = product.config.section2;
  if (product.effectEnabled) {
    std::printf("the effect runs: streams at 44100 and 48000 Hz go through the equaliser%s;\n"
                "  other rates pass through. Equaliser words: source %d, ceiling %d, gains %d %d\n",
                leveler == 1 ? " and the automatic level control" : "",
                words.params[kWordCoefficientSource], words.params[kWordBoostCeilingDb],
                words.params[kWordInputGain], words.params[kWordOutputGain]);
    return kExitOk;
  }
  // Reached for any reason the effect would not run, including a plain ClarivoxEnabled 0, so a
  // script can test the exit status of show.
  std::printf("the effect does not run: audio passes through unchanged\n");
  return kExitFailure;
}

// One switch the user can set: name is the word typed on the command line, value is the registry
// name written to, and valueName is that same name in narrow characters for messages. The last two
// must stay in step, or a message would name a different value from the one written.
struct Switch {
  const char* name;
  const WCHAR* value;
  const char* valueName;
};

constexpr Switch kSwitches[] = {
    {"enabled", kValueClarivoxEnabled, "ClarivoxEnabled"},
    {"auto-volume", kValueAutoVolume, "AutoVolumeAdjustmentEnabled"},
    {"log", kValueLog, "Log"},
};

// Both arguments are checked before the write, so a bad switch or a bad state returns a usage
// error with the store untouched.
int cmdSet(const std::vector<std::string_view>& args) {
  if (args.size() != 2) return usageError("set takes SWITCH on|off");
  const Switch* target = nullptr;
  for (const Switch& s : kSwitches) {
    // This compares the characters, not the pointers, since args[0] is a string_view. The match is
    // exact and case-sensitive: "log" is found, "Log" is not.
    if (args[0] == s.name) target = &s;
  }
  if (target == nullptr) {
    return usageError("unknown switch '" + std::string(args[0]) + "' (enabled, auto-volume or log)");
  }
  // Starting from 0 means "off" and "0" need no branch of their own; the second test exists just
  // to turn away other words. So "on" gives 1, "off" keeps 0, and "yes" ends in a usage error.
  uint32_t word = 0;
  if (args[1] == "on" || args[1] == "1") {
    word = 1;
  } else if (args[1] != "off" && args[1] != "0") {
    return usageError("a switch is on or off, not '" + std::string(args[1]) + "'");
  }
  if (LSTATUS rc = cli::writeDwordSetting(target->value, word); rc != ERROR_SUCCESS) {
    std::fprintf(stderr, "cvx settings: cannot write %s: %s\n", target->valueName,
                 cli::describeStatus(rc).c_str());
    return kExitFailure;
  }
  // Called after the write, so that followers see the new value, and called even in quiet mode,
  // because the call may itself make a running sink follow. Quiet suppresses the printing, not the
  // following.
  const std::string followed = followersOfStore();
  if (!cli::quiet()) std::printf("%s = %u\n", target->valueName, word);
  if (!cli::quiet() && !followed.empty()) std::printf("%s\n", followed.c_str());
  return kExitOk;
}

int cmdReset() {
  const char* failedValue = "";
  // On failure, failedValue is what names the value in the message. It is initialised so that
  // there is a valid string to print in any case.
  if (LSTATUS rc = writeResetSettings(failedValue); rc != ERROR_SUCCESS) {
    std::fprintf(stderr, "cvx settings: cannot write %s: %s\n", failedValue,
                 cli::describeStatus(rc).c_str());
    return kExitFailure;
  }
  if (!cli::quiet()) {
    // The level control figure comes from kResetAutoVolume, so this message keeps up with the
    // constant; the other two values are fixed text.
    std::printf("reset: ClarivoxEnabled = 1, AutoVolumeAdjustmentEnabled = %u, ClarivoxData = "
                "the built-in blob\n",
                kResetAutoVolume);
  }
  const std::string followed = followersOfStore();
  if (!cli::quiet() && !followed.empty()) std::printf("%s\n", followed.c_str());
  return kExitOk;
}

}  // namespace

// The store is chosen before any command runs, because the commands take no store argument and
// read or write whichever one is in effect.
int runSettings(int argc, char** argv) {
  std::vector<std::string> words;
  std::optional<std::string> storeDir;
  cli::OptionParser parser("cvx settings", kUsage);
  parser.value("--store", "a directory", storeDir);
  // A value from parse means the run is already finished and is the exit status to return; no
  // value means words holds the positional arguments.
  if (const std::optional<int> done = parser.parse(argc, argv, words)) return *done;
  if (std::string problem; storeDir && !cli::useExistingStore(*storeDir, problem)) {
    std::fprintf(stderr, "cvx settings: %s\n", problem.c_str());
    return kExitFailure;
  }
  // These views point into the strings in words, so words must outlive them and must not be
  // changed from here on.
  const std::vector<std::string_view> positional(words.begin(), words.end());
  if (positional.empty()) return usageError("no command given (show, set or reset)");
  const std::string_view command = positional.front();
  // begin() + 1 is valid because an empty list has already returned above.
  const std::vector<std::string_view> args(positional.begin() + 1, positional.end());
  if (command == "show" || command == "reset") {
    if (!args.empty()) return usageError(std::string(command) + " takes no arguments");
    return command == "show" ? cmdShow() : cmdReset();
  }
  // The argument count is left to cmdSet, which needs exactly two.
  if (command == "set") return cmdSet(args);
  return usageError("unknown command '" + std::string(command) + "'");
}

}  // namespace velcvx::tools
