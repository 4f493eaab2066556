// The APO object under faults, driven as a host drives it (the module loaded
// at run time, every call through its COM interfaces), one table of cases on
// a registry store of its own each:
//
//   - the settings key deleted and re-created while a stream runs;
//   - the settings key's directory, or the whole hive's, replaced by a file
//     (unreadable to every user, root included);
//   - a value file truncated or garbled on disk;
//   - the capture files' disk full (a file size limit, SIGXFSZ ignored);
//   - a watcher that cannot arm its change notification (the inotify watch
//     limit, injected below);
//   - objects created and released while another streams;
//   - the module's last object released while its worker thread reads a
//     change.
//
// Expected of each: the documented fallback (pass-through with processing
// switched off, or capture stopped), no crash, no hang (every wait here is
// bounded, and a destruction that does not return within 30 s is a hang: the
// documented bound is 10 s), the audio of other objects untouched, and the
// store's good values as they were written. No timing is asserted.
#include <dlfcn.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "apo/testing/module_test_support.h"
#include "platform/registry/registry_store.h"
#include "platform/testing/registry_test_support.h"
#include "settings/settings_store.h"
#include "settings/testing/settings_test_support.h"

namespace {

// While set, inotify_add_watch fails as it does when the user's watch limit
// is reached. The test executable exports this definition, so it also stands
// in for the C library's inside the loaded module.
std::atomic<bool> gRefuseWatches{false};
std::atomic<int> gRefusedWatches{0};

}  // namespace

extern "C" int inotify_add_watch(int fd, const char* name, uint32_t mask) noexcept {
  if (gRefuseWatches.load()) {
    gRefusedWatches.fetch_add(1);
    errno = ENOSPC;
    return -1;
  }
  using Real = int (*)(int, const char*, uint32_t);
  static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "inotify_add_watch"));
  return real(fd, name, mask);
}

namespace velcvx::apo::testing {
namespace {

namespace fs = std::filesystem;
namespace reg = velcvx::platform::registry;
using settings_test::BlobBytes;
using Clock = std::chrono::steady_clock;

constexpr UINT32 kFrames = 480;
constexpr auto kDeadline = std::chrono::seconds(60);
constexpr auto kHangLimit = std::chrono::seconds(30);

// The settings that switch processing on (leveler off, a good blob).
void writeGoodSettings() {
  ASSERT_EQ(settings_test::writeDword(kValueClarivoxEnabled, 1), ERROR_SUCCESS);
  ASSERT_EQ(settings_test::writeDword(kValueAutoVolume, 0), ERROR_SUCCESS);
  ASSERT_EQ(settings_test::writeBinary(kValueClarivoxData, BlobBytes::fromFactorySet(false, -3.0f, 0.0f, 14, 0).bytes()),
            ERROR_SUCCESS);
}

fs::path hiveDir() { return fs::path(reg::storeRoot()) / reg::hiveDirectoryName(reg::Hive::localMachine); }
fs::path settingsKeyDir() {
  fs::path p = hiveDir();
  for (std::u16string_view c : {u"SOFTWARE", u"Velmora", u"Sonarelle", u"Clarivox"}) p /= reg::encodeName(c);
  return p;
}
fs::path valueFile(std::u16string_view name) { return settingsKeyDir() / ("=" + reg::encodeName(name)); }

// A stereo test signal loud enough for the filters to act.
class Signal {
 public:
  std::vector<float> next() {
    std::vector<float> buffer(2 * kFrames);
    for (UINT32 i = 0; i < kFrames; ++i, ++n_) {
      const double t = static_cast<double>(n_) / 48000.0;
      buffer[2 * i] = static_cast<float>(0.4 * std::sin(2 * 3.141592653589793 * 550.0 * t));
      buffer[2 * i + 1] = static_cast<float>(0.3 * std::sin(2 * 3.141592653589793 * 2500.0 * t + 0.3));
    }
    return buffer;
  }

 private:
  uint64_t n_ = 0;
};

enum class Audio { processed, passedThrough };

// One object streaming at 48000 Hz, buffer by buffer.
class Stream {
 public:
  explicit Stream(const LoadedModule& module) : object_(Apo::create(module)), connections_(floatFormat(48000)) {}
  HRESULT start() {
    if (!object_.ok()) return E_FAIL;
    const HRESULT hr = object_.initialize();
    if (FAILED(hr)) return hr;
    return connections_.lock(object_.config.get());
  }
  // Processes the next buffer; the output, and what became of the audio.
  Audio process(std::vector<float>* outputOut = nullptr) {
    const std::vector<float> input = signal_.next();
    Buffers b(kFrames);
    std::copy(input.begin(), input.end(), b.input.begin());
    b.process(object_.rt.get());
    EXPECT_EQ(b.out.u32ValidFrameCount, kFrames);
    for (float y : b.output) {
      EXPECT_TRUE(std::isfinite(y) && std::fabs(y) <= 1.0000007f) << y;
    }
    if (outputOut != nullptr) *outputOut = b.output;
    return b.output == input ? Audio::passedThrough : Audio::processed;
  }
  // Processes buffers until the audio is `wanted`, calling `nudge` (if any)
  // every 20 buffers; false when the deadline passes first.
  bool processUntil(Audio wanted, const std::function<void()>& nudge = {}) {
    const auto deadline = Clock::now() + kDeadline;
    for (int attempt = 0; Clock::now() < deadline; ++attempt) {
      if (nudge && attempt % 20 == 0) nudge();
      if (process() == wanted) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  // Proves the settings watcher follows the store: the switch written off
  // and on again, once each, reaches the stream (a change made before the
  // watcher arms is read when it arms). False when a change did not arrive
  // in time.
  bool watcherFollows() {
    if (settings_test::writeDword(kValueClarivoxEnabled, 0) != ERROR_SUCCESS) return false;
    if (!processUntil(Audio::passedThrough)) return false;
    if (settings_test::writeDword(kValueClarivoxEnabled, 1) != ERROR_SUCCESS) return false;
    return processUntil(Audio::processed);
  }
  // Releases the object on another thread; false when that does not return
  // in time (a hang).
  bool release() {
    auto done = std::async(std::launch::async, [this] { object_ = Apo{}; });
    return done.wait_for(kHangLimit) == std::future_status::ready;
  }

 private:
  Apo object_;
  Connections connections_;
  Signal signal_;
};

// What a new object does with the store as it is now.
Audio newObjectAudio(const LoadedModule& module) {
  Stream s(module);
  EXPECT_EQ(s.start(), S_OK);
  Audio last = Audio::passedThrough;
  for (int i = 0; i < 4; ++i) last = s.process();  // past the engine's first block
  EXPECT_TRUE(s.release()) << "destroying a new object hung";
  return last;
}

void writeFileBytes(const fs::path& p, const std::vector<uint8_t>& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Replaces a store directory by a regular file for as long as it lives.
class DirectoryReplacedByFile {
 public:
  explicit DirectoryReplacedByFile(fs::path dir) : dir_(std::move(dir)), moved_(dir_.string() + ".away") {
    fs::rename(dir_, moved_);
    std::ofstream(dir_) << "not a directory";
  }
  ~DirectoryReplacedByFile() { restore(); }
  void restore() {
    if (restored_) return;
    fs::remove(dir_);
    fs::rename(moved_, dir_);
    restored_ = true;
  }

 private:
  fs::path dir_;
  fs::path moved_;
  bool restored_ = false;
};

// A working directory two levels below `base`, where the capture files are
// looked for ("..\..\cvx_i.raw"), for as long as it lives.
class CaptureFolder {
 public:
  explicit CaptureFolder(const fs::path& base) : dir_(base / "capture"), previous_(fs::current_path()) {
    fs::create_directories(dir_ / "run" / "here");
    fs::current_path(dir_ / "run" / "here");
    std::ofstream(input()) << "stale";
    std::ofstream(output()) << "stale";
  }
  ~CaptureFolder() { fs::current_path(previous_); }
  fs::path input() const { return dir_ / "cvx_i.raw"; }
  fs::path output() const { return dir_ / "cvx_o.raw"; }

 private:
  fs::path dir_;
  fs::path previous_;
};

// A file size limit for this process, SIGXFSZ ignored, for as long as it
// lives: a write that would pass it fails with EFBIG, as on a full disk.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &previous_);
    previousHandler_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = previous_;
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &previous_);
    ::signal(SIGXFSZ, previousHandler_);
  }

 private:
  rlimit previous_{};
  sighandler_t previousHandler_ = SIG_DFL;
};

class ApoFaults : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(module().ok()) << module().error(); }
  void TearDown() override { EXPECT_EQ(module()->DllCanUnloadNow(), S_OK) << "an object or lock was leaked"; }
  static const LoadedModule& module() { return LoadedModule::built(); }
};

TEST_F(ApoFaults, EachFaultFallsBackAndHarmsNothingElse) {
  struct Case {
    const char* fault;
    std::function<void(const LoadedModule&, const fs::path& scratch)> run;
  };
  const Case cases[] = {
      {"settings key deleted and re-created while a stream runs",
       [](const LoadedModule& m, const fs::path&) {
         writeGoodSettings();
         Stream s(m);
         ASSERT_EQ(s.start(), S_OK);
         ASSERT_TRUE(s.watcherFollows());
         ASSERT_EQ(settings_test::deleteSettingsKey(), ERROR_SUCCESS);
         EXPECT_TRUE(s.processUntil(Audio::passedThrough)) << "still processing without its settings";
         EXPECT_EQ(newObjectAudio(m), Audio::passedThrough);
         // Re-created with good values: the watcher arms on the new key within
         // its retry pause and reads what it holds, with no further write.
         writeGoodSettings();
         EXPECT_TRUE(s.processUntil(Audio::processed)) << "the running object never took up the re-created key";
         EXPECT_EQ(newObjectAudio(m), Audio::processed);
         EXPECT_TRUE(s.release()) << "destruction hung";
       }},
      {"settings key's directory replaced by a file",
       [](const LoadedModule& m, const fs::path&) {
         writeGoodSettings();
         Stream s(m);
         ASSERT_EQ(s.start(), S_OK);
         ASSERT_TRUE(s.watcherFollows());
         DirectoryReplacedByFile fault(settingsKeyDir());
         // The running object sees its key go and falls back.
         EXPECT_TRUE(s.processUntil(Audio::passedThrough)) << "still processing without readable settings";
         EXPECT_EQ(newObjectAudio(m), Audio::passedThrough);
         fault.restore();
         EXPECT_TRUE(s.processUntil(Audio::processed)) << "the restored key was not read";
         EXPECT_EQ(newObjectAudio(m), Audio::processed);
         EXPECT_TRUE(s.release());
       }},
      {"the hive's directory replaced by a file",
       [](const LoadedModule& m, const fs::path&) {
         writeGoodSettings();
         Stream s(m);
         ASSERT_EQ(s.start(), S_OK);
         ASSERT_TRUE(s.watcherFollows());
         {
           DirectoryReplacedByFile fault(hiveDir());
           // The running object keeps its last good settings or falls back;
           // either way its audio stays sound (checked in process()).
           for (int i = 0; i < 50; ++i) s.process();
           EXPECT_EQ(newObjectAudio(m), Audio::passedThrough);
         }
         // Moving the hive away and back is no change of the watched key
         // itself: a watcher that read (and fell back) during the fault, or
         // armed on the key while it was away, learns of the restored values
         // from the next write to the key.
         EXPECT_TRUE(s.processUntil(Audio::processed, [] { settings_test::writeDword(kValueClarivoxEnabled, 1); }))
             << "the restored hive was not read";
         EXPECT_EQ(newObjectAudio(m), Audio::processed);
         EXPECT_TRUE(s.release());
       }},
      {"a value file truncated on disk",
       [](const LoadedModule& m, const fs::path&) {
         writeGoodSettings();
         Stream s(m);
         ASSERT_EQ(s.start(), S_OK);
         ASSERT_TRUE(s.processUntil(Audio::processed));
         const fs::path blob = valueFile(u"ClarivoxData");
         const std::vector<uint8_t> good = readFileBytes(blob.string());
         writeFileBytes(blob, std::vector<uint8_t>(good.begin(), good.begin() + static_cast<long>(good.size() / 2)));
         for (int i = 0; i < 20; ++i) s.process();  // sound audio, whichever settings it holds
         EXPECT_EQ(newObjectAudio(m), Audio::passedThrough) << "a truncated blob was taken";
         ATL::CRegKey key;
         ASSERT_EQ(key.Open(HKEY_LOCAL_MACHINE, kSettingsKeyPath, KEY_READ), ERROR_SUCCESS);
         ULONG size = 0;
         EXPECT_EQ(key.QueryBinaryValue(kValueClarivoxData, nullptr, &size), ERROR_BADDB);
         // A proper write replaces the damaged file whole.
         writeGoodSettings();
         EXPECT_TRUE(s.processUntil(Audio::processed));
         EXPECT_EQ(newObjectAudio(m), Audio::processed);
         EXPECT_TRUE(s.release());
       }},
      {"a value file garbled on disk",
       [](const LoadedModule& m, const fs::path&) {
         writeGoodSettings();
         const fs::path blobFile = valueFile(u"ClarivoxData");
         const std::vector<uint8_t> blobBefore = readFileBytes(blobFile.string());
         Stream s(m);
         ASSERT_EQ(s.start(), S_OK);
         ASSERT_TRUE(s.processUntil(Audio::processed));
         const fs::path enabled = valueFile(u"ClarivoxEnabled");
         std::vector<uint8_t> bytes = readFileBytes(enabled.string());
         ASSERT_GT(bytes.size(), 8u);
         bytes[bytes.size() - 6] ^= 0x01;  // the data word: 1 becomes 0, the checksum no longer agrees
         writeFileBytes(enabled, bytes);
         for (int i = 0; i < 20; ++i) s.process();
         EXPECT_EQ(newObjectAudio(m), Audio::passedThrough) << "a garbled switch was taken";
         // Reading never writes: the other values are as they were written.
         EXPECT_EQ(readFileBytes(blobFile.string()), blobBefore);
         writeGoodSettings();
         EXPECT_TRUE(s.processUntil(Audio::processed));
         EXPECT_TRUE(s.release());
       }},
      {"the capture files' disk full",
       [](const LoadedModule& m, const fs::path& scratch) {
         writeGoodSettings();
         ASSERT_EQ(settings_test::writeDword(kValueLog, 1), ERROR_SUCCESS);
         CaptureFolder capture(scratch);
         Stream capturing(m);
         ASSERT_EQ(capturing.start(), S_OK);
         ASSERT_EQ(settings_test::writeDword(kValueLog, 0), ERROR_SUCCESS);
         Stream plain(m);
         ASSERT_EQ(plain.start(), S_OK);
         constexpr rlim_t kLimit = 16 * 1024;  // about four buffers
         {
           FileSizeLimit full(kLimit);
           for (int i = 0; i < 40; ++i) {
             SCOPED_TRACE(i);
             std::vector<float> a;
             std::vector<float> b;
             capturing.process(&a);
             plain.process(&b);
             ASSERT_EQ(a, b) << "a failing capture changed the audio";
           }
         }
         EXPECT_LE(fs::file_size(capture.input()), kLimit);
         EXPECT_LE(fs::file_size(capture.output()), kLimit);
         EXPECT_GT(fs::file_size(capture.input()), 0u) << "the capture never ran";
         EXPECT_TRUE(capturing.release());
         EXPECT_TRUE(plain.release());
       }},
      {"a watcher that cannot arm its notification",
       [](const LoadedModule& m, const fs::path&) {
         writeGoodSettings();
         gRefusedWatches = 0;
         gRefuseWatches = true;
         Stream s(m);
         EXPECT_EQ(s.start(), S_OK) << "a notification that cannot be armed must not stop the object";
         // The settings read at Initialize are in force; the watcher retries.
         EXPECT_TRUE(s.processUntil(Audio::processed));
         const auto deadline = Clock::now() + kDeadline;
         while (gRefusedWatches.load() < 2 && Clock::now() < deadline) s.process();
         EXPECT_GE(gRefusedWatches.load(), 2) << "the watcher did not retry";
         gRefuseWatches = false;
         // Once it can arm again, changes reach the stream (this one, made
         // while it could not arm, is read when it arms).
         ASSERT_EQ(settings_test::writeDword(kValueClarivoxEnabled, 0), ERROR_SUCCESS);
         EXPECT_TRUE(s.processUntil(Audio::passedThrough));
         gRefuseWatches = true;
         EXPECT_TRUE(s.release()) << "destruction hung while the watcher could not arm";
         gRefuseWatches = false;
       }},
      {"objects created and released while another streams",
       [](const LoadedModule& m, const fs::path&) {
         writeGoodSettings();
         constexpr int kBuffers = 300;
         std::vector<std::vector<float>> expected(kBuffers);
         {
           Stream reference(m);
           ASSERT_EQ(reference.start(), S_OK);
           for (auto& out : expected) reference.process(&out);
           EXPECT_TRUE(reference.release());
         }
         Stream s(m);
         ASSERT_EQ(s.start(), S_OK);
         std::atomic<bool> streaming{true};
         std::vector<std::vector<float>> got(kBuffers);
         std::thread realTime([&] {
           for (auto& out : got) s.process(&out);
           streaming = false;
         });
         int churned = 0;
         while (streaming.load() || churned < 4) {
           Stream other(m);
           EXPECT_EQ(other.start(), S_OK);
           other.process();
           EXPECT_TRUE(other.release());
           ++churned;
         }
         realTime.join();
         for (int i = 0; i < kBuffers; ++i) {
           ASSERT_EQ(got[static_cast<size_t>(i)], expected[static_cast<size_t>(i)]) << "buffer " << i;
         }
         EXPECT_TRUE(s.release());
       }},
      {"the module's last object released on the worker thread's heels",
       [](const LoadedModule& m, const fs::path&) {
         writeGoodSettings();
         for (int i = 0; i < 20; ++i) {
           SCOPED_TRACE(i);
           Stream s(m);
           ASSERT_EQ(s.start(), S_OK);
           s.process();
           // Wakes the worker, which then reads the settings while the last
           // reference goes.
           settings_test::writeDword(kValueAutoVolume, static_cast<DWORD>(i % 2));
           if (i % 3 == 1) std::this_thread::yield();
           ASSERT_TRUE(s.release()) << "destruction hung";
           EXPECT_EQ(m->DllCanUnloadNow(), S_OK);
         }
       }},
  };
  // VELCVX_FAULT_CASE=TEXT runs only the cases whose name holds TEXT.
  const char* only = std::getenv("VELCVX_FAULT_CASE");
  for (const Case& c : cases) {
    if (only != nullptr && std::string(c.fault).find(only) == std::string::npos) continue;
    SCOPED_TRACE(c.fault);
    velcvx::platform::registry_test::TempRegistryRoot store;
    c.run(module(), store.base());
  }
}

// A change made between Initialize's reading of the settings and the
// watcher's first arming (here the key deleted at once) is read when the
// watcher arms or finds the key missing; the key written again is taken up
// with no further write.
TEST_F(ApoFaults, KeyDeletedRightAfterInitializeFallsBack) {
  velcvx::platform::registry_test::TempRegistryRoot store;
  writeGoodSettings();
  Stream s(module());
  ASSERT_EQ(s.start(), S_OK);
  ASSERT_EQ(settings_test::deleteSettingsKey(), ERROR_SUCCESS);
  EXPECT_TRUE(s.processUntil(Audio::passedThrough));
  writeGoodSettings();  // re-created before the watcher arms on it
  EXPECT_TRUE(s.processUntil(Audio::processed));
  EXPECT_TRUE(s.release());
}

// The settings key replaced once while a stream runs, as importing a .reg
// file that deletes it and writes it again does (or `cvx reg delete --tree`
// then `cvx settings reset`), and no write after: the stream follows the new
// key's values. Here the old key had processing off and the new one has it
// on, so only a watcher that reads the new key can make the audio processed.
TEST_F(ApoFaults, KeyReplacedWhileStreamingIsFollowed) {
  velcvx::platform::registry_test::TempRegistryRoot store;
  writeGoodSettings();
  ASSERT_EQ(settings_test::writeDword(kValueClarivoxEnabled, 0), ERROR_SUCCESS);
  Stream s(module());
  ASSERT_EQ(s.start(), S_OK);
  ASSERT_TRUE(s.processUntil(Audio::passedThrough));
  ASSERT_EQ(settings_test::deleteSettingsKey(), ERROR_SUCCESS);
  writeGoodSettings();
  EXPECT_TRUE(s.processUntil(Audio::processed)) << "the replaced key's values were not taken up";
  EXPECT_EQ(newObjectAudio(module()), Audio::processed);
  EXPECT_TRUE(s.release());
}

// A watcher pass with nothing changed must never let the real-time thread
// pass a buffer through unprocessed in the middle of processed audio (a
// discontinuity): the pass publishes the processing switch once, at its end.
TEST_F(ApoFaults, AnUnchangedSettingsPassNeverPassesABufferThrough) {
  velcvx::platform::registry_test::TempRegistryRoot store;
  writeGoodSettings();
  Stream s(module());
  ASSERT_EQ(s.start(), S_OK);
  ASSERT_TRUE(s.watcherFollows());
  std::atomic<bool> writing{true};
  std::thread writer([&] {
    for (int i = 0; i < 400; ++i) {
      settings_test::writeDword(kValueAutoVolume, 0);  // the same value again: a pass, no change
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    writing = false;
  });
  int passedThrough = 0;
  while (writing.load()) passedThrough += s.process() == Audio::passedThrough ? 1 : 0;
  writer.join();
  EXPECT_EQ(passedThrough, 0);
  EXPECT_TRUE(s.release());
}

}  // namespace
}  // namespace velcvx::apo::testing
