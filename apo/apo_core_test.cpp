// Internal helpers of the module that its COM interfaces cannot show: the
// bounded copy of the registration strings, the thread-locale switch around
// the COM registration, and the resource table.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "apo/module_resources.h"
#include "apo/registration_properties.h"
#include "apo/resources/resource.h"
#include "apo/server_registration.h"
#include "platform/wide_string.h"

namespace velcvx::apo {
namespace {

using velcvx::platform::WString;

// The cases sit around the limit: a field of 256 units keeps 255 and needs the last one for the
// terminator.
TEST(CopyRegString, TruncatesTo255UnitsAndTerminates) {
  struct Case {
    size_t length;
    size_t kept;
  };
  for (const Case c : {Case{0, 0}, Case{1, 1}, Case{254, 254}, Case{255, 255}, Case{256, 255},
                       Case{300, 255}}) {
    SCOPED_TRACE(c.length);
    const WString source(c.length, WCHAR{'x'});
    WCHAR field[kRegStringUnits];
    // The filler exposes units that the copy leaves alone. The check below wants zeros up to the
    // end of the field, not just one terminator.
    for (WCHAR& u : field) u = WCHAR{'#'};
    copyRegString(field, source.c_str());
    for (size_t i = 0; i < c.kept; ++i) ASSERT_EQ(field[i], WCHAR{'x'}) << i;
    for (size_t i = c.kept; i < kRegStringUnits; ++i) ASSERT_EQ(field[i], 0) << i;
  }
  WCHAR field[kRegStringUnits];
  // A null source counts as an empty string.
  copyRegString(field, nullptr);
  EXPECT_EQ(field[0], 0);
}

TEST(RegistrationProperties, RecordSize) {
  EXPECT_EQ(regPropertiesBytes(1), 1092u);
  // Two more IIDs of 16 bytes: 1092 + 2 * 16 = 1124.
  EXPECT_EQ(regPropertiesBytes(3), 1124u);
  EXPECT_EQ(kModuleRecordCount, 1u);
  // Compares addresses: the module's table refers to the record itself, not to a copy.
  EXPECT_EQ(kModuleRecords[0], &registrationProperties);
}

TEST(ThreadLocaleScope, SwitchesToTheSystemDefaultAndRestores) {
  ASSERT_TRUE(SetThreadLocale(0x0407));  // German
  {
    // The inner block ends the scope object's life, so its destructor has run before the locale is
    // read again.
    const ThreadLocaleScope scope(LOCALE_SYSTEM_DEFAULT);
    EXPECT_EQ(GetThreadLocale(), GetSystemDefaultLCID());
  }
  EXPECT_EQ(GetThreadLocale(), 0x0407u);
  // Tests that follow on this thread should not inherit the German locale.
  SetThreadLocale(LOCALE_SYSTEM_DEFAULT);
}

std::string fileText(const char* name) {
  // Binary mode keeps line endings as stored, since the comparison is byte for byte.
  std::ifstream in(std::string(VELCVX_APO_RESOURCES_DIR) + "/" + name, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(ModuleResources, LookUpByTypeAndIdentifier) {
  EXPECT_EQ(moduleResourceText("REGISTRY", IDR_VELCVXAPO_APPID), fileText("velcvxapo_appid.rgs"));
  EXPECT_EQ(moduleResourceText("REGISTRY", IDR_VELCVXAPO), fileText("velcvxapo_class.rgs"));
  EXPECT_EQ(moduleResourceText("TYPELIB", IDR_TYPELIB), fileText("velcvxapo.idl"));
  const ModuleResource* name = findModuleResource("STRING", IDS_PROJNAME);
  ASSERT_NE(name, nullptr);
  // Nine two-byte units, low byte first, with no terminator counted: the last one starts at byte
  // 16.
  ASSERT_EQ(name->size, 18u);
  EXPECT_EQ(name->data[0], 'V');
  EXPECT_EQ(name->data[1], 0);
  EXPECT_EQ(name->data[16], 'o');
  const ModuleResource* version = findModuleResource("VERSION", 1);
  ASSERT_NE(version, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(version->data) % 4, 0u);
  // The block begins with its own length as a little-endian 16-bit value, which must agree with
  // the table.
  EXPECT_EQ(version->data[0] | (version->data[1] << 8), static_cast<int>(version->size));
  EXPECT_EQ(findModuleResource("REGISTRY", 103), nullptr);
  // The type name is matched with regard to case.
  EXPECT_EQ(findModuleResource("registry", IDR_VELCVXAPO), nullptr);
  EXPECT_EQ(findModuleResource("TYPELIB", 2), nullptr);
  EXPECT_TRUE(moduleResourceText("REGISTRY", 1).empty());
}

}  // namespace
}  // namespace velcvx::apo
