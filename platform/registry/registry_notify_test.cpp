// Tests of RegNotifyChangeKeyValue: filters, subtree watching, one-shot
// arming, changes from another process, closing and deleting, errors.
//
// A negative check ("this change does not signal") needs no waiting: arming
// any notification first processes every change already made, so after
// settle() the event's state is final for the changes made before it.
#include <atomic>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/testing/registry_test_support.h"
#include "platform/wide_string.h"
#include "platform/win32_api.h"

namespace {

using velcvx::platform::registry_test::runHelper;
using velcvx::platform::registry_test::TempRegistryRoot;

// Long enough for any change to arrive; a guard against hanging, not a
// measurement.
constexpr DWORD kPatienceMs = 20000;

class RegistryNotify : public ::testing::Test {
 protected:
  void SetUp() override {
    event_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(event_, nullptr);
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Watched", 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &writer_, nullptr),
              ERROR_SUCCESS);
  }
  void TearDown() override {
    RegCloseKey(writer_);
    if (watched_ != nullptr) RegCloseKey(watched_);
    CloseHandle(event_);
  }

  // Opens "Watched" for reading and arms a notification on it.
  void arm(BOOL subtree, DWORD filter) {
    if (watched_ == nullptr) {
      ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Watched", 0, KEY_READ, &watched_),
                ERROR_SUCCESS);
    }
    ASSERT_EQ(RegNotifyChangeKeyValue(watched_, subtree, filter, event_, TRUE), ERROR_SUCCESS);
  }
  bool signalled() const { return WaitForSingleObject(event_, 0) == WAIT_OBJECT_0; }
  bool eventuallySignalled() const {
    return WaitForSingleObject(event_, kPatienceMs) == WAIT_OBJECT_0;
  }
  // Makes sure every change made so far has been seen by the notifier.
  static void settle() {
    HKEY k = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Settle", 0, nullptr, 0, KEY_READ, nullptr, &k,
                              nullptr),
              ERROR_SUCCESS);
    HANDLE e = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_EQ(RegNotifyChangeKeyValue(k, FALSE, REG_NOTIFY_CHANGE_LAST_SET, e, TRUE), ERROR_SUCCESS);
    RegCloseKey(k);
    CloseHandle(e);
  }

  void setDword(HKEY h, const char16_t* name, DWORD v) {
    ASSERT_EQ(RegSetValueExW(h, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v),
              ERROR_SUCCESS);
  }
  void createKey(const char16_t* path) {
    HKEY k = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k,
                              nullptr),
              ERROR_SUCCESS);
    RegCloseKey(k);
  }
  void setDwordAt(const char16_t* path, const char16_t* name, DWORD v) {
    HKEY k = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k,
                              nullptr),
              ERROR_SUCCESS);
    setDword(k, name, v);
    RegCloseKey(k);
  }

  TempRegistryRoot store_;
  HANDLE event_ = nullptr;
  HKEY writer_ = nullptr;
  HKEY watched_ = nullptr;
};

enum class Change {
  setValue,
  rewriteValue,
  deleteValue,
  readValue,
  createSubkey,
  deleteSubkey,
  deleteSubtree,
  setValueInSubkey,
  createSubSubkey,
  setValueInNewSubkey,
  setValueInNewSubSubkey,
  setValueElsewhere,
};

struct FilterCase {
  const char* what;
  BOOL subtree;
  DWORD filter;
  Change change;
  bool expected;
};

constexpr DWORD kName = REG_NOTIFY_CHANGE_NAME;
constexpr DWORD kLastSet = REG_NOTIFY_CHANGE_LAST_SET;
constexpr DWORD kBoth = kName | kLastSet;  // what the settings watcher arms with

TEST_F(RegistryNotify, FiltersAndSubtreeDecideWhatSignals) {
  const FilterCase cases[] = {
      {"value set, last-set", FALSE, kLastSet, Change::setValue, true},
      {"value set, name only", FALSE, kName, Change::setValue, false},
      {"value rewritten", FALSE, kLastSet, Change::rewriteValue, true},
      {"value deleted", FALSE, kLastSet, Change::deleteValue, true},
      {"value read", TRUE, kBoth, Change::readValue, false},
      {"subkey created, name", FALSE, kName, Change::createSubkey, true},
      {"subkey created, last-set only", FALSE, kLastSet, Change::createSubkey, false},
      {"subkey deleted, name", FALSE, kName, Change::deleteSubkey, true},
      {"subtree deleted, name", TRUE, kName, Change::deleteSubtree, true},
      {"subtree deleted, last-set only", TRUE, kLastSet, Change::deleteSubtree, false},
      {"value in subkey, subtree", TRUE, kLastSet, Change::setValueInSubkey, true},
      {"value in subkey, no subtree", FALSE, kBoth, Change::setValueInSubkey, false},
      {"value in subkey, subtree, name only", TRUE, kName, Change::setValueInSubkey, false},
      {"sub-subkey created, subtree", TRUE, kName, Change::createSubSubkey, true},
      {"sub-subkey created, no subtree", FALSE, kName, Change::createSubSubkey, false},
      {"value in a subkey made after arming", TRUE, kLastSet, Change::setValueInNewSubkey, true},
      {"value two levels into new keys", TRUE, kLastSet, Change::setValueInNewSubSubkey, true},
      {"value in another key", TRUE, kBoth, Change::setValueElsewhere, false},
      {"the watcher's arming, value", TRUE, kBoth, Change::setValue, true},
      {"the watcher's arming, subkey value", TRUE, kBoth, Change::setValueInSubkey, true},
  };
  for (const FilterCase& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh key each time: "Watched" with a value and two subkeys.
    ASSERT_EQ(RegDeleteTreeW(writer_, nullptr), ERROR_SUCCESS);
    setDword(writer_, u"V", 1);
    setDwordAt(u"Watched\\Sub\\Deep", u"D", 1);
    createKey(u"Watched\\Direct");
    setDwordAt(u"Elsewhere", u"E", 1);
    ResetEvent(event_);
    arm(c.subtree, c.filter);
    switch (c.change) {
      case Change::setValue: setDword(writer_, u"New", 2); break;
      case Change::rewriteValue: setDword(writer_, u"V", 1); break;
      case Change::deleteValue: ASSERT_EQ(RegDeleteValueW(writer_, u"V"), ERROR_SUCCESS); break;
      case Change::readValue: {
        DWORD size = 0;
        ASSERT_EQ(RegQueryValueExW(writer_, u"V", nullptr, nullptr, nullptr, &size), ERROR_SUCCESS);
        HKEY k = nullptr;
        ASSERT_EQ(RegOpenKeyExW(writer_, u"Sub", 0, KEY_READ, &k), ERROR_SUCCESS);
        RegCloseKey(k);
        break;
      }
      case Change::createSubkey: createKey(u"Watched\\Added"); break;
      case Change::deleteSubkey: ASSERT_EQ(RegDeleteKeyW(writer_, u"Direct"), ERROR_SUCCESS); break;
      case Change::deleteSubtree: ASSERT_EQ(RegDeleteTreeW(writer_, u"Sub"), ERROR_SUCCESS); break;
      case Change::setValueInSubkey: setDwordAt(u"Watched\\Sub\\Deep", u"D", 2); break;
      case Change::createSubSubkey: createKey(u"Watched\\Sub\\Deeper"); break;
      case Change::setValueInNewSubkey: setDwordAt(u"Watched\\Fresh", u"F", 1); break;
      case Change::setValueInNewSubSubkey: setDwordAt(u"Watched\\Fresh\\Er", u"F", 1); break;
      case Change::setValueElsewhere: setDwordAt(u"Elsewhere", u"E", 2); break;
    }
    if (c.expected) {
      EXPECT_TRUE(eventuallySignalled());
    } else {
      settle();
      EXPECT_FALSE(signalled());
    }
    RegCloseKey(watched_);
    watched_ = nullptr;
  }
}

TEST_F(RegistryNotify, OneArmingIsConsumedByOneChange) {
  ResetEvent(event_);
  arm(TRUE, kBoth);
  setDword(writer_, u"A", 1);
  ASSERT_TRUE(eventuallySignalled());
  // Further changes do not signal again until the next arming. Nor do the
  // leftovers of the first write (its temporary file and rename) consume
  // the next arming.
  ResetEvent(event_);
  setDword(writer_, u"A", 2);
  settle();
  EXPECT_FALSE(signalled());
  arm(TRUE, kBoth);
  settle();
  EXPECT_FALSE(signalled());
  setDword(writer_, u"A", 3);
  EXPECT_TRUE(eventuallySignalled());
}

TEST_F(RegistryNotify, AChangeBeforeArmingDoesNotConsumeIt) {
  // The directory stays watched by a second, never-firing arming, so the
  // change's event is queued; it must be counted before the new arming.
  HKEY keepWatched = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Watched", 0, KEY_READ, &keepWatched), ERROR_SUCCESS);
  HANDLE other = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_EQ(RegNotifyChangeKeyValue(keepWatched, FALSE, REG_NOTIFY_CHANGE_SECURITY, other, TRUE),
            ERROR_SUCCESS);
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Watched", 0, KEY_READ, &watched_), ERROR_SUCCESS);
  for (int i = 0; i < 200; ++i) {
    SCOPED_TRACE(i);
    ResetEvent(event_);
    setDword(writer_, u"A", static_cast<DWORD>(i));
    settle();
    // Made just before the arming (a delete does not wait for the disk, so
    // its event is most likely still queued when the arming comes).
    ASSERT_EQ(RegDeleteValueW(writer_, u"A"), ERROR_SUCCESS);
    ASSERT_EQ(RegNotifyChangeKeyValue(watched_, TRUE, kBoth, event_, TRUE), ERROR_SUCCESS);
    settle();
    ASSERT_FALSE(signalled());
    RegCloseKey(watched_);  // drops the arming (and signals; reset above)
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Watched", 0, KEY_READ, &watched_), ERROR_SUCCESS);
  }
  ResetEvent(event_);
  arm(TRUE, kBoth);
  setDword(writer_, u"A", 1000);
  EXPECT_TRUE(eventuallySignalled());
  RegCloseKey(keepWatched);
  CloseHandle(other);
}

// As on Windows (a waiter that sets the event to end a wait must do so after
// the arming, or look at its reason again after arming).
TEST_F(RegistryNotify, ArmingResetsTheEvent) {
  SetEvent(event_);
  arm(TRUE, kBoth);
  EXPECT_FALSE(signalled()) << "a signal from before the arming is gone";
  setDword(writer_, u"A", 1);
  EXPECT_TRUE(eventuallySignalled());
}

TEST_F(RegistryNotify, ClosingTheKeySignalsAndDropsTheArming) {
  ResetEvent(event_);
  arm(TRUE, kBoth);
  EXPECT_FALSE(signalled());
  ASSERT_EQ(RegCloseKey(watched_), ERROR_SUCCESS);
  watched_ = nullptr;
  EXPECT_TRUE(signalled());
  ResetEvent(event_);
  setDword(writer_, u"A", 1);
  settle();
  EXPECT_FALSE(signalled());
}

TEST_F(RegistryNotify, DeletingTheWatchedKeySignalsWhateverTheFilter) {
  for (DWORD filter : {kName, kLastSet, DWORD{REG_NOTIFY_CHANGE_SECURITY}}) {
    SCOPED_TRACE(filter);
    ResetEvent(event_);
    arm(FALSE, filter);
    ASSERT_EQ(RegDeleteTreeW(HKEY_LOCAL_MACHINE, u"Watched"), ERROR_SUCCESS);
    EXPECT_TRUE(eventuallySignalled());
    RegCloseKey(watched_);
    watched_ = nullptr;
    createKey(u"Watched");
    RegCloseKey(writer_);
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Watched", 0, KEY_ALL_ACCESS, &writer_),
              ERROR_SUCCESS);
  }
}

// A deletion by another process, caught part way. The store deletes a key
// by renaming its directory to a hidden name, then emptying and removing it;
// the removal of a directory that a watcher holds open raises no inotify
// event until the watcher lets go, so an arming made in the middle must see
// the deletion some other way: at arming, or from the steps still to come.
TEST_F(RegistryNotify, ADeletionCaughtPartWayIsRefusedOrSignalled) {
  namespace fs = std::filesystem;
  const fs::path hive = store_.root() / "HKEY_LOCAL_MACHINE";
  auto emptyOut = [](const fs::path& dir) {
    for (const auto& e : fs::directory_iterator(dir)) {
      if (!e.is_directory()) fs::remove(e.path());
    }
  };
  struct Case {
    const char* what;
    const char16_t* watched;  // below HKLM
    BOOL subtree;
    DWORD filter;
    bool armAfterRename;  // else: armed on the live key, then the deletion runs
  };
  const Case cases[] = {
      {"the key itself, renamed and emptied before arming", u"Doomed", FALSE, kBoth, true},
      {"a key below the deleted one, emptied before arming", u"Doomed\\Leaf", FALSE, kName, true},
      {"a key below the deleted one, armed before", u"Doomed\\Leaf", FALSE, kName, false},
      {"the same, watching its subtree", u"Doomed\\Leaf", TRUE, kName, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    createKey(u"Doomed\\Leaf");
    setDwordAt(c.watched, u"V", 1);
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, c.watched, 0, KEY_READ, &key), ERROR_SUCCESS);
    const bool leaf = std::u16string_view(c.watched).find(u'\\') != std::u16string_view::npos;
    const fs::path doomed = hive / ".del-999999-1";
    const fs::path watchedDir = leaf ? doomed / "LEAF" : doomed;
    ResetEvent(event_);
    if (c.armAfterRename) {
      fs::rename(hive / "DOOMED", doomed);
      emptyOut(watchedDir);
      EXPECT_EQ(RegNotifyChangeKeyValue(key, c.subtree, c.filter, event_, TRUE), ERROR_KEY_DELETED);
    } else {
      ASSERT_EQ(RegNotifyChangeKeyValue(key, c.subtree, c.filter, event_, TRUE), ERROR_SUCCESS);
      fs::rename(hive / "DOOMED", doomed);  // raises nothing on the leaf's own watch
      settle();
      EXPECT_FALSE(signalled()) << "the deletion has not reached the watched key yet";
      emptyOut(watchedDir);
      EXPECT_TRUE(eventuallySignalled()) << "the deletion emptying the key went unseen";
    }
    RegCloseKey(key);
    fs::remove_all(doomed);
  }
}

TEST_F(RegistryNotify, AChangeByAnotherProcessIsSeen) {
  const struct {
    const char* what;
    std::vector<std::string> args;
  } cases[] = {
      {"value set", {"set-dword", "Watched", "ClarivoxEnabled", "1"}},
      {"value in subkey", {"set-dword", "Watched\\Sub", "AutoVolumeAdjustmentEnabled", "0"}},
      {"value deleted", {"delete-value", "Watched", "ClarivoxEnabled"}},
      {"subkey created", {"create-key", "Watched\\Other"}},
  };
  createKey(u"Watched\\Sub");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ResetEvent(event_);
    arm(TRUE, kBoth);
    EXPECT_FALSE(signalled());
    EXPECT_EQ(runHelper(c.args).first, 0);
    EXPECT_TRUE(eventuallySignalled());
    RegCloseKey(watched_);
    watched_ = nullptr;
  }
}

TEST_F(RegistryNotify, PredefinedKeysCanBeWatched) {
  ResetEvent(event_);
  ASSERT_EQ(RegNotifyChangeKeyValue(HKEY_LOCAL_MACHINE, TRUE, kLastSet, event_, TRUE),
            ERROR_SUCCESS);
  setDword(writer_, u"X", 1);
  EXPECT_TRUE(eventuallySignalled());
}

TEST_F(RegistryNotify, SynchronousModeReturnsAfterTheChange) {
  HKEY k = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Watched", 0, KEY_NOTIFY, &k), ERROR_SUCCESS);
  std::atomic<bool> returned{false};
  std::atomic<LSTATUS> rc{-1};
  std::thread waiter([&] {
    rc = RegNotifyChangeKeyValue(k, TRUE, kBoth, nullptr, FALSE);
    returned = true;
  });
  // The waiter may not have armed yet; keep changing until it returns.
  for (DWORD i = 0; !returned; ++i) {
    setDword(writer_, u"S", i);
    Sleep(5);
  }
  waiter.join();
  EXPECT_EQ(rc.load(), ERROR_SUCCESS);
  RegCloseKey(k);
}

TEST_F(RegistryNotify, BadArmingsAreRefused) {
  HKEY noNotify = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Watched", 0, KEY_QUERY_VALUE | KEY_SET_VALUE,
                          &noNotify),
            ERROR_SUCCESS);
  HKEY ok = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Watched", 0, KEY_READ, &ok), ERROR_SUCCESS);
  const struct {
    const char* what;
    HKEY key;
    DWORD filter;
    HANDLE event;
    LSTATUS expected;
  } cases[] = {
      {"no KEY_NOTIFY", noNotify, kBoth, event_, ERROR_ACCESS_DENIED},
      {"empty filter", ok, 0, event_, ERROR_INVALID_PARAMETER},
      {"thread-agnostic only", ok, REG_NOTIFY_THREAD_AGNOSTIC, event_, ERROR_INVALID_PARAMETER},
      {"unknown filter bit", ok, kBoth | 0x20u, event_, ERROR_INVALID_PARAMETER},
      {"asynchronous without event", ok, kBoth, nullptr, ERROR_INVALID_PARAMETER},
      {"all legal bits", ok, REG_LEGAL_CHANGE_FILTER, event_, ERROR_SUCCESS},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(RegNotifyChangeKeyValue(c.key, TRUE, c.filter, c.event, TRUE), c.expected);
  }
  RegCloseKey(noNotify);
  RegCloseKey(ok);
}

// The settings watcher's loop: open, arm, wait, close, reset, over and over,
// while another process keeps writing; every pass ends with a change.
TEST_F(RegistryNotify, TheWatcherLoopSeesEveryRoundOfChanges) {
  for (int pass = 0; pass < 5; ++pass) {
    SCOPED_TRACE(pass);
    ResetEvent(event_);
    HKEY k = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Watched", 0, KEY_READ, &k), ERROR_SUCCESS);
    ASSERT_EQ(RegNotifyChangeKeyValue(k, TRUE, kBoth, event_, TRUE), ERROR_SUCCESS);
    EXPECT_EQ(runHelper({"set-dword", "Watched", "ClarivoxEnabled", std::to_string(pass)}).first, 0);
    EXPECT_EQ(WaitForSingleObject(event_, kPatienceMs), WAIT_OBJECT_0);
    EXPECT_EQ(RegCloseKey(k), ERROR_SUCCESS);
  }
}

}  // namespace
