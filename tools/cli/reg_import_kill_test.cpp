// `cvx reg import` killed at random times (SIGKILL) while it imports 1001
// values, deletes a subtree and makes a new one: the next reader of the
// store finds it exactly as it was before the import or exactly as the
// whole import leaves it, and nothing of the import's work (temporaries,
// half-deleted keys, its journal) is left behind.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/wide_string.h"
#include "platform/win32_api.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using velcvx::platform::toUtf8;
using velcvx::platform::WString;

const std::string kCvx = VELCVX_CVX_PATH;
constexpr int kValues = 1000;  // and one in the new subtree: 1001

std::string hex8(unsigned v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%08x", v);
  return buf;
}

std::string valueName(int i) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "V%04d", i);
  return buf;
}

// The import of generation g: the previous generation's subtree goes, a new
// one comes, and every value takes the value g.
std::string document(unsigned g) {
  std::string doc = "Windows Registry Editor Version 5.00\n\n"
                    "[-HKEY_LOCAL_MACHINE\\SOFTWARE\\KillTest\\Tree]\n\n"
                    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\KillTest\\Tree\\Gen" + std::to_string(g) + "]\n"
                    "\"G\"=dword:" + hex8(g) + "\n\n"
                    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\KillTest]\n";
  for (int i = 0; i < kValues; ++i) doc += "\"" + valueName(i) + "\"=dword:" + hex8(g) + "\n";
  return doc;
}

std::string dwordHex(unsigned v) {
  std::string out;
  for (int b = 0; b < 4; ++b) out += hex8((v >> (8 * b)) & 0xFFu).substr(6);
  return out;
}

// What the store holds after the whole import of generation g, written from
// the document's meaning (keys, then each key's values in name order, then
// its subkeys), in the form dump() reads.
std::vector<std::string> expectedAfter(unsigned g) {
  std::vector<std::string> out = {"HKLM", "HKLM\\SOFTWARE", "HKLM\\SOFTWARE\\KillTest"};
  for (int i = 0; i < kValues; ++i) out.push_back("HKLM\\SOFTWARE\\KillTest:" + valueName(i) + "=4:" + dwordHex(g));
  out.push_back("HKLM\\SOFTWARE\\KillTest\\Tree");
  const std::string gen = "HKLM\\SOFTWARE\\KillTest\\Tree\\Gen" + std::to_string(g);
  out.push_back(gen);
  out.push_back(gen + ":G=4:" + dwordHex(g));
  return out;
}

void dumpKey(HKEY h, const std::string& path, std::vector<std::string>& out) {
  out.push_back(path);
  for (DWORD i = 0;; ++i) {
    WCHAR name[256];
    DWORD nameLen = 256;
    BYTE data[64];
    DWORD size = sizeof data;
    DWORD type = 0;
    if (RegEnumValueW(h, i, name, &nameLen, nullptr, &type, data, &size) != ERROR_SUCCESS) break;
    std::string line = path + ":" + toUtf8(WString(name, nameLen)) + "=" + std::to_string(type) + ":";
    for (DWORD b = 0; b < size; ++b) line += hex8(data[b]).substr(6);
    out.push_back(line);
  }
  for (DWORD i = 0;; ++i) {
    WCHAR name[256];
    DWORD len = 256;
    if (RegEnumKeyExW(h, i, name, &len, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    const WString n(name, len);
    HKEY sub = nullptr;
    if (RegOpenKeyExW(h, n.c_str(), 0, KEY_READ, &sub) != ERROR_SUCCESS) continue;
    dumpKey(sub, path + "\\" + toUtf8(n), out);
    RegCloseKey(sub);
  }
}

// The store as the next reader finds it, read through the registry
// functions (which settle an interrupted import first).
std::vector<std::string> dump() {
  std::vector<std::string> out;
  dumpKey(HKEY_LOCAL_MACHINE, "HKLM", out);
  return out;
}

// The store's hidden entries other than key names: temporaries, keys being
// deleted, journals. A journal temporary of a writer killed before its
// journal took its name guards no change; the next writer removes it, so it
// is counted only when `strict`.
std::vector<std::string> leftovers(const fs::path& root, bool strict) {
  std::vector<std::string> found;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string name = it->path().filename().string();
    if (name[0] != '.' || name == ".name") continue;
    if (!strict && name.rfind(".journal-", 0) == 0 && it->path().parent_path() == root) continue;
    found.push_back(it->path().string());
  }
  return found;
}

pid_t startImport(const fs::path& file) {
  std::vector<std::string> args = {kCvx, "reg", "import", file.string()};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

int waitFor(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

class ImportKill : public ::testing::Test {
 protected:
  void SetUp() override {
    // A store in memory where there is one (fsync costs nothing there), so
    // that a hundred imports fit in seconds; the journal's rules are the
    // same on any file system.
    const fs::path base = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    std::string tmpl = (base / "velcvx-import-kill-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    root_ = dir_ / "store";
    fs::create_directory(root_);
    if (const char* old = std::getenv("VELCVX_REGISTRY_ROOT")) previous_ = old;
    ::setenv("VELCVX_REGISTRY_ROOT", root_.c_str(), 1);
  }
  void TearDown() override {
    if (previous_.empty()) {
      ::unsetenv("VELCVX_REGISTRY_ROOT");
    } else {
      ::setenv("VELCVX_REGISTRY_ROOT", previous_.c_str(), 1);
    }
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  fs::path writeDocument(unsigned g) const {
    const fs::path file = dir_ / ("gen" + std::to_string(g) + ".reg");
    std::ofstream(file, std::ios::binary) << document(g);
    return file;
  }

  fs::path dir_;
  fs::path root_;
  std::string previous_;
};

TEST_F(ImportKill, AnImportKilledAtAnyTimeLeavesTheStoreBeforeOrAfterWithNothingBehind) {
  // Generations 1 and 2, whole; the second (an import over an earlier one,
  // as every killed one is) gives the time a whole import takes.
  ASSERT_EQ(waitFor(startImport(writeDocument(1))), 0);
  ASSERT_EQ(dump(), expectedAfter(1));
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(waitFor(startImport(writeDocument(2))), 0);
  const auto whole = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(dump(), expectedAfter(2));
  const auto span = std::chrono::duration_cast<std::chrono::microseconds>(whole * 3 / 2);

  constexpr int kKills = 100;
  std::mt19937 random(20270105);
  unsigned current = 2;
  int before = 0;
  int after = 0;
  for (int kill = 0; kill < kKills; ++kill) {
    SCOPED_TRACE("kill " + std::to_string(kill));
    const unsigned next = current + 1;
    const fs::path file = writeDocument(next);
    const auto delay = std::chrono::microseconds(
        std::uniform_int_distribution<long long>(0, static_cast<long long>(span.count()))(random));
    const pid_t pid = startImport(file);
    ASSERT_GT(pid, 0);
    std::this_thread::sleep_for(delay);
    ::kill(pid, SIGKILL);
    waitFor(pid);
    const std::vector<std::string> seen = dump();
    if (seen == expectedAfter(next)) {
      current = next;
      ++after;
    } else {
      ASSERT_EQ(seen, expectedAfter(current)) << "neither before nor after the import of generation " << next;
      ++before;
    }
    ASSERT_EQ(leftovers(root_, false), std::vector<std::string>{});
    fs::remove(file);
  }
  // The next import, whole, also clears whatever a kill left of a journal
  // that had not yet taken its name.
  const pid_t last = startImport(writeDocument(current + 1));
  ASSERT_GT(last, 0);
  ASSERT_EQ(waitFor(last), 0);
  EXPECT_EQ(dump(), expectedAfter(current + 1));
  EXPECT_EQ(leftovers(root_, true), std::vector<std::string>{});
  std::printf("%d kills: %d found the store as before the import, %d as after (a whole import: %lld us)\n", kKills,
              before, after, static_cast<long long>(std::chrono::duration_cast<std::chrono::microseconds>(whole).count()));
  // Kills spread over the whole import land before, inside and after it; an
  // import all of whose kills landed outside it would test nothing.
  EXPECT_GT(before, 0);
  EXPECT_GT(after, 0);
}

}  // namespace
