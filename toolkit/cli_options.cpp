/*
 * Turns a command line into bound variables and a list of plain words, and phrases the errors that
 * commands print. A command registers its options through chained flag and value calls, then calls
 * parse, which writes straight into the registered targets as it walks the arguments. The quiet
 * setting is process-wide state kept apart from the parser.
 */
#include "toolkit/cli_options.h"

#include <cstdio>
#include <string_view>
#include <utility>

namespace velcvx::tools::cli {

namespace {
bool gQuiet = false;  // written by main before any command runs, then only read
}  // namespace

void setQuiet(bool quiet) { gQuiet = quiet; }
bool quiet() { return gQuiet; }

// Keeps the number next to the text, so a status without a case of its own can still be told
// apart: ERROR_ACCESS_DENIED gives "access denied (error 5)".
std::string describeStatus(LSTATUS status) {
  const char* text = "failed";
  switch (status) {
    case ERROR_FILE_NOT_FOUND: text = "not found"; break;
    case ERROR_ACCESS_DENIED: text = "access denied"; break;
    case ERROR_INVALID_HANDLE: text = "invalid handle"; break;
    case ERROR_INVALID_PARAMETER: text = "invalid name or parameter"; break;
    case ERROR_BAD_PATHNAME: text = "malformed key path"; break;
    case ERROR_MORE_DATA: text = "value too large"; break;
    case ERROR_BADDB: text = "the stored value is damaged"; break;
    case ERROR_KEY_DELETED: text = "the key was deleted"; break;
    case ERROR_DISK_FULL: text = "disk full"; break;
    case ERROR_CANTREAD: text = "cannot read the store"; break;
    case ERROR_CANTWRITE: text = "cannot write the store"; break;
    default: break;
  }
  char buffer[96];
  std::snprintf(buffer, sizeof buffer, "%s (error %d)", text, static_cast<int>(status));
  return buffer;
}

int usageError(const std::string& command, const std::string& message) {
  std::fprintf(stderr, "%s: %s\nTry '%s --help' for more information.\n", command.c_str(), message.c_str(),
               command.c_str());
  return kExitUsage;
}

OptionParser::OptionParser(std::string command, const char* usage)
    : command_(std::move(command)), usage_(usage) {}

// Keeps the address of `set`, which must therefore outlive every parse. A non-null address is also
// what marks an option as taking no value.
OptionParser& OptionParser::flag(const std::string& name, bool& set) {
  options_.push_back({name, "", nullptr, &set});
  return *this;
}

OptionParser& OptionParser::value(const std::string& name, const std::string& needs,
                                  std::function<bool(const std::string&)> accept) {
  options_.push_back({name, needs, std::move(accept), nullptr});
  return *this;
}

// The callback holds a reference to `target`, which must outlive the parser's use. An empty value
// is refused, though `target` has been overwritten by then.
OptionParser& OptionParser::value(const std::string& name, const std::string& needs, std::string& target) {
  return value(name, needs, [&target](const std::string& v) {
    target = v;
    return !v.empty();
  });
}

OptionParser& OptionParser::value(const std::string& name, const std::string& needs,
                                  std::optional<std::string>& target) {
  return value(name, needs, [&target](const std::string& v) {
    target = v;
    return !v.empty();
  });
}

// Returns nothing when the command should go on, otherwise the exit code to end with. Arguments
// are handled from left to right, so targets set before an error or --help keep their new values.
std::optional<int> OptionParser::parse(int argc, char** argv, std::vector<std::string>& words) const {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // Everything after "--" is a plain word, even if it starts with a dash.
    if (arg == "--") {
      for (++i; i < argc; ++i) words.emplace_back(argv[i]);
      break;
    }
    if (arg == "--help" || arg == "-h") {
      std::fputs(usage_, stdout);
      return kExitOk;
    }
    // A lone "-" counts as a word, which lets it stand for a standard stream.
    if (arg.size() < 2 || arg[0] != '-') {
      words.emplace_back(arg);
      continue;
    }
    // Splits at the first '=', so "--name=a=b" gives the name "--name" and the value "a=b".
    // Without one, substr takes the whole argument.
    const std::size_t equals = arg.find('=');
    const std::string name(arg.substr(0, equals));
    const Option* option = nullptr;
    for (const Option& o : options_) {
      if (o.name == name) option = &o;
    }
    if (option == nullptr) return usageError("unknown option '" + name + "'");
    if (option->set != nullptr) {
      if (equals != std::string_view::npos) return usageError(name + " takes no value");
      *option->set = true;
      continue;
    }
    std::string value;
    if (equals != std::string_view::npos) {
      value = std::string(arg.substr(equals + 1));
    } else if (i + 1 < argc) {
      // The next argument is taken as it stands, even if it looks like an option.
      value = argv[++i];
    } else {
      return usageError(name + " needs " + option->needs);
    }
    if (!option->accept(value)) return usageError(name + " needs " + option->needs);
  }
  return std::nullopt;
}

}  // namespace velcvx::tools::cli
