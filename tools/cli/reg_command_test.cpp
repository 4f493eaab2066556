// Tests of `cvx reg`: exit codes, what each command does to the store, and
// .reg import/export through the store.
#include <cstring>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/testing/registry_test_support.h"
#include "platform/wide_string.h"
#include "platform/win32_api.h"
#include "tools/cli/commands.h"
#include "toolkit/reg_file.h"
#include "tuning/blob_model.h"

namespace velcvx::tools {
namespace {

namespace fs = std::filesystem;
using velcvx::platform::registry_test::TempRegistryRoot;
using velcvx::platform::WString;

// One finished run of the command: the exit code and whatever it printed to each stream, so that a
// test can require text on stderr and not on stdout.
struct Result {
  int code;
  std::string out;
  std::string err;
};

// Runs the command in this process the way a main function would, with "reg" as argv[0], and
// collects both output streams. Tests hand over just the words after "reg".
Result reg(const std::vector<std::string>& args) {
  std::vector<std::string> all = {"reg"};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers lead into the strings of `all`, so `all` must not grow or change from here on. An
  // empty argument is fine: &a[0] then points at its terminator.
  for (std::string& a : all) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  const int code = runReg(static_cast<int>(all.size()), argv.data());
  // Fetching the captured text also ends the capture, so both streams must be fetched before the
  // next call starts a new one.
  Result r{code, testing::internal::GetCapturedStdout(), testing::internal::GetCapturedStderr()};
  return r;
}

// Reads a value through the registry API and not through the command, so `set` and `import` are
// checked independently of `query`. A missing key, a missing value and a value without data all
// come back as an empty vector. Callers therefore start `type` at 0 and check it where the
// difference matters.
std::vector<BYTE> query(HKEY root, const char16_t* key, const char16_t* name, DWORD& type) {
  HKEY h = nullptr;
  if (RegOpenKeyExW(root, key, 0, KEY_READ, &h) != ERROR_SUCCESS) return {};
  DWORD size = 0;
  std::vector<BYTE> data;
  // The first call passes no buffer and just learns the size; the second one fetches that many
  // bytes.
  if (RegQueryValueExW(h, name, nullptr, &type, nullptr, &size) == ERROR_SUCCESS) {
    data.resize(size);
    RegQueryValueExW(h, name, nullptr, &type, data.data(), &size);
  }
  RegCloseKey(h);
  return data;
}

// Any failure to open the key counts as absent, whatever the error code was.
bool keyExists(HKEY root, const char16_t* key) {
  HKEY h = nullptr;
  if (RegOpenKeyExW(root, key, 0, KEY_READ, &h) != ERROR_SUCCESS) return false;
  RegCloseKey(h);
  return true;
}

// A file that cannot be opened gives an empty vector and no error, so tests that compare two files
// first assert the exit code of the command that wrote them.
std::vector<std::uint8_t> readBytes(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// Binary mode keeps "\r\n" and embedded NULs as given, and an existing file is replaced. The
// temporary stream closes at the end of the statement, so the bytes are in the file before the
// next command reads it.
void writeText(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

// GoogleTest builds a new fixture for each test, so no test sees the keys or files of another.
class CvxReg : public ::testing::Test {
 protected:
  // Scratch files go into the store's base folder, beside the hives and not inside them, so they
  // never appear as keys or values.
  fs::path file(const char* name) const { return store_.base() / name; }
  TempRegistryRoot store_;
};

// Exit code 2 stands for a wrong command line; a well-formed command that fails exits with 1,
// which FailuresExitWithOne covers.
TEST_F(CvxReg, BadArgumentsExitWithTwoAndSayWhy) {
  // Some cases sit right at a limit: 4294967296 is 2^32, one more than a dword holds, "abc" has an
  // odd number of hex digits, and "0g" has the right length but a wrong digit. A bare root cannot
  // be deleted, and --tree goes neither with a value name nor with `list`.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"bogus"},
      {"query"},
      {"query", "HKLM\\A", "V", "extra"},
      {"query", "NOWHERE\\A"},
      {"query", "SOFTWARE\\A"},
      {"set", "HKLM\\A", "V", "dword"},
      {"set", "HKLM\\A", "V", "dword", "x12"},
      {"set", "HKLM\\A", "V", "dword", "4294967296"},
      {"set", "HKLM\\A", "V", "dword", "-1"},
      {"set", "HKLM\\A", "V", "word", "1"},
      {"set", "HKLM\\A", "V", "binary", "abc"},
      {"set", "HKLM\\A", "V", "binary", "0g"},
      {"delete", "HKLM"},
      {"delete", "HKLM\\A", "V", "--tree"},
      {"list"},
      {"list", "HKLM\\A", "B"},
      {"export", "HKLM\\A"},
      {"import"},
      {"--store"},
      {"--bogus", "list", "HKLM"},
      {"list", "HKLM", "--tree"},
  };
  for (const auto& args : cases) {
    std::string joined;
    for (const auto& a : args) joined += a + " ";
    SCOPED_TRACE(joined);
    const Result r = reg(args);
    EXPECT_EQ(r.code, 2);
    EXPECT_NE(r.err.find("cvx reg: "), std::string::npos);
  }
  // Nothing was created by any of them.
  EXPECT_FALSE(keyExists(HKEY_LOCAL_MACHINE, u"A"));
  // Help that was asked for is a success, so it goes to stdout with code 0, unlike the refusals
  // above.
  const Result help = reg({"--help"});
  EXPECT_EQ(help.code, 0);
  EXPECT_NE(help.out.find("usage: cvx reg"), std::string::npos);
}

// Each case goes in through `set`, is read back raw through the API, and is then read again
// through `query`, so a mistake in storing cannot be hidden by a matching mistake in showing.
TEST_F(CvxReg, SetWritesEachTypeAndQueryShowsIt) {
  const struct {
    std::vector<std::string> set;
    const char16_t* name;
    DWORD type;
    // Expected bytes as stored: numbers have the low byte first, and text is UTF-16LE with its
    // terminator. "Both" therefore takes 4 * 2 + 2 = 10 bytes.
    std::vector<BYTE> data;
    const char* shown;
  } cases[] = {
      {{"dword", "1"}, u"ClarivoxEnabled", REG_DWORD, {1, 0, 0, 0}, "ClarivoxEnabled  REG_DWORD  0x1 (1)"},
      {{"dword", "0xFFFFFFFF"}, u"Max", REG_DWORD, {0xFF, 0xFF, 0xFF, 0xFF},
       "Max  REG_DWORD  0xffffffff (4294967295)"},
      {{"qword", "0x0102030405060708"}, u"Q", REG_QWORD, {8, 7, 6, 5, 4, 3, 2, 1},
       "Q  REG_QWORD  0x102030405060708 (72623859790382856)"},
      {{"sz", "Both"}, u"ThreadingModel", REG_SZ, {'B', 0, 'o', 0, 't', 0, 'h', 0, 0, 0},
       "ThreadingModel  REG_SZ  Both"},
      {{"expand_sz", "%X%"}, u"E", REG_EXPAND_SZ, {'%', 0, 'X', 0, '%', 0, 0, 0}, "E  REG_EXPAND_SZ  %X%"},
      {{"binary", "0a,0B,ff"}, u"ClarivoxData", REG_BINARY, {0x0A, 0x0B, 0xFF},
       "ClarivoxData  REG_BINARY  0A0BFF"},
      {{"binary", ""}, u"Nothing", REG_BINARY, {}, "Nothing  REG_BINARY  "},
      {{"sz", "x"}, u"", REG_SZ, {'x', 0, 0, 0}, "(Default)  REG_SZ  x"},
  };
  const std::string key = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Velmora\\Sonarelle\\Clarivox";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    // The default value has an empty name in the registry. On the command line it is written "@",
    // and the output shows it as "(Default)".
    const std::string name = c.name[0] == 0 ? "@" : velcvx::platform::toUtf8(c.name);
    ASSERT_EQ(reg({"set", key, name, c.set[0], c.set[1]}).code, 0);
    DWORD type = 0;
    EXPECT_EQ(query(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Velmora\\Sonarelle\\Clarivox", c.name, type), c.data);
    // For the value without data this is the check that proves it exists, because a missing value
    // would also give empty bytes but leave the type at 0.
    EXPECT_EQ(type, c.type);
    // The key was written with the full root name and mixed case; asking with HKLM and lower case
    // must reach the same key.
    const Result q = reg({"query", "HKLM\\software\\velmora\\sonarelle\\clarivox", name});
    EXPECT_EQ(q.code, 0);
    // The whole output is compared, so one named value means exactly one line. The empty binary
    // value keeps the two spaces after its type.
    EXPECT_EQ(q.out, std::string(c.shown) + "\n");
  }
  // Without a value name the query covers the key's values. The test looks for one known line and
  // so does not depend on their order.
  const Result all = reg({"query", key});
  EXPECT_EQ(all.code, 0);
  EXPECT_NE(all.out.find("ThreadingModel  REG_SZ  Both\n"), std::string::npos);
  // Short and full root names reach the same hive; each hive is its own.
  ASSERT_EQ(reg({"set", "HKCR\\CLSID", "V", "dword", "7"}).code, 0);
  DWORD type = 0;
  EXPECT_EQ(query(HKEY_CLASSES_ROOT, u"CLSID", u"V", type), (std::vector<BYTE>{7, 0, 0, 0}));
  EXPECT_FALSE(keyExists(HKEY_LOCAL_MACHINE, u"CLSID"));
}

TEST_F(CvxReg, FailuresExitWithOne) {
  // Creating the child creates Parent too, which gives the cases below a key that exists and has a
  // subkey.
  ASSERT_EQ(reg({"set", "HKLM\\Parent\\Child", "V", "dword", "1"}).code, 0);
  const struct {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{"query", "HKLM\\Missing"}, "not found"},
      {{"query", "HKLM\\Parent\\Child", "Missing"}, "not found"},
      {{"list", "HKLM\\Missing"}, "not found"},
      {{"delete", "HKLM\\Parent"}, "use --tree"},
      {{"delete", "HKLM\\Missing"}, "not found"},
      {{"delete", "HKLM\\Parent\\Child", "Missing"}, "not found"},
      {{"import", "/nonexistent/file.reg"}, "cannot read"},
      {{"export", "HKLM\\Missing", "never-written.reg"}, "not found"},
  };
  for (const auto& c : cases) {
    // Every case has at least two arguments, so args[1] can be read here.
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    const Result r = reg(c.args);
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
  // The refused delete of Parent must have left the subtree whole, not just have returned an
  // error.
  EXPECT_TRUE(keyExists(HKEY_LOCAL_MACHINE, u"Parent\\Child"));
  // The path is relative, so this looks in the working directory. A missing key has to be noticed
  // before the output file is created.
  EXPECT_FALSE(fs::exists("never-written.reg"));
}

TEST_F(CvxReg, DeleteAndListFollowTheKeyRules) {
  ASSERT_EQ(reg({"set", "HKLM\\T\\A\\B", "V", "dword", "1"}).code, 0);
  ASSERT_EQ(reg({"set", "HKLM\\T", "W", "sz", "w"}).code, 0);
  const Result l = reg({"list", "HKLM\\T"});
  EXPECT_EQ(l.code, 0);
  // Subkeys come before values, and only direct children are listed: B, one level further down,
  // must not show.
  EXPECT_EQ(l.out, "HKEY_LOCAL_MACHINE\\T\n  key    A\n  value  W  REG_SZ  w\n");
  EXPECT_EQ(reg({"delete", "HKLM\\T", "W"}).code, 0);
  // A still holds B, so a plain delete is refused. The next command removes B.
  EXPECT_EQ(reg({"delete", "HKLM\\T\\A"}).code, 1);
  EXPECT_EQ(reg({"delete", "HKLM\\T\\A\\B"}).code, 0);  // no subkeys: deleted with its value
  // T still has the subkey A at this point, so deleting it takes --tree.
  EXPECT_EQ(reg({"delete", "HKLM\\T", "--tree"}).code, 0);
  EXPECT_FALSE(keyExists(HKEY_LOCAL_MACHINE, u"T"));
}

TEST_F(CvxReg, StoreOptionPointsAtAnotherStore) {
  const fs::path other = store_.base() / "other";
  ASSERT_TRUE(fs::create_directory(other));
  // The option is given before the command here and after the arguments in the query below; both
  // places must work.
  ASSERT_EQ(reg({"--store", other.string(), "set", "HKLM\\K", "V", "dword", "5"}).code, 0);
  // This pins the layout on disk: a folder for each key and, inside it, a file for each value,
  // named "=" followed by the value name.
  EXPECT_TRUE(fs::is_regular_file(other / "HKEY_LOCAL_MACHINE" / "K" / "=V"));
  EXPECT_FALSE(fs::exists(store_.hklm() / "K"));
  const Result q = reg({"query", "HKLM\\K", "V", "--store", other.string()});
  EXPECT_EQ(q.code, 0);
  EXPECT_EQ(q.out, "V  REG_DWORD  0x5 (5)\n");
}

TEST_F(CvxReg, ImportAppliesAWholeFileAndExportWritesItBack) {
  // The text mixes the forms a .reg file can use: a hex list continued on a second line, escaped
  // quotes and backslashes, the default value "@", and typed hex data. The hex(7) value is the
  // string "a" with its terminator, followed by the extra terminator that ends a multi-string
  // list.
  const std::string text =
      "Windows Registry Editor Version 5.00\r\n"
      "\r\n"
      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Velmora\\Sonarelle\\Clarivox]\r\n"
      "\"ClarivoxEnabled\"=dword:00000001\r\n"
      "\"AutoVolumeAdjustmentEnabled\"=dword:00000000\r\n"
      "\"ClarivoxData\"=hex:00,00,50,c0,\\\r\n"
      "  00,00,40,41\r\n"
      "\"Name\"=\"a \\\"quoted\\\" \\\\ path\"\r\n"
      "@=\"default\"\r\n"
      "\"Multi\"=hex(7):61,00,00,00,00,00\r\n"
      "\r\n"
      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Velmora\\Sonarelle\\Clarivox\\Sub]\r\n"
      "\"Q\"=hex(b):01,00,00,00,00,00,00,00\r\n"
      "\r\n";
  writeText(file("in.reg"), text);
  // This key lies outside the subtree exported below. If the export strayed into it, there would
  // be more than the two sections the test expects.
  ASSERT_EQ(reg({"set", "HKLM\\SOFTWARE\\Velmora\\Old", "X", "dword", "1"}).code, 0);
  const Result imp = reg({"import", file("in.reg").string()});
  ASSERT_EQ(imp.code, 0) << imp.err;
  DWORD type = 0;
  EXPECT_EQ(query(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Velmora\\Sonarelle\\Clarivox", u"ClarivoxData", type),
            (std::vector<BYTE>{0x00, 0x00, 0x50, 0xC0, 0x00, 0x00, 0x40, 0x41}));
  EXPECT_EQ(type, REG_BINARY);

  // Export, then compare with the file in its regedit form (UTF-16LE).
  ASSERT_EQ(reg({"export", "HKLM\\SOFTWARE\\Velmora\\Sonarelle\\Clarivox", file("out.reg").string()}).code, 0);
  const std::vector<std::uint8_t> exported = readBytes(file("out.reg"));
  regfile::RegDocument fromFile;
  regfile::RegDocument fromExport;
  regfile::ParseError err;
  // The input file is parsed again as the reference, so the comparison is between documents and is
  // not disturbed by encoding or line wrapping.
  ASSERT_TRUE(regfile::parseRegFile(readBytes(file("in.reg")), fromFile, err));
  ASSERT_TRUE(regfile::parseRegFile(exported, fromExport, err)) << err.message;
  // Two sections, Clarivox before its subkey Sub. The indexes below rely on this count.
  ASSERT_EQ(fromExport.sections.size(), 2u);
  EXPECT_EQ(fromExport.sections[0].key, fromFile.sections[0].key);
  // The export lists values in the store's order; compare as sets.
  auto sorted = [](std::vector<regfile::RegValue> v) {
    // Names are unique within a key, so sorting by name alone gives one definite order.
    std::sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    return v;
  };
  EXPECT_EQ(sorted(fromExport.sections[0].values), sorted(fromFile.sections[0].values));
  // Sub has a single value, so no sorting is needed.
  EXPECT_EQ(fromExport.sections[1].values, fromFile.sections[1].values);
  ASSERT_GE(exported.size(), 2u);
  // FF FE is the UTF-16LE byte-order mark.
  EXPECT_EQ(exported[0], 0xFF);
  EXPECT_EQ(exported[1], 0xFE);

  // The export imports into an empty store and exports again identically.
  TempRegistryRoot second;
  ASSERT_EQ(reg({"import", file("out.reg").string()}).code, 0);
  ASSERT_EQ(reg({"export", "HKLM\\SOFTWARE\\Velmora\\Sonarelle\\Clarivox", file("again.reg").string(),
                 "--utf8"}).code,
            0);
  regfile::RegDocument again;
  ASSERT_TRUE(regfile::parseRegFile(readBytes(file("again.reg")), again, err));
  // Both documents come from exports, so they must agree in order as well as in content, and no
  // sorting is applied.
  EXPECT_EQ(again, fromExport);
  EXPECT_EQ(readBytes(file("again.reg"))[0], 'W');  // UTF-8, no byte-order mark
}

// A UTF-16LE .reg file (with its mark) whose line 5 is cut inside a
// character.
std::string utf16Cut() {
  const std::string text =
      "Windows Registry Editor Version 5.00\r\n\r\n[HKLM\\New]\r\n[HKLM\\Keep]\r\n\"V\"=hex:02,00,00,00\r\n";
  std::string bytes = "\xFF\xFE";
  // The text is plain ASCII, so a zero byte after each character is all it takes to make UTF-16LE.
  for (char c : text) {
    bytes.push_back(c);
    bytes.push_back('\0');
  }
  // "00\r\n" is four characters or 8 bytes. Dropping 7 leaves the low byte of the first "0", so
  // the file has an odd length.
  bytes.resize(bytes.size() - 7);  // cut in the middle of "00\r\n"
  return bytes;
}

// The cases share one store without resetting it, which works because each import must leave it
// untouched. Most put good lines before the bad one, so applying the file line by line would be
// caught.
TEST_F(CvxReg, AMalformedImportChangesNothingAndNamesTheLine) {
  ASSERT_EQ(reg({"set", "HKLM\\Keep", "V", "dword", "1"}).code, 0);
  const struct {
    const char* what;
    // A std::string and not a C string, because some texts contain NUL bytes. Those are joined
    // from pieces, as a plain literal would end at the NUL. The 64 MiB case has 32 * 2^20
    // characters of two bytes, which is the limit itself, and the terminator goes past it.
    std::string text;
    const char* where;
  } cases[] = {
      {"bad data late in the file",
       "Windows Registry Editor Version 5.00\n\n[HKLM\\Keep]\n\"V\"=dword:00000002\n[-HKLM\\Keep]\n"
       "[HKLM\\New]\n\"X\"=dword:zz\n",
       ":7: "},
      {"deleting a root", "Windows Registry Editor Version 5.00\n\n[HKLM\\New]\n[-HKEY_LOCAL_MACHINE]\n", ":4: "},
      {"no header", "[HKLM\\New]\n", ":1: "},
      // Files cut short in the middle of a value.
      {"a hex list cut after a comma",
       "Windows Registry Editor Version 5.00\n\n[HKLM\\New]\n[HKLM\\Keep]\n\"V\"=hex:02,00,\\\n  00,00,\n",
       ":6: "},
      {"a UTF-16 file cut inside a character", utf16Cut(), ":5: "},
      // Cut by head -c: after a whole line's text, or inside a hex byte.
      {"a file cut before its last line end",
       "Windows Registry Editor Version 5.00\n\n[HKLM\\New]\n[HKLM\\Keep]\n\"V\"=hex:02,00,00,00", ":5: "},
      {"a file cut inside a hex byte",
       "Windows Registry Editor Version 5.00\n\n[HKLM\\New]\n[HKLM\\Keep]\n\"V\"=hex:02,00,3f,3", ":5: "},
      {"a string without its closing quote",
       "Windows Registry Editor Version 5.00\n\n[HKLM\\New]\n[HKLM\\Keep]\n\"V\"=\"two\n", ":5: "},
      // Names with a NUL, which the store would cut.
      {"a NUL in a key name",
       std::string("Windows Registry Editor Version 5.00\n\n[HKLM\\Keep") + '\0' + "Backup]\n\"V\"=dword:2\n",
       ":3: "},
      {"a NUL in a value name",
       std::string("Windows Registry Editor Version 5.00\n\n[HKLM\\New]\n[HKLM\\Keep]\n\"V") + '\0' +
           "X\"=dword:2\n",
       ":5: "},
      // The store's limits, broken late in the file.
      {"a value name over 16383 characters",
       "Windows Registry Editor Version 5.00\n\n[HKLM\\Keep]\n\"V\"=dword:2\n[HKLM\\New]\n\"" +
           std::string(16384, 'n') + "\"=dword:1\n",
       ":6: "},
      {"value data over 64 MiB",
       "Windows Registry Editor Version 5.00\n\n[HKLM\\Keep]\n\"V\"=dword:2\n[HKLM\\New]\n\"Big\"=\"" +
           std::string(32u << 20, 'a') + "\"\n",
       ":6: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    writeText(file("bad.reg"), c.text);
    const Result r = reg({"import", file("bad.reg").string()});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find(c.where), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("nothing was imported"), std::string::npos) << r.err;
    DWORD type = 0;
    EXPECT_EQ(query(HKEY_LOCAL_MACHINE, u"Keep", u"V", type), (std::vector<BYTE>{1, 0, 0, 0}));
    EXPECT_FALSE(keyExists(HKEY_LOCAL_MACHINE, u"New"));
  }
}

// Values the product would refuse under the effect's key are the user's:
// they are imported, and cvx says that the effect will pass audio through,
// naming the value and what is wrong with it. Good values, or values under
// another key, bring no such word.
TEST_F(CvxReg, AnImportTheProductWouldRefuseIsAppliedWithAWarning) {
  const std::vector<std::uint8_t> good = tuning::encode(tuning::builtinBlob());
  // Section 0, column 0 fed back with -a2 = 1: poles on the unit circle.
  std::vector<std::uint8_t> unstable = good;
  const float one = 1.0f;
  // The offset is 16 + 12832 = 12848, so the four bytes lie well inside the 16056 of a full blob.
  // The size stays right, and the refusal must come from the content.
  std::memcpy(unstable.data() + 16 + 4 * 802 * 4, &one, 4);
  const std::vector<std::uint8_t> dwordOne = {1, 0, 0, 0};
  const std::vector<std::uint8_t> dwordZero = {0, 0, 0, 0};
  // The string "1" in UTF-16LE with its terminator: also four bytes long, so the type is what
  // tells it from a dword.
  const std::vector<std::uint8_t> textOne = {'1', 0, 0, 0};
  const std::u16string key = u"HKEY_LOCAL_MACHINE\\SOFTWARE\\Velmora\\Sonarelle\\Clarivox";
  // One import: the key, the type and bytes of the switch, the blob, and the text the warning must
  // contain.
  struct Case {
    const char* what;
    std::u16string key;
    DWORD enabledType;
    std::vector<std::uint8_t> enabled;
    std::vector<std::uint8_t> data;
    const char* warning;  // nullptr: none
  };
  const Case cases[] = {
      {"good values", key, REG_DWORD, dwordOne, good, nullptr},
      {"a blob of 888 bytes", key, REG_DWORD, dwordOne, std::vector<std::uint8_t>(good.begin(), good.begin() + 888),
       "ClarivoxData is refused: not 16056 bytes"},
      {"an unstable tuning", key, REG_DWORD, dwordOne, unstable, "ClarivoxData is refused: a filter column has a pole"},
      {"the switch as text", key, REG_SZ, textOne, good, "ClarivoxEnabled is not a REG_DWORD"},
      {"the switch off", key, REG_DWORD, dwordZero, good, "ClarivoxEnabled is 0"},
      {"the same values under another key", u"HKLM\\SOFTWARE\\Other", REG_SZ, textOne,
       std::vector<std::uint8_t>(good.begin(), good.begin() + 888), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    regfile::RegSection section;
    section.key = c.key;
    regfile::RegValue enabled;
    enabled.name = u"ClarivoxEnabled";
    enabled.type = c.enabledType;
    enabled.data = c.enabled;
    regfile::RegValue autoVolume;
    autoVolume.name = u"AutoVolumeAdjustmentEnabled";
    autoVolume.type = REG_DWORD;
    autoVolume.data = dwordZero;
    regfile::RegValue data;
    data.name = u"ClarivoxData";
    data.type = REG_BINARY;
    data.data = c.data;
    section.values = {enabled, autoVolume, data};
    regfile::RegDocument doc;
    doc.sections = {section};
    // The file is made by the writer under test elsewhere in the toolkit, so blobs of any size
    // need no hand-written hex.
    const std::vector<std::uint8_t> bytes = regfile::writeRegFile(doc);
    writeText(file("settings.reg"), std::string(bytes.begin(), bytes.end()));
    // The exit code is ignored on purpose: in the first case there is nothing to delete yet, and
    // the command reports that as a failure.
    reg({"delete", "HKLM\\SOFTWARE\\Velmora", "--tree"});  // each case from a store without the key
    const Result r = reg({"import", file("settings.reg").string()});
    EXPECT_EQ(r.code, 0) << r.err;
    DWORD type = 0;
    // The API takes the path without the root name, so everything up to the first backslash is
    // cut: "HKLM\\SOFTWARE\\Other" becomes "SOFTWARE\\Other".
    EXPECT_EQ(query(HKEY_LOCAL_MACHINE, c.key.substr(c.key.find(u'\\') + 1).c_str(), u"ClarivoxData", type),
              c.data)
        << "the values are imported as they are";
    if (c.warning == nullptr) {
      // Stderr must be completely empty here, so a warning with other wording would fail the test
      // as well.
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_NE(r.err.find("the effect will pass audio through"), std::string::npos) << r.err;
      EXPECT_NE(r.err.find(c.warning), std::string::npos) << r.err;
    }
  }
}

// A change that fails halfway (a key the store cannot create, because a
// file sits where its folder would be) undoes every change the import made:
// values written and deleted, keys created, a subtree deleted.
TEST_F(CvxReg, AnImportThatFailsHalfwayRestoresWhatItChanged) {
  ASSERT_EQ(reg({"set", "HKLM\\Keep", "V", "dword", "1"}).code, 0);
  ASSERT_EQ(reg({"set", "HKLM\\Keep", "Gone", "sz", "still here"}).code, 0);
  ASSERT_EQ(reg({"set", "HKLM\\Old\\Deep\\Er", "W", "binary", "0a0b0c"}).code, 0);
  ASSERT_EQ(reg({"set", "HKLM\\Old", "@", "sz", "default"}).code, 0);
  // Key folders have upper-case names on disk, so this file stands exactly where the key "Blocked"
  // would need its folder.
  writeText(store_.hklm() / "BLOCKED", "a file where a key's folder would be");
  // The baseline is an export of the whole hive, which lets one comparison cover every key, type
  // and value.
  ASSERT_EQ(reg({"export", "HKLM", file("before.reg").string()}).code, 0);
  const struct {
    const char* what;
    const char* failing;  // the failing section, after the changes
    const char* where;
  } cases[] = {
      {"a key below a file", "[HKLM\\Blocked\\K]\n", ":10: "},
      {"a value in a key below a file", "[HKLM\\Blocked]\n\"X\"=dword:1\n", ":10: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    writeText(file("half.reg"), std::string("Windows Registry Editor Version 5.00\n\n"
                                            "[HKLM\\Keep]\n\"V\"=dword:00000002\n\"Gone\"=-\n\"Fresh\"=\"x\"\n"
                                            "[-HKLM\\Old]\n"
                                            "[HKLM\\New\\Sub]\n\"N\"=dword:3\n") +
                                    c.failing);
    const Result r = reg({"import", file("half.reg").string()});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find(c.where), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("undone"), std::string::npos) << r.err;
    // The second case writes after.reg again, hence --force.
    ASSERT_EQ(reg({"export", "HKLM", file("after.reg").string(), "--force"}).code, 0);
    EXPECT_EQ(readBytes(file("after.reg")), readBytes(file("before.reg")));
    EXPECT_FALSE(keyExists(HKEY_LOCAL_MACHINE, u"New"));
    DWORD type = 0;
    // The deleted subtree is checked through the API too, down to its deepest value.
    EXPECT_EQ(query(HKEY_LOCAL_MACHINE, u"Old\\Deep\\Er", u"W", type), (std::vector<BYTE>{10, 11, 12}));
  }
}

TEST_F(CvxReg, ExportNeverReplacesAFileUnlessForced) {
  ASSERT_EQ(reg({"set", "HKLM\\E", "V", "dword", "1"}).code, 0);
  writeText(file("precious.reg"), "keep me");
  const Result r = reg({"export", "HKLM\\E", file("precious.reg").string()});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("--force"), std::string::npos);
  EXPECT_EQ(readBytes(file("precious.reg")), (std::vector<std::uint8_t>{'k', 'e', 'e', 'p', ' ', 'm', 'e'}));
  EXPECT_EQ(reg({"export", "HKLM\\E", file("precious.reg").string(), "--force"}).code, 0);
  regfile::RegDocument doc;
  regfile::ParseError err;
  // The old text would not parse, so success shows that the forced export really replaced it.
  EXPECT_TRUE(regfile::parseRegFile(readBytes(file("precious.reg")), doc, err));
  // No temporary file is left next to it.
  std::size_t files = 0;
  // The iteration is not recursive, so the store's own value files in subfolders are not counted
  // and precious.reg is the one file expected.
  for (const auto& e : fs::directory_iterator(store_.base())) files += e.is_regular_file() ? 1 : 0;
  EXPECT_EQ(files, 1u);
  // A damaged value stops the export before anything is written.
  std::ofstream(store_.hklm() / "E" / "=V", std::ios::trunc) << "junk";
  const Result damaged = reg({"export", "HKLM\\E", file("damaged.reg").string()});
  EXPECT_EQ(damaged.code, 1);
  EXPECT_NE(damaged.err.find("damaged"), std::string::npos) << damaged.err;
  EXPECT_FALSE(fs::exists(file("damaged.reg")));
}

// A name UTF-8 cannot carry stops a UTF-8 export with a message instead of
// writing a file that would import to another name.
TEST_F(CvxReg, Utf8ExportRefusesNamesUtf8CannotCarry) {
  // The key is made through the API, because the command takes names as narrow text and could not
  // be given this one.
  HKEY h = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"L", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h, nullptr),
            ERROR_SUCCESS);
  // 0xDD00 is the second half of a surrogate pair. Without a first half before it, it is no
  // character and has no valid UTF-8 form, though it is an ordinary 16-bit unit in UTF-16.
  const char16_t lone[] = {u'v', char16_t{0xDD00}, 0};
  const BYTE one[4] = {1, 0, 0, 0};
  ASSERT_EQ(RegSetValueExW(h, lone, 0, REG_DWORD, one, 4), ERROR_SUCCESS);
  RegCloseKey(h);
  const Result r = reg({"export", "HKLM\\L", file("l.reg").string(), "--utf8"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("without --utf8"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(file("l.reg")));
  // The same key exports in the default UTF-16 form, and the checks below show that the name comes
  // back unit for unit.
  ASSERT_EQ(reg({"export", "HKLM\\L", file("l.reg").string()}).code, 0);
  regfile::RegDocument doc;
  regfile::ParseError err;
  ASSERT_TRUE(regfile::parseRegFile(readBytes(file("l.reg")), doc, err));
  ASSERT_EQ(doc.sections.size(), 1u);
  ASSERT_EQ(doc.sections[0].values.size(), 1u);
  EXPECT_EQ(doc.sections[0].values[0].name, WString(lone));
}

// A name with a line break (the registry allows it, a .reg line cannot hold
// it) is refused by export instead of written as a file that does not read
// back (found by fuzz_store_names).
TEST_F(CvxReg, ExportRefusesNamesWithALineBreak) {
  const struct {
    const char* what;
    const char16_t* key;
    const char16_t* value;
  } cases[] = {
      {"a key name", u"N\\a\nb", u"v"},
      {"a value name", u"N", u"v\nw"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HKEY h = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, c.key, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h, nullptr),
              ERROR_SUCCESS);
    const BYTE one[4] = {1, 0, 0, 0};
    ASSERT_EQ(RegSetValueExW(h, c.value, 0, REG_DWORD, one, 4), ERROR_SUCCESS);
    RegCloseKey(h);
    // Both cases export N, so the bad name is found in a subkey the first time and in a value of N
    // itself the second time.
    const Result r = reg({"export", "HKLM\\N", file("n.reg").string()});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("line break"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(file("n.reg")));
    // Without this the bad subkey of the first case would still be there, and the second case
    // would pass because of it.
    ASSERT_EQ(RegDeleteTreeW(HKEY_LOCAL_MACHINE, u"N"), ERROR_SUCCESS);
  }
}

// Every file below `dir` with its bytes: the store as the disk holds it.
std::map<std::string, std::vector<std::uint8_t>> filesBelow(const fs::path& dir) {
  std::map<std::string, std::vector<std::uint8_t>> out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    out[it->path().string()] = it->is_regular_file() ? readBytes(it->path()) : std::vector<std::uint8_t>{};
  }
  return out;
}

// A key deeper than the registry's 512 levels is refused at import, naming
// its line and a short form of its path, and nothing is imported; the hive
// still exports.
TEST_F(CvxReg, AKeyDeeperThanTheRegistryHoldsIsRefusedAtImportByItsLine) {
  ASSERT_EQ(reg({"set", "HKLM\\Keep", "V", "dword", "1"}).code, 0);
  ASSERT_EQ(reg({"export", "HKLM", file("before.reg").string()}).code, 0);
  // Builds a key path with the given number of levels below the root; the root itself is not
  // counted.
  const auto deep = [](int levels) {
    std::string key = "HKEY_LOCAL_MACHINE";
    for (int i = 0; i < levels; ++i) key += "\\Level" + std::to_string(i);
    return key;
  };
  writeText(file("ok.reg"), "Windows Registry Editor Version 5.00\n\n[" + deep(512) + "]\n\"V\"=dword:1\n");
  writeText(file("deep.reg"), "Windows Registry Editor Version 5.00\n\n[HKLM\\Keep]\n\"V\"=dword:2\n\n[" +
                                  deep(513) + "]\n\"V\"=dword:1\n");
  const Result r = reg({"import", file("deep.reg").string()});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("deep.reg:6: "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("513 levels"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("nothing was imported"), std::string::npos) << r.err;
  // The full path has about 4500 characters, so a message under 400 can only hold a shortened one.
  EXPECT_LT(r.err.size(), 400u) << "the whole path was printed";
  ASSERT_EQ(reg({"export", "HKLM", file("after.reg").string()}).code, 0);
  EXPECT_EQ(readBytes(file("after.reg")), readBytes(file("before.reg")));
  // The deepest key the registry holds imports, and the hive still exports.
  ASSERT_EQ(reg({"import", file("ok.reg").string()}).code, 0);
  EXPECT_EQ(reg({"export", "HKLM", file("all.reg").string()}).code, 0);
}

// A store that cannot be written: an import that would change a value
// fails, the store is byte for byte as it was, and the message says that
// nothing changed (not that the registry is partly changed). Both a store
// read-only as a whole and one whose key alone is read-only.
TEST_F(CvxReg, AnImportIntoAReadOnlyStoreSaysTruthfullyThatNothingChanged) {
  ASSERT_EQ(reg({"set", "HKLM\\Locked", "V", "dword", "1"}).code, 0);
  writeText(file("change.reg"), "Windows Registry Editor Version 5.00\n\n[HKLM\\Locked]\n\"V\"=dword:2\n");
  // When the tests run as root, the child below gives up its rights and meets the store as
  // "other", so the last digit of the mode decides (0777 or 0755). Otherwise the same user owns
  // the files and the first digit decides (0755 or 0555).
  const bool root = ::geteuid() == 0;  // permissions hold only for another user
  const mode_t writable = root ? 0777 : 0755;
  const mode_t readOnly = root ? 0755 : 0555;
  const fs::path storeRoot = store_.root();
  const fs::path key = storeRoot / "HKEY_LOCAL_MACHINE" / "LOCKED";
  const struct {
    const char* what;
    // Whether the store's top folder stays writable. The two cases must end in different messages:
    // nothing was begun, or what was begun was undone.
    bool rootWritable;
    const char* says;
  } cases[] = {
      {"the whole store", false, "nothing was imported"},
      {"the key alone", true, "every change of the import was undone"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ::chmod(store_.base().c_str(), 0755);
    ::chmod(storeRoot.c_str(), c.rootWritable ? writable : readOnly);
    ::chmod((storeRoot / "HKEY_LOCAL_MACHINE").c_str(), readOnly);
    ::chmod(key.c_str(), readOnly);
    ::chmod(file("change.reg").c_str(), 0644);
    // Taken after the modes are set, so any difference later comes from the import.
    const auto before = filesBelow(storeRoot);
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    // The import runs in a child process because giving up root cannot be reversed, and the tests
    // that follow still need it.
    const pid_t child = ::fork();
    if (child == 0) {
      ::dup2(pipeFds[1], STDERR_FILENO);
      // The group must be changed first, since after setuid the process may no longer do it. Code
      // 99 differs from the expected 1, so a failure here is not mistaken for a failed import.
      if (root && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(99);
      std::string a0 = "reg", a1 = "import", a2 = file("change.reg").string();
      char* argv[] = {a0.data(), a1.data(), a2.data(), nullptr};
      ::_exit(runReg(3, argv));
    }
    ::close(pipeFds[1]);
    std::string err;
    char buf[512];
    // Reading ends when no write end of the pipe is open any more, which is why the parent closed
    // its own copy first. The pipe is drained before waiting, so a child with much to print cannot
    // block on a full pipe.
    for (ssize_t n; (n = ::read(pipeFds[0], buf, sizeof buf)) > 0;) err.append(buf, static_cast<std::size_t>(n));
    ::close(pipeFds[0]);
    // After the child has ended the folders are made writable again, ahead of the checks, so a
    // failed check does not leave a locked store behind.
    int status = 0;
    ::waitpid(child, &status, 0);
    ::chmod(storeRoot.c_str(), 0700);
    ::chmod((storeRoot / "HKEY_LOCAL_MACHINE").c_str(), 0755);
    ::chmod(key.c_str(), 0755);
    // A child ended by a signal has no exit code; -1 makes that fail the check.
    EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 1) << err;
    EXPECT_EQ(err.find("partly changed"), std::string::npos) << err;
    EXPECT_NE(err.find(c.says), std::string::npos) << err;
    EXPECT_EQ(filesBelow(storeRoot), before);
  }
}

}  // namespace
}  // namespace velcvx::tools
