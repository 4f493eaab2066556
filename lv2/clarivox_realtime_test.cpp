// run() is real-time safe: with every feature a host offers and everything
// the audio thread can meet (buffers from 1 to 4096 frames, switches,
// turned controls, tuning files by message, patch:Get, the worker's answers
// taken in work_response), the module makes no allocation, takes no lock,
// makes no system call and no stream or log call, and no call takes far
// more CPU time than the stream's other calls of its kind.
//
// This executable links the real-time probe (engine/testing/realtime_probe.h),
// which interposes the allocator, the locks, the system-call wrappers and
// the stream and log calls of the whole process, the loaded module
// included. The stream runs on a watched thread (realtime_watch.h) whose
// every system call the kernel reports while it is armed; the host arms it
// around each run() and the work_response calls that follow it. The worker
// and the host's own messages run unarmed, as on a host's other threads.
//
// The proof is itself proved: a build of the module with an allocation
// planted in run() must be caught, and a planted build that calls the test
// executable's velcvx_planted_fault first in run() (planted_faults.h) must
// fail this test, with a message naming the fault, for each fault of the
// table, within its own limit.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "engine/testing/planted_faults.h"
#include "engine/testing/realtime_probe.h"
#include "engine/testing/realtime_watch.h"
#include "lv2/testing/plugin_host.h"
#include "lv2/testing/test_signal.h"

namespace velcvx::lv2 {
namespace {

using testing::PluginHost;
using namespace std::chrono_literals;

// The most any one call may cost in thread CPU time, whatever its kind.
constexpr double kCpuBoundSeconds = 0.05;

// What the armed calls did, summed by the host's hooks.
struct Outcome {
  long allocations = 0, locks = 0, systemCalls = 0, streamCalls = 0;
  std::string first;                  // the first faulty event's name
  std::vector<std::string> failures;  // the first few faulty calls, each judged
  std::string heavy;                  // the CPU-time judge's verdict
  long calls = 0;
};

// The hooks are plain functions: the call under way lives here. Only the
// watched thread touches it.
struct CallState {
  Outcome* outcome = nullptr;
  probe::CpuJudge* judge = nullptr;
  uint32_t frames = 0;
  const char* what = "run";
  double cpuBefore = 0.0;
};
CallState current;

void enterAudio() {
  current.cpuBefore = probe::threadCpuSeconds();
  probe::reset();
  probe::arm();
}

void leaveAudio() {
  probe::disarm();
  const double cpu = probe::threadCpuSeconds() - current.cpuBefore;
  Outcome& outcome = *current.outcome;
  for (int i = 0; i < probe::kept(); ++i) {
    const probe::Event& e = probe::event(i);
    switch (e.kind) {
      case probe::Kind::allocation:
      case probe::Kind::release: ++outcome.allocations; break;
      case probe::Kind::mutexLock:
      case probe::Kind::mutexUnlock:
      case probe::Kind::otherSync: ++outcome.locks; break;
      case probe::Kind::systemCall:
      case probe::Kind::kernelCall: ++outcome.systemCalls; break;
      case probe::Kind::stdioCall: ++outcome.streamCalls; break;
    }
    if (outcome.first.empty()) {
      outcome.first = e.kind == probe::Kind::kernelCall ? probe::systemCallName(e.number) : e.name;
    }
  }
  probe::Allowance nothing;
  nothing.cpuBoundSeconds = kCpuBoundSeconds;
  const std::string faults = probe::faults(nothing, cpu);
  if (!faults.empty() && outcome.failures.size() < 5) {
    outcome.failures.push_back("call " + std::to_string(outcome.calls) + " (" + current.what + ", " +
                               std::to_string(current.frames) + " frames):\n" + faults + probe::describeEvents());
  }
  current.judge->add(outcome.calls, current.what, current.frames, 48000.0, cpu);
  ++outcome.calls;
}

Outcome exercise(const std::string& module, const std::string& blob) {
  std::string error;
  auto host = PluginHost::create(module, 48000.0, {}, error);
  EXPECT_NE(host, nullptr) << error;
  if (host == nullptr) return {-1, -1, -1, -1, error, {}, {}, 0};
  host->activate();
  const std::vector<float> interleaved = testing::makeTestSignal(48000, 4096);
  std::vector<float> left(4096), right(4096), outLeft(4096), outRight(4096);
  for (size_t i = 0; i < 4096; ++i) {
    left[i] = interleaved[2 * i];
    right[i] = interleaved[2 * i + 1];
  }
  const uint32_t sizes[] = {1, 64, 128, 256, 480, 1023, 1024, 1025, 2048, 4096};
  Outcome outcome;
  probe::CpuJudge judge;
  judge.reserve(600);
  current = CallState{&outcome, &judge};
  probe::WatchedThread audio;
  EXPECT_TRUE(audio.ok()) << audio.problem();
  if (!audio.ok()) return outcome;
  std::string problem;
  const bool finished = audio.run(
      [&] {
        PluginHost::setAudioThreadHooks(&enterAudio, &leaveAudio);
        bool workerRan = false;
        // Ends after five faulty calls: their messages say what is wrong.
        for (int call = 0; call < 600 && outcome.failures.size() < 5; ++call) {
          const uint32_t frames = sizes[static_cast<size_t>(call) % std::size(sizes)];
          if (call % 50 == 10) host->setControl(testing::kPortEnabled, (call / 50) % 3 == 1 ? 0.0f : 1.0f);
          if (call % 40 == 5) host->setControl(testing::kPortAutoVolume, (call / 40) % 2 == 0 ? 1.0f : 0.0f);
          if (call % 30 == 7) host->setControl(testing::kPortLowFreq, 300.0f + static_cast<float>(call));
          if (call % 70 == 3) host->setControl(testing::kPortInputGain, -5.0f + static_cast<float>(call % 11));
          if (call % 100 == 50) host->sendTuningPath(blob);
          if (call % 100 == 80) host->sendTuningPath(call % 200 == 80 ? "" : blob + ".missing");
          if (call % 60 == 20) host->sendGet();
          current.frames = frames;
          current.what = workerRan ? "run with the worker's answers" : "run";
          // In place every third call.
          if (call % 3 == 0) {
            host->process(left.data(), right.data(), left.data(), right.data(), frames);
          } else {
            host->process(left.data(), right.data(), outLeft.data(), outRight.data(), frames);
          }
          workerRan = call % 4 == 1 && host->runWorker() > 0;
        }
        PluginHost::setAudioThreadHooks(nullptr, nullptr);
      },
      60s, problem);
  EXPECT_TRUE(finished) << problem;
  outcome.heavy = judge.verdict();
  return outcome;
}

std::string makeBlob() {
  const std::string path = (std::filesystem::temp_directory_path() /
                            ("lv2-realtime-test-" + std::to_string(getpid()) + ".blob")).string();
  const std::string command =
      "timeout 60 " + std::string(VELCVX_CVX_PATH) + " blob make --section0 650,9,1.2 " + path + " >/dev/null 2>&1";
  EXPECT_EQ(std::system(command.c_str()), 0);
  return path;
}

TEST(ClarivoxRealtimeTest, GuardSeesAnAllocation) {
  probe::reset();
  probe::arm();
  auto allocated = std::make_unique<std::vector<int>>(100);
  probe::disarm();
  EXPECT_GE(probe::count(probe::Kind::allocation), 2) << probe::describeEvents();
}

TEST(ClarivoxRealtimeTest, RunAllocatesNothingLocksNothingCallsNothing) {
  const std::string blob = makeBlob();
  const Outcome outcome = exercise(probe::moduleUnderTest(VELCVX_LV2_MODULE), blob);
  std::filesystem::remove(blob);
  for (const std::string& failure : outcome.failures) ADD_FAILURE() << failure;
  EXPECT_EQ(outcome.allocations, 0) << outcome.first;
  EXPECT_EQ(outcome.locks, 0) << outcome.first;
  EXPECT_EQ(outcome.systemCalls, 0) << outcome.first;
  EXPECT_EQ(outcome.streamCalls, 0) << outcome.first;
  EXPECT_TRUE(outcome.heavy.empty()) << "calls far heavier than the stream's own:\n" << outcome.heavy;
  EXPECT_EQ(outcome.calls, 600);
}

// A module built with an allocation planted in run(): the check must fail.
TEST(ClarivoxRealtimeTest, PlantedAllocationIsSeen) {
  const std::string blob = makeBlob();
  const Outcome outcome = exercise(VELCVX_LV2_PLANTED_MODULE, blob);
  std::filesystem::remove(blob);
  EXPECT_GE(outcome.allocations, 2 * static_cast<long>(outcome.failures.size()));
  EXPECT_EQ(outcome.failures.size(), 5u) << "the planted allocation went unnoticed";
  EXPECT_EQ(outcome.first, "malloc");
}

// Each fault of the table, planted as the first statement of run(), fails
// the test with a message that names it, and never hangs: each rerun has
// its own limit, far below the runner's. The planted build with no fault
// passes, so what fails is the fault.
TEST(ClarivoxRealtimePlantedTest, EachPlantedFaultFailsTheTest) {
  if (std::getenv("VELCVX_REALTIME_MODULE") != nullptr) GTEST_SKIP() << "a rerun does not rerun";
  const std::string planted = VELCVX_LV2_FAULT_MODULE;
  const std::string test = "ClarivoxRealtimeTest.RunAllocatesNothingLocksNothingCallsNothing";
  constexpr auto kLimit = 60s;

  const probe::Rerun clean = probe::rerunWithPlantedFault("", planted, test, kLimit);
  ASSERT_TRUE(clean.finished) << "the planted module with no fault did not finish within " << kLimit.count()
                              << " s:\n" << clean.output;
  EXPECT_EQ(clean.exitCode, 0) << "the planted module with no fault failed:\n" << clean.output;

  for (const probe::PlantedFault& fault : probe::kPlantedFaults) {
    SCOPED_TRACE(std::string(fault.name) + ": " + fault.what);
    const probe::Rerun rerun = probe::rerunWithPlantedFault(fault.name, planted, test, kLimit);
    ASSERT_TRUE(rerun.finished) << "hung: no verdict within " << kLimit.count() << " s:\n" << rerun.output;
    EXPECT_NE(rerun.exitCode, 0) << "the planted fault went unnoticed:\n" << rerun.output;
    EXPECT_NE(rerun.output.find("[  FAILED  ] " + test), std::string::npos) << rerun.output;
    EXPECT_NE(rerun.output.find(fault.verdict), std::string::npos)
        << "no \"" << fault.verdict << "\" in the failures:\n" << rerun.output;
    RecordProperty(std::string("seconds_") + fault.name, std::to_string(rerun.seconds));
  }
}

}  // namespace
}  // namespace velcvx::lv2
