// run() is real-time safe: with every feature a host offers and everything
// the audio thread can meet (buffers from 1 to 4096 frames, switches,
// turned controls, tuning files by message, patch:Get, the worker's answers
// taken in work_response), the module makes no allocation, takes no lock and
// makes none of the guarded system calls. The guard (testing/realtime_guard)
// is armed around each run() and work_response; the worker runs unarmed, as
// on a host's worker thread. The same check must see the allocation a test
// build of the module plants in run().
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "lv2/testing/plugin_host.h"
#include "lv2/testing/realtime_guard.h"
#include "lv2/testing/test_signal.h"

namespace velcvx::lv2 {
namespace {

using testing::PluginHost;

struct Outcome {
  long allocations, locks, systemCalls;
  std::string first;
};

Outcome exercise(const std::string& module, const std::string& blob) {
  std::string error;
  auto host = PluginHost::create(module, 48000.0, {}, error);
  EXPECT_NE(host, nullptr) << error;
  if (host == nullptr) return {-1, -1, -1, error};
  host->activate();
  const std::vector<float> interleaved = testing::makeTestSignal(48000, 4096);
  std::vector<float> left(4096), right(4096), outLeft(4096), outRight(4096);
  for (size_t i = 0; i < 4096; ++i) {
    left[i] = interleaved[2 * i];
    right[i] = interleaved[2 * i + 1];
  }
  const uint32_t sizes[] = {1, 64, 128, 256, 480, 1023, 1024, 1025, 2048, 4096};
  PluginHost::setAudioThreadHooks(&testing::armRealtimeGuard, &testing::disarmRealtimeGuard);
  testing::resetRealtimeGuard();
  for (int call = 0; call < 600; ++call) {
    const uint32_t frames = sizes[static_cast<size_t>(call) % std::size(sizes)];
    if (call % 50 == 10) host->setControl(testing::kPortEnabled, (call / 50) % 3 == 1 ? 0.0f : 1.0f);
    if (call % 40 == 5) host->setControl(testing::kPortAutoVolume, (call / 40) % 2 == 0 ? 1.0f : 0.0f);
    if (call % 30 == 7) host->setControl(testing::kPortLowFreq, 300.0f + static_cast<float>(call));
    if (call % 70 == 3) host->setControl(testing::kPortInputGain, -5.0f + static_cast<float>(call % 11));
    if (call % 100 == 50) host->sendTuningPath(blob);
    if (call % 100 == 80) host->sendTuningPath(call % 200 == 80 ? "" : blob + ".missing");
    if (call % 60 == 20) host->sendGet();
    // In place every third call.
    if (call % 3 == 0) {
      host->process(left.data(), right.data(), left.data(), right.data(), frames);
    } else {
      host->process(left.data(), right.data(), outLeft.data(), outRight.data(), frames);
    }
    if (call % 4 == 1) host->runWorker();
  }
  PluginHost::setAudioThreadHooks(nullptr, nullptr);
  const char* first = testing::firstGuardedCall();
  return {testing::guardedAllocations(), testing::guardedLocks(), testing::guardedSystemCalls(),
          first != nullptr ? first : ""};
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
  testing::resetRealtimeGuard();
  testing::armRealtimeGuard();
  auto probe = std::make_unique<std::vector<int>>(100);
  testing::disarmRealtimeGuard();
  EXPECT_GE(testing::guardedAllocations(), 2);
}

TEST(ClarivoxRealtimeTest, RunAllocatesNothingLocksNothingCallsNothing) {
  const std::string blob = makeBlob();
  const Outcome outcome = exercise(VELCVX_LV2_MODULE, blob);
  std::filesystem::remove(blob);
  EXPECT_EQ(outcome.allocations, 0) << outcome.first;
  EXPECT_EQ(outcome.locks, 0) << outcome.first;
  EXPECT_EQ(outcome.systemCalls, 0) << outcome.first;
}

// A module built with an allocation planted in run(): the check must fail.
TEST(ClarivoxRealtimeTest, PlantedAllocationIsSeen) {
  const std::string blob = makeBlob();
  const Outcome outcome = exercise(VELCVX_LV2_PLANTED_MODULE, blob);
  std::filesystem::remove(blob);
  EXPECT_GE(outcome.allocations, 600);
  EXPECT_EQ(outcome.first, "malloc");
}

}  // namespace
}  // namespace velcvx::lv2
