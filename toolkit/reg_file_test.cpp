// Tests of the .reg parser and writer: a round trip over every value kind,
// regedit's own layout, and malformed files named by their line.
#include "toolkit/reg_file.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/win32_api.h"

namespace velcvx::tools::regfile {
namespace {

using velcvx::platform::toWide;

// Takes the bytes as they stand, with no byte-order mark and no check, so a test can also feed in
// byte sequences that are not valid UTF-8.
std::vector<std::uint8_t> utf8(std::string_view s) { return {s.begin(), s.end()}; }

// Starts with the mark FF FE and then puts each unit low byte first, so "W" gives FF FE 57 00.
// Tests use it both as parser input and as the expected output of the writer.
std::vector<std::uint8_t> utf16le(std::string_view s) {
  std::vector<std::uint8_t> out = {0xFF, 0xFE};
  for (char16_t c : toWide(s)) {
    out.push_back(static_cast<std::uint8_t>(c & 0xFF));
    out.push_back(static_cast<std::uint8_t>(c >> 8));
  }
  return out;
}

// Builds the data of a string value: UTF-16LE units plus a two-byte terminator, so u"x" gives 78
// 00 00 00 and an empty string gives 00 00 rather than no data at all. NULs inside the view are
// copied like any other unit.
std::vector<std::uint8_t> sz(std::u16string_view s) {
  std::vector<std::uint8_t> out;
  for (char16_t c : s) {
    out.push_back(static_cast<std::uint8_t>(c & 0xFF));
    out.push_back(static_cast<std::uint8_t>(c >> 8));
  }
  out.insert(out.end(), {0, 0});
  return out;
}

// `line` stays 0 here. RegValue's operator== leaves it out, so a value built this way can equal a
// parsed one that carries a real line number.
RegValue value(std::u16string name, std::uint32_t type, std::vector<std::uint8_t> data) {
  RegValue v;
  v.name = std::move(name);
  v.type = type;
  v.data = std::move(data);
  return v;
}

// Type stays 0 and data stays empty. Equality compares both, so a parsed "Name"=- line must leave
// them at these defaults too.
RegValue removal(std::u16string name) {
  RegValue v;
  v.name = std::move(name);
  v.remove = true;
  return v;
}

// A document with every kind of value the format can carry.
RegDocument everyKind() {
  // 13 is odd, so i * 13 cut to a byte runs through all 256 byte values before it repeats. The
  // size makes the hex list wrap over many lines.
  std::vector<std::uint8_t> blob(16056);
  for (std::size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<std::uint8_t>(i * 13);
  RegSection clarivox;
  clarivox.key = u"HKEY_LOCAL_MACHINE\\SOFTWARE\\Velmora\\Sonarelle\\Clarivox";
  // Several entries are here because the short forms cannot carry them: "ShortDword" has two bytes
  // instead of four and "Unterminated" has no NUL, so both need a hex list with their type.
  // "Empty" has no bytes while "EmptyString" has just a terminator, and the two must stay
  // distinct. "Multi" gives its length of 8 because a plain literal would stop at the first NUL;
  // sz then adds the second closing NUL.
  clarivox.values = {
      value(u"ClarivoxEnabled", REG_DWORD, {1, 0, 0, 0}),
      value(u"AutoVolumeAdjustmentEnabled", REG_DWORD, {0, 0, 0, 0}),
      value(u"Max", REG_DWORD, {0xFF, 0xFF, 0xFF, 0xFF}),
      value(u"ClarivoxData", REG_BINARY, blob),
      value(u"Empty", REG_BINARY, {}),
      value(u"", REG_SZ, sz(u"default \"quoted\" C:\\path\\")),
      value(u"Name with \"quotes\" and \\ back", REG_SZ, sz(u"\u00e9t\u00e9 \u4e2d")),
      value(u"EmptyString", REG_SZ, sz(u"")),
      value(u"Unterminated", REG_SZ, {0x61, 0x00}),
      value(u"TwoLines", REG_SZ, sz(u"a\r\nb")),
      value(u"Expand", REG_EXPAND_SZ, sz(u"%SystemRoot%\\x")),
      value(u"Multi", REG_MULTI_SZ, sz(std::u16string(u"one\0two\0", 8))),
      value(u"Quad", REG_QWORD, {1, 2, 3, 4, 5, 6, 7, 8}),
      value(u"ShortDword", REG_DWORD, {1, 2}),
      value(u"None", REG_NONE, {}),
      value(u"Custom", 0x12345678u, {0xAB}),
      removal(u"Obsolete"),
  };
  RegSection gone;
  gone.key = u"HKEY_CLASSES_ROOT\\CLSID\\{01234567-89AB-CDEF-0123-456789ABCDEF}";
  gone.remove = true;
  RegSection empty;
  // The short root name is deliberate: keys are compared as text, so HKCU must come back as HKCU
  // and not as its full name. The section also has no values and must still be kept.
  empty.key = u"HKCU\\Software\\Empty";
  RegDocument doc;
  doc.sections = {clarivox, gone, empty};
  return doc;
}

TEST(RegFile, EveryValueKindSurvivesARoundTripInBothEncodings) {
  const RegDocument doc = everyKind();
  for (Encoding enc : {Encoding::utf16le, Encoding::utf8}) {
    SCOPED_TRACE(enc == Encoding::utf16le ? "UTF-16LE" : "UTF-8");
    const std::vector<std::uint8_t> bytes = writeRegFile(doc, enc);
    RegDocument back;
    ParseError err;
    ASSERT_TRUE(parseRegFile(bytes, back, err)) << err.line << ": " << err.message;
    // The sizes are asserted, not just expected, because the loops below index both documents with
    // the same counters.
    ASSERT_EQ(back.sections.size(), doc.sections.size());
    // Comparing piece by piece, with the value's name in the trace, makes a failure point at one
    // value instead of at the whole document.
    for (std::size_t s = 0; s < doc.sections.size(); ++s) {
      SCOPED_TRACE(s);
      EXPECT_EQ(back.sections[s].key, doc.sections[s].key);
      EXPECT_EQ(back.sections[s].remove, doc.sections[s].remove);
      ASSERT_EQ(back.sections[s].values.size(), doc.sections[s].values.size());
      for (std::size_t v = 0; v < doc.sections[s].values.size(); ++v) {
        SCOPED_TRACE(velcvx::platform::toUtf8(doc.sections[s].values[v].name));
        EXPECT_EQ(back.sections[s].values[v], doc.sections[s].values[v]);
      }
    }
    // Writing what was read gives the same file again.
    EXPECT_EQ(writeRegFile(back, enc), bytes);
  }
}

// Found by fuzzing: UTF-8 has no form for an unpaired surrogate, so text
// holding one came back as '?' from a UTF-8 writing.
TEST(RegFile, UnpairedSurrogatesSurviveOrAreReported) {
  const WString lone = {u'a', char16_t{0xDD00}, u'b'};
  const WString paired = {u'a', char16_t{0xD83D}, char16_t{0xDE00}};
  RegValue text;
  text.name = u"Text";
  text.type = REG_SZ;
  // The added NUL makes this one terminated string, which would normally be written as "text". The
  // surrogate is then the only reason to fall back to hex. The data becomes 61 00 00 DD 62 00 00
  // 00.
  for (char16_t c : lone + u'\0') {
    text.data.push_back(static_cast<std::uint8_t>(c & 0xFF));
    text.data.push_back(static_cast<std::uint8_t>(c >> 8));
  }
  RegSection section;
  section.key = u"HKLM\\SOFTWARE\\" + paired;
  section.values = {text};
  RegDocument doc;
  doc.sections = {section};
  // True although the value's data holds the lone surrogate: only key and value names count, and
  // the surrogate pair in the key is valid UTF-16.
  EXPECT_TRUE(namesFitUtf8(doc));
  for (Encoding enc : {Encoding::utf16le, Encoding::utf8}) {
    SCOPED_TRACE(enc == Encoding::utf16le ? "UTF-16LE" : "UTF-8");
    RegDocument back;
    ParseError err;
    ASSERT_TRUE(parseRegFile(writeRegFile(doc, enc), back, err)) << err.line << ": " << err.message;
    EXPECT_EQ(back, doc);
  }

  struct Case {
    const char* what;
    bool inKey;
  };
  for (const Case& c : {Case{"value name", false}, Case{"key name", true}}) {
    SCOPED_TRACE(c.what);
    // Each case starts from a fresh copy, so exactly one name is bad and a key and a value name
    // are each proved to be checked.
    RegDocument named = doc;
    if (c.inKey) {
      // The root stays in front because the parser refuses a key with an unknown root.
      named.sections[0].key = u"HKLM\\" + lone;
    } else {
      named.sections[0].values[0].name = lone;
    }
    EXPECT_FALSE(namesFitUtf8(named));
    RegDocument back;
    ParseError err;
    // Only UTF-16LE is tried, since it carries the unit unchanged; UTF-8 would put U+FFFD in the
    // name and the documents would differ.
    ASSERT_TRUE(parseRegFile(writeRegFile(named, Encoding::utf16le), back, err));
    EXPECT_EQ(back, named);
  }
}

TEST(RegFile, WritesTheLayoutRegeditWrites) {
  RegSection s;
  s.key = u"HKEY_LOCAL_MACHINE\\SOFTWARE\\Velmora";
  std::vector<std::uint8_t> bytes(30);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i);
  s.values = {value(u"", REG_SZ, sz(u"x")), value(u"D", REG_DWORD, {0x2A, 0, 0, 0}),
              value(u"Blob", REG_BINARY, bytes), value(u"E", REG_EXPAND_SZ, sz(u"a")),
              removal(u"Old")};
  RegDocument doc;
  doc.sections = {s};
  const std::vector<std::uint8_t> out = writeRegFile(doc);
  // The "Blob" line shows the wrap rule: 11 characters of prefix plus 22 bytes at 3 characters
  // each make 77, and the backslash makes 78. One more byte would make 81. The remaining 8 bytes
  // follow after a two-space indent. A blank line follows the header and each section.
  const std::string expected =
      "Windows Registry Editor Version 5.00\r\n"
      "\r\n"
      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Velmora]\r\n"
      "@=\"x\"\r\n"
      "\"D\"=dword:0000002a\r\n"
      "\"Blob\"=hex:00,01,02,03,04,05,06,07,08,09,0a,0b,0c,0d,0e,0f,10,11,12,13,14,15,\\\r\n"
      "  16,17,18,19,1a,1b,1c,1d\r\n"
      "\"E\"=hex(2):61,00,00,00\r\n"
      "\"Old\"=-\r\n"
      "\r\n";
  // One expected text serves both encodings, so they may differ only in the byte-order mark and
  // the width of the units.
  EXPECT_EQ(out, utf16le(expected));
  EXPECT_EQ(writeRegFile(doc, Encoding::utf8), utf8(expected));
  // No line is longer than 80 characters.
  const std::vector<std::uint8_t> longest = writeRegFile(everyKind(), Encoding::utf8);
  // Counts bytes since the last LF, so the CR is included and a non-ASCII character counts as more
  // than one.
  std::size_t column = 0;
  for (std::uint8_t b : longest) {
    column = b == '\n' ? 0 : column + 1;
    EXPECT_LE(column, 81u);  // 80 characters and the CR
  }
}

TEST(RegFile, ReadsWhatRegeditAndPeopleWrite) {
  // Collects what the writer never produces but the parser accepts: a leading blank line, mixed
  // line ends, spaces around '=', upper-case DWORD, short dword digits and free indentation. In
  // "Path" the file ends with two backslashes and a quote; they must be read as one escaped
  // backslash and then the closing quote, not as an escaped quote.
  const std::string text =
      "\n"
      "Windows Registry Editor Version 5.00\n"
      "; a comment, then CRLF and LF lines mixed\r\n"
      "\n"
      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Velmora\\Sonarelle\\Clarivox]\r\n"
      "\"ClarivoxEnabled\"=dword:00000001\n"
      "\"Short\" = DWORD:2a\n"
      "\"Blob\"=hex:0a,0B,\\\n"
      "    0c,\\\n"
      "  ff\n"
      "\"Path\"=\"C:\\\\Program Files\\\\\"\n"
      "\"Gone\"=-\n"
      "@=\"\"\n"
      "\"\"=\"also default\"\n"
      "\"Typed\"=hex(b):01,00,00,00,00,00,00,00\n"
      "\"NoBytes\"=hex:\n"
      "[-HKCR\\CLSID\\{X}]\n"
      "[hkcu]\n";
  RegDocument doc;
  ParseError err;
  ASSERT_TRUE(parseRegFile(utf8(text), doc, err)) << err.line << ": " << err.message;
  ASSERT_EQ(doc.sections.size(), 3u);
  const RegSection& s = doc.sections[0];
  EXPECT_EQ(s.key, u"HKEY_LOCAL_MACHINE\\SOFTWARE\\Velmora\\Sonarelle\\Clarivox");
  EXPECT_EQ(s.line, 5);
  // Both @ and "" give an empty name, and both entries are expected in file order: the parser does
  // not merge duplicates. The short dword 2a is filled up to four little-endian bytes, and hex(b)
  // is type 11, REG_QWORD.
  const std::vector<RegValue> expected = {
      value(u"ClarivoxEnabled", REG_DWORD, {1, 0, 0, 0}),
      value(u"Short", REG_DWORD, {0x2A, 0, 0, 0}),
      value(u"Blob", REG_BINARY, {0x0A, 0x0B, 0x0C, 0xFF}),
      value(u"Path", REG_SZ, sz(u"C:\\Program Files\\")),
      removal(u"Gone"),
      value(u"", REG_SZ, sz(u"")),
      value(u"", REG_SZ, sz(u"also default")),
      value(u"Typed", REG_QWORD, {1, 0, 0, 0, 0, 0, 0, 0}),
      value(u"NoBytes", REG_BINARY, {}),
  };
  ASSERT_EQ(s.values.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(s.values[i], expected[i]);
  }
  EXPECT_EQ(s.values[3].line, 11);  // after the two continuation lines
  EXPECT_TRUE(doc.sections[1].remove);
  EXPECT_EQ(doc.sections[1].key, u"HKCR\\CLSID\\{X}");
  // Kept in lower case: root names match in any case, but the key is stored as written.
  EXPECT_EQ(doc.sections[2].key, u"hkcu");
  // The same text as UTF-16LE, and as UTF-8 with a byte-order mark.
  RegDocument again;
  ASSERT_TRUE(parseRegFile(utf16le(text), again, err)) << err.message;
  EXPECT_EQ(again, doc);
  std::vector<std::uint8_t> bom = {0xEF, 0xBB, 0xBF};
  const std::vector<std::uint8_t> body = utf8(text);
  bom.insert(bom.end(), body.begin(), body.end());
  // `again` still holds the previous result, so this also shows that a parse replaces the
  // document's contents; appending would give six sections instead of three.
  ASSERT_TRUE(parseRegFile(bom, again, err)) << err.message;
  EXPECT_EQ(again, doc);
}

TEST(RegFile, MalformedFilesAreRefusedWithTheirLine) {
  const std::string header = "Windows Registry Editor Version 5.00\n\n";
  const struct {
    std::string body;  // after the header (2 lines)
    int line;
    // Only a part of the message, so the rest of its wording can change without touching the
    // table.
    const char* fragment;
  } cases[] = {
      {"\"V\"=dword:1\n", 3, "before the first [key]"},
      {"[HKLM\\A]\n\"V\"=dword:123456789\n", 4, "1 to 8 hex digits"},
      {"[HKLM\\A]\n\"V\"=dword:\n", 4, "unknown value data"},
      {"[HKLM\\A]\n\"V\"=dword:xyz\n", 4, "1 to 8 hex digits"},
      {"[HKLM\\A]\n\"V\"=hex:0g\n", 4, "hex byte"},
      {"[HKLM\\A]\n\"V\"=hex:123\n", 4, "more than two digits"},
      // regedit writes two digits a byte: one digit is a byte cut in half.
      {"[HKLM\\A]\n\"V\"=hex:01,2,03\n", 4, "one digit"},
      {"[HKLM\\A]\n\"V\"=hex:01,02,\\\n  3\n", 5, "one digit"},
      {"[HKLM\\A]\n\"V\"=hex:3\n", 4, "one digit"},
      {"[HKLM\\A]\n\"V\"=hex:01 02\n", 4, "','"},
      {"[HKLM\\A]\n\"V\"=hex(zz):01\n", 4, "hex(type)"},
      {"[HKLM\\A]\n\"V\"=hex:01,\\\n", 4, "no continuation line"},
      {"[HKLM\\A]\n\"V\"=hex:01,\\\n\n\"W\"=dword:1\n", 4, "no continuation line"},
      {"[HKLM\\A]\n\"V\"=\"open\n", 4, "closing quote"},
      {"[HKLM\\A]\n\"V\"=\"a\\nb\"\n", 4, "unknown escape"},
      {"[HKLM\\A]\n\"V\"=\"a\" trailing\n", 4, "after the closing quote"},
      {"[HKLM\\A]\n\"V\" dword:1\n", 4, "expected '='"},
      {"[HKLM\\A]\n\"V\"=word:1\n", 4, "unknown value data"},
      {"[HKLM\\A]\nV=dword:1\n", 4, "unexpected text"},
      {"[HKLM\\A\n", 3, "closing ']'"},
      {"[HKEY_NOWHERE\\A]\n", 3, "unknown root"},
      {"[HKLM\\A\\\\B]\n", 3, "empty key name"},
      {"[HKLM\\A\\]\n", 3, "empty key name"},
      {"[-HKLM\\A]\n\"V\"=dword:1\n", 4, "being deleted"},
      {"[HKLM\\" + std::string(256, 'k') + "]\n", 3, "longer than 255"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    RegDocument doc;
    ParseError err;
    EXPECT_FALSE(parseRegFile(utf8(header + c.body), doc, err));
    EXPECT_EQ(err.line, c.line);
    EXPECT_NE(err.message.find(c.fragment), std::string::npos) << err.message;
    // A refused file must leave no sections behind, even when the fault comes after a key that was
    // read correctly.
    EXPECT_TRUE(doc.sections.empty());
  }
  // These cases need the whole file as bytes, because the fault lies in the header, the encoding
  // or the very end. C3 28 is invalid UTF-8, as C3 needs a continuation byte after it. "hex:3f,3"
  // expects "no line end" rather than "one digit": the cut is reported ahead of the half byte.
  // "hex:3f,40" looks complete, and only the missing line end gives it away.
  const struct {
    std::vector<std::uint8_t> bytes;
    int line;
    const char* fragment;
  } files[] = {
      {utf8("REGEDIT4\n\n[HKLM\\A]\n"), 1, "REGEDIT4"},
      {utf8("[HKLM\\A]\n"), 1, "header"},
      {utf8(""), 1, "header"},
      {utf8("\n\nWindows Registry Editor Version 4.00\n"), 3, "header"},
      {{0xFE, 0xFF, 0, 'W'}, 1, "big-endian"},
      {{0xFF, 0xFE, 'W', 0, 'x'}, 1, "odd number"},
      {utf8(header + "[HKLM\\\xC3\x28]\n"), 3, "UTF-8"},
      // Cut short (head -c of an export): the last line has no line end,
      // whether the cut falls after a whole byte, inside one, inside a
      // line break or in a continuation line; in either encoding.
      {utf8(header + "[HKLM\\A]\n\"V\"=hex:3f,40"), 4, "no line end"},
      {utf8(header + "[HKLM\\A]\n\"V\"=hex:3f,3"), 4, "no line end"},
      {utf8(header + "[HKLM\\A]\r\n\"V\"=dword:00000001\r"), 4, "no line end"},
      {utf8(header + "[HKLM\\A]\n\"V\"=hex:3f,\\\n  40,41"), 5, "no line end"},
      {utf8(header + "[HKLM\\A]"), 3, "no line end"},
      {utf16le(header + "[HKLM\\A]\r\n\"V\"=hex:3f,4"), 4, "no line end"},
  };
  for (const auto& f : files) {
    SCOPED_TRACE(f.fragment);
    RegDocument doc;
    ParseError err;
    EXPECT_FALSE(parseRegFile(f.bytes, doc, err));
    EXPECT_EQ(err.line, f.line);
    EXPECT_NE(err.message.find(f.fragment), std::string::npos) << err.message;
  }
}

// Covers each root in its full or short form, with and without a path below it. The backslash
// after the root belongs to neither part, and a bare root gives an empty rest.
TEST(RegFile, RootNamesInFullAndShortForm) {
  const struct {
    std::u16string key;
    Root root;
    std::u16string rest;
  } cases[] = {
      {u"HKEY_LOCAL_MACHINE\\SOFTWARE\\X", Root::localMachine, u"SOFTWARE\\X"},
      {u"HKLM\\SOFTWARE", Root::localMachine, u"SOFTWARE"},
      {u"hklm", Root::localMachine, u""},
      {u"HKEY_CLASSES_ROOT\\CLSID", Root::classesRoot, u"CLSID"},
      {u"HKCR", Root::classesRoot, u""},
      {u"HKEY_CURRENT_USER\\Software", Root::currentUser, u"Software"},
      {u"HKCU\\Software", Root::currentUser, u"Software"},
      {u"HKEY_USERS\\.DEFAULT", Root::users, u".DEFAULT"},
      {u"HKU\\S", Root::users, u"S"},
      {u"HKEY_CURRENT_CONFIG", Root::currentConfig, u""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(velcvx::platform::toUtf8(c.key));
    // Root{} equals Root::localMachine, so it is the rows with other roots that show the output
    // being set.
    Root root{};
    WString rest;
    ASSERT_TRUE(splitRoot(c.key, root, rest));
    EXPECT_EQ(root, c.root);
    EXPECT_EQ(rest, c.rest);
  }
  Root root{};
  WString rest;
  // A known root as a mere prefix is not enough: the whole name up to the first backslash has to
  // match.
  EXPECT_FALSE(splitRoot(u"HKEY_LOCAL_MACHINEX\\A", root, rest));
  EXPECT_FALSE(splitRoot(u"SOFTWARE\\A", root, rest));
  EXPECT_STREQ(rootName(Root::classesRoot), "HKEY_CLASSES_ROOT");
}

}  // namespace
}  // namespace velcvx::tools::regfile
