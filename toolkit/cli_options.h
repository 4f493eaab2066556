// The command line of every cvx subcommand: its exit codes and one option
// parser, so that each command reads options the same way (anywhere among
// the words, "--name VALUE" or "--name=VALUE", "--" ends the options, "-"
// is a word) and reports a mistake the same way: one line naming it, then
// where the help is.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/win32_api.h"

namespace velcvx::tools::cli {

// The exit codes of every cvx command.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;  // also: "differs" for diff, "bad" for show
inline constexpr int kExitUsage = 2;

// Prints "COMMAND: MESSAGE" and "Try 'COMMAND --help' for more information."
// to standard error; returns kExitUsage.
int usageError(const std::string& command, const std::string& message);

// --quiet, given anywhere before "--" on cvx's command line: the reports of
// what was done ("wrote ...", "imported ...", cvx process's summary and
// progress) are not printed; data asked for (a listing, a query, settings
// show), warnings and errors still are. Set once by main before the
// command runs.
void setQuiet(bool quiet);
bool quiet();

// A registry status as a user reads it: "access denied (error 5)".
std::string describeStatus(LSTATUS status);

class OptionParser {
 public:
  // `command` as the user types it ("cvx process"); `usage` is the help
  // text --help prints.
  OptionParser(std::string command, const char* usage);

  // An option without a value.
  OptionParser& flag(const std::string& name, bool& set);
  // An option with a value: `accept` checks and keeps it; when it returns
  // false the error is "NAME needs NEEDS" (e.g. "--trace needs a FILE").
  OptionParser& value(const std::string& name, const std::string& needs,
                      std::function<bool(const std::string&)> accept);
  // A value kept as given; it must not be empty.
  OptionParser& value(const std::string& name, const std::string& needs, std::string& target);
  // The same, kept in an optional.
  OptionParser& value(const std::string& name, const std::string& needs, std::optional<std::string>& target);

  // Reads argv[1] to argv[argc - 1] (argv[0] is the command's own name):
  // options as declared, everything else into `words`. Returns nothing when
  // the command goes on; kExitOk after --help (the usage printed to standard
  // output); kExitUsage after a mistake (reported by usageError).
  std::optional<int> parse(int argc, char** argv, std::vector<std::string>& words) const;

  // Reports a mistake found after parsing.
  int usageError(const std::string& message) const { return cli::usageError(command_, message); }

 private:
  struct Option {
    std::string name;
    std::string needs;  // empty for a flag
    std::function<bool(const std::string&)> accept;
    bool* set = nullptr;
  };
  std::string command_;
  const char* usage_;
  std::vector<Option> options_;
};

}  // namespace velcvx::tools::cli
