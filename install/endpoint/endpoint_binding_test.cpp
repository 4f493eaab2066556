// attach, detach, list and doctor over synthetic endpoints: in a fresh store
// on Linux, in the Wine prefix's registry in the Windows build.
// Expected names, types and bytes are written out here from the published
// layout (REG_SZ CLSIDs, REG_MULTI_SZ lists as UTF-16LE with an empty
// entry at the end), not taken from the code under test.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/testing/os_test_support.h"
#include "install/endpoint/audio_system.h"
#include "install/endpoint/endpoint_binding.h"
#include "install/endpoint/endpoint_doctor.h"
#include "install/endpoint/endpoint_keys.h"
#include "install/endpoint/testing/synthetic_endpoints.h"

namespace velcvx::tools::endpoint {
namespace {

using namespace testing;  // NOLINT: the synthetic endpoints' names

constexpr DWORD kRegSz = 1;
constexpr DWORD kRegDword = 4;
constexpr DWORD kRegMultiSz = 7;
const char* const kOurs = "{187AB628-75CB-4096-B904-8017D949AF2D}";
const char* const kDefaultMode = "{C18E2F7E-933D-4965-B7D1-1EEF228D2AF3}";
const char* const kSfx = "{d04e05a6-594b-4fb6-a80d-01af5eed7d1d},5";
const char* const kMfx = "{d04e05a6-594b-4fb6-a80d-01af5eed7d1d},6";
const char* const kLfx = "{d04e05a6-594b-4fb6-a80d-01af5eed7d1d},1";
const char* const kGfx = "{d04e05a6-594b-4fb6-a80d-01af5eed7d1d},2";
const char* const kCompositeSfx = "{d04e05a6-594b-4fb6-a80d-01af5eed7d1d},13";
const char* const kSfxModes = "{d3993a3f-99c2-4402-b5ec-a92a0367664b},5";
const char* const kDisableSysFx = "{1da5d803-d492-4edd-8c23-e0c0ffee7f0e},5";

std::vector<uint8_t> utf16z(const std::vector<std::string>& strings) {
  std::vector<uint8_t> out;
  for (const std::string& s : strings) {
    for (char c : s) {
      out.push_back(static_cast<uint8_t>(c));
      out.push_back(0);
    }
    out.push_back(0);
    out.push_back(0);
  }
  return out;
}

RegValue sz(const std::string& text) { return {kRegSz, utf16z({text})}; }
RegValue multiSz(std::vector<std::string> entries) {
  entries.emplace_back();
  return {kRegMultiSz, utf16z(entries)};
}
RegValue dword(uint8_t low) { return {kRegDword, {low, 0, 0, 0}}; }

std::optional<RegValue> fxValue(const WCHAR* endpoint, const char* name) {
  Key fx;
  if (fx.open(HKEY_LOCAL_MACHINE, endpointPath(endpoint) + WSTR("\\FxProperties"), KEY_READ) !=
      ERROR_SUCCESS) {
    return std::nullopt;
  }
  return fx.read(wide(name));
}

WString backupPath(const WCHAR* endpoint) {
  return WString(WSTR("SOFTWARE\\Velmora\\Sonarelle\\Clarivox\\Endpoints\\")) + endpointId(endpoint);
}

bool keyExists(const WString& path) {
  Key k;
  return k.open(HKEY_LOCAL_MACHINE, path, KEY_READ) == ERROR_SUCCESS;
}

DoctorOptions withRepair() {
  DoctorOptions o;
  o.repair = true;
  return o;
}
DoctorOptions withAllowUnsigned() {
  DoctorOptions o;
  o.allowUnsigned = true;
  return o;
}

class EndpointBindingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(scratch_.begin(error)) << error;
  }
  ScratchEndpoints scratch_;
};

// Endpoint ids are found in any case, by the one case-folding rule of
// the system (letters beyond ASCII included), not by ASCII alone.
TEST_F(EndpointBindingTest, IdsMatchInAnyCase) {
  // A key name with letters beyond ASCII, as a driver may give one.
  const WString key = WSTR("{6B1B2E10-0009-4C3A-9F00-\u00C4\u00D6\u0394-Speakers}");
  const WString folded = WSTR("{6b1b2e10-0009-4c3a-9f00-\u00E4\u00F6\u03B4-speakers}");
  Key endpoint;
  ASSERT_EQ(endpoint.create(HKEY_LOCAL_MACHINE, WString(kRenderKeyPath) + WCHAR('\\') + key, KEY_ALL_ACCESS),
            ERROR_SUCCESS);
  ASSERT_EQ(endpoint.write(kDeviceStateValue, dword(1)), ERROR_SUCCESS);
  for (const WString& asked : {key, folded, WString(kRenderIdPrefix) + folded}) {
    EndpointInfo info;
    std::string problem;
    EXPECT_TRUE(findEndpoint(asked, info, problem)) << problem;
    EXPECT_EQ(info.keyName, key);
  }
  endpoint = Key();
  deleteTree(HKEY_LOCAL_MACHINE, WString(kRenderKeyPath) + WCHAR('\\') + key);
}

TEST_F(EndpointBindingTest, ListReadsEverySlotNameAndState) {
  std::vector<EndpointInfo> all;
  std::string problem;
  ASSERT_TRUE(listEndpoints(all, problem)) << problem;
  // Ours, and under Wine perhaps the prefix's own.
  int synthetic = 0;
  for (const EndpointInfo& e : all) {
    if (narrow(e.keyName).rfind("{6B1B2E10-", 0) == 0) ++synthetic;
  }
  EXPECT_EQ(synthetic, 6);
  EndpointInfo oem, legacy, none, composite, plain;
  ASSERT_TRUE(findEndpoint(endpointId(kOemStream), oem, problem));
  // The key name alone, in another case, names the same endpoint.
  ASSERT_TRUE(findEndpoint(wide("{6b1b2e10-0002-4c3a-9f00-00000000a002}"), legacy, problem));
  ASSERT_TRUE(findEndpoint(endpointId(kNoFx), none, problem));
  ASSERT_TRUE(findEndpoint(endpointId(kComposite), composite, problem));
  ASSERT_TRUE(findEndpoint(endpointId(kEmptySlots), plain, problem));
  EXPECT_FALSE(findEndpoint(wide("{0.0.0.00000000}.{00000000-0000-0000-0000-000000000000}"),
                            oem = EndpointInfo{}, problem));
  ASSERT_TRUE(findEndpoint(endpointId(kOemStream), oem, problem));

  EXPECT_EQ(narrow(oem.friendlyName), "Speakers (OEM Audio)");
  EXPECT_EQ(stateText(oem.state), "active");
  EXPECT_TRUE(oem.active());
  EXPECT_EQ(narrow(oem.stream), narrow(kOemSfx));
  EXPECT_EQ(narrow(oem.mode), narrow(kOemMfx));
  EXPECT_TRUE(oem.usesCurrentSlots());
  EXPECT_FALSE(oem.oursRuns());
  EXPECT_FALSE(oem.enhancementsOff);

  EXPECT_EQ(narrow(legacy.preMix), narrow(kOemLfx));
  EXPECT_EQ(narrow(legacy.postMix), narrow(kOemGfx));
  EXPECT_FALSE(legacy.usesCurrentSlots());
  EXPECT_TRUE(legacy.enhancementsOff);

  EXPECT_FALSE(none.hasFxProperties());
  ASSERT_EQ(composite.compositeStream.size(), 2u);
  EXPECT_EQ(stateText(plain.state), "unplugged");  // only the low four bits count
  EXPECT_FALSE(plain.active());
}

// Each kind of endpoint: what attach writes, and that detach brings back
// every value of the endpoint's tree byte for byte.
struct AttachCase {
  const char* what;
  const WCHAR* endpoint;
  bool replace;
  std::vector<std::pair<const char*, RegValue>> after;  // values attach must leave
};

TEST_F(EndpointBindingTest, AttachBindsAndDetachRestoresByteForByte) {
  const AttachCase cases[] = {
      {"OEM stream effect, replaced", kOemStream, true,
       {{kSfx, sz(kOurs)},
        {kMfx, sz("{0E0E0E0E-5F50-4000-8000-000000000006}")},  // the mode effect stays
        {kSfxModes, multiSz({kDefaultMode, "{9E90EA20-B493-4FD1-A1A8-7E1361A956CF}"})},
        {kDisableSysFx, dword(0)}}},
      {"legacy-only endpoint: the pre-mix slot, enhancements switched on", kLegacyOnly, true,
       {{kLfx, sz(kOurs)}, {kGfx, sz("{0E0E0E0E-5F50-4000-8000-000000000002}")},
        {kDisableSysFx, dword(0)}}},
      {"composite list: ours is added after the others", kComposite, false,
       {{kCompositeSfx, multiSz({"{0E0E0E0E-5F50-4000-8000-00000000000A}",
                                 "{0E0E0E0E-5F50-4000-8000-00000000000B}", kOurs})},
        {kSfxModes, multiSz({kDefaultMode})}}},
      {"empty slots: the stream slot with the default mode", kEmptySlots, false,
       {{kSfx, sz(kOurs)}, {kSfxModes, multiSz({kDefaultMode})}}},
  };
  for (const AttachCase& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<TreeEntry> before = snapshot(HKEY_LOCAL_MACHINE, endpointPath(c.endpoint));
    const Report attached = attach(endpointId(c.endpoint), AttachOptions{c.replace});
    ASSERT_EQ(attached.outcome, Outcome::done) << attached.message;
    for (const auto& [name, expected] : c.after) {
      SCOPED_TRACE(name);
      const std::optional<RegValue> v = fxValue(c.endpoint, name);
      ASSERT_TRUE(v.has_value());
      EXPECT_EQ(v->type, expected.type);
      EXPECT_EQ(v->data, expected.data);
    }
    EndpointInfo info;
    std::string problem;
    ASSERT_TRUE(findEndpoint(endpointId(c.endpoint), info, problem));
    EXPECT_TRUE(info.oursRuns());
    EXPECT_TRUE(info.backedUp);
    EXPECT_FALSE(info.enhancementsOff);
    const Report again = attach(endpointId(c.endpoint), AttachOptions{c.replace});
    EXPECT_EQ(again.outcome, Outcome::unchanged) << again.message;

    const Report detached = detach(endpointId(c.endpoint));
    ASSERT_EQ(detached.outcome, Outcome::done) << detached.message;
    EXPECT_EQ(snapshot(HKEY_LOCAL_MACHINE, endpointPath(c.endpoint)), before);
    EXPECT_FALSE(keyExists(backupPath(c.endpoint)));
    EXPECT_EQ(detach(endpointId(c.endpoint)).outcome, Outcome::unchanged);
  }
}

TEST_F(EndpointBindingTest, BackupRecordsOriginalsAndWhatWasAbsent) {
  ASSERT_EQ(attach(endpointId(kEmptySlots), {}).outcome, Outcome::done);
  Key backup;
  ASSERT_EQ(backup.open(HKEY_LOCAL_MACHINE, backupPath(kEmptySlots), KEY_READ), ERROR_SUCCESS);
  const std::optional<RegValue> slot = backup.read(WSTR("Slot"));
  ASSERT_TRUE(slot.has_value());
  EXPECT_EQ(*slot, sz("stream"));
  const std::optional<RegValue> absent = backup.read(WSTR("Absent"));
  ASSERT_TRUE(absent.has_value());
  EXPECT_EQ(*absent, multiSz({kSfx, kSfxModes}));
  std::vector<TreeEntry> saved = snapshot(HKEY_LOCAL_MACHINE, backupPath(kEmptySlots) + WSTR("\\Values"));
  EXPECT_TRUE(saved.empty());

  ASSERT_EQ(attach(endpointId(kOemStream), {.replace = true}).outcome, Outcome::done);
  saved = snapshot(HKEY_LOCAL_MACHINE, backupPath(kOemStream) + WSTR("\\Values"));
  ASSERT_EQ(saved.size(), 3u);  // SFX, its modes and the enhancements switch, as they were
  EXPECT_EQ(saved[0].value, dword(0));
  EXPECT_EQ(saved[1].value, sz("{0E0E0E0E-5F50-4000-8000-000000000005}"));
  EXPECT_EQ(saved[2].value, multiSz({kDefaultMode, "{9E90EA20-B493-4FD1-A1A8-7E1361A956CF}"}));
}

TEST_F(EndpointBindingTest, AnotherEffectIsReplacedOnlyWhenAsked) {
  for (const WCHAR* endpoint : {kOemStream, kLegacyOnly}) {
    SCOPED_TRACE(narrow(endpoint));
    const std::vector<TreeEntry> before = snapshot(HKEY_LOCAL_MACHINE, endpointPath(endpoint));
    const Report refused = attach(endpointId(endpoint), AttachOptions{false});
    EXPECT_EQ(refused.outcome, Outcome::refused);
    EXPECT_NE(refused.message.find("--replace"), std::string::npos) << refused.message;
    EXPECT_NE(refused.message.find("stops"), std::string::npos) << refused.message;
    EXPECT_EQ(snapshot(HKEY_LOCAL_MACHINE, endpointPath(endpoint)), before);
    EXPECT_FALSE(keyExists(backupPath(endpoint)));

    const Report allowed = attach(endpointId(endpoint), AttachOptions{true});
    EXPECT_EQ(allowed.outcome, Outcome::done) << allowed.message;
    EXPECT_NE(allowed.message.find("stops"), std::string::npos) << allowed.message;
  }
}

TEST_F(EndpointBindingTest, MissingFxPropertiesIsExplainedAndNothingIsCreated) {
  const std::vector<TreeEntry> before = snapshot(HKEY_LOCAL_MACHINE, endpointPath(kNoFx));
  const Report r = attach(endpointId(kNoFx), {});
  EXPECT_EQ(r.outcome, Outcome::failed);
  EXPECT_NE(r.message.find("no FxProperties key"), std::string::npos) << r.message;
  EXPECT_NE(r.message.find("administrator"), std::string::npos) << r.message;
  EXPECT_EQ(snapshot(HKEY_LOCAL_MACHINE, endpointPath(kNoFx)), before);
  EXPECT_FALSE(keyExists(backupPath(kNoFx)));

  const Report unknown = attach(wide("{0.0.0.00000000}.{11111111-2222-3333-4444-555555555555}"), {});
  EXPECT_EQ(unknown.outcome, Outcome::failed);
  EXPECT_NE(unknown.message.find("no render endpoint"), std::string::npos);
}

#if !defined(_WIN32)
// Without an audio system to ask (Linux; the Windows build asks the
// system's device enumerator, which under Wine rewrites the endpoints'
// states), the default is the one active endpoint with effect slots.
TEST_F(EndpointBindingTest, DefaultIsTheOnlyActiveEndpointWithSlots) {
  WString id;
  std::string problem;
  EXPECT_FALSE(defaultRenderEndpoint(id, problem));
  EXPECT_NE(problem.find("several are active"), std::string::npos) << problem;
  for (const WCHAR* other : {kOemStream, kLegacyOnly, kComposite}) {
    ASSERT_EQ(deleteTree(HKEY_LOCAL_MACHINE, endpointPath(other)), ERROR_SUCCESS);
  }
  // Left: kNoFx (active, no slots), kEmptySlots (unplugged), kDisabled.
  EXPECT_FALSE(defaultRenderEndpoint(id, problem));
  Key state;
  ASSERT_EQ(state.open(HKEY_LOCAL_MACHINE, endpointPath(kEmptySlots), KEY_SET_VALUE), ERROR_SUCCESS);
  ASSERT_EQ(state.write(WSTR("DeviceState"), dword(1)), ERROR_SUCCESS);
  ASSERT_TRUE(defaultRenderEndpoint(id, problem)) << problem;
  EXPECT_EQ(narrow(id), narrow(endpointId(kEmptySlots)));
}
#endif

// --restart-audio fails its command when the service is there but did not
// restart; where there is no such service there is nothing to fail.
TEST(EndpointMessages, ARestartThatDidNotHappenFailsTheCommand) {
  using platform::ServiceRestart;
  const struct {
    ServiceRestart outcome;
    bool fails;
    const char* said;
  } cases[] = {
      {ServiceRestart::kRestarted, false, "restarted"},
      {ServiceRestart::kNotThisSystem, false, "nothing to restart"},
      {ServiceRestart::kNoService, false, "nothing to restart"},
      {ServiceRestart::kNoServiceManager, true, "administrator"},
      {ServiceRestart::kAccessDenied, true, "administrator"},
      {ServiceRestart::kCannotOpen, true, "cannot open"},
      {ServiceRestart::kDidNotRestart, true, "restart Windows"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.said);
    EXPECT_EQ(restartFailed(c.outcome), c.fails);
    EXPECT_NE(restartMessage({c.outcome, 5}).find(c.said), std::string::npos) << restartMessage({c.outcome, 5});
  }
}

TEST(EndpointMessages, AccessDeniedSaysRunAsAdministrator) {
  const std::string text = explainStatus(ERROR_ACCESS_DENIED, "the effect bindings");
  EXPECT_NE(text.find("Run as administrator"), std::string::npos) << text;
  EXPECT_NE(text.find("error 5"), std::string::npos) << text;
}

TEST_F(EndpointBindingTest, DoctorFindsALostBindingAndRepairRestoresIt) {
  const std::vector<TreeEntry> original = snapshot(HKEY_LOCAL_MACHINE, endpointPath(kOemStream));
  ASSERT_EQ(attach(endpointId(kOemStream), {.replace = true}).outcome, Outcome::done);
  auto endpointCheck = [](const DoctorResult& r) -> const Check* {
    for (const Check& c : r.checks) {
      if (c.title.find("6B1B2E10-0001") != std::string::npos &&
          c.title.find("is bound") != std::string::npos) {
        return &c;
      }
    }
    return nullptr;
  };
  DoctorResult healthy = runDoctor({});
  ASSERT_NE(endpointCheck(healthy), nullptr);
  EXPECT_TRUE(endpointCheck(healthy)->ok) << endpointCheck(healthy)->detail;

  // A driver update puts its own effect back into the slot.
  {
    Key fx;
    ASSERT_EQ(fx.open(HKEY_LOCAL_MACHINE, endpointPath(kOemStream) + WSTR("\\FxProperties"),
                      KEY_SET_VALUE),
              ERROR_SUCCESS);
    ASSERT_EQ(fx.write(wide(kSfx), sz("{0E0E0E0E-5F50-4000-8000-000000000005}")), ERROR_SUCCESS);
  }
  DoctorResult lost = runDoctor({});
  ASSERT_NE(endpointCheck(lost), nullptr);
  EXPECT_FALSE(endpointCheck(lost)->ok);
  EXPECT_NE(endpointCheck(lost)->fix.find("--repair"), std::string::npos);
  EXPECT_FALSE(lost.allHold());

  DoctorResult repaired = runDoctor(withRepair());
  ASSERT_EQ(repaired.repairs.size(), 1u);
  ASSERT_NE(endpointCheck(repaired), nullptr);
  EXPECT_TRUE(endpointCheck(repaired)->ok) << endpointCheck(repaired)->detail;
  EXPECT_EQ(fxValue(kOemStream, kSfx), sz(kOurs));

  // The originals survive the repair: detach gives the endpoint back as it
  // was before the first attach.
  ASSERT_EQ(detach(endpointId(kOemStream)).outcome, Outcome::done);
  EXPECT_EQ(snapshot(HKEY_LOCAL_MACHINE, endpointPath(kOemStream)), original);
}

// A driver update rewrites an attached endpoint's values in ways that are
// not "our binding gone": it removes the legacy effect cvx had replaced, or
// adds the enhancements switch set to off. Repairing binds again, but the
// backup stays the one made before the first attach, so that a later detach
// gives back the user's endpoint, not the update's.
TEST_F(EndpointBindingTest, RepairAfterADriverUpdateKeepsTheFirstBackup) {
  const struct {
    const char* name;
    const WCHAR* endpoint;
    bool replace;
    const char* value;              // what the update rewrites
    std::optional<RegValue> update; // to this (nullopt: deleted)
  } cases[] = {
      {"an update removes the legacy effect", kLegacyOnly, true, kLfx, std::nullopt},
      {"an update switches the enhancements off", kComposite, false, kDisableSysFx, dword(1)},
      {"an update puts its own stream effect back", kOemStream, true, kSfx,
       sz("{0E0E0E0E-5F50-4000-8000-0000000000FF}")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<TreeEntry> original = snapshot(HKEY_LOCAL_MACHINE, endpointPath(c.endpoint));
    ASSERT_EQ(attach(endpointId(c.endpoint), {.replace = c.replace}).outcome, Outcome::done);
    {
      Key fx;
      ASSERT_EQ(fx.open(HKEY_LOCAL_MACHINE, endpointPath(c.endpoint) + WSTR("\\FxProperties"),
                        KEY_SET_VALUE),
                ERROR_SUCCESS);
      ASSERT_EQ(c.update ? fx.write(wide(c.value), *c.update) : fx.remove(wide(c.value)), ERROR_SUCCESS);
    }
    runDoctor(withRepair());
    ASSERT_EQ(detach(endpointId(c.endpoint)).outcome, Outcome::done);
    EXPECT_EQ(snapshot(HKEY_LOCAL_MACHINE, endpointPath(c.endpoint)), original);
  }
}

TEST_F(EndpointBindingTest, DoctorReportsAnAttachedEndpointThatIsGone) {
  ASSERT_EQ(attach(endpointId(kEmptySlots), {}).outcome, Outcome::done);
  ASSERT_EQ(deleteTree(HKEY_LOCAL_MACHINE, endpointPath(kEmptySlots)), ERROR_SUCCESS);
  const DoctorResult r = runDoctor({});
  bool reported = false;
  for (const Check& c : r.checks) {
    if (c.title.find("6B1B2E10-0005") != std::string::npos && c.title.find("still exists") != std::string::npos) {
      reported = !c.ok;
    }
  }
  EXPECT_TRUE(reported);
  const Report gone = detach(endpointId(kEmptySlots));
  EXPECT_EQ(gone.outcome, Outcome::failed);
  EXPECT_NE(gone.message.find("backup"), std::string::npos) << gone.message;
}

TEST_F(EndpointBindingTest, DoctorSwitchesEnhancementsBackOnWithRepair) {
  ASSERT_EQ(attach(endpointId(kLegacyOnly), {.replace = true}).outcome, Outcome::done);
  {
    Key fx;
    ASSERT_EQ(fx.open(HKEY_LOCAL_MACHINE, endpointPath(kLegacyOnly) + WSTR("\\FxProperties"),
                      KEY_SET_VALUE),
              ERROR_SUCCESS);
    ASSERT_EQ(fx.write(wide(kDisableSysFx), dword(1)), ERROR_SUCCESS);
  }
  const DoctorResult off = runDoctor({});
  bool flagged = false;
  for (const Check& c : off.checks) {
    if (c.title.find("enhancements on") != std::string::npos && !c.ok) flagged = true;
  }
  EXPECT_TRUE(flagged);
  runDoctor(withRepair());
  EXPECT_EQ(fxValue(kLegacyOnly, kDisableSysFx), dword(0));
  // Detach restores the value from before the first attach (1).
  ASSERT_EQ(detach(endpointId(kLegacyOnly)).outcome, Outcome::done);
  EXPECT_EQ(fxValue(kLegacyOnly, kDisableSysFx), dword(1));
}

TEST_F(EndpointBindingTest, AllowUnsignedIsExplicitAndRestorable) {
  const DoctorResult before = runDoctor({});
  const Check& unsignedCheck = before.checks.back();
  EXPECT_FALSE(unsignedCheck.ok);
  EXPECT_NE(unsignedCheck.detail.find("weakens"), std::string::npos);
  Key audio;
  if (audio.open(HKEY_LOCAL_MACHINE, kAudioPolicyKeyPath, KEY_READ) == ERROR_SUCCESS) {
    EXPECT_FALSE(audio.read(WSTR("DisableProtectedAudioDG")).has_value())
        << "the doctor must not set DisableProtectedAudioDG unasked";
  }

  const DoctorResult allowed = runDoctor(withAllowUnsigned());
  EXPECT_TRUE(allowed.checks.back().ok);
  ASSERT_EQ(audio.open(HKEY_LOCAL_MACHINE, kAudioPolicyKeyPath, KEY_READ), ERROR_SUCCESS);
  EXPECT_EQ(audio.read(WSTR("DisableProtectedAudioDG")), dword(1));

  std::string problem;
  ASSERT_TRUE(restoreAudioPolicy(problem)) << problem;
  EXPECT_FALSE(audio.read(WSTR("DisableProtectedAudioDG")).has_value());  // it was absent
}

#if defined(VELCVX_MODULE_PATH)
// Everything in place: the real module registered by its own entry point,
// settings the verdict accepts, one endpoint attached, unsigned modules
// allowed.
TEST_F(EndpointBindingTest, DoctorPassesWhenEverythingHolds) {
#if defined(_WIN32)
  const std::wstring modulePath = platform::os_test::nativeProgramPath(VELCVX_MODULE_PATH);
#else
  const WString modulePath = wide(VELCVX_MODULE_PATH);
#endif
  HMODULE module = LoadLibraryW(modulePath.c_str());
  ASSERT_NE(module, nullptr);
  using Entry = HRESULT(STDAPICALLTYPE*)();
  auto registerServer = reinterpret_cast<Entry>(
      reinterpret_cast<void*>(GetProcAddress(module, "DllRegisterServer")));
  ASSERT_NE(registerServer, nullptr);
  ASSERT_EQ(registerServer(), S_OK);
  FreeLibrary(module);
  ASSERT_EQ(attach(endpointId(kEmptySlots), {}).outcome, Outcome::done);
  DoctorOptions options;
  options.allowUnsigned = true;
  options.settingsVerdict = [](std::string& why) {
    why = "accepted";
    return true;
  };
  const DoctorResult r = runDoctor(options);
  for (const Check& c : r.checks) EXPECT_TRUE(c.ok) << c.title << ": " << c.detail;
  EXPECT_TRUE(r.allHold());
  EXPECT_EQ(registeredModulePath(), narrow(modulePath));
}
#endif

}  // namespace
}  // namespace velcvx::tools::endpoint
