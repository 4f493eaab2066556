// The settings readers against the platform's real registry store, one
// private store per test.
#include "settings/settings_store.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>

#include "engine/filterbank/builtin_tables.h"
#include "settings/testing/settings_test_support.h"

namespace velcvx {
namespace {

using namespace settings_test;

// How a test stores one value before a reader runs.
struct Stored {
  // kNoKey leaves even the key absent, while kMissing creates the key without the value.
  // kBinaryDword stores the same four bytes as kDword but under REG_BINARY, so only a type check
  // tells them apart.
  enum Kind { kNoKey, kMissing, kDword, kBinaryDword, kString };
  Kind kind;
  DWORD value = 0;
};

// The ASSERT macros need a void function and return only from this one, so after a failed write
// the calling test runs on with the failure recorded.
void store(LPCWSTR name, const Stored& stored) {
  switch (stored.kind) {
    case Stored::kNoKey:
      break;
    case Stored::kMissing:
      ASSERT_EQ(createSettingsKey(), ERROR_SUCCESS);
      break;
    case Stored::kDword:
      ASSERT_EQ(writeDword(name, stored.value), ERROR_SUCCESS);
      break;
    case Stored::kBinaryDword:
      ASSERT_EQ(writeValue(name, REG_BINARY, &stored.value, sizeof stored.value), ERROR_SUCCESS);
      break;
    case Stored::kString:
      ASSERT_EQ(writeString(name, stored.value == 1 ? WSTR("1") : WSTR("0")), ERROR_SUCCESS);
      break;
  }
}

// target_ and enabled_ are shared with store_, so a test sees a reader's effects through them.
// They are declared before store_ because its initialiser copies both pointers, and root_ comes
// first so that it outlives the rest.
class SettingsStoreTest : public testing::Test {
 protected:
  SettingsStoreTest()
      : target_(std::make_shared<TestConfigTarget>()),
        enabled_(std::make_shared<std::atomic<bool>>(false)),
        store_(target_, enabled_) {}

  EngineConfig& config() { return target_->config(); }
  bool enabled() const { return enabled_->load(); }

  TempRegistryRoot root_;
  std::shared_ptr<TestConfigTarget> target_;
  std::shared_ptr<std::atomic<bool>> enabled_;
  SettingsStore store_;
};

// The key's one home spells it every way its users need, each the key the
// effect is installed under.
TEST(SettingsKeyTest, EverySpellingIsTheOneKey) {
  EXPECT_STREQ(kSettingsKeyText, "SOFTWARE\\Velmora\\Sonarelle\\Clarivox");
  EXPECT_STREQ(kSettingsKeyDisplay, "HKEY_LOCAL_MACHINE\\SOFTWARE\\Velmora\\Sonarelle\\Clarivox");
  // Stops at the first difference or at the end of `a`; the two characters there are equal only if
  // both strings ended together. "Clarivox" against "Clarivox2" stops at 0 and '2' and gives
  // false.
  const auto same = [](const WCHAR* a, const WCHAR* b) {
    for (; *a != 0 && *a == *b; ++a, ++b) {
    }
    return *a == *b;
  };
  EXPECT_TRUE(same(kSettingsKeyPath, WSTR("SOFTWARE\\Velmora\\Sonarelle\\Clarivox")));
  EXPECT_TRUE(same(kSettingsParentKeyPath, WSTR("SOFTWARE\\Velmora\\Sonarelle")));
  EXPECT_TRUE(same(kSettingsKeyLeaf, WSTR("Clarivox")));
}

TEST_F(SettingsStoreTest, LoadDefaultsWritesTheDefaultConfigurationOnly) {
  // Marks in fields that loadDefaults must leave alone: word 4 lies just past the four section 2
  // words it writes, and word 10 past the seven of section 3.
  config().section1Enabled = 7;
  config().section2.params[4] = 9;
  config().section3.params[10] = 11;
  config().section5.extraCount = 3;
  store_.loadDefaults();

  EngineConfig expected{};
  expected.sampleRate = 48000;
  expected.channelCount = 2;
  expected.framesPerBuffer = 480;
  expected.section1Enabled = 7;
  expected.section2Enabled = 1;
  // The store writes these through equaliser() and leveler(), which are sections 2 and 3 here. The
  // numbers are spelled out, so a change to the loaded set's defaults fails this test as well.
  const int32_t words2[] = {1, 14, 515, 25844};
  for (int w = 0; w < 4; ++w) expected.section2.params[w] = words2[w];
  expected.section2.params[4] = 9;
  const int32_t words3[] = {20000, 4000, 20000, 50000, 25, 20, 16384};
  for (int w = 0; w < 7; ++w) expected.section3.params[w] = words3[w];
  expected.section3.params[10] = 11;
  expected.section5.extraCount = 3;
  EXPECT_EQ(std::memcmp(&config(), &expected, sizeof expected), 0);
  EXPECT_FALSE(target_->dirty());
}

TEST_F(SettingsStoreTest, EnabledSwitchIsSetOnlyByTheDwordOne) {
  struct Case {
    const char* what;
    Stored stored;
    bool expected;
  };
  const Case kCases[] = {
      {"key missing", {Stored::kNoKey}, false},
      {"value missing", {Stored::kMissing}, false},
      {"DWORD 0", {Stored::kDword, 0}, false},
      {"DWORD 1", {Stored::kDword, 1}, true},
      {"DWORD 2", {Stored::kDword, 2}, false},
      {"REG_BINARY holding 1", {Stored::kBinaryDword, 1}, false},
      {"string \"1\"", {Stored::kString, 1}, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    TempRegistryRoot root;
    store(kValueClarivoxEnabled, c.stored);
    // Start from the opposite of the expected result, so a reader that left the flag alone would
    // fail both the true and the false cases.
    enabled_->store(!c.expected);
    store_.readEnabledSwitch();
    EXPECT_EQ(enabled(), c.expected);
    EXPECT_FALSE(target_->dirty());
  }
}

TEST_F(SettingsStoreTest, AutoVolumeSwitchSetsSection3AndMarksOnlyChanges) {
  struct Case {
    const char* what;
    int32_t before;  // section3Enabled before the read
    Stored stored;
    int32_t after;
    bool dirty;
    bool enabledAfter;  // clarivoxEnabled was true before the read
  };
  // The dirty mark follows whether the word changed, and the switch whether the value was good, so
  // the two vary independently. A missing value reads as 0, which is a change from 1 but not from
  // 0. With the key missing the reader returns before it touches the config, so the 1 stays.
  const Case kCases[] = {
      {"0 -> 1", 0, {Stored::kDword, 1}, 1, true, true},
      {"1 -> 0", 1, {Stored::kDword, 0}, 0, true, true},
      {"1 rewritten", 1, {Stored::kDword, 1}, 1, false, true},
      {"0 rewritten", 0, {Stored::kDword, 0}, 0, false, true},
      {"2", 0, {Stored::kDword, 2}, 2, true, false},
      {"0xFFFFFFFF", 0, {Stored::kDword, 0xFFFFFFFFu}, -1, true, false},
      {"missing, was 1", 1, {Stored::kMissing}, 0, true, false},
      {"missing, was 0", 0, {Stored::kMissing}, 0, false, false},
      {"REG_BINARY holding 1", 0, {Stored::kBinaryDword, 1}, 1, true, false},
      {"key missing", 1, {Stored::kNoKey}, 1, false, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    TempRegistryRoot root;
    store(kValueAutoVolume, c.stored);
    config().section3Enabled = c.before;
    // target_ outlives the cases, so a mark left by an earlier one would hide whether this read
    // set it.
    target_->clearDirty();
    enabled_->store(true);
    store_.readAutoVolumeSwitch();
    EXPECT_EQ(config().section3Enabled, c.after);
    EXPECT_EQ(target_->dirty(), c.dirty);
    EXPECT_EQ(enabled(), c.enabledAfter);
  }
}

TEST_F(SettingsStoreTest, LogSwitchIsOnOnlyForTheDwordOne) {
  struct Case {
    const char* what;
    Stored stored;
    bool expected;
  };
  const Case kCases[] = {
      {"key missing", {Stored::kNoKey}, false},
      {"value missing", {Stored::kMissing}, false},
      {"DWORD 1", {Stored::kDword, 1}, true},
      {"DWORD 0", {Stored::kDword, 0}, false},
      {"DWORD 2", {Stored::kDword, 2}, false},
      {"string \"1\"", {Stored::kString, 1}, false},
      {"REG_BINARY holding 1", {Stored::kBinaryDword, 1}, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    TempRegistryRoot root;
    store(kValueLog, c.stored);
    EXPECT_EQ(SettingsStore::readLogSwitch(), c.expected);
  }
}

// ---- the coefficient blob ----

class CoefficientBlobReadTest : public SettingsStoreTest {
 protected:
  // The snapshots are taken after loadDefaults, so they hold the defaults and the tests see only
  // what the blob reader changes. The flag starts true because that reader can only clear it.
  void SetUp() override {
    store_.loadDefaults();
    enabled_->store(true);
    before_ = target_->loadedSet();
    configBefore_ = config();
  }

  // Nothing but clarivoxEnabled changed.
  void expectUnchanged() {
    EXPECT_FALSE(enabled());
    EXPECT_EQ(std::memcmp(&target_->loadedSet(), &before_, sizeof before_), 0);
    EXPECT_EQ(std::memcmp(&config(), &configBefore_, sizeof configBefore_), 0);
    EXPECT_FALSE(target_->dirty());
  }

  CoefficientSet before_;
  EngineConfig configBefore_;
};

TEST_F(CoefficientBlobReadTest, ValuesOfTheWrongTypeOrSizeChangeNothingButTheSwitch) {
  struct Case {
    const char* what;
    std::optional<std::size_t> binarySize;  // REG_BINARY of that size; none: see `type`
    DWORD type;
  };
  // The sizes 16055 and 16057 sit on either side of the accepted 16056. The REG_SZ and REG_NONE
  // cases have the accepted size, so the type check alone has to refuse them.
  const Case kCases[] = {
      {"16055 bytes", 16055, REG_BINARY},
      {"16057 bytes", 16057, REG_BINARY},
      {"0 bytes", 0, REG_BINARY},
      {"16056 bytes of REG_SZ", 16056, REG_SZ},
      {"16056 bytes of REG_NONE", 16056, REG_NONE},
      {"value missing", std::nullopt, REG_NONE},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    TempRegistryRoot root;
    ASSERT_EQ(createSettingsKey(), ERROR_SUCCESS);
    if (c.binarySize) {
      const BlobBytes blob = BlobBytes::fromFactorySet(true, 1.0f, 2.0f, 3, 4);
      std::vector<unsigned char> bytes = blob.bytes();
      // Cuts the valid blob short or pads it with 0x11, so its content gives no other reason for
      // refusal than size or type.
      bytes.resize(*c.binarySize, 0x11);
      ASSERT_EQ(writeValue(kValueClarivoxData, c.type, bytes.data(), bytes.size()), ERROR_SUCCESS);
    }
    enabled_->store(true);
    store_.readCoefficientBlob();
    expectUnchanged();
  }
  {
    SCOPED_TRACE("key missing");
    TempRegistryRoot root;
    enabled_->store(true);
    store_.readCoefficientBlob();
    expectUnchanged();
  }
}

TEST_F(CoefficientBlobReadTest, AGoodBlobReplacesTablesSlopeAndSection2Words) {
  const BlobBytes blob = BlobBytes::fromFactorySet(true, -3.25f, 12.0f, 14, 300);
  ASSERT_EQ(writeBinary(kValueClarivoxData, blob.bytes()), ERROR_SUCCESS);
  store_.readCoefficientBlob();

  EXPECT_TRUE(enabled());
  EXPECT_FALSE(target_->dirty());
  EXPECT_EQ(config().section2.params[kWordBoostCeilingDb], 14);
  // Gains are kept as whole tenths: -3.25 gives -32.5 and is stored as -32, and 12.0 gives 120.
  EXPECT_EQ(config().section2.params[kWordInputGain], -32);
  EXPECT_EQ(config().section2.params[kWordOutputGain], 120);
  const CoefficientSet& set = target_->loadedSet();
  EXPECT_EQ(set.slopeSelect, 300);
  // The set's own header words are not part of the blob.
  EXPECT_EQ(set.defaultInputGain, before_.defaultInputGain);
  EXPECT_EQ(set.defaultOutputGain, before_.defaultOutputGain);
  EXPECT_EQ(set.defaultCeiling, before_.defaultCeiling);
  auto parsed = std::make_unique<CoefficientBlob>();
  ASSERT_EQ(parseCoefficientBlob(blob.bytes().data(), blob.bytes().size(), *parsed), BlobError::kNone);
  EXPECT_EQ(std::memcmp(set.b0, parsed->b0, sizeof parsed->b0), 0);
  EXPECT_EQ(std::memcmp(set.b1, parsed->b1, sizeof parsed->b1), 0);
  EXPECT_EQ(std::memcmp(set.b2, parsed->b2, sizeof parsed->b2), 0);
  EXPECT_EQ(std::memcmp(set.negA1, parsed->negA1, sizeof parsed->negA1), 0);
  EXPECT_EQ(std::memcmp(set.negA2, parsed->negA2, sizeof parsed->negA2), 0);
  // Swapped sections: element 0 now holds what was section 1's first column.
  EXPECT_EQ(set.b0[0], parsed->b0[0]);
  // Rules out a blob equal to the factory tables, with which the compares above could pass even if
  // nothing had been copied.
  EXPECT_NE(set.b0[0], factorySet.b0[0]);
  // Everything else in the record is as loadDefaults left it.
  EngineConfig expected = configBefore_;
  expected.section2.params[kWordBoostCeilingDb] = 14;
  expected.section2.params[kWordInputGain] = -32;
  expected.section2.params[kWordOutputGain] = 120;
  EXPECT_EQ(std::memcmp(&config(), &expected, sizeof expected), 0);
}

TEST_F(CoefficientBlobReadTest, TableValuesGoThroughTheQ28Rule) {
  struct Case {
    std::size_t table, element;
    float x;
    int32_t q28;
  };
  // Q28 multiplies by 2^28 = 268435456: 0.5 gives 134217728 and 0.75 gives 201326592. The value
  // 2^-29 gives exactly one half and must come out as 1, so a plain truncating cast would fail.
  const Case kCases[] = {
      {0, 0, 0.5f, 134217728},
      {1, 100, -0.5f, -134217728},
      {2, 401, 0x1p-29f, 1},
      {3, 800, 0.75f, 201326592},     // (feedback words that keep the
      {4, 801, -0.75f, -201326592},   // column's filter stable)
  };
  BlobBytes blob;
  for (const Case& c : kCases) blob.setElement(c.table, c.element, c.x);
  ASSERT_EQ(writeBinary(kValueClarivoxData, blob.bytes()), ERROR_SUCCESS);
  store_.readCoefficientBlob();
  ASSERT_TRUE(enabled());
  const CoefficientSet& set = target_->loadedSet();
  const int32_t* tables[5] = {set.b0, set.b1, set.b2, set.negA1, set.negA2};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.x);
    EXPECT_EQ(tables[c.table][c.element], c.q28);
  }
}

TEST_F(CoefficientBlobReadTest, BadValuesChangeNothingButTheSwitch) {
  constexpr float kInf = std::numeric_limits<float>::infinity();
  const float kNaN = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* what;
    std::size_t offset;
    float value;
  };
  // Offsets are in bytes, four per float, and element 401 is section 1 column 0. 8.0 scaled by
  // 2^28 is 2^31, one past the int32 maximum; -8.0 would still fit but is refused too. 3.0e8 in
  // tenths is 3000000000, above 2147483647. For the filter rows, poles inside the unit circle need
  // |a1| < 1 + a2 with a2 below 1, so 3.0 fails whatever a2 is, and a2 = 1 makes the product of
  // the poles 1.
  const Case kCases[] = {
      {"NaN coefficient", kBlobB1Offset + 4 * 17, kNaN},
      {"+inf coefficient", kBlobB2Offset, kInf},
      {"-inf coefficient", kBlobNegA1Offset + 4 * 801, -kInf},
      {"8.0 coefficient", kBlobNegA2Offset + 4 * 801, 8.0f},
      {"-8.0 coefficient", kBlobB0Offset, -8.0f},
      {"NaN input gain", kBlobInputGainOffset, kNaN},
      {"inf output gain", kBlobOutputGainOffset, kInf},
      {"input gain beyond int32 tenths", kBlobInputGainOffset, 3.0e8f},
      {"section 1 column 0 unstable: -a1 3.0", kBlobNegA1Offset + 4 * 401, 3.0f},
      {"section 0 column 400 poles on the circle: -a2 -1.0", kBlobNegA2Offset + 4 * 400, -1.0f},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    BlobBytes blob = BlobBytes::fromFactorySet(true, 1.0f, 2.0f, 3, 4);
    // One float of a valid blob is replaced, so that value alone accounts for the refusal. The
    // write below replaces the previous case's value under the fixture's root_.
    blob.setFloat(c.offset, c.value);
    ASSERT_EQ(writeBinary(kValueClarivoxData, blob.bytes()), ERROR_SUCCESS);
    enabled_->store(true);
    store_.readCoefficientBlob();
    expectUnchanged();
  }
  // 7.99 is inside the range.
  BlobBytes blob = BlobBytes::fromFactorySet(true, 1.0f, 2.0f, 3, 4);
  blob.setElement(0, 0, 7.99f);
  ASSERT_EQ(writeBinary(kValueClarivoxData, blob.bytes()), ERROR_SUCCESS);
  enabled_->store(true);
  store_.readCoefficientBlob();
  EXPECT_TRUE(enabled());
  // 7.99f has 24 significant bits, so times 2^28 it is a whole number and the cast drops nothing;
  // the expected word does not depend on a rounding rule.
  EXPECT_EQ(target_->loadedSet().b0[0], static_cast<int32_t>(static_cast<double>(7.99f) * 268435456.0));
}

// After a full pass the switch is the conjunction of the three values.
TEST_F(SettingsStoreTest, AFullPassEnablesExactlyWhenAllThreeValuesAreGood) {
  const BlobBytes good = BlobBytes::fromFactorySet(false, 0.0f, 0.0f, 20, 0);
  struct Case {
    const char* what;
    DWORD enabledValue, autoVolume;
    std::size_t blobSize;
    bool expected;
  };
  // Each false case has a single bad value. "switched off" has two good values after the bad one,
  // which shows that the later readers do not set the flag again; auto volume 0 counts as good,
  // since it only turns the leveler off.
  const Case kCases[] = {
      {"all good, leveler off", 1, 0, kBlobBytes, true},
      {"all good, leveler on", 1, 1, kBlobBytes, true},
      {"switched off", 0, 1, kBlobBytes, false},
      {"auto volume 2", 1, 2, kBlobBytes, false},
      {"short blob", 1, 0, kBlobBytes - 1, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    TempRegistryRoot root;
    ASSERT_EQ(writeDword(kValueClarivoxEnabled, c.enabledValue), ERROR_SUCCESS);
    ASSERT_EQ(writeDword(kValueAutoVolume, c.autoVolume), ERROR_SUCCESS);
    std::vector<unsigned char> bytes = good.bytes();
    bytes.resize(c.blobSize);
    ASSERT_EQ(writeBinary(kValueClarivoxData, bytes), ERROR_SUCCESS);
    // The order matters: readEnabledSwitch assigns the flag, which also wipes the previous case's
    // result. Run last, it would set the flag again after the short blob had cleared it.
    store_.readEnabledSwitch();
    store_.readAutoVolumeSwitch();
    store_.readCoefficientBlob();
    EXPECT_EQ(enabled(), c.expected);
  }
}

}  // namespace
}  // namespace velcvx
