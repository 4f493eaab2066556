// cvx setup install / remove with the real module, synthetic render
// endpoints (a temporary store on Linux, the Wine prefix's registry in the
// Windows build) and temporary folders for the files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "platform/os_services.h"
#include "platform/testing/os_test_support.h"
#include "install/endpoint/endpoint_binding.h"
#include "install/endpoint/endpoint_doctor.h"
#include "install/endpoint/endpoint_keys.h"
#include "install/endpoint/registry_values.h"
#include "install/endpoint/testing/synthetic_endpoints.h"
#include "toolkit/product_view.h"
#include "install/setup/setup_steps.h"
#include "tuning/blob_model.h"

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

void writeFile(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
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
  // The package's module is no module: registering it fails after the
  // files are copied and their folders made.
  writeFile(source_ / productFiles().module, "not a module");
  const auto endpointsBefore = snapshot(HKEY_LOCAL_MACHINE, ep::kRenderKeyPath);
  const bool audioEngineBefore = keyExists(HKEY_CLASSES_ROOT, ep::wide("AudioEngine"));
  EXPECT_FALSE(install(options(AttachTo::allActive), log_));
  EXPECT_FALSE(fs::exists(target_ / productFiles().module));
  EXPECT_FALSE(fs::exists(base_ / "Program Files")) << "every folder it made is gone";
  EXPECT_FALSE(keyExists(HKEY_CLASSES_ROOT, kClassKey));
  EXPECT_FALSE(keyExists(HKEY_CLASSES_ROOT, kApoKey));
  EXPECT_EQ(keyExists(HKEY_CLASSES_ROOT, ep::wide("AudioEngine")), audioEngineBefore);
  EXPECT_FALSE(keyExists(HKEY_LOCAL_MACHINE, kSettingsKey));
  EXPECT_FALSE(keyExists(HKEY_LOCAL_MACHINE, ep::wide("SOFTWARE\\Velmora")));
  EXPECT_EQ(snapshot(HKEY_LOCAL_MACHINE, ep::kRenderKeyPath), endpointsBefore);
}

// Everything an installation consists of, to compare before and after a
// run: the files' bytes, the registrations, the settings with the backups,
// the endpoints.
struct Installation {
  std::vector<std::string> files;
  std::vector<std::vector<ep::testing::TreeEntry>> keys;
  bool operator==(const Installation&) const = default;
};

Installation installationAt(const fs::path& dir) {
  Installation i;
  for (const std::string& name : {productFiles().module, productFiles().cvx}) {
    std::FILE* f = std::fopen((dir / name).string().c_str(), "rb");
    std::string bytes = f == nullptr ? "<missing>" : "";
    if (f != nullptr) {
      for (int c = std::fgetc(f); c != EOF; c = std::fgetc(f)) bytes += static_cast<char>(c);
      std::fclose(f);
    }
    i.files.push_back(bytes);
  }
  for (const ep::WString& key : {kClassKey, kApoKey, ep::wide("AppID\\{85EA7CDA-30F9-4F4C-B899-D4C3EF5C13E3}"),
                                 ep::wide("TypeLib\\{F65A14B1-7D5E-475D-A752-130EFB9CA973}")}) {
    i.keys.push_back(snapshot(HKEY_CLASSES_ROOT, key));
  }
  i.keys.push_back(snapshot(HKEY_LOCAL_MACHINE, kSettingsKey));
  i.keys.push_back(snapshot(HKEY_LOCAL_MACHINE, ep::kRenderKeyPath));
  return i;
}

// A user's own tuning: the leveler on, quieter input, the effect off.
void writeUserTuning() {
  ep::Key key;
  ASSERT_EQ(key.open(HKEY_LOCAL_MACHINE, kSettingsKey, KEY_SET_VALUE), ERROR_SUCCESS);
  tuning::Blob blobValue = tuning::builtinBlob();
  blobValue.header.inputGainDb = -3.0f;
  ASSERT_EQ(key.write(ep::wide("ClarivoxData"), {REG_BINARY, tuning::encode(blobValue)}), ERROR_SUCCESS);
  ASSERT_EQ(key.write(ep::wide("AutoVolumeAdjustmentEnabled"), ep::dwordValue(1)), ERROR_SUCCESS);
  ASSERT_EQ(key.write(ep::wide("ClarivoxEnabled"), ep::dwordValue(0)), ERROR_SUCCESS);
  const ProductView product = readAsProduct();
  ASSERT_TRUE(product.blobAccepted && product.autoVolumeAccepted) << "a tuning the product takes";
}

// An installation with a tuning and an endpoint attached by hand, then a
// run that fails: what was there before is all there after, byte for byte.
TEST_F(SetupTest, ARerunThatFailsPutsBackTheEarlierInstallation) {
  ASSERT_TRUE(install(options(AttachTo::none), log_));
  ASSERT_EQ(ep::attach(ep::testing::endpointId(ep::testing::kComposite), {}).outcome, ep::Outcome::done);
  writeUserTuning();
  const Installation before = installationAt(target_);

  // A newer package that lacks cvx: the new module has replaced the old one
  // when the copy of cvx fails.
  writeFile(source_ / productFiles().module, "a newer module");
  fs::remove(source_ / productFiles().cvx);
  EXPECT_FALSE(install(options(AttachTo::allActive), log_));
  EXPECT_EQ(installationAt(target_), before);
  EXPECT_FALSE(fs::exists(fs::path(target_ / productFiles().module).concat(".previous")));
#if defined(_WIN32)
  // The last step (allowing unsigned modules) refused by Windows: the
  // registration, the settings and the new binding are all put back too.
  {
    ep::Key audio;
    ASSERT_EQ(audio.create(HKEY_LOCAL_MACHINE, ep::kAudioPolicyKeyPath, KEY_READ), ERROR_SUCCESS);
  }
  ep::testing::ReadOnlyKey locked(HKEY_LOCAL_MACHINE, ep::kAudioPolicyKeyPath);
  ASSERT_TRUE(locked.applied());
  fs::copy_file(fs::path(platform::os_test::nativeProgramPath(VELCVX_MODULE_PATH)),
                source_ / productFiles().module, fs::copy_options::overwrite_existing);
  writeFile(source_ / productFiles().cvx, "a newer cvx");
  InstallOptions failing = options(AttachTo::allActive);
  failing.allowUnsigned = true;
  EXPECT_FALSE(install(failing, log_));
  EXPECT_EQ(installationAt(target_), before);
#endif
}

// A repair or upgrade keeps what the user set; a value that is missing or
// that the product refuses gets its default, and the log says which.
TEST_F(SetupTest, ARerunKeepsTheUsersSettings) {
  ASSERT_TRUE(install(options(AttachTo::none), log_));
  writeUserTuning();
  const auto tuned = snapshot(HKEY_LOCAL_MACHINE, kSettingsKey);
  ASSERT_TRUE(install(options(AttachTo::none), log_));
  EXPECT_EQ(snapshot(HKEY_LOCAL_MACHINE, kSettingsKey), tuned);

  {
    ep::Key key;
    ASSERT_EQ(key.open(HKEY_LOCAL_MACHINE, kSettingsKey, KEY_SET_VALUE), ERROR_SUCCESS);
    ASSERT_EQ(key.write(ep::wide("ClarivoxData"), {REG_BINARY, {1, 2, 3, 4}}), ERROR_SUCCESS);
    ASSERT_EQ(key.remove(ep::wide("AutoVolumeAdjustmentEnabled")), ERROR_SUCCESS);
  }
  std::FILE* log = std::tmpfile();
  ASSERT_NE(log, nullptr);
  ASSERT_TRUE(install(options(AttachTo::none), log));
  std::rewind(log);
  std::string text;
  for (int c = std::fgetc(log); c != EOF; c = std::fgetc(log)) text += static_cast<char>(c);
  std::fclose(log);
  ep::Key key;
  ASSERT_EQ(key.open(HKEY_LOCAL_MACHINE, kSettingsKey, KEY_READ), ERROR_SUCCESS);
  EXPECT_EQ(key.read(ep::wide("ClarivoxEnabled")), ep::dwordValue(0)) << "the user's switch stays";
  EXPECT_EQ(key.read(ep::wide("AutoVolumeAdjustmentEnabled")), ep::dwordValue(0));
  const auto data = key.read(ep::wide("ClarivoxData"));
  ASSERT_TRUE(data.has_value());
  EXPECT_EQ(data->data, tuning::encode(tuning::builtinBlob()));
  EXPECT_NE(text.find("kept the setting ClarivoxEnabled"), std::string::npos) << text;
  EXPECT_NE(text.find("default AutoVolumeAdjustmentEnabled (there was none)"), std::string::npos) << text;
  EXPECT_NE(text.find("default ClarivoxData (the product refuses"), std::string::npos) << text;
}

// Where the default device cannot take the effect, or there is none, the
// install still succeeds, attaches nothing there and says how to.
TEST_F(SetupTest, AnEndpointThatCannotBeAttachedDoesNotFailTheInstall) {
  using namespace ep::testing;  // NOLINT: the synthetic endpoints' names
  const struct {
    const char* name;
    std::vector<const WCHAR*> keep;  // the endpoints left in place
    AttachTo attach;
    const char* said;
  } cases[] = {
      {"no render endpoint at all", {}, AttachTo::defaultEndpoint, "cvx endpoint attach ID"},
      {"no active endpoint", {kEmptySlots, kDisabled}, AttachTo::allActive, "cvx endpoint attach ID"},
      {"another vendor's effect on the default", {kOemStream, kNoFx}, AttachTo::defaultEndpoint,
       "cvx endpoint attach {0.0.0.00000000}.{6B1B2E10-0001-4C3A-9F00-00000000A001} --replace"},
      {"another vendor's effect on every one", {kOemStream, kLegacyOnly}, AttachTo::allActive, "--replace"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    removeSyntheticEndpoints();
    ASSERT_TRUE(writeSyntheticEndpoints());
    for (const WCHAR* e : {kOemStream, kLegacyOnly, kNoFx, kComposite, kEmptySlots, kDisabled}) {
      if (std::find(c.keep.begin(), c.keep.end(), e) == c.keep.end()) {
        ASSERT_EQ(ep::deleteTree(HKEY_LOCAL_MACHINE, endpointPath(e)), ERROR_SUCCESS);
      }
    }
    const auto endpointsBefore = snapshot(HKEY_LOCAL_MACHINE, ep::kRenderKeyPath);
    std::FILE* log = std::tmpfile();
    ASSERT_NE(log, nullptr);
    EXPECT_TRUE(install(options(c.attach), log));
    std::rewind(log);
    std::string text;
    for (int ch = std::fgetc(log); ch != EOF; ch = std::fgetc(log)) text += static_cast<char>(ch);
    std::fclose(log);
    EXPECT_NE(text.find(c.said), std::string::npos) << text;
    EXPECT_EQ(snapshot(HKEY_LOCAL_MACHINE, ep::kRenderKeyPath), endpointsBefore) << "nothing replaced";
    EXPECT_TRUE(keyExists(HKEY_CLASSES_ROOT, kClassKey));
    ASSERT_TRUE(remove(target_, log_));
  }
}

// An uninstall leaves the deletion of a file in use for the next restart;
// installing again before that restart takes those deletions back, and
// only those.
TEST_F(SetupTest, InstallTakesBackPendingDeletionsOfItsFiles) {
  const ep::WString sessionManager = ep::wide("SYSTEM\\CurrentControlSet\\Control\\Session Manager");
  auto nt = [](const fs::path& p) { return ep::wide(("\\??\\" + platform::utf8Name(p)).c_str()); };
  const fs::path other = base_ / "someone-elses.dll";
  // Pairs of source and destination; an empty destination deletes.
  const std::vector<ep::WString> pending = {nt(target_ / productFiles().cvx), {},
                                            nt(other), {},
                                            nt(base_ / "a.tmp"), ep::wide("!\\??\\C:\\b.dll"),
                                            nt(target_ / productFiles().module), {}};
  auto multi = [](const std::vector<ep::WString>& entries) {
    std::vector<uint8_t> bytes;
    for (const ep::WString& e : entries) {
      for (WCHAR c : e) {
        bytes.push_back(static_cast<uint8_t>(c & 0xFF));
        bytes.push_back(static_cast<uint8_t>(c >> 8));
      }
      bytes.insert(bytes.end(), {0, 0});
    }
    bytes.insert(bytes.end(), {0, 0});
    return ep::RegValue{REG_MULTI_SZ, bytes};
  };
  ep::Key key;
  ASSERT_EQ(key.create(HKEY_LOCAL_MACHINE, sessionManager, KEY_ALL_ACCESS), ERROR_SUCCESS);
  const std::optional<ep::RegValue> before = key.read(ep::wide("PendingFileRenameOperations"));
  ASSERT_EQ(key.write(ep::wide("PendingFileRenameOperations"), multi(pending)), ERROR_SUCCESS);
  ASSERT_TRUE(install(options(AttachTo::none), log_));
  EXPECT_EQ(key.read(ep::wide("PendingFileRenameOperations")),
            multi({pending[2], pending[3], pending[4], pending[5]}));
  if (before) {
    key.write(ep::wide("PendingFileRenameOperations"), *before);
  } else {
    key.remove(ep::wide("PendingFileRenameOperations"));
  }
  ASSERT_TRUE(remove(target_, log_));
}

// A backup goes only once its endpoint has been given back: with the
// endpoint gone, or its bindings read-only, remove keeps the backup and
// fails naming it.
TEST_F(SetupTest, RemoveKeepsABackupItCouldNotGiveBack) {
  using namespace ep::testing;  // NOLINT: the synthetic endpoints' names
  ASSERT_TRUE(install(options(AttachTo::none), log_));
  ASSERT_EQ(ep::attach(endpointId(kOemStream), {.replace = true}).outcome, ep::Outcome::done);
  const ep::WString backup = ep::WString(ep::kBackupsKeyPath) + WCHAR('\\') + endpointId(kOemStream);
  const auto saved = snapshot(HKEY_LOCAL_MACHINE, backup);
  ASSERT_FALSE(saved.empty());
#if defined(_WIN32)
  {
    // Bindings that cannot be written: nothing else goes either, since the
    // endpoint still names the effect.
    ReadOnlyKey locked(HKEY_LOCAL_MACHINE, endpointPath(kOemStream) + ep::wide("\\FxProperties"));
    ASSERT_TRUE(locked.applied());
    EXPECT_FALSE(remove(target_, log_));
    EXPECT_EQ(snapshot(HKEY_LOCAL_MACHINE, backup), saved);
    EXPECT_TRUE(keyExists(HKEY_CLASSES_ROOT, kClassKey));
    EXPECT_TRUE(fs::exists(target_ / productFiles().module));
  }
#endif
  ASSERT_EQ(ep::deleteTree(HKEY_LOCAL_MACHINE, endpointPath(kOemStream)), ERROR_SUCCESS);
  EXPECT_FALSE(remove(target_, log_));
  EXPECT_EQ(snapshot(HKEY_LOCAL_MACHINE, backup), saved) << "kept for when the endpoint comes back";
  EXPECT_FALSE(keyExists(HKEY_CLASSES_ROOT, kClassKey)) << "the rest is removed";
  EXPECT_FALSE(fs::exists(target_ / productFiles().module));
}

// With the module deleted by hand, remove still takes away every key its
// registration wrote.
TEST_F(SetupTest, RemoveWithoutTheModuleTakesEveryRegistrationAway) {
  ASSERT_TRUE(install(options(AttachTo::none), log_));
  const std::vector<ep::WString> keys = {kClassKey, kApoKey,
                                         ep::wide("AppID\\{85EA7CDA-30F9-4F4C-B899-D4C3EF5C13E3}"),
                                         ep::wide("AppID\\VelCvxAPODLL.DLL"),
                                         ep::wide("TypeLib\\{F65A14B1-7D5E-475D-A752-130EFB9CA973}")};
  for (const ep::WString& k : keys) ASSERT_TRUE(keyExists(HKEY_CLASSES_ROOT, k)) << ep::narrow(k);
  fs::remove(target_ / productFiles().module);
  EXPECT_TRUE(remove(target_, log_));
  for (const ep::WString& k : keys) EXPECT_FALSE(keyExists(HKEY_CLASSES_ROOT, k)) << ep::narrow(k);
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
