// Windows registry files (.reg, "Windows Registry Editor Version 5.00"):
// parsing into a document and writing one back.
//
// Accepted syntax, line by line (lines end in LF or CRLF):
//   Windows Registry Editor Version 5.00     the first line that is not blank
//   ; comment                                 ignored, as are blank lines
//   [HKEY_LOCAL_MACHINE\SOFTWARE\Key]         a key to create (or add to)
//   [-HKEY_LOCAL_MACHINE\SOFTWARE\Key]        a key to delete with its subtree
//   "Name"="text"                             REG_SZ (\\ and \" are escapes)
//   @="text"                                  the default value
//   "Name"=dword:0000002a                     REG_DWORD, 1 to 8 hex digits
//   "Name"=hex:01,ff,...                      REG_BINARY, two digits a byte
//   "Name"=hex(7):61,00,00,00                 any type, given in hex
//   "Name"=-                                  delete the value
// Hex lists may continue on the next line after a trailing backslash; every
// byte is two hex digits. A file cut short is refused with the line of the
// cut: one whose last line has no line end (regedit ends every line), a
// list that ends with ',' or with a byte of one digit, a file cut inside a
// string or inside a UTF-16 character.
// Key and value names hold no NUL; a value name has at most 16383 units and a
// value at most 64 MiB of data (the store's limits, checked here so that an
// import refuses the whole file before it changes anything). Root
// names are the full ones (HKEY_LOCAL_MACHINE, HKEY_CLASSES_ROOT,
// HKEY_CURRENT_USER, HKEY_USERS, HKEY_CURRENT_CONFIG) or the short forms
// HKLM, HKCR, HKCU, HKU, HKCC. Input is UTF-16LE with its byte-order mark
// (as regedit writes), or UTF-8 with or without one.
//
// Writing produces what regedit exports: UTF-16LE with a byte-order mark and
// CRLF line ends (or UTF-8 without a mark on request); REG_SZ values that hold
// one terminated string as "text", 4-byte REG_DWORD values as dword:, every
// other value as hex: (REG_BINARY) or hex(type):, hex lists wrapped before
// column 80.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/wide_string.h"

namespace velcvx::tools::regfile {

using velcvx::platform::WString;
using velcvx::platform::WStringView;

struct RegValue {
  WString name;          // empty: the default value
  bool remove = false;   // "Name"=- : delete the value
  std::uint32_t type = 0;
  std::vector<std::uint8_t> data;
  int line = 0;          // where it was read (0 when built in code)

  bool operator==(const RegValue& o) const {
    return name == o.name && remove == o.remove && type == o.type && data == o.data;
  }
};

struct RegSection {
  WString key;           // full path, root name first, as written
  bool remove = false;   // [-KEY]: delete the key and its subtree
  std::vector<RegValue> values;
  int line = 0;

  bool operator==(const RegSection& o) const {
    return key == o.key && remove == o.remove && values == o.values;
  }
};

struct RegDocument {
  std::vector<RegSection> sections;
  bool operator==(const RegDocument& o) const { return sections == o.sections; }
};

struct ParseError {
  int line = 0;  // 1-based
  std::string message;
};

enum class Root { localMachine, classesRoot, currentUser, users, currentConfig };

// Splits a key path into its root and the path below it ("" for the root
// itself). False when the root name is unknown.
bool splitRoot(WStringView key, Root& root, WString& rest);
// The full name of a root ("HKEY_LOCAL_MACHINE", ...).
const char* rootName(Root root);

// Parses a whole file. On failure `err` names the first bad line and `doc`
// is left empty.
bool parseRegFile(std::span<const std::uint8_t> bytes, RegDocument& doc, ParseError& err);

enum class Encoding { utf16le, utf8 };

// True when every key and value name of `doc` is valid UTF-16 (no unpaired
// surrogate), so that a UTF-8 writing reads back as the same document.
// UTF-16LE carries any name.
bool namesFitUtf8(const RegDocument& doc);

// True when every key and value name of `doc` can be written on a .reg line:
// none holds a line feed (which would end the line; the registry allows it
// in names, a .reg file has no escape for it).
bool namesFitRegFile(const RegDocument& doc);

// In UTF-8, a REG_SZ value whose text holds an unpaired surrogate is written
// as hex(1): so that it reads back unchanged; a name with one cannot be
// carried (it is written with U+FFFD in its place): check namesFitUtf8 first.
std::vector<std::uint8_t> writeRegFile(const RegDocument& doc,
                                       Encoding encoding = Encoding::utf16le);

}  // namespace velcvx::tools::regfile
