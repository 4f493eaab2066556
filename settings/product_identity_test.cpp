#include "settings/product_identity.h"

#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/wide_string.h"
#include "platform/win32_api.h"
#include "settings/settings_key.h"

namespace velcvx {
namespace {

using platform::toUtf8;

// The braced form, from the platform's own GUID-to-string conversion (the
// one the module's registration writes with), and back through its parser.
TEST(ProductIdentity, TheClassTextIsTheSystemsBracedFormOfTheClass) {
  WCHAR text[64] = {};
  ASSERT_EQ(StringFromGUID2(kVelCvxApoClsid, text, 64), 39);
  EXPECT_EQ(toUtf8(text), kVelCvxApoClsidText);
  EXPECT_EQ(toUtf8(kVelCvxApoClsidWide), kVelCvxApoClsidText);

  CLSID parsed{};
  ASSERT_EQ(CLSIDFromString(kVelCvxApoClsidWide, &parsed), S_OK);
  EXPECT_TRUE(IsEqualGUID(parsed, kVelCvxApoClsid));
}

// The registrations as the module's server registration lays them out:
// HKCR\CLSID\{clsid} with its InprocServer32, and the audio engine's
// HKCR\AudioEngine\AudioProcessingObjects\{clsid}.
TEST(ProductIdentity, TheRegistrationKeysAreNamedByTheClass) {
  const std::string braced = kVelCvxApoClsidText;
  const struct {
    const char* what;
    const WCHAR* path;
    std::string expected;
  } cases[] = {
      {"class", kVelCvxApoClassKeyPath, "CLSID\\" + braced},
      {"server", kVelCvxApoInprocServerKeyPath, "CLSID\\" + braced + "\\InprocServer32"},
      {"APO", kVelCvxApoRegistrationKeyPath, "AudioEngine\\AudioProcessingObjects\\" + braced},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(toUtf8(c.path), c.expected);
  }
}

// The keys around the settings key "SOFTWARE\Velmora\Sonarelle\Clarivox"
// (the settings key of the product's description): the two above it, which
// removal takes away when empty, and keys below it.
TEST(ProductIdentity, TheKeysAroundTheSettingsKeyFollowItsPath) {
  static constexpr auto kEndpoints = settingsSubkeyPath("Endpoints");
  static constexpr auto kSavedAudio = settingsSubkeyPath("Saved\\Audio");
  const struct {
    const char* what;
    const WCHAR* path;
    const char* expected;
  } cases[] = {
      {"vendor", kSettingsVendorKeyPath, "SOFTWARE\\Velmora"},
      {"parent", kSettingsParentKeyPath, "SOFTWARE\\Velmora\\Sonarelle"},
      {"key", kSettingsKeyPath, "SOFTWARE\\Velmora\\Sonarelle\\Clarivox"},
      {"one below", kEndpoints.data(), "SOFTWARE\\Velmora\\Sonarelle\\Clarivox\\Endpoints"},
      {"two below", kSavedAudio.data(), "SOFTWARE\\Velmora\\Sonarelle\\Clarivox\\Saved\\Audio"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(toUtf8(c.path), c.expected);
  }
}

#if defined(VELCVX_APO_RESOURCES_DIR)
std::string fileText(const std::string& name) {
  std::ifstream in(std::string(VELCVX_APO_RESOURCES_DIR) + "/" + name, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The module's type library and class registrar spell the class for
// themselves; both must name the class the programs name.
TEST(ProductIdentity, TheModulesResourcesNameTheSameClass) {
  const std::string braced = kVelCvxApoClsidText;
  const std::string bare = braced.substr(1, braced.size() - 2);

  const std::string idl = fileText("velcvxapo.idl");
  ASSERT_FALSE(idl.empty()) << "velcvxapo.idl not read";
  // The coclass VelCvxAPO and the uuid attribute just before it.
  const size_t coclass = idl.find("coclass VelCvxAPO");
  ASSERT_NE(coclass, std::string::npos) << "no coclass VelCvxAPO in velcvxapo.idl";
  const size_t uuid = idl.rfind("uuid(", coclass);
  ASSERT_NE(uuid, std::string::npos) << "no uuid for coclass VelCvxAPO in velcvxapo.idl";
  EXPECT_EQ(idl.substr(uuid + 5, 36), bare);
  EXPECT_EQ(idl.find(']', uuid), idl.rfind(']', coclass)) << "the uuid found is not the coclass's";

  const std::string rgs = fileText("velcvxapo_class.rgs");
  ASSERT_FALSE(rgs.empty()) << "velcvxapo_class.rgs not read";
  // ForceRemove {CLSID} = s 'VelCvxAPO Class'
  const size_t name = rgs.find("= s 'VelCvxAPO Class'");
  ASSERT_NE(name, std::string::npos) << "no class key in velcvxapo_class.rgs";
  const size_t force = rgs.rfind("ForceRemove", name);
  ASSERT_NE(force, std::string::npos) << "no class key in velcvxapo_class.rgs";
  const size_t open = rgs.find('{', force);
  ASSERT_LT(open, name) << "no class key in velcvxapo_class.rgs";
  EXPECT_EQ(rgs.substr(open, braced.size()), braced);
}
#endif

}  // namespace
}  // namespace velcvx
