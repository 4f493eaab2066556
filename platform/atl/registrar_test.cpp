// The registrar: parse errors name their line and change nothing; register
// and unregister follow the key flags.
#include "platform/atl/registrar.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/atl/reg_key.h"
#include "platform/testing/registry_test_support.h"
#include "platform/wide_string.h"

namespace {

using velcvx::platform::toUtf8;
using velcvx::platform::toWide;
using velcvx::platform::WString;

// The MODULE value holds a quote and a space on purpose: inserted into quoted text or a word, it
// must come through unparsed.
const ATL::ReplacementMap kReplacements = {
    {WSTR("APPID"), WSTR("{11111111-2222-3333-4444-555555555555}")},
    {WSTR("CLSID"), WSTR("{AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE}")},
    {WSTR("MODULE"), WSTR("/opt/it's here/velcvxapo64.so")},
};

TEST(RegistrarParse, MalformedScriptsNameTheirLine) {
  struct Case {
    const char* script;
    int line;
    const char* fragment;  // part of the message
  };
  const Case cases[] = {
      {"HKCR\n{\n  Foo\n", 2, "not closed"},
      {"HKXX\n{\n}\n", 1, "unknown root key"},
      {"HKCR\n{\n  Foo = x 'bar'\n}\n", 3, "value type"},
      {"HKCR\n{\n  Foo = s bar\n}\n", 3, "quoted text"},
      {"HKCR\n{\n  Foo\n  {\n    val Bar = d 'ten'\n  }\n}\n", 5, "32-bit"},
      {"HKCR\n{\n  Foo\n  {\n    val Bar = d '4294967296'\n  }\n}\n", 5, "32-bit"},
      {"HKCR\n{\n  Foo\n  {\n    val Bar = b '0a1'\n  }\n}\n", 5, "hex"},
      {"HKCR\n{\n  Foo\n  {\n    val Bar s 'x'\n  }\n}\n", 5, "'='"},
      {"HKCR\n{\n  Foo = s 'open\n}\n", 3, "not closed"},
      {"HKCR\n{\n  NoRemove ForceRemove Foo\n}\n", 3, "more than one"},
      {"HKCR\n{\n  ForceRemove\n}\n", 4, "key name"},
      {"HKCR\n{\n  val Top = s 'x'\n}\n", 3, "needs a key"},
      {"HKCR\n{\n  Foo = s '%NOPE%'\n}\n", 3, "unknown replacement"},
      {"HKCR\n{\n  Foo = s '%APPID'\n}\n", 3, "closing '%'"},
      {"HKCR\n{\n  'a\\b'\n}\n", 3, "backslash"},
      {"HKCR\n{\n}\n}\n", 4, "root key"},
      {"HKCR\n// a comment line\n{\n  = s 'x'\n}\n", 4, "key name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    std::string error;
    EXPECT_EQ(ATL::checkRegistrarScript(toWide(c.script), kReplacements, &error),
              DISP_E_EXCEPTION);
    EXPECT_EQ(error.rfind("line " + std::to_string(c.line) + ":", 0), 0u) << error;
    EXPECT_NE(error.find(c.fragment), std::string::npos) << error;
  }
}

TEST(RegistrarParse, WellFormedScripts) {
  // Covers the limits of the grammar: no roots at all, an empty root, keywords in lower case,
  // 4294967295 as the largest number, and `{}` without a space. In `{%CLSID%}` the outer braces
  // belong to the name, although the replacement brings braces of its own.
  const char* scripts[] = {
      "",
      "HKCR { }",
      "HKEY_LOCAL_MACHINE { NoRemove SOFTWARE { Foo = s 'x' } }",
      "hkcr {\n  'quoted name' = s 'it''s' { val 'a b' = d 0x10 val c = b 'DEADbeef' }\n}",
      "HKCR { {%CLSID%} = s '100%% sure' { val X = d '4294967295' } }  // trailing comment",
      "HKCR { Delete Old { Child } Key {} }",
  };
  for (const char* script : scripts) {
    SCOPED_TRACE(script);
    // Filled beforehand to show that a successful check clears the message.
    std::string error = "not cleared";
    EXPECT_EQ(ATL::checkRegistrarScript(toWide(script), kReplacements, &error), S_OK);
    EXPECT_EQ(error, "");
  }
}

// The two scripts of the product's COM registration, in the same form.
constexpr const char* kAppIdScript = R"(HKCR
{
	NoRemove AppID
	{
		'%APPID%' = s 'VelCvxAPODLL'
		'VelCvxAPODLL.DLL'
		{
			val AppID = s '%APPID%'
		}
	}
}
)";

// %CLSID% needs no quotes: it is read as one bare word, and the braces in its value arrive after
// the word has been delimited. ForceRemove makes unregistration delete this key with
// InprocServer32 in one step.
constexpr const char* kClassScript = R"(HKCR
{
	NoRemove CLSID
	{
		ForceRemove %CLSID% = s 'VelCvxAPO Class'
		{
			InprocServer32 = s '%MODULE%'
			{
				val ThreadingModel = s 'Both'
			}
		}
	}
}
)";

// A private registry for each test.
class RegistrarTest : public testing::Test {
 protected:

  // Names of the subkeys of HKCR\path (empty when the key is missing).
  static std::vector<std::string> subkeys(const WString& path) {
    std::vector<std::string> names;
    ATL::CRegKey key;
    if (key.Open(HKEY_CLASSES_ROOT, path.c_str(), KEY_READ) != ERROR_SUCCESS) return names;
    for (DWORD i = 0;; ++i) {
      WCHAR name[256];
      // EnumKey takes the capacity and returns the name's length in the same variable, so it is
      // reset on each pass. The returned length leaves out the terminator, which is why it can
      // size the view below.
      DWORD length = 256;
      if (key.EnumKey(i, name, &length) != ERROR_SUCCESS) break;
      names.push_back(toUtf8(velcvx::platform::WStringView(name, length)));
    }
    return names;
  }
  static bool exists(const WString& path) {
    ATL::CRegKey key;
    return key.Open(HKEY_CLASSES_ROOT, path.c_str(), KEY_READ) == ERROR_SUCCESS;
  }
  // A null `name` reads the default value. The markers in angle brackets make a failed comparison
  // tell a missing key from a missing value.
  static std::string stringValue(const WString& path, LPCWSTR name) {
    ATL::CRegKey key;
    if (key.Open(HKEY_CLASSES_ROOT, path.c_str(), KEY_READ) != ERROR_SUCCESS) return "<no key>";
    WCHAR buffer[512];
    ULONG chars = 512;
    if (key.QueryStringValue(name, buffer, &chars) != ERROR_SUCCESS) return "<no value>";
    return toUtf8(buffer);
  }
  // Expects an empty message, so it suits only scripts that should succeed; the malformed case
  // calls runRegistrarScript itself.
  static HRESULT run(const char* script, bool doRegister) {
    std::string error;
    const HRESULT hr = ATL::runRegistrarScript(toWide(script), kReplacements, doRegister, &error);
    EXPECT_EQ(error, "");
    return hr;
  }

  // GoogleTest builds a new fixture object for each test, so no keys carry over from one to the
  // next.
  velcvx::platform::registry_test::TempRegistryRoot registry_;
};

TEST_F(RegistrarTest, RoundTripLeavesOnlyNoRemoveKeys) {
  ASSERT_EQ(run(kAppIdScript, true), S_OK);
  ASSERT_EQ(run(kClassScript, true), S_OK);
  const WString clsidKey = WSTR("CLSID\\{AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE}");
  EXPECT_EQ(stringValue(clsidKey, nullptr), "VelCvxAPO Class");
  EXPECT_EQ(stringValue(clsidKey + WSTR("\\InprocServer32"), nullptr),
            "/opt/it's here/velcvxapo64.so");
  EXPECT_EQ(stringValue(clsidKey + WSTR("\\InprocServer32"), WSTR("ThreadingModel")), "Both");
  EXPECT_EQ(stringValue(WSTR("AppID\\{11111111-2222-3333-4444-555555555555}"), nullptr),
            "VelCvxAPODLL");
  EXPECT_EQ(stringValue(WSTR("AppID\\VelCvxAPODLL.DLL"), WSTR("AppID")),
            "{11111111-2222-3333-4444-555555555555}");

  ASSERT_EQ(run(kClassScript, false), S_OK);
  ASSERT_EQ(run(kAppIdScript, false), S_OK);
  // Checked before the subkeys because subkeys() also returns an empty list for a missing key.
  EXPECT_TRUE(exists(WSTR("CLSID")));
  EXPECT_TRUE(exists(WSTR("AppID")));
  EXPECT_EQ(subkeys(WSTR("CLSID")), std::vector<std::string>{});
  EXPECT_EQ(subkeys(WSTR("AppID")), std::vector<std::string>{});
  // CLSID still opens, and the ForceRemove key below it is reported as not found, which
  // unregistration does not count as a failure.
  EXPECT_EQ(run(kClassScript, false), S_OK) << "unregistering again is fine";
}

TEST_F(RegistrarTest, ForceRemoveRewritesTheSubtreeAndNoRemoveKeepsForeignKeys) {
  ASSERT_EQ(run(kClassScript, true), S_OK);
  const WString clsidKey = WSTR("CLSID\\{AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE}");
  {
    // Stale lies inside the ForceRemove key and must vanish; {Foreign} lies beside it under the
    // NoRemove key and must stay. The scope closes both handles before the script runs again.
    ATL::CRegKey stale;
    ASSERT_EQ(stale.Create(HKEY_CLASSES_ROOT, (clsidKey + WSTR("\\Stale")).c_str()),
              ERROR_SUCCESS);
    ATL::CRegKey foreign;
    ASSERT_EQ(foreign.Create(HKEY_CLASSES_ROOT, WSTR("CLSID\\{Foreign}")), ERROR_SUCCESS);
  }
  ASSERT_EQ(run(kClassScript, true), S_OK);
  EXPECT_EQ(subkeys(clsidKey), std::vector<std::string>{"InprocServer32"})
      << "the ForceRemove key was deleted with its subtree before being written";

  ASSERT_EQ(run(kClassScript, false), S_OK);
  EXPECT_EQ(subkeys(WSTR("CLSID")), std::vector<std::string>{"{Foreign}"});
}

TEST_F(RegistrarTest, PlainKeysGoOnlyWhenEmptyAndDeleteKeysAreRemoved) {
  {
    ATL::CRegKey old;
    // Old gets a child so that the Delete flag has to remove a whole subtree, not just an empty
    // key.
    ASSERT_EQ(old.Create(HKEY_CLASSES_ROOT, WSTR("Old\\Child")), ERROR_SUCCESS);
  }
  const char* script =
      "HKCR {\n"
      "  Delete Old\n"
      "  Plain = s 'p' { Leaf { val N = d 5 val B = b '0102ff' } }\n"
      "}\n";
  ASSERT_EQ(run(script, true), S_OK);
  EXPECT_FALSE(exists(WSTR("Old")));
  ATL::CRegKey leaf;
  ASSERT_EQ(leaf.Open(HKEY_CLASSES_ROOT, WSTR("Plain\\Leaf"), KEY_READ), ERROR_SUCCESS);
  DWORD n = 0;
  EXPECT_EQ(leaf.QueryDWORDValue(WSTR("N"), n), ERROR_SUCCESS);
  EXPECT_EQ(n, 5u);
  BYTE bytes[8] = {};
  // Capacity on the way in, bytes stored on the way out: 8 becomes 3 for the data 01 02 FF.
  ULONG size = sizeof(bytes);
  EXPECT_EQ(leaf.QueryBinaryValue(WSTR("B"), bytes, &size), ERROR_SUCCESS);
  EXPECT_EQ(size, 3u);
  EXPECT_EQ(bytes[2], 0xFF);
  // Closed so that the unregistration below does not delete a key that is still open here.
  leaf.Close();
  {
    ATL::CRegKey extra;
    ASSERT_EQ(extra.Create(HKEY_CLASSES_ROOT, WSTR("Plain\\NotInScript")), ERROR_SUCCESS);
  }
  // Leaf is deleted first; then the delete of Plain is refused because of NotInScript, and that
  // refusal still counts as success.
  ASSERT_EQ(run(script, false), S_OK);
  EXPECT_FALSE(exists(WSTR("Plain\\Leaf")));
  EXPECT_TRUE(exists(WSTR("Plain"))) << "kept: a subkey the script does not name remains";
}

TEST_F(RegistrarTest, MalformedScriptChangesNothing) {
  const char* script = "HKCR {\n  Written = s 'x'\n  Broken = q 'y'\n}\n";
  std::string error;
  EXPECT_EQ(ATL::runRegistrarScript(toWide(script), kReplacements, true, &error),
            DISP_E_EXCEPTION);
  EXPECT_EQ(error.rfind("line 3:", 0), 0u) << error;
  EXPECT_FALSE(exists(WSTR("Written"))) << "parsed fully before writing";
}

TEST_F(RegistrarTest, BuiltInResourceScripts) {
  // Static, so the object joins the list once and stays linked until the program exits, even if
  // the test is repeated.
  static const ATL::RegistryResource resource(101, kAppIdScript);
  std::string_view found;
  ASSERT_TRUE(ATL::findRegistryResource(101, found));
  EXPECT_EQ(found, kAppIdScript);
  EXPECT_FALSE(ATL::findRegistryResource(102, found));
}

}  // namespace
