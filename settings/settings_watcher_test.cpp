// The settings watcher on the platform's registry store and change
// notification, with changes made from a second process.
#include "settings/settings_watcher.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "settings/testing/settings_test_support.h"

namespace velcvx {
namespace {

using namespace settings_test;

// Polls `done` until it holds; false if it still does not after a long
// grace period (a liveness guard for a hung watcher, not a timing check).
bool eventually(const std::function<bool()>& done) {
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > giveUp) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

class SettingsWatcherTest : public testing::Test {
 protected:
  SettingsWatcherTest()
      : target_(std::make_shared<TestConfigTarget>()),
        enabled_(std::make_shared<std::atomic<bool>>(false)),
        store_(target_, enabled_) {}

  // Writes good settings and reads them once, as Initialize does.
  void initialize(DWORD autoVolume = 0) {
    ASSERT_EQ(writeDword(kValueClarivoxEnabled, 1), ERROR_SUCCESS);
    ASSERT_EQ(writeDword(kValueAutoVolume, autoVolume), ERROR_SUCCESS);
    ASSERT_EQ(writeBinary(kValueClarivoxData, BlobBytes::fromFactorySet(false, 0, 0, 20, 0).bytes()),
              ERROR_SUCCESS);
    store_.loadDefaults();
    store_.readEnabledSwitch();
    store_.readAutoVolumeSwitch();
    store_.readCoefficientBlob();
    ASSERT_TRUE(enabled_->load());
  }

  // Starts the watcher and waits until its first notification is armed.
  void start() {
    ASSERT_EQ(watcher_.start(store_), S_OK);
    ASSERT_TRUE(eventually([&] { return watcher_.armCount() >= 1; }));
  }

  // True while the watcher is armed (or reading after a wake): every
  // successful arming is followed by exactly one pass or one failure.
  bool armed() const { return watcher_.armCount() > watcher_.passCount(); }

  // Makes one change (`write` must be a single registry change) while the
  // watcher waits, and waits for the pass it causes; with `rearm`, also for
  // the arming after it, so that the next change is seen as well.
  void change(const std::function<void()>& write, bool rearm = true) {
    ASSERT_TRUE(eventually([&] { return armed(); })) << "watcher not armed";
    const uint64_t before = watcher_.passCount();
    write();
    ASSERT_TRUE(eventually([&] { return watcher_.passCount() > before; })) << "no pass";
    if (rearm) {
      ASSERT_TRUE(eventually([&] { return armed(); })) << "not armed again";
    }
  }

  int32_t section3Enabled() {
    EngineConfig config;
    target_->getConfig(config);
    return config.section3Enabled;
  }

  TempRegistryRoot root_;
  std::shared_ptr<TestConfigTarget> target_;
  std::shared_ptr<std::atomic<bool>> enabled_;
  SettingsStore store_;
  SettingsWatcher watcher_;
};

TEST_F(SettingsWatcherTest, AChangeFromAnotherProcessIsReadAndMarkedDirty) {
  initialize(0);
  start();
  EXPECT_EQ(watcher_.passCount(), 0u);  // the values were read at initialisation

  change([] { ASSERT_EQ(runWriter({"dword", "AutoVolumeAdjustmentEnabled", "1"}), 0); });
  EXPECT_EQ(section3Enabled(), 1);
  EXPECT_TRUE(target_->dirty());
  EXPECT_TRUE(enabled_->load());

  // A pass in which the switch did not change leaves the dirty mark alone,
  // and converts the blob again.
  target_->clearDirty();
  change([&] {
    ASSERT_EQ(runWriterBlob(root_.base(), BlobBytes::fromFactorySet(true, -3.25f, 12.0f, 14, 300)), 0);
  });
  EXPECT_FALSE(target_->dirty());
  EXPECT_EQ(target_->loadedSetCopy().slopeSelect, 300);
  EngineConfig config;
  target_->getConfig(config);
  EXPECT_EQ(config.section2.params[kWordInputGain], -32);

  change([] { ASSERT_EQ(runWriter({"dword", "ClarivoxEnabled", "0"}), 0); });
  EXPECT_FALSE(enabled_->load());
  EXPECT_EQ(watcher_.shutdown(), S_OK);
}

TEST_F(SettingsWatcherTest, AChangeInASubkeyWakesTheWatcher) {
  initialize(0);
  start();
  ATL::CRegKey sub;
  change([&] {
    ASSERT_EQ(sub.Create(HKEY_LOCAL_MACHINE, WSTR("SOFTWARE\\Velmora\\Sonarelle\\Clarivox\\Sub")),
              ERROR_SUCCESS);
  });
  // A pass reads all three values: change one behind the watcher's back
  // (no notification is armed during a pass) and show the next subkey
  // change picks it up.
  {
    ScopedConfigLock hold(*target_);
    target_->config().section3Enabled = 5;
  }
  change([&] { ASSERT_EQ(sub.SetDWORDValue(WSTR("Other"), 5), ERROR_SUCCESS); });
  EXPECT_EQ(section3Enabled(), 0);
  EXPECT_EQ(watcher_.passCount(), 2u);
}

TEST_F(SettingsWatcherTest, AKeyCreatedLaterIsPickedUp) {
  // No key: the readers switch processing off, and the watcher keeps
  // trying (with a pause) until the key exists.
  store_.loadDefaults();
  store_.readEnabledSwitch();
  EXPECT_FALSE(enabled_->load());
  ASSERT_EQ(watcher_.start(store_), S_OK);
  EXPECT_EQ(watcher_.armCount(), 0u);

  ASSERT_EQ(createSettingsKey(), ERROR_SUCCESS);
  ASSERT_TRUE(eventually([&] { return watcher_.armCount() >= 1; }));
  EXPECT_EQ(watcher_.passCount(), 0u);  // read on arming, not a pass

  // One value at a time: the switch is on only once all three are good.
  change([] { ASSERT_EQ(runWriter({"dword", "ClarivoxEnabled", "1"}), 0); });
  EXPECT_FALSE(enabled_->load());
  change([] { ASSERT_EQ(runWriter({"dword", "AutoVolumeAdjustmentEnabled", "1"}), 0); });
  EXPECT_FALSE(enabled_->load());
  EXPECT_EQ(section3Enabled(), 1);
  change([&] { ASSERT_EQ(runWriterBlob(root_.base(), BlobBytes::fromFactorySet(false, 0, 0, 20, 0)), 0); });
  EXPECT_TRUE(enabled_->load());
  EXPECT_EQ(watcher_.shutdown(), S_OK);
}

TEST_F(SettingsWatcherTest, ADeletedKeySwitchesProcessingOffUntilItIsBack) {
  if (platform::os_test::runningUnderWine()) {
    GTEST_SKIP() << "Wine does not signal a change notification when the watched key is deleted";
  }
  initialize(0);
  start();
  // The deletion wakes the watcher; the readers find no key.
  change([] { ASSERT_EQ(runWriter({"deletekey"}), 0); }, /*rearm=*/false);
  EXPECT_FALSE(enabled_->load());

  ASSERT_EQ(createSettingsKey(), ERROR_SUCCESS);
  ASSERT_TRUE(eventually([&] { return armed(); }));
  change([] { ASSERT_EQ(runWriter({"dword", "AutoVolumeAdjustmentEnabled", "1"}), 0); });
  EXPECT_EQ(section3Enabled(), 1);
  EXPECT_FALSE(enabled_->load());
  EXPECT_EQ(watcher_.shutdown(), S_OK);
}

// What the key holds when the watcher arms is read, with no change after
// it: a value written between Initialize's reading and the first arming.
TEST_F(SettingsWatcherTest, AValueWrittenBeforeTheFirstArmingIsRead) {
  initialize(0);
  ASSERT_EQ(writeDword(kValueAutoVolume, 1), ERROR_SUCCESS);
  start();
  EXPECT_EQ(section3Enabled(), 1);
  EXPECT_EQ(watcher_.passCount(), 0u);
  EXPECT_EQ(watcher_.shutdown(), S_OK);
}

// The key deleted and made again with other values while watching, and no
// change after: the values of the new key are read when the watcher arms
// on it.
TEST_F(SettingsWatcherTest, AKeyReplacedWhileWatchingIsRead) {
  if (platform::os_test::runningUnderWine()) {
    GTEST_SKIP() << "Wine does not signal a change notification when the watched key is deleted";
  }
  initialize(0);
  start();
  // As a .reg file that deletes the key and writes it again does it: one
  // replacement, then no further change. The deletion is seen (a pass
  // that finds no key, then a retry pause); the new key is written while
  // the watcher pauses (the short sleep makes that the usual case), so
  // only the read on arming can take its values up.
  change([] { ASSERT_EQ(runWriter({"deletekey"}), 0); }, /*rearm=*/false);
  EXPECT_FALSE(enabled_->load());
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const uint64_t armings = watcher_.armCount();
  ASSERT_EQ(writeDword(kValueClarivoxEnabled, 1), ERROR_SUCCESS);
  ASSERT_EQ(writeDword(kValueAutoVolume, 1), ERROR_SUCCESS);
  ASSERT_EQ(writeBinary(kValueClarivoxData, BlobBytes::fromFactorySet(false, 0, 0, 20, 0).bytes()),
            ERROR_SUCCESS);
  ASSERT_TRUE(eventually([&] { return watcher_.armCount() > armings && armed(); }))
      << "never armed on the new key";
  EXPECT_TRUE(eventually([&] { return section3Enabled() == 1 && enabled_->load(); }))
      << "the new key's values were not taken up";
  EXPECT_EQ(watcher_.shutdown(), S_OK);
}

TEST_F(SettingsWatcherTest, ShutdownEndsAWaitingOrRetryingWatcher) {
  {
    SCOPED_TRACE("waiting for a change");
    initialize(0);
    start();
    EXPECT_EQ(watcher_.shutdown(), S_OK);
    EXPECT_FALSE(watcher_.started());
  }
  {
    SCOPED_TRACE("retrying on a missing key");
    ASSERT_EQ(deleteSettingsKey(), ERROR_SUCCESS);
    ASSERT_EQ(watcher_.start(store_), S_OK);
    EXPECT_EQ(watcher_.shutdown(), S_OK);
  }
  {
    SCOPED_TRACE("never started");
    SettingsWatcher idle;
    EXPECT_EQ(idle.shutdown(), S_OK);
  }
}

// A shutdown that comes while the worker is about to arm the notification
// must still end its wait: on Windows arming resets the event, which can
// swallow the shutdown's signal. Many quick start/shutdown rounds hit that
// moment; a lost signal hangs the test (CTest's time-out reports it).
TEST_F(SettingsWatcherTest, ShutdownAtAnyMomentEndsTheWorker) {
  initialize(0);
  for (int round = 0; round < 400; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(watcher_.start(store_), S_OK);
    // From at once to well after the first arming, a little later each round.
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(2 * round);
    while (std::chrono::steady_clock::now() < until) {
    }
    ASSERT_EQ(watcher_.shutdown(), S_OK);
  }
}

TEST_F(SettingsWatcherTest, StartTwiceIsRefused) {
  initialize(0);
  start();
  EXPECT_EQ(watcher_.start(store_), E_UNEXPECTED);
  EXPECT_EQ(watcher_.shutdown(), S_OK);
  // A stopped watcher can be started again.
  EXPECT_EQ(watcher_.start(store_), S_OK);
}

// The worker keeps what it uses alive: the owner may let go of its config
// holder and switch first; they go when the watcher has shut down.
TEST_F(SettingsWatcherTest, TheWorkerHoldsWhatItTouches) {
  initialize(0);
  start();
  std::weak_ptr<TestConfigTarget> target = target_;
  std::weak_ptr<std::atomic<bool>> enabled = enabled_;
  store_ = SettingsStore(nullptr, nullptr);
  target_.reset();
  enabled_.reset();
  ASSERT_FALSE(target.expired());

  change([] { ASSERT_EQ(runWriter({"dword", "AutoVolumeAdjustmentEnabled", "1"}), 0); });
  {
    const auto held = target.lock();
    ASSERT_NE(held, nullptr);
    EXPECT_TRUE(held->dirty());
  }
  EXPECT_EQ(watcher_.shutdown(), S_OK);
  EXPECT_TRUE(target.expired());
  EXPECT_TRUE(enabled.expired());
}

}  // namespace
}  // namespace velcvx
