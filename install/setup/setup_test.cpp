// cvx setup install / remove with the real module, synthetic render
// endpoints (a temporary store on Linux, the Wine prefix's registry in the
// Windows build) and temporary folders for the files.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "platform/testing/os_test_support.h"
#include "install/endpoint/endpoint_binding.h"
#include "install/endpoint/endpoint_doctor.h"
#include "install/endpoint/endpoint_keys.h"
#include "install/endpoint/registry_values.h"
#include "install/endpoint/testing/synthetic_endpoints.h"
#include "toolkit/product_view.h"
#include "install/setup/setup_steps.h"

namespace velcvx::tools::setup {
namespace {

namespace ep = velcvx::tools::endpoint;
namespace fs = std::filesystem;
using ep::testing::snapshot;

const ep::WString kClassKey = ep::wide("CLSID\\{187AB628-75CB-4096-B904-8017D949AF2D}");
const ep::WString kApoKey =
    ep::wide("AudioEngine\\AudioProcessingObjects\\{187AB628-75CB-4096-B904-8017D949AF2D}");
const ep::WString kSettingsKey = ep::wide("SOFTWARE\\Velmora\\Sonarelle\\Clarivox");

bool keyExists(HKEY root, const ep::WString& path) {
  ep::Key k;
  return k.open(root, path, KEY_READ) == ERROR_SUCCESS;
}

class SetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(scratch_.begin(error)) << error;
    base_ = fs::path(scratch_.folder());
    source_ = base_ / "package";
    target_ = base_ / "Program Files" / "Velmora" / "Clarivox";
    fs::create_directories(source_);
#if defined(_WIN32)
    const fs::path module(platform::os_test::nativeProgramPath(VELCVX_MODULE_PATH));
#else
    const fs::path module(VELCVX_MODULE_PATH);
#endif
    fs::copy_file(module, source_ / productFiles().module);
    std::FILE* f = std::fopen((source_ / productFiles().cvx).string().c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fputs("cvx", f);
    std::fclose(f);
    log_ = std::tmpfile();
  }
  void TearDown() override {
    if (log_ != nullptr) std::fclose(log_);
  }
  InstallOptions options(AttachTo attach) const {
    InstallOptions o;
    o.sourceDir = source_;
    o.targetDir = target_;
    o.attach = attach;
    return o;
  }
  ep::testing::ScratchEndpoints scratch_;
  fs::path base_, source_, target_;
  std::FILE* log_ = nullptr;
};

TEST_F(SetupTest, InstallPutsEverythingInPlaceAndRemoveTakesItAllAway) {
  const auto endpointsBefore = snapshot(HKEY_LOCAL_MACHINE, ep::kRenderKeyPath);
  ASSERT_TRUE(install(options(AttachTo::allActive), log_));

  EXPECT_TRUE(fs::exists(target_ / productFiles().module));
  EXPECT_TRUE(fs::exists(target_ / productFiles().cvx));
  EXPECT_EQ(ep::registeredModulePath(), (target_ / productFiles().module).string());
  EXPECT_TRUE(keyExists(HKEY_CLASSES_ROOT, kApoKey));
  // The settings: what the product reads as "on", with the leveler off and
  // the built-in blob accepted.
  const ProductView product = readAsProduct();
  EXPECT_TRUE(product.effectEnabled);
  EXPECT_TRUE(product.blobAccepted);
  EXPECT_NE(product.config.section3Enabled, 1);
  // The active endpoints that can take the effect without replacing
  // another; the unplugged one is left alone.
  const struct {
    const WCHAR* id;
    bool attached;
  } expected[] = {{ep::testing::kComposite, true},
                  {ep::testing::kOemStream, false},  // replaced only when asked
                  {ep::testing::kLegacyOnly, false},
                  {ep::testing::kEmptySlots, false}};
  for (const auto& e : expected) {
    ep::EndpointInfo info;
    std::string problem;
    ASSERT_TRUE(ep::findEndpoint(e.id, info, problem));
    EXPECT_EQ(info.oursRuns(), e.attached) << ep::narrow(e.id);
  }

  ASSERT_TRUE(remove(target_, log_));
  EXPECT_EQ(snapshot(HKEY_LOCAL_MACHINE, ep::kRenderKeyPath), endpointsBefore);
  EXPECT_FALSE(keyExists(HKEY_LOCAL_MACHINE, ep::wide("SOFTWARE\\Velmora")));
  EXPECT_FALSE(keyExists(HKEY_CLASSES_ROOT, kClassKey));
  EXPECT_FALSE(keyExists(HKEY_CLASSES_ROOT, kApoKey));
  EXPECT_TRUE(keyExists(HKEY_CLASSES_ROOT, ep::wide("CLSID"))) << "the scripts keep CLSID";
  EXPECT_FALSE(fs::exists(target_));
  EXPECT_FALSE(fs::exists(target_.parent_path())) << "the empty Velmora folder goes too";
}

TEST_F(SetupTest, AFailingStepUndoesTheStepsBeforeIt) {
  // Without the composite endpoint no active endpoint takes the effect
  // unasked (the others hold another effect or have no slots): the attach
  // step fails after files, registration and settings are done.
  ASSERT_EQ(ep::deleteTree(HKEY_LOCAL_MACHINE, ep::testing::endpointPath(ep::testing::kComposite)),
            ERROR_SUCCESS);
  const auto endpointsBefore = snapshot(HKEY_LOCAL_MACHINE, ep::kRenderKeyPath);
  EXPECT_FALSE(install(options(AttachTo::allActive), log_));
  EXPECT_FALSE(fs::exists(target_ / productFiles().module));
  EXPECT_FALSE(fs::exists(base_ / "Program Files")) << "every folder it made is gone";
  EXPECT_FALSE(keyExists(HKEY_CLASSES_ROOT, kClassKey));
  EXPECT_FALSE(keyExists(HKEY_CLASSES_ROOT, kApoKey));
  EXPECT_FALSE(keyExists(HKEY_LOCAL_MACHINE, kSettingsKey));
  EXPECT_EQ(snapshot(HKEY_LOCAL_MACHINE, ep::kRenderKeyPath), endpointsBefore);
}

TEST_F(SetupTest, InstallFromTheInstalledFolderKeepsTheFiles) {
  ASSERT_TRUE(install(options(AttachTo::none), log_));
  InstallOptions again = options(AttachTo::none);
  again.sourceDir = target_;  // as the installer runs it: cvx.exe setup install from its folder
  ASSERT_TRUE(install(again, log_));
  EXPECT_TRUE(fs::exists(target_ / productFiles().module));
  ASSERT_TRUE(remove(target_, log_));
  EXPECT_FALSE(fs::exists(target_));
}

}  // namespace
}  // namespace velcvx::tools::setup
