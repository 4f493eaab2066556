// Tests of the store at scale and under kill: registry transactions (undone
// when their writer is killed, out of other readers' sight until whole),
// temporaries of writers that are gone, one listing per enumeration, and the
// one depth limit of writers and readers.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/registry/registry_store.h"
#include "platform/registry_transaction.h"
#include "platform/testing/registry_test_support.h"
#include "platform/wide_string.h"
#include "platform/win32_api.h"

namespace {

namespace fs = std::filesystem;
using velcvx::platform::RegistryTransaction;
using velcvx::platform::toUtf8;
using velcvx::platform::WString;
using velcvx::platform::registry_test::HelperProcess;
using velcvx::platform::registry_test::TempRegistryRoot;

// Everything the store holds below HKEY_LOCAL_MACHINE, read through the
// registry functions: "KEY" for each key, "KEY:NAME=TYPE:HEX" for each value.
void dumpKey(HKEY h, const std::string& path, std::vector<std::string>& out) {
  out.push_back(path);
  for (DWORD i = 0;; ++i) {
    WCHAR name[16384];
    DWORD nameLen = 16384;
    BYTE data[4096];
    DWORD size = sizeof data;
    DWORD type = 0;
    if (RegEnumValueW(h, i, name, &nameLen, nullptr, &type, data, &size) != ERROR_SUCCESS) break;
    std::string line = path + ":" + toUtf8(WString(name, nameLen)) + "=" + std::to_string(type) + ":";
    for (DWORD b = 0; b < size; ++b) line += "0123456789abcdef"[data[b] >> 4], line += "0123456789abcdef"[data[b] & 15];
    out.push_back(line);
  }
  for (DWORD i = 0;; ++i) {
    WCHAR name[256];
    DWORD len = 256;
    if (RegEnumKeyExW(h, i, name, &len, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    HKEY sub = nullptr;
    const WString n(name, len);
    if (RegOpenKeyExW(h, n.c_str(), 0, KEY_READ, &sub) != ERROR_SUCCESS) continue;
    dumpKey(sub, path + "\\" + toUtf8(n), out);
    RegCloseKey(sub);
  }
}

std::vector<std::string> dumpStore() {
  std::vector<std::string> out;
  dumpKey(HKEY_LOCAL_MACHINE, "HKLM", out);
  return out;
}

// The store's own hidden entries that are not part of a key: temporaries,
// keys being deleted, journals.
std::vector<std::string> leftovers(const fs::path& root) {
  std::vector<std::string> found;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator(); ++it) {
    const std::string name = it->path().filename().string();
    if (name[0] == '.' && name != ".name") found.push_back(it->path().string());
  }
  return found;
}

void setDword(HKEY root, const char16_t* key, const char16_t* name, DWORD v) {
  HKEY h = nullptr;
  ASSERT_EQ(RegCreateKeyExW(root, key, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h, nullptr), ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExW(h, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v), ERROR_SUCCESS);
  RegCloseKey(h);
}

class StoreJournal : public ::testing::Test {
 protected:
  fs::path root() const { return store_.root(); }
  TempRegistryRoot store_;
};

// A transaction's changes stay out of other readers' sight: a reader that
// comes while it is open waits, then finds all of it (committed) or none of
// it (its writer killed, the next reader undoing it), and nothing of the
// journal is left.
TEST_F(StoreJournal, ReadersWaitForAnOpenTransactionAndFindItWholeOrNotAtAll) {
  const struct Case {
    const char* mode;
    bool killed;
  } cases[] = {{"commit", false}, {"hold", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, u"Txn");  // the last case's, if any
    setDword(HKEY_LOCAL_MACHINE, u"Txn", u"V", 7);
    const std::vector<std::string> before = dumpStore();
    HelperProcess writer({"transaction", "Txn", "40", c.mode});
    ASSERT_TRUE(writer.started());
    ASSERT_EQ(writer.readLine().value_or(""), "ready");
    // The reader runs on a thread of its own so that a wait that never ends
    // fails the test instead of hanging it.
    auto reader = std::async(std::launch::async, [] { return dumpStore(); });
    if (c.killed) {
      EXPECT_EQ(reader.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout)
          << "a reader went ahead while a transaction was open";
      writer.kill(SIGKILL);
    }
    if (reader.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      writer.kill(SIGKILL);
      FAIL() << "the reader never finished";
    }
    const std::vector<std::string> seen = reader.get();
    writer.wait();
    if (c.killed) {
      EXPECT_EQ(seen, before);
    } else {
      EXPECT_NE(std::find(seen.begin(), seen.end(), "HKLM\\Txn:V=4:02000000"), seen.end());
      EXPECT_NE(std::find(seen.begin(), seen.end(), "HKLM\\Txn\\Sub:V39=4:0f040000"), seen.end());
      EXPECT_EQ(seen.size(), before.size() + 1 + 40);
    }
    EXPECT_EQ(dumpStore(), seen) << "a second reading differs from the first";
    EXPECT_EQ(leftovers(root()), std::vector<std::string>{});
  }
}

// Undoing a transaction puts back every kind of change: values written,
// added and deleted, keys created (with their subtrees), a subtree deleted
// (with the spelling of its names), the contents of a key emptied.
TEST_F(StoreJournal, RollingBackRestoresEveryKindOfChange) {
  setDword(HKEY_LOCAL_MACHINE, u"App\\Settings", u"Level", 3);
  setDword(HKEY_LOCAL_MACHINE, u"App\\Settings", u"Gone", 4);
  setDword(HKEY_LOCAL_MACHINE, u"App\\Tree\\MixedCase\\Leaf", u"Deep", 5);
  setDword(HKEY_LOCAL_MACHINE, u"App\\Emptied\\Child", u"X", 6);
  setDword(HKEY_LOCAL_MACHINE, u"App\\Emptied", u"Y", 7);
  const std::vector<std::string> before = dumpStore();
  {
    RegistryTransaction txn;
    std::string problem;
    ASSERT_TRUE(txn.begin(problem)) << problem;
    setDword(HKEY_LOCAL_MACHINE, u"App\\Settings", u"Level", 30);
    setDword(HKEY_LOCAL_MACHINE, u"App\\Settings", u"Level", 31);
    setDword(HKEY_LOCAL_MACHINE, u"App\\Settings", u"Added", 1);
    HKEY settings = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"App\\Settings", 0, KEY_ALL_ACCESS, &settings), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteValueW(settings, u"Gone"), ERROR_SUCCESS);
    RegCloseKey(settings);
    setDword(HKEY_LOCAL_MACHINE, u"App\\New\\Deeper\\Still", u"Z", 1);
    EXPECT_EQ(RegDeleteTreeW(HKEY_LOCAL_MACHINE, u"App\\Tree"), ERROR_SUCCESS);
    setDword(HKEY_LOCAL_MACHINE, u"App\\Tree\\Other", u"Q", 1);  // made again, differently
    HKEY emptied = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"App\\Emptied", 0, KEY_ALL_ACCESS, &emptied), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteTreeW(emptied, nullptr), ERROR_SUCCESS);
    RegCloseKey(emptied);
    EXPECT_NE(dumpStore(), before);
    ASSERT_TRUE(txn.rollback(problem)) << problem;
  }
  EXPECT_EQ(dumpStore(), before);
  EXPECT_EQ(leftovers(root()), std::vector<std::string>{});
  // A transaction ended without commit() is undone the same way.
  {
    RegistryTransaction txn;
    std::string problem;
    ASSERT_TRUE(txn.begin(problem)) << problem;
    setDword(HKEY_LOCAL_MACHINE, u"App\\Settings", u"Level", 99);
  }
  EXPECT_EQ(dumpStore(), before);
  // And a committed one stays, with its journal gone.
  {
    RegistryTransaction txn;
    std::string problem;
    ASSERT_TRUE(txn.begin(problem)) << problem;
    setDword(HKEY_LOCAL_MACHINE, u"App\\Settings", u"Level", 42);
    ASSERT_TRUE(txn.commit(problem)) << problem;
  }
  std::vector<std::string> after = before;
  std::replace(after.begin(), after.end(), std::string("HKLM\\App\\Settings:Level=4:03000000"),
               std::string("HKLM\\App\\Settings:Level=4:2a000000"));
  EXPECT_EQ(dumpStore(), after);
  EXPECT_EQ(leftovers(root()), std::vector<std::string>{});
}

// A process id that no longer runs: a child that has exited and been reaped.
long deadPid() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  return static_cast<long>(child);
}

// Temporaries whose writer is gone go on the next write beside them however
// fresh they are; a live writer's stay.
TEST_F(StoreJournal, TemporariesOfWritersThatAreGoneGoOnTheNextWriteBesideThem) {
  setDword(HKEY_LOCAL_MACHINE, u"Parent", u"Seed", 1);
  const fs::path parent = root() / "HKEY_LOCAL_MACHINE" / "PARENT";
  const std::string dead = std::to_string(deadPid());
  const std::string live = std::to_string(::getpid());
  std::ofstream(parent / (".tmpv-" + dead + "-1")) << "partial";
  fs::create_directory(parent / (".tmpk-" + dead + "-2"));
  std::ofstream(parent / (".tmpk-" + dead + "-2") / ".name") << "half";
  fs::create_directories(parent / (".del-" + dead + "-3") / "CHILD");
  std::ofstream(parent / (".del-" + dead + "-3") / "CHILD" / "=V") << "doomed";
  std::ofstream(parent / (".tmpv-" + live + "-4")) << "at work";
  // Another process writes beside them: its first write there sweeps.
  const auto [code, line] = velcvx::platform::registry_test::runHelper({"set-dword", "Parent", "W", "2"});
  ASSERT_EQ(code, 0);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(parent)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".name", ".tmpv-" + live + "-4", "=SEED", "=W"}));
}

// Enumerating by index reads the key's listing once, at index 0: the later
// indexes answer from it (so walking n subkeys costs one listing, not n).
// A spelling changed on disk behind the key's back (its directory unchanged)
// shows only from the next enumeration on.
TEST_F(StoreJournal, AnEnumerationReadsTheKeysListingOnce) {
  for (const char16_t* k : {u"List\\Alpha", u"List\\Beta", u"List\\Gamma"}) setDword(HKEY_LOCAL_MACHINE, k, u"V", 1);
  HKEY list = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"List", 0, KEY_READ, &list), ERROR_SUCCESS);
  const auto nameAt = [list](DWORD i) {
    WCHAR name[256];
    DWORD len = 256;
    const LSTATUS rc = RegEnumKeyExW(list, i, name, &len, nullptr, nullptr, nullptr, nullptr);
    return rc == ERROR_SUCCESS ? toUtf8(WString(name, len)) : "error " + std::to_string(rc);
  };
  EXPECT_EQ(nameAt(0), "Alpha");
  {
    namespace reg = velcvx::platform::registry;
    const std::vector<std::uint8_t> record = reg::encodeRecord(reg::kRecordKeyName, 0, u"GAMMA", {});
    std::ofstream f(root() / "HKEY_LOCAL_MACHINE" / "LIST" / "GAMMA" / ".name", std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(record.data()), static_cast<std::streamsize>(record.size()));
  }
  EXPECT_EQ(nameAt(1), "Beta");
  EXPECT_EQ(nameAt(2), "Gamma") << "a later index read the listing again";
  EXPECT_EQ(nameAt(3), "error " + std::to_string(ERROR_NO_MORE_ITEMS));
  EXPECT_EQ(nameAt(0), "Alpha");
  EXPECT_EQ(nameAt(2), "GAMMA") << "a new enumeration did not read the listing again";
  // Listing many other keys between one index and the next (as a walk
  // into each subkey does) keeps this key's listing.
  for (int i = 0; i < 20; ++i) {
    const std::u16string other = u"Other" + std::u16string(1, static_cast<char16_t>(u'A' + i));
    setDword(HKEY_LOCAL_MACHINE, (other + u"\\Child").c_str(), u"V", 1);
  }
  EXPECT_EQ(nameAt(0), "Alpha");
  {
    namespace reg = velcvx::platform::registry;
    const std::vector<std::uint8_t> record = reg::encodeRecord(reg::kRecordKeyName, 0, u"gamma", {});
    std::ofstream f(root() / "HKEY_LOCAL_MACHINE" / "LIST" / "GAMMA" / ".name", std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(record.data()), static_cast<std::streamsize>(record.size()));
  }
  for (int i = 0; i < 20; ++i) {
    const std::u16string other = u"Other" + std::u16string(1, static_cast<char16_t>(u'A' + i));
    HKEY h = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, other.c_str(), 0, KEY_READ, &h), ERROR_SUCCESS);
    WCHAR name[256];
    DWORD len = 256;
    EXPECT_EQ(RegEnumKeyExW(h, 0, name, &len, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
    RegCloseKey(h);
    EXPECT_EQ(nameAt(1), "Beta");
  }
  EXPECT_EQ(nameAt(2), "GAMMA") << "listing other keys dropped this key's listing";
  // A change made through the registry functions is seen at once.
  setDword(HKEY_LOCAL_MACHINE, u"List\\Aardvark", u"V", 1);
  EXPECT_EQ(nameAt(1), "Alpha");
  RegCloseKey(list);
}

// No key is made deeper than readers walk (512 levels below the hive), by
// any path of creation: a longer path from a hive, or from a deep key.
TEST_F(StoreJournal, NoKeyIsCreatedDeeperThanTheReadersWalk) {
  const auto path = [](int levels) {
    std::u16string p;
    for (int i = 0; i < levels; ++i) p += i == 0 ? u"D" : u"\\D";
    return p;
  };
  const struct Case {
    int from;    // levels of the key the path starts at
    int levels;  // levels of the path
    LSTATUS expected;
  } cases[] = {
      {0, 512, ERROR_SUCCESS}, {0, 513, ERROR_INVALID_PARAMETER}, {0, 600, ERROR_INVALID_PARAMETER},
      {510, 2, ERROR_SUCCESS}, {510, 3, ERROR_INVALID_PARAMETER}, {512, 1, ERROR_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.from) + " + " + std::to_string(c.levels));
    HKEY base = HKEY_LOCAL_MACHINE;
    if (c.from > 0) {
      ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path(c.from).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                &base, nullptr),
                ERROR_SUCCESS);
    }
    HKEY h = nullptr;
    EXPECT_EQ(RegCreateKeyExW(base, path(c.levels).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h, nullptr),
              c.expected);
    if (h != nullptr) RegCloseKey(h);
    if (base != HKEY_LOCAL_MACHINE) RegCloseKey(base);
    HKEY deepest = nullptr;
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, path(513).c_str(), 0, KEY_READ, &deepest), ERROR_FILE_NOT_FOUND);
  }
  EXPECT_EQ(RegDeleteTreeW(HKEY_LOCAL_MACHINE, u"D"), ERROR_SUCCESS);
}

}  // namespace
