// The module's audio path is real-time safe: after LockForProcess, every
// APOProcess call on the streaming thread, including the ones that apply a
// configuration change the settings watcher brought in, makes no heap
// allocation, no system call and takes no lock but the object's configLock,
// as often as the design takes it: once per processed buffer for the
// frame-count check and once more in the buffer that applies a pending
// change. The capture files are the one exception: with "Log" on, each
// processed buffer makes exactly its two capture writes.
//
// This executable links the probe (realtime_probe.h), which interposes the
// allocator, the pthread locks and the system-call wrappers of the whole
// process, the loaded module included; each APOProcess call runs armed.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tools/host/apo_host.h"
#include "tools/host/default_settings.h"
#include "tools/testing/realtime_probe.h"

namespace velcvx::tools {
namespace {

const std::string kModulePath = VELCVX_MODULE_PATH;
constexpr UINT32 kPeriod = 480;
constexpr size_t kSamples = 2 * kPeriod;

// What the probe saw during one call, as text for a failure message.
std::string describeEvents() {
  std::string text;
  for (int i = 0; i < probe::kept(); ++i) {
    const probe::Event& e = probe::event(i);
    text += std::string("  ") + e.name;
    if (e.object != nullptr) text += " @" + std::to_string(reinterpret_cast<uintptr_t>(e.object));
    if (e.fd >= 0) text += " fd " + std::to_string(e.fd);
    if (e.bytes != 0) text += " " + std::to_string(e.bytes) + " bytes";
    text += "\n";
  }
  if (probe::total() > probe::kept()) text += "  ... " + std::to_string(probe::total()) + " in all\n";
  return text;
}

// Two tones and noise, never a whole period of zeros; `period` picks the
// stretch of the signal.
void fillPeriod(std::vector<float>& buffer, int64_t period) {
  uint32_t noise = 0x9E3779B9u ^ static_cast<uint32_t>(period * 2654435761u);
  for (size_t i = 0; i < kPeriod; ++i) {
    const double t = static_cast<double>(period * kPeriod + static_cast<int64_t>(i)) / 48000.0;
    noise ^= noise << 13;
    noise ^= noise >> 17;
    noise ^= noise << 5;
    const double n = (static_cast<double>(noise) / 4294967296.0 - 0.5) * 0.1;
    buffer[2 * i] = static_cast<float>(0.4 * std::sin(2.0 * M_PI * 544.0 * t) + n);
    buffer[2 * i + 1] = static_cast<float>(0.3 * std::sin(2.0 * M_PI * 2525.0 * t) - n);
  }
}

LSTATUS writeValue(const WCHAR* name, DWORD type, const void* data, size_t size) {
  HKEY key = nullptr;
  LSTATUS status = RegCreateKeyExW(HKEY_LOCAL_MACHINE, kSettingsKeyPath, 0, nullptr, 0, KEY_WRITE,
                                   nullptr, &key, nullptr);
  if (status != ERROR_SUCCESS) return status;
  status = RegSetValueExW(key, name, 0, type, static_cast<const BYTE*>(data), static_cast<DWORD>(size));
  const LSTATUS closed = RegCloseKey(key);
  return status != ERROR_SUCCESS ? status : closed;
}

LSTATUS writeDword(const WCHAR* name, DWORD value) {
  return writeValue(name, REG_DWORD, &value, sizeof value);
}

// The built-in coefficient blob with other header gains (still a good blob).
std::vector<uint8_t> blobWithGains(float inputDb, float outputDb) {
  std::vector<uint8_t> blob = builtinCoefficientBlob();
  std::memcpy(blob.data(), &inputDb, sizeof inputDb);
  std::memcpy(blob.data() + 4, &outputDb, sizeof outputDb);
  return blob;
}

// One host period for a direct APOProcess call: the host library opened
// the stream; the call itself is made here so that only it runs armed.
struct Period {
  std::vector<float> input = std::vector<float>(kSamples);
  std::vector<float> output = std::vector<float>(kSamples);
  APO_CONNECTION_PROPERTY in{};
  APO_CONNECTION_PROPERTY out{};

  // Runs the period through `rt` with the probe armed; the probe's log holds
  // what the call did.
  void processArmed(IAudioProcessingObjectRT* rt) {
    in = {reinterpret_cast<UINT_PTR>(input.data()), kPeriod, BUFFER_VALID,
          APO_CONNECTION_PROPERTY_SIGNATURE};
    out = {reinterpret_cast<UINT_PTR>(output.data()), 0, BUFFER_INVALID,
           APO_CONNECTION_PROPERTY_SIGNATURE};
    APO_CONNECTION_PROPERTY* inputs[] = {&in};
    APO_CONNECTION_PROPERTY* outputs[] = {&out};
    probe::reset();
    probe::arm();
    rt->APOProcess(1, inputs, 1, outputs);
    probe::disarm();
  }

  bool passedThrough() const {
    return std::memcmp(input.data(), output.data(), kSamples * sizeof(float)) == 0;
  }
};

// The mutex addresses of the probe's lock events, in order, and whether
// every acquisition was released again in the same call.
struct LockPattern {
  std::vector<const void*> acquired;
  bool balanced = true;
};

LockPattern lockPattern() {
  LockPattern pattern;
  std::vector<const void*> held;
  for (int i = 0; i < probe::kept(); ++i) {
    const probe::Event& e = probe::event(i);
    if (e.kind == probe::Kind::mutexLock) {
      pattern.acquired.push_back(e.object);
      held.push_back(e.object);
    } else if (e.kind == probe::Kind::mutexUnlock) {
      if (held.empty() || held.back() != e.object) pattern.balanced = false;
      if (!held.empty()) held.pop_back();
    }
  }
  if (!held.empty()) pattern.balanced = false;
  return pattern;
}

class RealtimeSafetyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string problem;
    ASSERT_TRUE(store_.createTemporary(problem)) << problem;
    ASSERT_EQ(writeDefaultSettings(1), ERROR_SUCCESS);
  }

  void loadModule() {
    HostError error;
    ASSERT_TRUE(module_.load(kModulePath, error)) << error.message();
    ASSERT_TRUE(module_.registerServer(kVelCvxApoClsid, error)) << error.message();
  }

  void openStream() {
    HostError error;
    StreamOptions options;
    options.periodFrames = kPeriod;
    ASSERT_TRUE(stream_.open(module_, kVelCvxApoClsid, options, error)) << error.message();
  }

  void TearDown() override {
    HostError error;
    EXPECT_TRUE(stream_.close(error)) << error.message();
    EXPECT_TRUE(module_.unload(error)) << error.message();
  }

  ScopedRegistryStore store_;
  ApoModule module_;
  ApoStream stream_;
};

// The probe sees what the module does: an allocation and a lock inside the
// module, and system calls. Without this the other tests could pass with an
// interposition that never took effect.
TEST_F(RealtimeSafetyTest, TheProbeSeesTheModulesCalls) {
  ASSERT_NO_FATAL_FAILURE(loadModule());
  ASSERT_NO_FATAL_FAILURE(openStream());

  // The registration record is allocated by the module (CoTaskMemAlloc).
  APO_REG_PROPERTIES* record = nullptr;
  probe::reset();
  probe::arm();
  const HRESULT hr = stream_.processingObject()->GetRegistrationProperties(&record);
  probe::disarm();
  ASSERT_EQ(hr, S_OK);
  EXPECT_GE(probe::count(probe::Kind::allocation), 1) << describeEvents();
  CoTaskMemFree(record);

  // A processed buffer takes the module's configLock.
  Period period;
  for (int n = 0; n < 2; ++n) {
    fillPeriod(period.input, n);
    period.processArmed(stream_.realTime());
  }
  EXPECT_EQ(probe::count(probe::Kind::mutexLock), 1) << describeEvents();

  // The system-call wrappers and the other primitives.
  std::mutex mutex;
  char byte = 0;
  probe::reset();
  probe::arm();
  { std::lock_guard<std::mutex> lock(mutex); }
  (void)!write(-1, &byte, 1);
  usleep(0);
  std::this_thread::yield();
  probe::disarm();
  EXPECT_EQ(probe::count(probe::Kind::mutexLock), 1) << describeEvents();
  EXPECT_EQ(probe::count(probe::Kind::systemCall), 3) << describeEvents();
}

// Streaming with configuration changes: the streaming thread runs periods
// without a pause while the control thread toggles the automatic level
// control and writes a new coefficient blob, then waits until the streaming
// thread has seen the change applied (the buffer that takes configLock a
// second time) and a stretch of buffers after it. Every buffer is checked.
TEST_F(RealtimeSafetyTest, StreamingWithSettingsChangesStaysRealtimeSafe) {
  ASSERT_NO_FATAL_FAILURE(loadModule());
  ASSERT_NO_FATAL_FAILURE(openStream());
  IAudioProcessingObjectRT* rt = stream_.realTime();

  constexpr int kChanges = 8;
  constexpr int64_t kBuffersAfterEachChange = 200;
  constexpr int64_t kMinimumBuffers = 5000;

  std::atomic<bool> stop{false};
  std::atomic<int64_t> buffers{0};
  std::atomic<int> applies{0};
  std::atomic<int64_t> lastApplyBuffer{0};
  std::vector<std::string> failures;  // written by the streaming thread only
  int64_t processed = 0;
  int64_t passedThrough = 0;

  std::thread streaming([&] {
    Period period;
    const void* configLock = nullptr;
    while (!stop.load() || buffers.load() < kMinimumBuffers) {
      const int64_t n = buffers.load();
      fillPeriod(period.input, n);
      period.processArmed(rt);
      const LockPattern locks = lockPattern();
      const int others = probe::total() - probe::count(probe::Kind::mutexLock) -
                         probe::count(probe::Kind::mutexUnlock);
      bool good = others == 0 && locks.balanced && locks.acquired.size() <= 2 &&
                  period.out.u32ValidFrameCount == kPeriod && period.out.u32BufferFlags == BUFFER_VALID;
      for (const void* mutex : locks.acquired) {
        if (configLock == nullptr) configLock = mutex;
        good = good && mutex == configLock;
      }
      // A buffer that takes no lock was passed through (processing switched
      // off for a moment while the watcher reads the switch); one that takes
      // it was processed.
      good = good && (locks.acquired.empty() == period.passedThrough());
      if (!good && failures.size() < 5) {
        failures.push_back("buffer " + std::to_string(n) + ": " +
                           std::to_string(locks.acquired.size()) + " locks, " +
                           (period.passedThrough() ? "passed through" : "processed") + "\n" +
                           describeEvents());
      }
      if (locks.acquired.empty()) {
        ++passedThrough;
      } else {
        ++processed;
      }
      // The first buffer applies the change Initialize left pending (its
      // reading of the level-control switch); the others, the watcher's.
      if (n == 0 && locks.acquired.size() != 2 && failures.size() < 5) {
        failures.push_back("the first buffer did not apply the pending configuration\n" +
                           describeEvents());
      }
      if (n != 0 && locks.acquired.size() == 2) {
        lastApplyBuffer.store(n);
        applies.fetch_add(1);
      }
      buffers.fetch_add(1);
    }
  });

  // A change is written again now and then until it shows: one written
  // while the watcher is still reading the previous one is only seen with
  // the next notification.
  bool allApplied = true;
  for (int change = 0; change < kChanges && allApplied; ++change) {
    const DWORD autoVolume = change % 2 == 0 ? 0 : 1;
    const std::vector<uint8_t> blob =
        change % 2 == 0 ? blobWithGains(1.5f, -2.0f) : blobWithGains(kBuiltinBlobInputGainDb,
                                                                     kBuiltinBlobOutputGainDb);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool applied = false;
    for (int attempt = 0; !applied && std::chrono::steady_clock::now() < deadline; ++attempt) {
      if (attempt % 50 == 0) {
        const LSTATUS written =
            writeValue(WSTR("ClarivoxData"), REG_BINARY, blob.data(), blob.size());
        EXPECT_EQ(written, ERROR_SUCCESS);
        EXPECT_EQ(writeDword(WSTR("AutoVolumeAdjustmentEnabled"), autoVolume), ERROR_SUCCESS);
        if (written != ERROR_SUCCESS) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      applied = applies.load() > change;
    }
    EXPECT_TRUE(applied) << "change " << change << " was not applied";
    allApplied = applied;
    // Buffers after the apply run with the new configuration.
    while (allApplied && buffers.load() < lastApplyBuffer.load() + kBuffersAfterEachChange) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  stop.store(true);
  streaming.join();

  for (const std::string& failure : failures) ADD_FAILURE() << failure;
  EXPECT_TRUE(failures.empty());
  EXPECT_EQ(applies.load(), kChanges) << "one apply per change, none without one";
  EXPECT_GE(buffers.load(), kMinimumBuffers);
  EXPECT_GT(processed, buffers.load() / 2);
  RecordProperty("buffers", std::to_string(buffers.load()));
  RecordProperty("passed_through", std::to_string(passedThrough));
}

// Capture on: each processed buffer writes its input to the input capture
// file and its output to the output capture file, one write each, and does
// nothing else beyond a processed buffer without capture except the file
// layer's handle lookups (one lock of its handle table per write). The
// files then hold exactly the inputs and the outputs.
TEST_F(RealtimeSafetyTest, CaptureWritesExactlyTheTwoCaptureFiles) {
  namespace fs = std::filesystem;
  const fs::path base = fs::path(store_.root()).parent_path() / "capture";
  fs::create_directories(base / "a" / "b");
  std::ofstream(base / "cvx_i.raw").put('x');
  std::ofstream(base / "cvx_o.raw").put('x');
  ASSERT_EQ(writeDword(WSTR("Log"), 1), ERROR_SUCCESS);
  ASSERT_NO_FATAL_FAILURE(loadModule());
  const fs::path previous = fs::current_path();
  fs::current_path(base / "a" / "b");
  openStream();  // the capture files are opened when the object is created
  fs::current_path(previous);
  ASSERT_TRUE(stream_.isOpen());

  constexpr int kBuffers = 1000;
  constexpr size_t kBytes = kSamples * sizeof(float);
  std::vector<float> inputs;
  std::vector<float> outputs;
  Period period;
  int failures = 0;
  int inputFd = -1;
  int outputFd = -1;
  for (int n = 0; n < kBuffers && failures < 5; ++n) {
    fillPeriod(period.input, n);
    period.processArmed(stream_.realTime());
    std::vector<const probe::Event*> writes;
    int unexpected = 0;
    for (int i = 0; i < probe::kept(); ++i) {
      const probe::Event& e = probe::event(i);
      if (e.kind == probe::Kind::systemCall && std::strcmp(e.name, "write") == 0) {
        writes.push_back(&e);
      } else if (e.kind != probe::Kind::mutexLock && e.kind != probe::Kind::mutexUnlock) {
        ++unexpected;
      }
    }
    const LockPattern locks = lockPattern();
    // The first buffer also applies the configuration Initialize left
    // pending: configLock once more.
    const size_t configLocks = n == 0 ? 2 : 1;
    bool good = unexpected == 0 && probe::total() == probe::kept() && writes.size() == 2 &&
                locks.balanced && locks.acquired.size() == configLocks + 2 &&
                !period.passedThrough();
    if (good) {
      if (inputFd < 0) {
        inputFd = writes[0]->fd;
        outputFd = writes[1]->fd;
      }
      // configLock first (the frame-count check, then the apply), then the
      // file layer's handle table once per capture write.
      const void* handleTable = locks.acquired[configLocks];
      good = writes[0]->fd == inputFd && writes[1]->fd == outputFd && inputFd != outputFd &&
             writes[0]->bytes == kBytes && writes[1]->bytes == kBytes &&
             locks.acquired[configLocks + 1] == handleTable && locks.acquired[0] != handleTable &&
             (configLocks == 1 || locks.acquired[1] == locks.acquired[0]);
    }
    if (!good) {
      ++failures;
      ADD_FAILURE() << "buffer " << n << ":\n" << describeEvents();
    }
    inputs.insert(inputs.end(), period.input.begin(), period.input.end());
    outputs.insert(outputs.end(), period.output.begin(), period.output.end());
  }
  HostError error;
  ASSERT_TRUE(stream_.close(error)) << error.message();

  auto contents = [](const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    return bytes;
  };
  const std::vector<char> inputCapture = contents(base / "cvx_i.raw");
  const std::vector<char> outputCapture = contents(base / "cvx_o.raw");
  ASSERT_EQ(inputCapture.size(), inputs.size() * sizeof(float));
  ASSERT_EQ(outputCapture.size(), outputs.size() * sizeof(float));
  EXPECT_EQ(std::memcmp(inputCapture.data(), inputs.data(), inputCapture.size()), 0);
  EXPECT_EQ(std::memcmp(outputCapture.data(), outputs.data(), outputCapture.size()), 0);
}

}  // namespace
}  // namespace velcvx::tools
