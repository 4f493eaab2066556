// Parser and writer of Windows registry files (syntax in reg_file.h).
#include "toolkit/reg_file.h"

#include <cstdio>
#include <optional>

#include "platform/win32_api.h"

namespace velcvx::tools::regfile {

namespace {

using velcvx::platform::utf8ToWide;

// The parser compares this line without regard to ASCII case, and writeRegFile puts it out exactly
// as spelled here, so a written file passes checkHeader.
constexpr char kHeader[] = "Windows Registry Editor Version 5.00";
// Applies to each level of a path, not to the whole path. listSubkeys in reg_apply.cpp reads names
// into a buffer of 256 units, which is this length plus the terminator.
constexpr std::size_t kMaxKeyNameUnits = 255;
// The registry's limits on a value: a name of at most 16383 UTF-16 units, and
// (in our store) at most 64 MiB of data. Checked while parsing, so that an
// import refuses the whole file before it changes anything.
constexpr std::size_t kMaxValueNameUnits = 16383;
constexpr std::size_t kMaxValueBytes = 64u * 1024u * 1024u;

struct RootName {
  const char* name;
  Root root;
};
// The long and the short spelling of a root lead to the same Root. A section keeps the spelling
// its file used, because parseKeyLine stores the key text and not the Root.
constexpr RootName kRootNames[] = {
    {"HKEY_LOCAL_MACHINE", Root::localMachine}, {"HKLM", Root::localMachine},
    {"HKEY_CLASSES_ROOT", Root::classesRoot},   {"HKCR", Root::classesRoot},
    {"HKEY_CURRENT_USER", Root::currentUser},   {"HKCU", Root::currentUser},
    {"HKEY_USERS", Root::users},                {"HKU", Root::users},
    {"HKEY_CURRENT_CONFIG", Root::currentConfig}, {"HKCC", Root::currentConfig},
};

// Folds only a to z, so any other character must match exactly. The whole of `w` has to match: a
// shorter `w` fails inside the loop, and a longer one fails the final length test.
bool equalsAsciiNoCase(WStringView w, const char* a) {
  std::size_t i = 0;
  for (; a[i] != '\0'; ++i) {
    if (i >= w.size()) return false;
    WCHAR c = w[i];
    if (c >= WCHAR('a') && c <= WCHAR('z')) c = static_cast<WCHAR>(c - 0x20);
    char ac = a[i];
    if (ac >= 'a' && ac <= 'z') ac = static_cast<char>(ac - 0x20);
    if (c != static_cast<unsigned char>(ac)) return false;
  }
  return i == w.size();
}

// A carriage return is not a space here. trim() takes it off at the ends of a line, but one beside
// the '=' of a value line is an error.
bool isSpace(WCHAR c) { return c == WCHAR(' ') || c == WCHAR('\t'); }

// Besides blanks this drops the '\r' that decodeLines leaves at the end of each CRLF line. The
// result is a view into the caller's text and must not outlive it.
WStringView trim(WStringView s) {
  while (!s.empty() && (isSpace(s.front()) || s.front() == WCHAR('\r'))) s.remove_prefix(1);
  while (!s.empty() && (isSpace(s.back()) || s.back() == WCHAR('\r'))) s.remove_suffix(1);
  return s;
}

// Gives 0 to 15, or -1 for anything that is not a hex digit; callers test the sign before they use
// the result.
int hexDigit(WCHAR c) {
  if (c >= WCHAR('0') && c <= WCHAR('9')) return c - WCHAR('0');
  if (c >= WCHAR('a') && c <= WCHAR('f')) return c - WCHAR('a') + 10;
  if (c >= WCHAR('A') && c <= WCHAR('F')) return c - WCHAR('A') + 10;
  return -1;
}

std::string narrow(WStringView w) { return velcvx::platform::toUtf8(w); }

// ---- decoding the file into lines ----

bool decodeLines(std::span<const std::uint8_t> bytes, std::vector<WString>& lines, ParseError& err) {
  lines.clear();
  if (bytes.size() >= 2 && bytes[0] == 0xFE && bytes[1] == 0xFF) {
    err = {1, "UTF-16 big-endian files are not supported"};
    return false;
  }
  if (bytes.size() >= 2 && bytes[0] == 0xFF && bytes[1] == 0xFE) {
    if (bytes.size() % 2 != 0) {
      // Cut inside a character: name the line the cut falls in.
      int lastLine = 1;
      // Starts after the two-byte mark and counts line feeds in whole units. The bound i + 1
      // leaves out the odd last byte, which has no partner to read.
      for (std::size_t i = 2; i + 1 < bytes.size(); i += 2) {
        if (bytes[i] == '\n' && bytes[i + 1] == 0) ++lastLine;
      }
      err = {lastLine, "the UTF-16 file ends inside a character (odd number of bytes): it is cut short"};
      return false;
    }
    WString current;
    for (std::size_t i = 2; i < bytes.size(); i += 2) {
      // Little-endian: the bytes 41 00 give 0x0041. The odd-length check above is what makes
      // bytes[i + 1] valid on the last round.
      const auto unit = static_cast<WCHAR>(bytes[i] | (bytes[i + 1] << 8));
      if (unit == WCHAR('\n')) {
        lines.push_back(std::move(current));
        current.clear();
      } else {
        current.push_back(unit);
      }
    }
    // The text after the last line feed is stored even when it is empty, so "a\n" gives two lines,
    // "a" and "". parseRegFile relies on this: `lines` is never empty, and an empty last entry
    // means that the file ended with a line end.
    lines.push_back(std::move(current));
    return true;
  }
  std::size_t start = 0;
  if (bytes.size() >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF) start = 3;
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()) + start,
                              bytes.size() - start);
  std::size_t pos = 0;
  while (true) {
    const std::size_t end = text.find('\n', pos);
    const std::string_view line =
        text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    WString wide;
    if (!utf8ToWide(line, wide)) {
      // `lines` holds the lines already decoded, so its size plus one is the 1-based number of the
      // line that failed.
      err = {static_cast<int>(lines.size() + 1), "not valid UTF-8"};
      return false;
    }
    lines.push_back(std::move(wide));
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
  return true;
}

// ---- pieces of a line ----

// Reads a quoted string starting at s[pos] == '"'; pos ends after the
// closing quote.
bool readQuoted(WStringView s, std::size_t& pos, WString& out, std::string& problem) {
  out.clear();
  ++pos;
  while (pos < s.size()) {
    const WCHAR c = s[pos++];
    if (c == WCHAR('"')) return true;
    if (c == WCHAR('\\')) {
      // A backslash as the last character has nothing to escape, so the loop ends and the string
      // is reported as unclosed.
      if (pos >= s.size()) break;
      const WCHAR e = s[pos++];
      if (e != WCHAR('\\') && e != WCHAR('"')) {
        problem = "unknown escape \\" + narrow(WStringView(&e, 1)) + " in a string (only \\\\ and \\\" are allowed)";
        return false;
      }
      out.push_back(e);
    } else {
      out.push_back(c);
    }
  }
  problem = "string without its closing quote";
  return false;
}

// Alternates between expecting a byte and expecting a comma: "01,02" gives the bytes 1 and 2,
// while ",01" and "01,,02" fail because a comma stands where a byte is due. Blanks may surround a
// byte but not split it.
bool parseHexList(WStringView s, std::vector<std::uint8_t>& out, std::string& problem) {
  out.clear();
  std::size_t pos = 0;
  bool expectByte = true;
  while (true) {
    while (pos < s.size() && isSpace(s[pos])) ++pos;
    if (pos >= s.size()) {
      // An empty list is fine; one that ends with ',' was cut after it.
      if (expectByte && !out.empty()) {
        problem = "hex list ends with ',' and no byte follows (is the file cut short?)";
        return false;
      }
      return true;
    }
    if (!expectByte) {
      if (s[pos] != WCHAR(',')) {
        problem = "expected ',' between hex bytes";
        return false;
      }
      ++pos;
      expectByte = true;
      continue;
    }
    // regedit writes every byte as two digits: a single digit is the first
    // half of a byte whose second half was cut off.
    const int hi = hexDigit(s[pos]);
    if (hi < 0) {
      problem = "expected a hex byte";
      return false;
    }
    ++pos;
    const int lo = pos < s.size() ? hexDigit(s[pos]) : -1;
    if (lo < 0) {
      problem = "hex byte with one digit (a byte is two hex digits; is the file cut short?)";
      return false;
    }
    ++pos;
    // Catches "012", and also "01" and "02" joined from two continuation lines with no comma
    // between them, which arrive here as "0102".
    if (pos < s.size() && hexDigit(s[pos]) >= 0) {
      problem = "hex byte with more than two digits";
      return false;
    }
    out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
    expectByte = false;
  }
}

// Checks the root, then each level below it for an empty or overlong name. "HKLM\A\\B" fails
// because the level between the two backslashes has length 0. The depth of the path is not checked
// here; checkRegDocument does that before an import.
bool checkKeyPath(WStringView key, std::string& problem) {
  // The apply step hands names to the registry as C strings, which end at the first NUL, so such a
  // key would be taken for a shorter one.
  if (key.find(WCHAR('\0')) != WStringView::npos) {
    problem = "a NUL character in the key name";
    return false;
  }
  Root root;
  WString rest;
  if (!splitRoot(key, root, rest)) {
    problem = "unknown root key in [" + narrow(key) + "]";
    return false;
  }
  // The root alone is a valid key here. Deleting it is refused later, by checkRegDocument.
  if (rest.empty()) return true;
  std::size_t start = 0;
  while (true) {
    const std::size_t next = rest.find(WCHAR('\\'), start);
    const std::size_t len = (next == WString::npos ? rest.size() : next) - start;
    if (len == 0) {
      problem = "empty key name in [" + narrow(key) + "]";
      return false;
    }
    if (len > kMaxKeyNameUnits) {
      problem = "key name longer than 255 characters";
      return false;
    }
    if (next == WString::npos) return true;
    start = next + 1;
  }
}

// The bytes of a REG_SZ value: UTF-16 little-endian with a terminator, so "Hi" becomes 48 00 69 00
// 00 00 and an empty text becomes two zero bytes. plainString is the reverse.
std::vector<std::uint8_t> stringData(WStringView s) {
  std::vector<std::uint8_t> out;
  out.reserve(2 * s.size() + 2);
  for (WCHAR c : s) {
    out.push_back(static_cast<std::uint8_t>(c & 0xFF));
    out.push_back(static_cast<std::uint8_t>(c >> 8));
  }
  out.push_back(0);
  out.push_back(0);
  return out;
}

// ---- the lines of a document ----

// Records a fault on the line at `index` (0-based) and gives false.
bool failAt(ParseError& err, std::size_t index, std::string message) {
  err = {static_cast<int>(index + 1), std::move(message)};
  return false;
}

// Reads the whole of `digits`, 1 to 8 hex digits, into `out`.
bool readHex32(WStringView digits, std::uint32_t& out) {
  // Eight digits are 32 bits, so this limit keeps the sum below from overflowing. `out` is written
  // only when every digit was valid.
  if (digits.empty() || digits.size() > 8) return false;
  std::uint32_t value = 0;
  for (WCHAR c : digits) {
    const int h = hexDigit(c);
    if (h < 0) return false;
    value = value * 16 + static_cast<std::uint32_t>(h);
  }
  out = value;
  return true;
}

// The first line that is not blank: the header.
bool checkHeader(WStringView line, std::size_t i, ParseError& err) {
  if (equalsAsciiNoCase(line, "REGEDIT4")) {
    return failAt(err, i, "REGEDIT4 files are not supported (expected \"" + std::string(kHeader) + "\")");
  }
  // The match covers the whole trimmed line, so extra text after the version is refused too.
  if (!equalsAsciiNoCase(line, kHeader)) return failAt(err, i, "expected the header \"" + std::string(kHeader) + "\"");
  return true;
}

// "[key]" or "[-key]": a new section of `doc`.
bool parseKeyLine(WStringView line, std::size_t i, RegDocument& doc, ParseError& err) {
  if (line.back() != WCHAR(']')) return failAt(err, i, "key line without its closing ']'");
  // Just the last character of the line closes the key, so "[HKLM\a]b]" names the key "HKLM\a]b".
  // A lone "[" has already failed the test above, so the length cannot drop below zero.
  WStringView key = line.substr(1, line.size() - 2);
  RegSection section;
  section.line = static_cast<int>(i + 1);
  if (!key.empty() && key.front() == WCHAR('-')) {
    section.remove = true;
    key.remove_prefix(1);
  }
  std::string problem;
  if (!checkKeyPath(key, problem)) return failAt(err, i, problem);
  section.key = WString(key);
  doc.sections.push_back(std::move(section));
  return true;
}

// "dword:" followed by `digits`.
bool parseDwordData(WStringView digits, RegValue& value, std::string& problem) {
  std::uint32_t d = 0;
  if (!readHex32(digits, d)) {
    problem = "dword: needs 1 to 8 hex digits";
    return false;
  }
  value.type = REG_DWORD;
  // Stored least significant byte first whatever the machine's byte order: "dword:201" gives 01 02
  // 00 00.
  value.data = {static_cast<std::uint8_t>(d), static_cast<std::uint8_t>(d >> 8),
                static_cast<std::uint8_t>(d >> 16), static_cast<std::uint8_t>(d >> 24)};
  return true;
}

// "hex:" or "hex(type):" and its list, which may go on over continuation
// lines (each ending in '\'): `i` ends at the list's last line.
bool parseHexData(const std::vector<WString>& lines, std::size_t& i, WStringView data, RegValue& value,
                  ParseError& err) {
  // Index 3 is just past "hex", which the caller has already matched. What follows must be '(' or
  // ':'.
  std::size_t p = 3;
  value.type = REG_BINARY;
  if (p < data.size() && data[p] == WCHAR('(')) {
    const std::size_t close = data.find(WCHAR(')'), p);
    std::uint32_t type = 0;
    if (close == WStringView::npos || !readHex32(data.substr(p + 1, close - p - 1), type)) {
      return failAt(err, i, "hex(type): needs a type of 1 to 8 hex digits");
    }
    // Any 32-bit type number is accepted and kept as it is, and the data is not checked against
    // it. "hex(4):" with three bytes is therefore a valid value.
    value.type = type;
    p = close + 1;
  }
  if (p >= data.size() || data[p] != WCHAR(':')) return failAt(err, i, "expected ':' after hex");
  // Each piece of the list is appended once (linear in the value's length,
  // however many lines it spans).
  WString list;
  WStringView piece = trim(data.substr(p + 1));
  std::size_t lastLine = i;
  // A piece that ends in '\' goes on in the next line. "01,\" followed by "  02" is joined as
  // "01,02"; the comma has to come from the text, since none is added.
  while (!piece.empty() && piece.back() == WCHAR('\\')) {
    list.append(piece.substr(0, piece.size() - 1));
    // The empty entry after the last line end counts as a blank line, so a list cut off right
    // after its '\' is refused, at the line where the value starts.
    if (++lastLine >= lines.size() || trim(lines[lastLine]).empty()) {
      return failAt(err, i, "hex list ends with '\\' but no continuation line follows");
    }
    piece = trim(lines[lastLine]);
  }
  list.append(piece);
  std::string problem;
  if (!parseHexList(list, value.data, problem)) return failAt(err, lastLine, problem);
  // Moves the caller's index to the last line used, so that the loop in parseRegFile goes on after
  // the list and does not read its continuation lines as values. The index is left alone on
  // failure.
  i = lastLine;
  return true;
}

// What follows "name=" on line `i`: "text", dword:, hex:, hex(type): or -.
bool parseValueData(const std::vector<WString>& lines, std::size_t& i, WStringView data, RegValue& value,
                    ParseError& err) {
  std::string problem;
  // An exact match: the surrounding blanks are already gone, and "-" followed by anything else is
  // unknown data.
  if (data == WSTR("-")) {
    value.remove = true;
  } else if (!data.empty() && data.front() == WCHAR('"')) {
    std::size_t p = 0;
    WString text;
    if (!readQuoted(data, p, text, problem)) return failAt(err, i, problem);
    // Unlike a key line, a string value allows nothing but blanks after its end, so a trailing
    // comment is an error.
    if (!trim(data.substr(p)).empty()) return failAt(err, i, "text after the closing quote");
    value.type = REG_SZ;
    value.data = stringData(text);
  } else if (data.size() > 6 && equalsAsciiNoCase(data.substr(0, 6), "dword:")) {
    if (!parseDwordData(data.substr(6), value, problem)) return failAt(err, i, problem);
  } else if (data.size() >= 3 && equalsAsciiNoCase(data.substr(0, 3), "hex")) {
    return parseHexData(lines, i, data, value, err);
  } else {
    return failAt(err, i, "unknown value data (expected \"text\", dword:, hex:, hex(type): or -)");
  }
  return true;
}

// A value line ("name"=data or @=data) of the last section of `doc`; `i`
// ends at the value's last line.
bool parseValueLine(const std::vector<WString>& lines, std::size_t& i, RegDocument& doc, ParseError& err) {
  // Never empty, because parseRegFile skips blank lines before it calls this; front() below
  // depends on that.
  const WStringView line = trim(lines[i]);
  if (line.front() != WCHAR('"') && line.front() != WCHAR('@')) return failAt(err, i, "unexpected text");
  if (doc.sections.empty()) return failAt(err, i, "value before the first [key] line");
  RegSection& section = doc.sections.back();
  if (section.remove) return failAt(err, i, "value under a key that is being deleted");

  RegValue value;
  value.line = static_cast<int>(i + 1);
  std::size_t pos = 0;
  std::string problem;
  if (line.front() == WCHAR('@')) {
    // The name stays empty, which is how the registry names a key's default value. A line starting
    // with "" gives the same name, and the writer puts both out as '@'.
    pos = 1;
  } else if (!readQuoted(line, pos, value.name, problem)) {
    return failAt(err, i, problem);
  }
  // Names reach the registry as C strings, so a NUL would make the import change a value with a
  // shorter name.
  if (value.name.find(WCHAR('\0')) != WString::npos) return failAt(err, i, "a NUL character in the value name");
  if (value.name.size() > kMaxValueNameUnits) return failAt(err, i, "value name longer than 16383 characters");
  while (pos < line.size() && isSpace(line[pos])) ++pos;
  if (pos >= line.size() || line[pos] != WCHAR('=')) return failAt(err, i, "expected '=' after the value name");
  ++pos;
  while (pos < line.size() && isSpace(line[pos])) ++pos;
  if (!parseValueData(lines, i, line.substr(pos), value, err)) return false;
  // By now `i` may stand on the last line of a long hex list, so the error uses the line where the
  // value began, turned back to the 0-based index failAt expects. Exactly 64 MiB is still
  // accepted.
  if (value.data.size() > kMaxValueBytes) return failAt(err, value.line - 1, "value data larger than 64 MiB");
  section.values.push_back(std::move(value));
  return true;
}

// ---- writing ----

void appendEscaped(WString& out, WStringView s) {
  // Escapes just the two characters readQuoted accepts after a backslash, so C:\a goes out as
  // "C:\\a" and reads back unchanged.
  out.push_back(WCHAR('"'));
  for (WCHAR c : s) {
    if (c == WCHAR('\\') || c == WCHAR('"')) out.push_back(WCHAR('\\'));
    out.push_back(c);
  }
  out.push_back(WCHAR('"'));
}

// Widens each char to one unit without decoding, so `s` must be plain ASCII.
void appendAscii(WString& out, const char* s) {
  while (*s != '\0') out.push_back(static_cast<WCHAR>(*s++));
}

// The string a REG_SZ value holds, when it can be written as "text": one
// string with its terminator, and no NUL or line break inside.
std::optional<WString> plainString(const std::vector<std::uint8_t>& data) {
  // The smallest string is the terminator alone. Data without a terminator or with an odd length
  // must go out as hex, since stringData would read it back with different bytes.
  if (data.size() < 2 || data.size() % 2 != 0) return std::nullopt;
  WString s;
  // Stops before the last two bytes, which are tested as the terminator below. For 41 00 00 00 the
  // loop sees just 'A'.
  for (std::size_t i = 0; i + 2 < data.size(); i += 2) {
    const auto c = static_cast<WCHAR>(data[i] | (data[i + 1] << 8));
    if (c == 0 || c == WCHAR('\r') || c == WCHAR('\n')) return std::nullopt;
    s.push_back(c);
  }
  if (data[data.size() - 2] != 0 || data[data.size() - 1] != 0) return std::nullopt;
  return s;
}

// A high surrogate directly followed by a low one is a pair and is skipped whole: D83D DE00
// passes, while D83D alone, or DE00 before D83D, is reported.
bool hasUnpairedSurrogate(WStringView s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const WCHAR c = s[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      ++i;  // a pair
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      return true;
    }
  }
  return false;
}

// Picks the shortest form that parseValueData turns back into the same type and bytes, and falls
// back to a hex list for the rest. It adds no line end; writeRegFile does.
void appendValueLine(WString& out, const RegValue& v, Encoding encoding) {
  const std::size_t lineStart = out.size();
  if (v.name.empty()) {
    out.push_back(WCHAR('@'));
  } else {
    appendEscaped(out, v.name);
  }
  out.push_back(WCHAR('='));
  if (v.remove) {
    out.push_back(WCHAR('-'));
    return;
  }
  if (v.type == REG_SZ) {
    // UTF-8 cannot carry an unpaired surrogate: such text goes out as hex(1):.
    if (auto s = plainString(v.data); s && (encoding == Encoding::utf16le || !hasUnpairedSurrogate(*s))) {
      appendEscaped(out, *s);
      return;
    }
  }
  char buf[32];
  // A REG_DWORD of any other size goes out as a hex list with its type, because dword: always
  // reads back as four bytes.
  if (v.type == REG_DWORD && v.data.size() == 4) {
    const std::uint32_t d = static_cast<std::uint32_t>(v.data[0]) |
                            (static_cast<std::uint32_t>(v.data[1]) << 8) |
                            (static_cast<std::uint32_t>(v.data[2]) << 16) |
                            (static_cast<std::uint32_t>(v.data[3]) << 24);
    std::snprintf(buf, sizeof buf, "dword:%08x", d);
    appendAscii(out, buf);
    return;
  }
  // A plain "hex:" reads back as REG_BINARY, so every other type has to be named in brackets.
  if (v.type == REG_BINARY) {
    appendAscii(out, "hex:");
  } else {
    std::snprintf(buf, sizeof buf, "hex(%x):", v.type);
    appendAscii(out, buf);
  }
  // Wrapped like regedit: a line holds at most 80 characters, "\" included;
  // continuation lines start with two spaces.
  std::size_t column = out.size() - lineStart;
  for (std::size_t i = 0; i < v.data.size(); ++i) {
    const bool last = i + 1 == v.data.size();
    // The last byte has no comma after it; parseHexList would take a trailing one for a cut file.
    const std::size_t width = last ? 2 : 3;
    // Column 79 is the limit because the '\' needs one more. After "@=hex:" (6 characters) 24
    // bytes bring the column to 78; a further byte with its comma would make 81, so the line is
    // broken there. A very long name can force a break before the first byte, which parseHexData
    // accepts.
    if (column + width > 79 && column > 2) {
      appendAscii(out, "\\\r\n  ");
      column = 2;
    }
    std::snprintf(buf, sizeof buf, last ? "%02x" : "%02x,", v.data[i]);
    appendAscii(out, buf);
    column += width;
  }
}

}  // namespace

// Splits at the first backslash: "HKLM\Software\X" gives localMachine and "Software\X". A key
// without a backslash gives an empty `rest`. On an unknown root both outputs keep their old
// values.
bool splitRoot(WStringView key, Root& root, WString& rest) {
  const std::size_t slash = key.find(WCHAR('\\'));
  const WStringView head = key.substr(0, slash);
  for (const RootName& r : kRootNames) {
    if (equalsAsciiNoCase(head, r.name)) {
      root = r.root;
      rest = slash == WStringView::npos ? WString() : WString(key.substr(slash + 1));
      return true;
    }
  }
  return false;
}

const char* rootName(Root root) {
  switch (root) {
    case Root::localMachine: return "HKEY_LOCAL_MACHINE";
    case Root::classesRoot: return "HKEY_CLASSES_ROOT";
    case Root::currentUser: return "HKEY_CURRENT_USER";
    case Root::users: return "HKEY_USERS";
    case Root::currentConfig: return "HKEY_CURRENT_CONFIG";
  }
  // Reached only by a value outside the enumeration.
  return "?";
}

// Decodes the bytes into lines, then hands each to the key or value parser, which add to a local
// document. The first fault stops the parse and `doc` is left empty, so a caller never sees half a
// file.
bool parseRegFile(std::span<const std::uint8_t> bytes, RegDocument& doc, ParseError& err) {
  doc = RegDocument{};
  std::vector<WString> lines;
  if (!decodeLines(bytes, lines, err)) return false;
  // regedit ends every line, the last one too, with a line break: text after
  // the last one is a line cut short, whatever it says.
  if (!lines.back().empty()) {
    return failAt(err, lines.size() - 1, "the last line has no line end: the file is cut short");
  }
  RegDocument result;
  bool sawHeader = false;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const WStringView line = trim(lines[i]);
    if (line.empty()) continue;
    // Tested before the comment case, so a ';' line above the header is refused as a wrong header.
    if (!sawHeader) {
      if (!checkHeader(line, i, err)) return false;
      sawHeader = true;
    } else if (line.front() == WCHAR(';')) {
      continue;
    } else if (line.front() == WCHAR('[')) {
      // Value lines attach to the last section added, so the order of lines in the file decides
      // which key a value belongs to.
      if (!parseKeyLine(line, i, result, err)) return false;
    } else if (!parseValueLine(lines, i, result, err)) {
      return false;
    }
  }
  // Reached when every line is blank, which includes an empty file.
  if (!sawHeader) return failAt(err, 0, "expected the header \"" + std::string(kHeader) + "\"");
  doc = std::move(result);
  return true;
}

// Names have no hex form to fall back on, as string data does in appendValueLine, so a single
// unpaired surrogate means the document needs UTF-16.
bool namesFitUtf8(const RegDocument& doc) {
  for (const RegSection& s : doc.sections) {
    if (hasUnpairedSurrogate(s.key)) return false;
    for (const RegValue& v : s.values) {
      if (hasUnpairedSurrogate(v.name)) return false;
    }
  }
  return true;
}

// A line feed in a name would split its line when the file is read back, and the syntax has no
// escape for it. String data needs no check here: plainString sends such text out as hex.
bool namesFitRegFile(const RegDocument& doc) {
  for (const RegSection& s : doc.sections) {
    if (s.key.find(WCHAR('\n')) != WString::npos) return false;
    for (const RegValue& v : s.values) {
      if (v.name.find(WCHAR('\n')) != WString::npos) return false;
    }
  }
  return true;
}

// Does not check the names itself: namesFitRegFile, and for UTF-8 namesFitUtf8, tell beforehand
// whether the document can be written faithfully.
std::vector<std::uint8_t> writeRegFile(const RegDocument& doc, Encoding encoding) {
  WString text;
  appendAscii(text, kHeader);
  appendAscii(text, "\r\n\r\n");
  for (const RegSection& s : doc.sections) {
    text.push_back(WCHAR('['));
    if (s.remove) text.push_back(WCHAR('-'));
    // Written without escapes, because parseKeyLine takes the text between the brackets literally.
    text += s.key;
    appendAscii(text, "]\r\n");
    for (const RegValue& v : s.values) {
      appendValueLine(text, v, encoding);
      appendAscii(text, "\r\n");
    }
    // The blank line separates sections and, like the header's line ends, makes the text finish
    // with a line end, without which parseRegFile would call the file cut short.
    appendAscii(text, "\r\n");
  }
  std::vector<std::uint8_t> out;
  if (encoding == Encoding::utf16le) {
    out.reserve(2 + 2 * text.size());
    // The byte order mark is what makes decodeLines read the file as UTF-16; the UTF-8 branch
    // writes no mark and needs none.
    out.push_back(0xFF);
    out.push_back(0xFE);
    for (WCHAR c : text) {
      out.push_back(static_cast<std::uint8_t>(c & 0xFF));
      out.push_back(static_cast<std::uint8_t>(c >> 8));
    }
  } else {
    const std::string utf8 = velcvx::platform::toUtf8(text);
    out.assign(utf8.begin(), utf8.end());
  }
  return out;
}

}  // namespace velcvx::tools::regfile
