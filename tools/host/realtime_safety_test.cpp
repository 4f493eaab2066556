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
// process, the loaded module included; each APOProcess call runs armed, on
// a watched thread (realtime_watch.h) whose every system call the kernel
// reports while it is armed, and within a bound of thread CPU time that a
// lock spinning on another thread's work would exceed. The one lock's own
// futex, when the watcher holds it a moment, is that lock's cost and no
// fault; any other system call is.
//
// Every path the audio thread can take is driven: period sizes from 1 to
// 1024 frames (each change re-initialises the engine on this thread), a
// relock at the other rate, silent buffers, pass-through with the effect
// switched off, the level-control switch and a new tuning mid-stream, and
// capture on. Each call's CPU time is also judged against the stream's own
// calls of its size (probe::CpuJudge): a lock spinning in user space makes
// no system call, but a call far heavier than its kind.
//
// The proof is itself proved: a planted build of the module runs a fault
// as the first statement of APOProcess (engine/testing/planted_faults.h),
// and for each fault of the table this test reruns itself with that module
// and must fail, with a message naming the fault, within its own limit.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/testing/planted_faults.h"
#include "engine/testing/realtime_probe.h"
#include "engine/testing/realtime_watch.h"
#include "tools/host/apo_host.h"
#include "tools/host/default_settings.h"
#include "tools/host/host_media_type.h"

namespace velcvx::tools {
namespace {

// The built module, or in a rerun the planted one.
const std::string kModulePath = probe::moduleUnderTest(VELCVX_MODULE_PATH);
constexpr UINT32 kPeriod = 480;
constexpr size_t kSamples = 2 * kPeriod;

using probe::describeEvents;
using namespace std::chrono_literals;

// The most any call may cost in thread CPU time; the heaviest, a
// re-initialisation at 1024 frames, takes well under a millisecond.
constexpr double kCpuBoundSeconds = 0.05;
// How long a job on the watched thread may take before the test gives up.
constexpr auto kJobTimeout = 120s;

constexpr UINT32 kMaxFrames = 1024;

// Two tones and noise, never a whole period of zeros; `period` picks the
// stretch of the signal.
void fillPeriod(std::vector<float>& buffer, int64_t period, UINT32 frames = kPeriod) {
  uint32_t noise = 0x9E3779B9u ^ static_cast<uint32_t>(period * 2654435761u);
  for (size_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(period * frames + static_cast<int64_t>(i)) / 48000.0;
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
  std::vector<float> input = std::vector<float>(2 * kMaxFrames);
  std::vector<float> output = std::vector<float>(2 * kMaxFrames);
  APO_CONNECTION_PROPERTY in{};
  APO_CONNECTION_PROPERTY out{};
  UINT32 frames = kPeriod;
  double cpuSeconds = 0.0;  // the call's thread CPU time

  // Runs `frames` frames through `rt` with the probe armed, the input
  // flagged `flags`; the probe's log holds what the call did.
  void processArmed(IAudioProcessingObjectRT* rt, UINT32 frameCount = kPeriod,
                    APO_BUFFER_FLAGS flags = BUFFER_VALID) {
    frames = frameCount;
    in = {reinterpret_cast<UINT_PTR>(input.data()), frames, flags, APO_CONNECTION_PROPERTY_SIGNATURE};
    out = {reinterpret_cast<UINT_PTR>(output.data()), 0, BUFFER_INVALID,
           APO_CONNECTION_PROPERTY_SIGNATURE};
    APO_CONNECTION_PROPERTY* inputs[] = {&in};
    APO_CONNECTION_PROPERTY* outputs[] = {&out};
    cpuSeconds = probe::armedCall([&] { rt->APOProcess(1, inputs, 1, outputs); });
  }

  bool passedThrough() const {
    return std::memcmp(input.data(), output.data(), 2 * frames * sizeof(float)) == 0;
  }

  // The judge's verdict on the call (empty when it did nothing it may not):
  // at most `maxLocks` holdings of `configLock` (learnt from the call when
  // still null), and no other lock, heap use or system call.
  std::string faults(const void*& configLock, size_t maxLocks = 2) const {
    for (int i = 0; i < probe::kept() && configLock == nullptr; ++i) {
      if (probe::event(i).kind == probe::Kind::mutexLock) configLock = probe::event(i).object;
    }
    probe::Allowance allowance;
    if (configLock != nullptr) allowance.locks.push_back(configLock);
    allowance.maxLocks = maxLocks;
    allowance.cpuBoundSeconds = kCpuBoundSeconds;
    return probe::faults(allowance, cpuSeconds);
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

// The kernel's records of the armed call, less the futex calls on a mutex
// the call took: another thread waiting for that lock makes its unlock wake
// it, which is the named lock's own cost (the judge allows it too).
int kernelCallsBesidesItsLocks(const LockPattern& locks) {
  int calls = 0;
  for (int i = 0; i < probe::kept(); ++i) {
    const probe::Event& e = probe::event(i);
    if (e.kind != probe::Kind::kernelCall) continue;
    const bool onItsLock = e.number == SYS_futex &&
                           std::any_of(locks.acquired.begin(), locks.acquired.end(), [&e](const void* mutex) {
                             return reinterpret_cast<uintptr_t>(mutex) == e.argument;
                           });
    if (!onItsLock) ++calls;
  }
  return calls;
}

class RealtimeSafetyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string problem;
    ASSERT_TRUE(store_.createTemporary(problem)) << problem;
    ASSERT_EQ(writeDefaultSettings(1), ERROR_SUCCESS);
    ASSERT_TRUE(audio_.ok()) << audio_.problem();
  }

  void loadModule() {
    HostError error;
    ASSERT_TRUE(module_.load(kModulePath, error)) << error.message();
    ASSERT_TRUE(module_.registerServer(kVelCvxApoClsid, error)) << error.message();
  }

  void openStream(UINT32 maxFrames = kPeriod) {
    HostError error;
    StreamOptions options;
    options.periodFrames = maxFrames;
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
  probe::WatchedThread audio_;  // the stream's real-time thread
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

  // On the audio thread the kernel reports the calls no wrapper sees, and
  // a processed buffer makes none.
  int kernelCalls = 0;
  int bufferKernelCalls = -1;
  std::string problem;
  ASSERT_TRUE(audio_.run(
      [&] {
        probe::armedCall([] { (void)!getpid(); });
        kernelCalls = probe::count(probe::Kind::kernelCall);
        fillPeriod(period.input, 2);
        period.processArmed(stream_.realTime());
        bufferKernelCalls = kernelCallsBesidesItsLocks(lockPattern());
      },
      kJobTimeout, problem))
      << problem;
  EXPECT_EQ(kernelCalls, 1);
  EXPECT_EQ(bufferKernelCalls, 0);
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
  std::atomic<bool> gaveUp{false};    // five buffers failed: the stream ends
  probe::CpuJudge judge;              // written by the streaming thread only
  int64_t processed = 0;
  int64_t passedThrough = 0;
  int64_t contendedBuffers = 0;  // buffers that waited for configLock

  audio_.start([&] {
    Period period;
    const void* configLock = nullptr;
    while ((!stop.load() || buffers.load() < kMinimumBuffers) && !gaveUp.load()) {
      const int64_t n = buffers.load();
      fillPeriod(period.input, n);
      period.processArmed(rt);
      judge.add(n, "APOProcess", kPeriod, 48000.0, period.cpuSeconds);
      const std::string faults = period.faults(configLock);
      if (!faults.empty() && failures.size() < 5) {
        failures.push_back("buffer " + std::to_string(n) + ":\n" + faults + describeEvents());
      }
      const LockPattern locks = lockPattern();
      // The kernel's records were judged above (a futex on configLock,
      // contended, is that lock's own cost).
      const int contended = probe::count(probe::Kind::kernelCall);
      contendedBuffers += contended > 0 ? 1 : 0;
      const int others = probe::total() - probe::count(probe::Kind::mutexLock) -
                         probe::count(probe::Kind::mutexUnlock) - contended;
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
      if (failures.size() >= 5) gaveUp.store(true);
      buffers.fetch_add(1);
    }
  });

  // The first buffer applies what Initialize left pending. A change the
  // watcher reads before that buffer runs is applied with it, in one apply
  // that counts for neither: the changes start once it has run.
  const auto firstDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (buffers.load() == 0 && !gaveUp.load() && std::chrono::steady_clock::now() < firstDeadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  bool allApplied = buffers.load() > 0;
  EXPECT_TRUE(allApplied) << "the streaming thread ran no buffer within 60 s";

  // A change is written again now and then until it shows: one written
  // while the watcher is still reading the previous one is only seen with
  // the next notification.
  for (int change = 0; change < kChanges && allApplied && !gaveUp.load(); ++change) {
    const DWORD autoVolume = change % 2 == 0 ? 0 : 1;
    const std::vector<uint8_t> blob =
        change % 2 == 0 ? blobWithGains(1.5f, -2.0f) : blobWithGains(kBuiltinBlobInputGainDb,
                                                                     kBuiltinBlobOutputGainDb);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool applied = false;
    for (int attempt = 0; !applied && !gaveUp.load() && std::chrono::steady_clock::now() < deadline; ++attempt) {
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
    // Buffers after the apply run with the new configuration (an apply in
    // every buffer, which a fault could make, must not keep this waiting).
    const auto afterDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (allApplied && !gaveUp.load() && buffers.load() < lastApplyBuffer.load() + kBuffersAfterEachChange &&
           std::chrono::steady_clock::now() < afterDeadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_GE(buffers.load(), lastApplyBuffer.load() + kBuffersAfterEachChange)
        << "the stream did not run " << kBuffersAfterEachChange << " buffers past change " << change;
  }
  stop.store(true);
  std::string problem;
  ASSERT_TRUE(audio_.finish(kJobTimeout, problem)) << problem;

  for (const std::string& failure : failures) ADD_FAILURE() << failure;
  EXPECT_TRUE(failures.empty());
  const std::string heavy = judge.verdict();
  EXPECT_TRUE(heavy.empty()) << "calls far heavier than the stream's own:\n" << heavy;
  EXPECT_EQ(applies.load(), kChanges) << "one apply per change, none without one";
  EXPECT_GE(buffers.load(), kMinimumBuffers);
  EXPECT_GT(processed, buffers.load() / 2);
  RecordProperty("buffers", std::to_string(buffers.load()));
  RecordProperty("passed_through", std::to_string(passedThrough));
  RecordProperty("waited_for_config_lock", std::to_string(contendedBuffers));
}

// Every path of the audio thread, each buffer judged: period sizes from 1
// to 1024 frames changing every few buffers (each change re-initialises the
// engine inside APOProcess), silent buffers among them, pass-through while
// the effect is switched off and processing again when it is back on, the
// level-control switch with a new tuning applied mid-stream, then a relock
// of the same object at 44100 Hz and all of it again at that rate.
TEST_F(RealtimeSafetyTest, EveryPathOfTheAudioThreadStaysRealtimeSafe) {
  ASSERT_NO_FATAL_FAILURE(loadModule());
  ASSERT_NO_FATAL_FAILURE(openStream(kMaxFrames));
  IAudioProcessingObjectRT* rt = stream_.realTime();

  constexpr UINT32 kSizes[] = {480, 1024, 1, 441, 512, 1023, 64, 960, 2, 1000};
  constexpr int64_t kBuffersPerSize = 7;
  struct Seen {
    int64_t processed = 0;
    int64_t passedThrough = 0;
    int64_t silent = 0;           // silent input, flagged silent
    int64_t silentProcessed = 0;  // silent input carrying the engine's held sound
    int64_t applies = 0;
    int64_t sizeChanges = 0;
  };
  Period period;
  const void* configLock = nullptr;
  std::vector<std::string> failures;
  std::atomic<int64_t> buffers{0};
  Seen seen;
  std::atomic<int64_t> passedThrough{0};
  std::atomic<int64_t> processed{0};
  std::atomic<int64_t> applies{0};
  double maxCpuSeconds = 0.0;
  UINT32 lastFrames = 0;
  double rate = 48000.0;
  probe::CpuJudge judge;
  std::atomic<bool> gaveUp{false};  // five buffers failed: every stream ends

  // One buffer on the audio thread, judged.
  auto oneBuffer = [&] {
    const int64_t n = buffers.load();
    const UINT32 frames = kSizes[(n / kBuffersPerSize) % std::size(kSizes)];
    // Ten silent buffers in every forty: the first of them still carry the
    // sound the engine holds (processed, flagged valid), the later ones are
    // flagged silent.
    const bool silent = n % 40 >= 30;
    if (silent) {
      std::fill(period.input.begin(), period.input.end(), 0.0f);
    } else {
      fillPeriod(period.input, n, frames);
    }
    period.processArmed(rt, frames, silent ? BUFFER_SILENT : BUFFER_VALID);
    judge.add(n, silent ? "APOProcess, silent" : "APOProcess", frames, rate, period.cpuSeconds);
    std::string faults = period.faults(configLock);
    const LockPattern locks = lockPattern();
    if (period.out.u32ValidFrameCount != frames) faults += "  wrong output frame count\n";
    const bool flagsRight = silent ? period.out.u32BufferFlags == BUFFER_SILENT || period.out.u32BufferFlags == BUFFER_VALID
                                   : period.out.u32BufferFlags == BUFFER_VALID;
    if (!flagsRight) faults += "  wrong output flags\n";
    if (!silent && locks.acquired.empty() != period.passedThrough()) {
      faults += "  passed through while taking the lock, or processed without it\n";
    }
    if (!faults.empty() && failures.size() < 5) {
      failures.push_back("buffer " + std::to_string(n) + " (" + std::to_string(frames) + " frames" +
                         (silent ? ", silent" : "") + "):\n" + faults + describeEvents());
    }
    if (failures.size() >= 5) gaveUp.store(true);
    maxCpuSeconds = std::max(maxCpuSeconds, period.cpuSeconds);
    if (silent) {
      ++(period.out.u32BufferFlags == BUFFER_SILENT ? seen.silent : seen.silentProcessed);
    } else if (locks.acquired.empty()) {
      passedThrough.fetch_add(1);
    } else {
      processed.fetch_add(1);
      if (frames != lastFrames) ++seen.sizeChanges;
      lastFrames = frames;
    }
    if (locks.acquired.size() == 2) applies.fetch_add(1);
    buffers.fetch_add(1);
  };

  // Streams until `until` holds and then `after` buffers more, while the
  // control thread calls `control` every 100 ms (writing a setting again
  // until it shows); false when `until` did not come within 60 s.
  auto streamUntil = [&](const std::function<bool()>& until, int64_t after,
                         const std::function<void()>& control) {
    std::atomic<bool> reached{false};
    audio_.start([&] {
      const auto deadline = std::chrono::steady_clock::now() + 60s;
      int64_t left = after;
      while (left > 0 && !gaveUp.load() && std::chrono::steady_clock::now() < deadline) {
        oneBuffer();
        if (reached.load() || until()) {
          reached.store(true);
          --left;
        }
      }
    });
    for (int tick = 0; !audio_.done(); ++tick) {
      if (control && !reached.load() && tick % 100 == 0) control();
      std::this_thread::sleep_for(1ms);
    }
    std::string problem;
    EXPECT_TRUE(audio_.finish(kJobTimeout, problem)) << problem;
    return reached.load();
  };
  auto always = [] { return true; };

  auto allPaths = [&](const char* rateName) {
    SCOPED_TRACE(rateName);
    if (gaveUp.load()) return;
    // Sizes and silence.
    EXPECT_TRUE(streamUntil(always, 3 * kBuffersPerSize * std::ssize(kSizes), nullptr));
    // Switched off: passed through; on again: processed.
    const int64_t passedBefore = passedThrough.load();
    EXPECT_TRUE(streamUntil([&] { return passedThrough.load() > passedBefore; }, 100,
                            [] { EXPECT_EQ(writeDword(WSTR("ClarivoxEnabled"), 0), ERROR_SUCCESS); }))
        << "never passed through with the effect off";
    const int64_t processedBefore = processed.load();
    EXPECT_TRUE(streamUntil([&] { return processed.load() > processedBefore + 50; }, 100,
                            [] { EXPECT_EQ(writeDword(WSTR("ClarivoxEnabled"), 1), ERROR_SUCCESS); }))
        << "never processed again with the effect on";
    // The level-control switch and a new tuning, applied mid-stream.
    for (int change = 0; change < 2; ++change) {
      const int64_t appliesBefore = applies.load();
      const std::vector<uint8_t> blob = change == 0 ? blobWithGains(2.5f, -3.0f)
                                                    : blobWithGains(kBuiltinBlobInputGainDb, kBuiltinBlobOutputGainDb);
      EXPECT_TRUE(streamUntil([&] { return applies.load() > appliesBefore; }, 100, [&] {
        EXPECT_EQ(writeValue(WSTR("ClarivoxData"), REG_BINARY, blob.data(), blob.size()), ERROR_SUCCESS);
        EXPECT_EQ(writeDword(WSTR("AutoVolumeAdjustmentEnabled"), change == 0 ? 0 : 1), ERROR_SUCCESS);
      })) << "change " << change << " was not applied";
    }
  };

  allPaths("48000 Hz");

  // Relock the same object at the other rate.
  HostMediaType* inputType = HostMediaType::create(floatStereoFormat(44100, true));
  HostMediaType* outputType = HostMediaType::create(floatStereoFormat(44100, true));
  ASSERT_NE(inputType, nullptr);
  ASSERT_NE(outputType, nullptr);
  APO_CONNECTION_DESCRIPTOR inputDescriptor{};
  inputDescriptor.Type = APO_CONNECTION_BUFFER_TYPE_ALLOCATED;
  inputDescriptor.pBuffer = reinterpret_cast<UINT_PTR>(period.input.data());
  inputDescriptor.u32MaxFrameCount = kMaxFrames;
  inputDescriptor.pFormat = inputType;
  inputDescriptor.u32Signature = APO_CONNECTION_DESCRIPTOR_SIGNATURE;
  APO_CONNECTION_DESCRIPTOR outputDescriptor = inputDescriptor;
  outputDescriptor.pBuffer = reinterpret_cast<UINT_PTR>(period.output.data());
  outputDescriptor.pFormat = outputType;
  APO_CONNECTION_DESCRIPTOR* inputs[] = {&inputDescriptor};
  APO_CONNECTION_DESCRIPTOR* outputs[] = {&outputDescriptor};
  ASSERT_EQ(stream_.configuration()->UnlockForProcess(), S_OK);
  ASSERT_EQ(stream_.configuration()->LockForProcess(1, inputs, 1, outputs), S_OK);
  rate = 44100.0;
  const int64_t processedAt48k = processed.load();

  allPaths("44100 Hz");
  EXPECT_GT(processed.load(), processedAt48k) << "nothing processed at 44100 Hz";

  HostError error;
  EXPECT_TRUE(stream_.close(error)) << error.message();
  inputType->Release();
  outputType->Release();

  for (const std::string& failure : failures) ADD_FAILURE() << failure;
  EXPECT_TRUE(failures.empty());
  const std::string heavy = judge.verdict();
  EXPECT_TRUE(heavy.empty()) << "calls far heavier than the stream's own:\n" << heavy;
  EXPECT_GT(seen.silent, 0);
  EXPECT_GT(seen.silentProcessed, 0);
  EXPECT_GE(seen.sizeChanges, 2 * std::ssize(kSizes));
  RecordProperty("buffers", std::to_string(buffers.load()));
  RecordProperty("max_cpu_us", std::to_string(static_cast<int>(maxCpuSeconds * 1e6)));
  std::printf("%lld buffers, %lld size changes, %lld silent (%lld of them processed), %lld passed through, "
              "%lld applies; heaviest call %.0f us of CPU time\n",
              static_cast<long long>(buffers.load()), static_cast<long long>(seen.sizeChanges),
              static_cast<long long>(seen.silent + seen.silentProcessed),
              static_cast<long long>(seen.silentProcessed), static_cast<long long>(passedThrough.load()),
              static_cast<long long>(applies.load()), maxCpuSeconds * 1e6);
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
  // The two capture writes' kernel time, which the thread's CPU time
  // includes, varies with the page cache and the machine's load: close to
  // a millisecond now and then on a loaded machine. Here only a stall of
  // more than 2 ms fails; the streams without capture judge finer.
  probe::CpuJudge::Limits limits;
  limits.floorSeconds = 2e-3;
  probe::CpuJudge judge(limits);
  int failures = 0;
  int inputFd = -1;
  int outputFd = -1;
  std::string problem;
  ASSERT_TRUE(audio_.run([&] {
    for (int n = 0; n < kBuffers && failures < 5; ++n) {
      fillPeriod(period.input, n);
      period.processArmed(stream_.realTime());
      judge.add(n, "APOProcess with capture", kPeriod, 48000.0, period.cpuSeconds);
      std::vector<const probe::Event*> writes;
      int unexpected = 0;
      for (int i = 0; i < probe::kept(); ++i) {
        const probe::Event& e = probe::event(i);
        if (e.kind == probe::Kind::systemCall && std::strcmp(e.name, "write") == 0) {
          writes.push_back(&e);
        } else if (e.kind != probe::Kind::mutexLock && e.kind != probe::Kind::mutexUnlock &&
                   e.kind != probe::Kind::kernelCall) {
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
      // What the kernel saw: the two capture writes, nothing else.
      std::string faults;
      if (good) {
        probe::Allowance allowance{{locks.acquired[0], locks.acquired[configLocks]}, configLocks + 2,
                                   {inputFd, outputFd}, 2, kCpuBoundSeconds};
        faults = probe::faults(allowance, period.cpuSeconds);
        good = faults.empty() && kernelCallsBesidesItsLocks(locks) == 2;
      }
      if (!good) {
        ++failures;
        ADD_FAILURE() << "buffer " << n << ":\n" << faults << describeEvents();
      }
      inputs.insert(inputs.end(), period.input.begin(), period.input.begin() + kSamples);
      outputs.insert(outputs.end(), period.output.begin(), period.output.begin() + kSamples);
    }
  }, kJobTimeout, problem)) << problem;
  HostError error;
  ASSERT_TRUE(stream_.close(error)) << error.message();
  const std::string heavy = judge.verdict();
  EXPECT_TRUE(heavy.empty()) << "calls far heavier than the stream's own:\n" << heavy;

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

// Each fault of the table, planted as the first statement of APOProcess,
// fails every test that streams through the module, with a message that
// names it, and none of them hangs: each rerun has its own limit, far below
// the runner's. The planted module with no fault planted passes, so what
// fails is the fault, not the planted build.
TEST(RealtimeSafetyPlantedTest, EachPlantedFaultFailsEveryStreamingTest) {
  if (std::getenv("VELCVX_REALTIME_MODULE") != nullptr) GTEST_SKIP() << "a rerun does not rerun";
  const std::string planted = VELCVX_PLANTED_MODULE_PATH;
  const char* const kStreamingTests[] = {"StreamingWithSettingsChangesStaysRealtimeSafe",
                                         "EveryPathOfTheAudioThreadStaysRealtimeSafe",
                                         "CaptureWritesExactlyTheTwoCaptureFiles"};
  const std::string filter = "RealtimeSafetyTest.*";
  constexpr auto kLimit = std::chrono::seconds(60);

  const probe::Rerun clean = probe::rerunWithPlantedFault("", planted, filter, kLimit);
  ASSERT_TRUE(clean.finished) << "the planted module with no fault did not finish within " << kLimit.count()
                              << " s:\n" << clean.output;
  EXPECT_EQ(clean.exitCode, 0) << "the planted module with no fault failed:\n" << clean.output;

  for (const probe::PlantedFault& fault : probe::kPlantedFaults) {
    SCOPED_TRACE(std::string(fault.name) + ": " + fault.what);
    const probe::Rerun rerun = probe::rerunWithPlantedFault(fault.name, planted, filter, kLimit);
    ASSERT_TRUE(rerun.finished) << "hung: no verdict within " << kLimit.count() << " s:\n" << rerun.output;
    EXPECT_NE(rerun.exitCode, 0) << "the planted fault went unnoticed:\n" << rerun.output;
    EXPECT_NE(rerun.output.find(fault.verdict), std::string::npos)
        << "no \"" << fault.verdict << "\" in the failures:\n" << rerun.output;
    for (const char* test : kStreamingTests) {
      // With capture on, a 1 ms spin is within the writes' own variation
      // (see CaptureWritesExactlyTheTwoCaptureFiles).
      if (std::strcmp(fault.name, "spin") == 0 && std::strcmp(test, "CaptureWritesExactlyTheTwoCaptureFiles") == 0) {
        continue;
      }
      EXPECT_NE(rerun.output.find(std::string("[  FAILED  ] RealtimeSafetyTest.") + test), std::string::npos)
          << test << " passed with the fault planted:\n" << rerun.output;
    }
    RecordProperty(std::string("seconds_") + fault.name, std::to_string(rerun.seconds));
  }
}

}  // namespace
}  // namespace velcvx::tools
