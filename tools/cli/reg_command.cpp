// cvx reg: query, set, delete and list keys and values of the registry store
// that the product reads its settings from, and import and export Windows
// .reg files.
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/os_services.h"
#include "platform/wide_string.h"
#include "platform/win32_api.h"
#include "settings/settings_store.h"
#include "toolkit/cli_files.h"
#include "toolkit/cli_support.h"
#include "toolkit/cli_options.h"
#include "tools/cli/commands.h"
#include "toolkit/product_view.h"
#include "toolkit/reg_apply.h"
#include "toolkit/reg_file.h"
#include "settings/settings_key.h"
#include "tuning/blob_model.h"

namespace velcvx::tools {

namespace {

using velcvx::platform::toUtf8;
using velcvx::platform::toWide;
using velcvx::platform::WString;
using velcvx::platform::WStringView;
namespace rf = velcvx::tools::regfile;
using rf::Key;
using rf::ValueEntry;
using rf::listSubkeys;
using rf::listValues;
using rf::rootHandle;

using cli::kExitOk;
using cli::kExitUsage;
constexpr int kExitError = cli::kExitFailure;

// The command and option names in this text are matched by hand in runCommand and runReg, and the
// type names in cmdSet, so a change there has to be made here as well.
constexpr char kUsage[] =
    "usage: cvx reg [--store DIR] COMMAND ARGS...\n"
    "\n"
    "commands:\n"
    "  query KEY [VALUE]             show one value, or every value of KEY\n"
    "  set KEY VALUE TYPE DATA       write a value, creating KEY if needed\n"
    "  delete KEY [VALUE] [--tree]   delete a value, or a key without subkeys\n"
    "                                (with --tree: the key and its subtree)\n"
    "  list KEY                      show KEY's subkeys and values\n"
    "  import FILE.reg               apply a Windows .reg file (- reads standard input)\n"
    "  export KEY FILE.reg [--utf8] [--force]\n"
    "                                write KEY and its subtree as a .reg file\n"
    "\n"
    "KEY is a full path with its root: HKEY_LOCAL_MACHINE\\SOFTWARE\\..., or with\n"
    "a short root name: HKLM, HKCR, HKCU, HKU, HKCC. VALUE is a value name; \"@\"\n"
    "or \"\" is the key's default value.\n"
    "TYPE and DATA: dword N | qword N (decimal or 0x hex), sz TEXT,\n"
    "expand_sz TEXT, binary HEX (e.g. 0a0b0c or 0a,0b,0c).\n"
    "\n"
    "export writes UTF-16LE with a byte-order mark, as regedit does (--utf8:\n"
    "UTF-8 without one); it does not replace an existing file unless --force is\n"
    "given, and writes the file whole or not at all. import reads UTF-16LE or\n"
    "UTF-8 and checks the whole file before changing anything; when a change\n"
    "fails, it undoes the changes it made. A kill in the middle of an import is\n"
    "undone by the next use of the store, and no other reader sees part of an\n"
    "import (on Windows's own registry a kill leaves the values written up to\n"
    "then, each whole).\n"
    "\n"
    "--store DIR uses the store in DIR, which must exist (mkdir DIR makes a new,\n"
    "empty one); otherwise $VELCVX_REGISTRY_ROOT, or\n"
    "$XDG_DATA_HOME/velcvx/registry, or ~/.local/share/velcvx/registry.\n"
    "Exit status: 0 done, 1 failed, 2 bad arguments.\n";

// Returns the exit status for bad arguments, so a command can end with return usageError(...).
// Failures of the store go through failure instead and give a different status.
int usageError(const std::string& message) { return cli::usageError("cvx reg", message); }

// Prints the error code as text after what was being attempted. It returns the exit status, so
// callers hand it straight back.
int failure(const std::string& what, LSTATUS rc) {
  std::fprintf(stderr, "cvx reg: %s: %s\n", what.c_str(), cli::describeStatus(rc).c_str());
  return kExitError;
}

// A KEY argument: root and path below it; the display name uses the full
// root name.
struct KeyArg {
  // A predefined root handle from rootHandle, not one opened here, so nothing closes it.
  HKEY root = nullptr;
  // Path below the root, without a leading backslash. It is empty when the argument names a root
  // alone, which cmdDelete refuses to delete.
  WString path;
  // Text for messages, and also the key name that cmdExport writes into the file, so its form
  // matters beyond display.
  std::string display;
};

// Splits the argument into root and path, then rebuilds the name from the parsed root. For
// example, HKLM\SOFTWARE gives the path SOFTWARE and the display name HKEY_LOCAL_MACHINE\SOFTWARE.
// problem is set only when the result is false, and callers report that as a usage error.
bool parseKey(const char* arg, KeyArg& key, std::string& problem) {
  const WString wide = toWide(arg);
  rf::Root root{};
  if (!rf::splitRoot(wide, root, key.path)) {
    problem = std::string("unknown root in key '") + arg +
              "' (use HKEY_LOCAL_MACHINE, HKEY_CLASSES_ROOT, HKEY_CURRENT_USER, HKEY_USERS, "
              "HKEY_CURRENT_CONFIG or HKLM, HKCR, HKCU, HKU, HKCC)";
    return false;
  }
  key.root = rootHandle(root);
  key.display = rf::rootName(root);
  // A bare root gets no trailing backslash.
  if (!key.path.empty()) key.display += "\\" + toUtf8(key.path);
  return true;
}

// The registry calls take an empty name as the key's default value, so "@" becomes an empty
// string. An empty argument gives the same result through toWide.
WString valueName(const char* arg) {
  const std::string_view a = arg;
  return a == "@" ? WString() : toWide(a);
}

// Used for messages and listings only. The text "(Default)" is not accepted back as a name for the
// default value; valueName takes "@" or an empty string for that.
std::string displayName(WStringView name) { return name.empty() ? "(Default)" : toUtf8(name); }

// Returns null for a type outside the list, and formatValue then prints the number instead.
// Callers must test the result before using it as a string.
const char* typeName(DWORD type) {
  switch (type) {
    case REG_NONE: return "REG_NONE";
    case REG_SZ: return "REG_SZ";
    case REG_EXPAND_SZ: return "REG_EXPAND_SZ";
    case REG_BINARY: return "REG_BINARY";
    case REG_DWORD: return "REG_DWORD";
    case REG_DWORD_BIG_ENDIAN: return "REG_DWORD_BIG_ENDIAN";
    case REG_LINK: return "REG_LINK";
    case REG_MULTI_SZ: return "REG_MULTI_SZ";
    case REG_QWORD: return "REG_QWORD";
    default: return nullptr;
  }
}

// Joins byte pairs, low byte first, into UTF-16 units: 41 00 becomes 0x0041. Working byte by byte
// avoids reading the buffer through a WCHAR pointer, which its alignment may not allow. A last odd
// byte would be dropped, but formatValue calls this only for even sizes.
WString utf16Units(const std::vector<BYTE>& data) {
  WString s;
  for (std::size_t i = 0; i + 1 < data.size(); i += 2) {
    s.push_back(static_cast<WCHAR>(data[i] | (data[i + 1] << 8)));
  }
  return s;
}

// "Name  TYPE  data", data shown as reg.exe shows it.
std::string formatValue(WStringView name, DWORD type, const std::vector<BYTE>& data) {
  std::string line = displayName(name) + "  ";
  if (const char* t = typeName(type)) {
    line += t;
  } else {
    char buf[32];
    // A type without a name is shown by its number in hex, so type 32 prints as REG_0x20.
    std::snprintf(buf, sizeof buf, "REG_0x%X", static_cast<unsigned>(type));
    line += buf;
  }
  line += "  ";
  char buf[64];
  // The registry does not tie a type to a data size, so the size is checked too. A REG_DWORD that
  // does not hold exactly four bytes falls through to the hex dump at the end, which shows what is
  // stored and reads nothing past it.
  if (type == REG_DWORD && data.size() == 4) {
    // Little-endian: 02 01 00 00 gives 0x102 and prints as "0x102 (258)". The top byte is widened
    // to unsigned first, because shifting a byte of 0x80 or more by 24 as an int would reach the
    // sign bit.
    const std::uint32_t v = data[0] | (data[1] << 8) | (data[2] << 16) | (static_cast<std::uint32_t>(data[3]) << 24);
    std::snprintf(buf, sizeof buf, "0x%" PRIx32 " (%" PRIu32 ")", v, v);
    line += buf;
  } else if (type == REG_QWORD && data.size() == 8) {
    std::uint64_t v = 0;
    // Goes from the highest byte down, so each step moves the bytes already taken up by eight bits
    // and data[0] ends lowest.
    for (int i = 7; i >= 0; --i) v = (v << 8) | data[static_cast<std::size_t>(i)];
    std::snprintf(buf, sizeof buf, "0x%" PRIx64 " (%" PRIu64 ")", v, v);
    line += buf;
  } else if ((type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ) &&
             data.size() % 2 == 0) {
    // Trailing zero units are terminators and are not shown. Those left inside separate the
    // strings of a REG_MULTI_SZ and print as \0, so the units a, 0, b, 0, 0 come out as a\0b.
    WString s = utf16Units(data);
    while (!s.empty() && s.back() == 0) s.pop_back();
    std::string text;
    for (WCHAR c : s) {
      if (c == 0) {
        text += "\\0";
      } else {
        text += toUtf8(WStringView(&c, 1));
      }
    }
    line += text;
  } else {
    // Everything else is dumped as hex: binary data, unnamed types, numbers of the wrong size and
    // strings with an odd byte count. Empty data prints nothing after the type.
    for (BYTE b : data) {
      std::snprintf(buf, sizeof buf, "%02X", b);
      line += buf;
    }
  }
  return line;
}

// ---- registry helpers ----

LSTATUS readValue(HKEY h, const WString& name, DWORD& type, std::vector<BYTE>& data) {
  // Asks for the size first, then reads into a buffer of that size. Another process can write the
  // value between the two calls, so a value that has grown starts the loop again with a fresh
  // size.
  for (;;) {
    DWORD size = 0;
    LSTATUS rc = RegQueryValueExW(h, name.c_str(), nullptr, &type, nullptr, &size);
    if (rc != ERROR_SUCCESS) return rc;
    data.resize(size);
    rc = RegQueryValueExW(h, name.c_str(), nullptr, &type, data.data(), &size);
    if (rc == ERROR_MORE_DATA) continue;  // grew in between
    // The second call sets size to the bytes it delivered, so a value that shrank in between
    // leaves no stale tail.
    data.resize(size);
    return rc;
  }
}

LSTATUS openKey(const KeyArg& key, REGSAM sam, Key& out) {
  // sam is the access the command needs and no more: querying values, setting values, or KEY_READ
  // where subkeys are listed too. The handle lands in out, which owns it from then on.
  return RegOpenKeyExW(key.root, key.path.c_str(), 0, sam, out.out());
}

// ---- argument parsing helpers ----

bool parseUnsigned(const char* s, std::uint64_t max, std::uint64_t& out) {
  // strtoull would accept these. An empty string would come back as 0 with end at the terminator,
  // and "-1" would wrap round to the largest 64-bit value.
  if (*s == '\0' || *s == '-' || *s == '+') return false;
  // strtoull sets errno on overflow but does not clear it on success, so an older error would
  // otherwise make a good number look bad.
  errno = 0;
  char* end = nullptr;
  const unsigned long long v = std::strtoull(s, &end, 0);
  // Trailing text such as the x in "12x" leaves end short of the terminator. For a qword max is
  // the whole 64-bit range, so only errno catches an overflow there; for a dword the comparison
  // with max refuses 0x100000000.
  if (errno != 0 || *end != '\0' || v > max) return false;
  out = v;
  return true;
}

// Reads two digits per byte, with optional separators. "0a,0b" and "0a0b" both give 0A 0B, while
// "0,a" and "0a0" are refused. An empty string is accepted and gives a value of no bytes. After a
// false result out may hold the bytes read so far.
bool parseHexBytes(std::string_view s, std::vector<BYTE>& out) {
  out.clear();
  // The high digit still waiting for its partner. -1 means none, since 0 is a valid digit.
  int pending = -1;
  for (char c : s) {
    if (c == ',' || c == ' ' || c == ':') {
      if (pending >= 0) return false;  // separators only between whole bytes
      continue;
    }
    int d = -1;
    if (c >= '0' && c <= '9') d = c - '0';
    if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    if (d < 0) return false;
    if (pending < 0) {
      pending = d;
    } else {
      out.push_back(static_cast<BYTE>(pending * 16 + d));
      pending = -1;
    }
  }
  // A digit left over means an odd count, so the last byte is incomplete.
  return pending < 0;
}

// UTF-16LE with a terminating zero unit, the form in which registry strings are stored: "A"
// becomes 41 00 00 00, and empty text becomes 00 00. Programs that read the value may rely on the
// terminator, and it counts towards the stored size.
std::vector<BYTE> stringBytes(std::string_view utf8) {
  std::vector<BYTE> out;
  for (WCHAR c : toWide(utf8)) {
    out.push_back(static_cast<BYTE>(c & 0xFF));
    out.push_back(static_cast<BYTE>(c >> 8));
  }
  out.push_back(0);
  out.push_back(0);
  return out;
}

// ---- commands ----

int cmdQuery(const std::vector<const char*>& args) {
  if (args.size() < 1 || args.size() > 2) return usageError("query takes KEY [VALUE]");
  KeyArg key;
  std::string problem;
  if (!parseKey(args[0], key, problem)) return usageError(problem);
  Key h;
  if (LSTATUS rc = openKey(key, KEY_QUERY_VALUE, h); rc != ERROR_SUCCESS) {
    return failure("cannot open " + key.display, rc);
  }
  // With a VALUE argument a failed read ends the command. Without one, an unreadable value is
  // reported and the rest are still shown.
  if (args.size() == 2) {
    const WString name = valueName(args[1]);
    DWORD type = 0;
    std::vector<BYTE> data;
    if (LSTATUS rc = readValue(h.get(), name, type, data); rc != ERROR_SUCCESS) {
      return failure("cannot read " + displayName(name) + " of " + key.display, rc);
    }
    std::printf("%s\n", formatValue(name, type, data).c_str());
    return kExitOk;
  }
  std::vector<ValueEntry> values;
  if (LSTATUS rc = listValues(h.get(), values); rc != ERROR_SUCCESS) {
    return failure("cannot list " + key.display, rc);
  }
  int status = kExitOk;
  for (const ValueEntry& e : values) {
    if (e.status != ERROR_SUCCESS) {
      std::fprintf(stderr, "cvx reg: a value of %s cannot be read: %s\n", key.display.c_str(),
                   cli::describeStatus(e.status).c_str());
      // The failure is remembered and the loop goes on, so the readable values reach standard
      // output while the exit status still tells a script that the output is incomplete.
      status = kExitError;
      continue;
    }
    std::printf("%s\n", formatValue(e.name, e.type, e.data).c_str());
  }
  return status;
}

// Reads the subkeys and the values in full before printing, so a listing that fails leaves
// standard output empty. A single unreadable value is different: it takes a "?" line in the
// listing and turns the exit status to failure.
int cmdList(const std::vector<const char*>& args) {
  if (args.size() != 1) return usageError("list takes KEY");
  KeyArg key;
  std::string problem;
  if (!parseKey(args[0], key, problem)) return usageError(problem);
  Key h;
  if (LSTATUS rc = openKey(key, KEY_READ, h); rc != ERROR_SUCCESS) {
    return failure("cannot open " + key.display, rc);
  }
  std::vector<WString> subkeys;
  std::vector<ValueEntry> values;
  if (LSTATUS rc = listSubkeys(h.get(), subkeys); rc != ERROR_SUCCESS) {
    return failure("cannot list " + key.display, rc);
  }
  if (LSTATUS rc = listValues(h.get(), values); rc != ERROR_SUCCESS) {
    return failure("cannot list " + key.display, rc);
  }
  std::printf("%s\n", key.display.c_str());
  for (const WString& s : subkeys) std::printf("  key    %s\n", toUtf8(s).c_str());
  int status = kExitOk;
  for (const ValueEntry& e : values) {
    if (e.status != ERROR_SUCCESS) {
      std::printf("  value  ?  %s\n", cli::describeStatus(e.status).c_str());
      status = kExitError;
    } else {
      std::printf("  value  %s\n", formatValue(e.name, e.type, e.data).c_str());
    }
  }
  return status;
}

// TYPE and DATA are converted before the key is touched, so a mistyped argument ends in a usage
// error and creates no key.
int cmdSet(const std::vector<const char*>& args) {
  if (args.size() != 4) return usageError("set takes KEY VALUE TYPE DATA");
  KeyArg key;
  std::string problem;
  if (!parseKey(args[0], key, problem)) return usageError(problem);
  const WString name = valueName(args[1]);
  const std::string_view type = args[2];
  const char* data = args[3];
  DWORD regType = 0;
  std::vector<BYTE> bytes;
  std::uint64_t n = 0;
  if (type == "dword") {
    if (!parseUnsigned(data, 0xFFFFFFFFu, n)) return usageError(std::string("not a 32-bit number: ") + data);
    regType = REG_DWORD;
    // Low byte first, whatever the byte order of the machine: 258 is 0x102 and is stored as 02 01
    // 00 00, which formatValue reads back as 258.
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<BYTE>(n >> (8 * i)));
  } else if (type == "qword") {
    if (!parseUnsigned(data, UINT64_MAX, n)) return usageError(std::string("not a 64-bit number: ") + data);
    regType = REG_QWORD;
    for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<BYTE>(n >> (8 * i)));
  } else if (type == "sz" || type == "expand_sz") {
    regType = type == "sz" ? REG_SZ : REG_EXPAND_SZ;
    bytes = stringBytes(data);
  } else if (type == "binary") {
    regType = REG_BINARY;
    if (!parseHexBytes(data, bytes)) return usageError(std::string("not hex bytes: ") + data);
  } else {
    return usageError("unknown type '" + std::string(type) +
                      "' (use dword, qword, sz, expand_sz or binary)");
  }
  Key h;
  // Opens the key when it exists and creates it, with missing parents, when it does not. If the
  // write below then fails, a key created here stays.
  if (LSTATUS rc = RegCreateKeyExW(key.root, key.path.c_str(), 0, nullptr, 0,
                                   KEY_SET_VALUE | KEY_CREATE_SUB_KEY, nullptr, h.out(), nullptr);
      rc != ERROR_SUCCESS) {
    return failure("cannot create " + key.display, rc);
  }
  if (LSTATUS rc = RegSetValueExW(h.get(), name.c_str(), 0, regType, bytes.data(),
                                  static_cast<DWORD>(bytes.size()));
      rc != ERROR_SUCCESS) {
    return failure("cannot write " + displayName(name) + " of " + key.display, rc);
  }
  return kExitOk;
}

int cmdDelete(const std::vector<const char*>& args, bool tree) {
  if (args.size() < 1 || args.size() > 2) return usageError("delete takes KEY [VALUE] [--tree]");
  KeyArg key;
  std::string problem;
  if (!parseKey(args[0], key, problem)) return usageError(problem);
  if (args.size() == 2) {
    // Refused rather than ignored, as someone giving both may expect more to be deleted than one
    // value.
    if (tree) return usageError("--tree deletes keys, not values");
    Key h;
    if (LSTATUS rc = openKey(key, KEY_SET_VALUE, h); rc != ERROR_SUCCESS) {
      return failure("cannot open " + key.display, rc);
    }
    const WString name = valueName(args[1]);
    if (LSTATUS rc = RegDeleteValueW(h.get(), name.c_str()); rc != ERROR_SUCCESS) {
      return failure("cannot delete " + displayName(name) + " of " + key.display, rc);
    }
    return kExitOk;
  }
  // An empty path would aim the deletion at the root itself, and with --tree at everything below
  // it.
  if (key.path.empty()) return usageError("a root key cannot be deleted");
  if (tree) {
    if (LSTATUS rc = RegDeleteTreeW(key.root, key.path.c_str()); rc != ERROR_SUCCESS) {
      return failure("cannot delete " + key.display, rc);
    }
    return kExitOk;
  }
  // Deletes only a key without subkeys; this is the guard that makes --tree necessary for the
  // rest.
  const LSTATUS rc = RegDeleteKeyW(key.root, key.path.c_str());
  if (rc == ERROR_SUCCESS) return kExitOk;
  Key h;
  std::vector<WString> subkeys;
  // A key that still has subkeys is refused with the same code as missing permission. Listing the
  // subkeys tells the two apart, so the hint about --tree appears only where it helps. If the key
  // cannot be opened or listed, the first error is reported as it came.
  if (rc == ERROR_ACCESS_DENIED && openKey(key, KEY_READ, h) == ERROR_SUCCESS &&
      listSubkeys(h.get(), subkeys) == ERROR_SUCCESS && !subkeys.empty()) {
    std::fprintf(stderr, "cvx reg: %s has subkeys; use --tree to delete it with them\n",
                 key.display.c_str());
    return kExitError;
  }
  return failure("cannot delete " + key.display, rc);
}

// Registry key names ignore case. Only the ASCII letters are folded, which is enough because b is
// the settings key's text or a leading part of it. Any other unit must match exactly.
bool equalsNoCase(WStringView a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    WCHAR x = a[i];
    char y = b[i];
    if (x >= WCHAR('a') && x <= WCHAR('z')) x = static_cast<WCHAR>(x - 0x20);
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 0x20);
    if (x != static_cast<unsigned char>(y)) return false;
  }
  return true;
}

// The document writes or deletes values under the effect's settings key, or
// deletes that key or a key above it.
bool touchesTheSettings(const rf::RegDocument& doc) {
  const std::string_view settings = kSettingsKeyText;
  for (const rf::RegSection& section : doc.sections) {
    rf::Root root{};
    WString rest;
    // Sections under other roots cannot name the settings key by this path, and one whose root is
    // not recognised is passed over.
    if (!rf::splitRoot(section.key, root, rest) || root != rf::Root::localMachine) continue;
    // A section that only names the key, without values and without removing it, changes nothing
    // the effect reads and does not count.
    if (equalsNoCase(rest, settings) && (section.remove || !section.values.empty())) return true;
    // Looks for the removal of a key above the settings key. The backslash test makes the match
    // end at a whole path component: were the settings key SOFTWARE\Ab\C, removing SOFTWARE\Ab
    // would count and removing SOFTWARE\A would not.
    if (section.remove && rest.size() < settings.size() && settings[rest.size()] == '\\' &&
        equalsNoCase(rest, settings.substr(0, rest.size()))) {
      return true;
    }
  }
  return false;
}

// The values are the user's and stay imported; but when the product would
// refuse what the effect's key now holds, say so, and why.
void warnWhenTheEffectPassesThrough(const rf::RegDocument& doc) {
  // The test of the document comes first, so an import that leaves the settings alone gives no
  // warning about a state it did not cause, and the settings are not read for it.
  if (!touchesTheSettings(doc) || readAsProduct().effectEnabled) return;
  std::fprintf(stderr, "cvx reg: warning: with these settings the effect will pass audio through: %s\n",
               passThroughReason().c_str());
}

// Reads and parses the whole file, applies it, then compares the settings with what was there
// before. The warnings at the end go to standard error and leave the exit status at success, since
// the import itself was done.
int cmdImport(const std::vector<const char*>& args) {
  if (args.size() != 1) return usageError("import takes FILE.reg");
  const char* file = args[0];
  std::vector<std::uint8_t> bytes;
  std::string problem;
  if (!cli::readInput(file, bytes, problem)) {
    std::fprintf(stderr, "cvx reg: cannot read %s: %s\n", file, problem.c_str());
    return kExitError;
  }
  rf::RegDocument doc;
  rf::ParseError err;
  if (!rf::parseRegFile(bytes, doc, err)) {
    std::fprintf(stderr, "cvx reg: %s:%d: %s; nothing was imported\n", file, err.line,
                 err.message.c_str());
    return kExitError;
  }
  // What the effect reads before and after: an import that puts a tuning
  // there that mutes the audio says so (the effect accepts it).
  const cli::StoredValue blobBefore = cli::readSetting(kValueClarivoxData);
  rf::ApplyReport report;
  if (!rf::applyRegDocument(doc, report)) {
    // This test has to come before the next one: status is 0 in both, and the wider test would
    // print a line number of 0 for a failure that belongs to no line.
    if (report.status == 0 && report.line == 0) {  // the store, not a line of the file
      std::fprintf(stderr, "cvx reg: %s: %s; nothing was imported\n", file, report.message.c_str());
      return kExitError;
    }
    if (report.status == 0) {
      std::fprintf(stderr, "cvx reg: %s:%d: %s; nothing was imported\n", file, report.line,
                   report.message.c_str());
      return kExitError;
    }
    // A status other than 0 is a registry error code, so its description follows the message.
    std::fprintf(stderr, "cvx reg: %s:%d: %s: %s\n", file, report.line, report.message.c_str(),
                 cli::describeStatus(static_cast<LSTATUS>(report.status)).c_str());
    return kExitError;
  }
  const std::size_t keys = report.keys;
  const std::size_t values = report.values;
  if (!cli::quiet()) std::printf("imported %zu keys and %zu values from %s\n", keys, values, file);
  warnWhenTheEffectPassesThrough(doc);
  const cli::StoredValue blobAfter = cli::readSetting(kValueClarivoxData);
  // Warns only about a tuning that this import changed. Importing the same silent data over itself
  // stays quiet, and so does a value that is missing or not binary.
  if (blobAfter.present() && blobAfter.type == REG_BINARY &&
      (blobAfter.type != blobBefore.type || blobAfter.data != blobBefore.data) &&
      velcvx::tuning::outputsSilence(blobAfter.data)) {
    std::fprintf(stderr, "cvx reg: warning: %s: ClarivoxData: %s\n", file, velcvx::tuning::kSilentTuningNote);
  }
  return kExitOk;
}

// All checks of the arguments and of the names come before the file is written, and the tree is
// read into memory first, so a failure on the way leaves an existing file as it was.
int cmdExport(const std::vector<const char*>& args, bool utf8, bool force) {
  if (args.size() != 2) return usageError("export takes KEY FILE.reg");
  if (!cli::namesFileOfType(args[1], ".reg")) {
    return usageError(std::string("export writes a .reg file: name it FILE.reg, not '") + args[1] + "'");
  }
  KeyArg key;
  std::string problem;
  if (!parseKey(args[0], key, problem)) return usageError(problem);
  Key h;
  if (LSTATUS rc = openKey(key, KEY_READ, h); rc != ERROR_SUCCESS) {
    return failure("cannot open " + key.display, rc);
  }
  rf::RegDocument doc;
  std::string failedAt;
  // The document is given the full root name through key.display, so exporting HKLM\SOFTWARE
  // writes sections that start with HKEY_LOCAL_MACHINE. On failure failedAt names the key that
  // could not be read, which may lie deep in the tree.
  if (LSTATUS rc = rf::exportRegTree(h.get(), toWide(key.display), doc, failedAt); rc != ERROR_SUCCESS) {
    return failure("cannot read " + failedAt + "; nothing was written", rc);
  }
  if (!rf::namesFitRegFile(doc)) {
    std::fprintf(stderr,
                 "cvx reg: %s holds a key or value name with a line break, which a .reg file cannot "
                 "carry; nothing was written\n",
                 key.display.c_str());
    return kExitError;
  }
  // Only asked for UTF-8: the UTF-16 form writes such a unit as it stands.
  if (utf8 && !rf::namesFitUtf8(doc)) {
    std::fprintf(stderr,
                 "cvx reg: %s holds a key or value name that UTF-8 cannot carry (an unpaired "
                 "UTF-16 surrogate); export it without --utf8; nothing was written\n",
                 key.display.c_str());
    return kExitError;
  }
  const std::vector<std::uint8_t> bytes =
      rf::writeRegFile(doc, utf8 ? rf::Encoding::utf8 : rf::Encoding::utf16le);
  // Without force an existing file makes this fail, and problem says why.
  if (!cli::writeFileAtomically(args[1], bytes, force, problem)) {
    std::fprintf(stderr, "cvx reg: cannot write %s: %s\n", args[1], problem.c_str());
    return kExitError;
  }
  return kExitOk;
}

// Shows the damage the store stepped around during a command (POSIX store
// only); a command that met damage fails.
int withDamageReport(int status) {
  const std::vector<std::string> damage = velcvx::platform::takeRegistryDamageReports();
  for (const std::string& line : damage) std::fprintf(stderr, "cvx reg: store damage: %s\n", line.c_str());
  // Only success is turned into failure. A status of 2 for bad arguments, or a failure already
  // reported, is kept.
  if (!damage.empty() && status == kExitOk) return kExitError;
  return status;
}

// args holds what follows the command word, and each command checks its own count. The options are
// passed on only to the commands that use them, because runReg has already refused them elsewhere.
int runCommand(std::string_view command, const std::vector<const char*>& args, bool tree, bool utf8,
               bool force) {
  if (command == "query") return cmdQuery(args);
  if (command == "list") return cmdList(args);
  if (command == "set") return cmdSet(args);
  if (command == "delete") return cmdDelete(args, tree);
  if (command == "import") return cmdImport(args);
  if (command == "export") return cmdExport(args, utf8, force);
  return usageError("unknown command '" + std::string(command) + "'");
}

}  // namespace

int runReg(int argc, char** argv) {
  bool tree = false;
  bool utf8 = false;
  bool force = false;
  std::optional<std::string> storeDir;
  std::vector<std::string> words;
  cli::OptionParser parser("cvx reg", kUsage);
  parser.value("--store", "a directory", storeDir).flag("--tree", tree).flag("--utf8", utf8).flag("--force", force);
  // A result here means the parser has already settled the outcome, and the command ends with that
  // status.
  if (const std::optional<int> done = parser.parse(argc, argv, words)) return *done;
  // The store has to be chosen before any registry call, or the command would work on the default
  // one.
  if (std::string problem; storeDir && !cli::useExistingStore(*storeDir, problem)) {
    std::fprintf(stderr, "cvx reg: %s\n", problem.c_str());
    return kExitError;
  }
  std::vector<const char*> positional;
  // These pointers refer to the strings in words, which must stay alive and unchanged until the
  // command has run.
  for (const std::string& w : words) positional.push_back(w.c_str());
  if (positional.empty()) return usageError("no command given");
  const std::string_view command = positional.front();
  const std::vector<const char*> args(positional.begin() + 1, positional.end());
  if (tree && command != "delete") return usageError("--tree belongs to delete");
  if ((utf8 || force) && command != "export") return usageError("--utf8 and --force belong to export");
  // Discards what was gathered up to here, such as while the store was being selected, because
  // withDamageReport turns any report into a failed exit status.
  velcvx::platform::takeRegistryDamageReports();  // only this command's
  return withDamageReport(runCommand(command, args, tree, utf8, force));
}

}  // namespace velcvx::tools
