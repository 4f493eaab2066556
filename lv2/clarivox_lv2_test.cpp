// The plugin module in a host with every feature (lv2/testing/plugin_host):
// what the adapter adds around the core. Its audio is compared with the core
// driven directly, so every difference is the adapter's.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <limits>
#include <thread>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "lv2/clarivox_core.h"
#include "lv2/testing/plugin_host.h"
#include "lv2/testing/test_signal.h"

namespace velcvx::lv2 {
namespace {

namespace fs = std::filesystem;
using testing::PluginHost;

const std::string kModule = VELCVX_LV2_MODULE;
const std::string kCvx = VELCVX_CVX_PATH;
constexpr uint32_t kPeriod = 256;

struct Stereo {
  std::vector<float> left, right;
  explicit Stereo(size_t frames = 0) : left(frames), right(frames) {}
};

Stereo signal(size_t frames, uint32_t seed = 1) {
  const std::vector<float> interleaved = testing::makeTestSignal(48000, static_cast<int64_t>(frames), seed);
  Stereo s(frames);
  for (size_t i = 0; i < frames; ++i) {
    s.left[i] = interleaved[2 * i];
    s.right[i] = interleaved[2 * i + 1];
  }
  return s;
}

std::unique_ptr<PluginHost> host(double rate = 48000.0, testing::HostFeatures features = {}) {
  std::string error;
  auto h = PluginHost::create(kModule, rate, features, error);
  EXPECT_NE(h, nullptr) << error;
  return h;
}

// Periods [from, to) of `in` through the host into `out`.
// Turns the tuning controls of `h` to `tuned`, as a user of a generic host
// would, one port at a time.
void turnControls(PluginHost& h, const TuningControls& tuned) {
  h.setControl(testing::kPortLowFreq, tuned.sections[0].centreHz);
  h.setControl(testing::kPortLowBoost, tuned.sections[0].fullBoostDb);
  h.setControl(testing::kPortLowQ, tuned.sections[0].q);
  h.setControl(testing::kPortHighFreq, tuned.sections[1].centreHz);
  h.setControl(testing::kPortHighBoost, tuned.sections[1].fullBoostDb);
  h.setControl(testing::kPortHighQ, tuned.sections[1].q);
  h.setControl(testing::kPortInputGain, tuned.inputGainDb);
  h.setControl(testing::kPortBoostCeiling, static_cast<float>(tuned.boostCeilingDb));
}

void run(PluginHost& h, const Stereo& in, Stereo& out, size_t from, size_t to) {
  for (size_t p = from; p < to; ++p) {
    const size_t at = p * kPeriod;
    h.process(in.left.data() + at, in.right.data() + at, out.left.data() + at, out.right.data() + at, kPeriod);
  }
}

// The core's own answer: the switches, and `tuning` applied before period
// `tunedAt` (none when null).
Stereo coreOutput(const Stereo& in, bool enabled, bool autoVolume, const Tuning* tuning = nullptr,
                  size_t tunedAt = 0) {
  ClarivoxCore core(48000.0);
  core.setSwitches(enabled, autoVolume);
  core.restart();
  Stereo out(in.left.size());
  for (size_t at = 0, p = 0; at < in.left.size(); at += kPeriod, ++p) {
    if (tuning != nullptr && p == tunedAt) core.applyTuning(*tuning);
    core.process(in.left.data() + at, in.right.data() + at, out.left.data() + at, out.right.data() + at, kPeriod);
  }
  return out;
}

bool same(const Stereo& a, const Stereo& b, size_t from = 0) {
  const size_t n = a.left.size();
  return std::memcmp(a.left.data() + from, b.left.data() + from, (n - from) * sizeof(float)) == 0 &&
         std::memcmp(a.right.data() + from, b.right.data() + from, (n - from) * sizeof(float)) == 0;
}

bool logHas(const PluginHost& h, const std::string& text) {
  for (const std::string& line : h.logMessages()) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

class Scratch {
 public:
  Scratch() {
    std::string pattern = (fs::temp_directory_path() / "lv2-plugin-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  std::string operator/(const std::string& name) const { return (fs::path(path_) / name).string(); }

 private:
  std::string path_;
};

// `cvx blob make` with `options` into `path`.
bool makeBlob(const std::string& options, const std::string& path) {
  return std::system(("timeout 60 " + kCvx + " blob make " + options + " " + path + " >/dev/null 2>&1").c_str()) ==
         0;
}

TuningControls tunedControls() {
  TuningControls c = defaultTuningControls();
  c.sections[0] = {700.0f, 10.0f, 2.0f};
  c.sections[1] = {3500.0f, 8.0f, 0.5f};
  c.inputGainDb = -4.0f;
  c.boostCeilingDb = 10;
  return c;
}

TEST(ClarivoxLv2Test, AudioAndLatencyAreTheCores) {
  const Stereo in = signal(40 * kPeriod);
  for (const bool autoVolume : {false, true}) {
    SCOPED_TRACE(autoVolume);
    auto h = host();
    ASSERT_NE(h, nullptr);
    h->setControl(testing::kPortAutoVolume, autoVolume ? 1.0f : 0.0f);
    h->activate();
    Stereo out(in.left.size());
    run(*h, in, out, 0, 40);
    EXPECT_TRUE(same(out, coreOutput(in, true, autoVolume)));
    EXPECT_EQ(h->latency(), autoVolume ? 1264.0f : 1024.0f);
  }
  auto other = host(96000.0);
  ASSERT_NE(other, nullptr);
  other->activate();
  Stereo out(in.left.size());
  run(*other, in, out, 0, 4);
  EXPECT_EQ(other->latency(), 0.0f);
  EXPECT_EQ(std::memcmp(out.left.data(), in.left.data(), 4 * kPeriod * sizeof(float)), 0);
  EXPECT_TRUE(logHas(*other, "96000 Hz is not processed"));
}

// A tuning control turned while streaming is designed by the worker; until
// the worker has answered the old tuning plays, and it is swapped in at the
// run() that receives the answer.
TEST(ClarivoxLv2Test, TurnedControlsAreDesignedByTheWorker) {
  const TuningControls tuned = tunedControls();
  auto tuning = std::make_unique<Tuning>();
  std::string why;
  ASSERT_TRUE(designTuning(tuned, *tuning, why)) << why;

  const Stereo in = signal(60 * kPeriod);
  auto h = host();
  ASSERT_NE(h, nullptr);
  h->activate();
  Stereo out(in.left.size());
  run(*h, in, out, 0, 10);
  turnControls(*h, tuned);
  run(*h, in, out, 10, 20);  // the request is made in period 10 and waits
  EXPECT_EQ(h->pendingWork(), 1);
  EXPECT_EQ(h->runWorker(), 1);
  // The answer is handed back after period 20's run(): period 21 is the
  // first with the new tuning.
  run(*h, in, out, 20, 60);
  EXPECT_EQ(h->pendingWork(), 0);
  EXPECT_TRUE(same(out, coreOutput(in, true, false, tuning.get(), 21)));
  EXPECT_FALSE(same(out, coreOutput(in, true, false), 30 * kPeriod));
}

// Without the worker (lv2apply gives none) the tuning is made inside run(),
// before the buffer it first shapes.
TEST(ClarivoxLv2Test, WithoutFeaturesTheTuningIsMadeInRun) {
  const TuningControls tuned = tunedControls();
  auto tuning = std::make_unique<Tuning>();
  std::string why;
  ASSERT_TRUE(designTuning(tuned, *tuning, why)) << why;
  const Stereo in = signal(30 * kPeriod);
  auto h = host(48000.0, testing::HostFeatures{false, false, false});
  ASSERT_NE(h, nullptr);
  h->activate();
  Stereo out(in.left.size());
  run(*h, in, out, 0, 5);
  turnControls(*h, tuned);
  run(*h, in, out, 5, 30);
  EXPECT_TRUE(same(out, coreOutput(in, true, false, tuning.get(), 5)));
}

// The tuning file: a blob from `cvx blob make` takes the place of the
// controls; a bad file is refused with a message in the host's log and the
// tuning stays; an empty path gives the tuning back to the controls.
TEST(ClarivoxLv2Test, TuningFileIsTakenOrRefused) {
  Scratch dir;
  const std::string good = dir / "tuned.blob";
  ASSERT_TRUE(makeBlob("--section0 700,10,2 --section1 3500,8,0.5 --input-gain -4 --ceiling 10", good));
  const std::string truncated = dir / "truncated.blob";
  {
    std::ifstream from(good, std::ios::binary);
    std::vector<char> bytes(16000);
    from.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    std::ofstream(truncated, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  // -a2 of section 0 column 0 at -1.5: a pole outside the unit circle.
  const std::string unstable = dir / "unstable.blob";
  {
    std::ifstream from(good, std::ios::binary);
    std::vector<char> bytes(16056);
    from.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    const float value = -1.5f;
    std::memcpy(bytes.data() + 12848, &value, 4);
    std::ofstream(unstable, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  // The blob's header gains: -4 dB in, 0 dB out (the one not given).
  TuningControls controls = tunedControls();
  controls.outputGainDb = 0.0f;
  auto fromFile = std::make_unique<Tuning>();
  std::string why;
  ASSERT_TRUE(designTuning(controls, *fromFile, why)) << why;

  const Stereo in = signal(80 * kPeriod);
  auto h = host();
  ASSERT_NE(h, nullptr);
  h->activate();
  Stereo out(in.left.size());
  run(*h, in, out, 0, 4);
  h->sendTuningPath(good);
  run(*h, in, out, 4, 5);  // the message arrives in period 4
  ASSERT_EQ(h->runWorker(), 1);
  run(*h, in, out, 5, 10);  // taken after period 5's run()
  EXPECT_EQ(h->notifiedPath(), good);
  EXPECT_TRUE(logHas(*h, "tuning from '" + good + "'"));

  // Turning a control changes nothing while a file is in force.
  h->setControl(testing::kPortLowBoost, 3.0f);
  // One at a time, as they come: each refused in turn.
  const std::string bads[] = {truncated, unstable, dir / "missing.blob"};
  const char* reasons[] = {"16000 bytes, not 16056", "unstable", "cannot read"};
  size_t period = 10;
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(bads[i]);
    h->sendTuningPath(bads[i]);
    run(*h, in, out, period, period + 1);
    EXPECT_EQ(h->runWorker(), 1);
    run(*h, in, out, period + 1, period + 2);
    period += 2;
    EXPECT_TRUE(logHas(*h, bads[i])) << reasons[i];
    EXPECT_TRUE(logHas(*h, reasons[i]));
    EXPECT_EQ(h->notifiedPath(), good);
  }
  EXPECT_TRUE(logHas(*h, "the tuning stays as it was"));
  run(*h, in, out, period, 60);
  EXPECT_EQ(h->pendingWork(), 0);
  // The good file played from period 6 on, through the refusals.
  {
    const Stereo expected = coreOutput(in, true, false, fromFile.get(), 6);
    size_t first = 0;
    while (first < 60 * kPeriod && expected.left[first] == out.left[first]) ++first;
    EXPECT_EQ(first, 60 * kPeriod) << "first difference at frame " << first;
  }

  // Back to the controls (now with the low boost at 3 dB).
  h->sendTuningPath("");
  run(*h, in, out, 60, 61);
  EXPECT_EQ(h->notifiedPath(), "");
  EXPECT_EQ(h->runWorker(), 1);
  run(*h, in, out, 61, 80);
  EXPECT_FALSE(same(out, coreOutput(in, true, false, fromFile.get(), 6), 70 * kPeriod));
}

// State: the tuning file is saved as a path and read again on restore; a
// fresh instance restored from it plays what the first one played.
TEST(ClarivoxLv2Test, StateKeepsTheTuningFile) {
  Scratch dir;
  const std::string good = dir / "tuned.blob";
  ASSERT_TRUE(makeBlob("--section0 900,14,1.5 --ceiling 16", good));
  auto first = host();
  ASSERT_NE(first, nullptr);
  first->activate();
  const Stereo in = signal(20 * kPeriod);
  Stereo out(in.left.size());
  first->sendTuningPath(good);
  run(*first, in, out, 0, 1);
  first->runWorker();
  run(*first, in, out, 1, 2);
  PluginHost::State state;
  ASSERT_TRUE(first->save(state));
  ASSERT_EQ(state.count("urn:velmora:clarivox#tuning"), 1u);
  EXPECT_EQ(state["urn:velmora:clarivox#tuning"].type, LV2_ATOM__Path);
  EXPECT_EQ(std::string(state["urn:velmora:clarivox#tuning"].value.c_str()), good);

  // A fresh instance restored from the state plays the file's tuning from
  // its first frame.
  auto tuning = std::make_unique<Tuning>();
  {
    std::ifstream from(good, std::ios::binary);
    std::vector<char> bytes(16056);
    from.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    std::string why;
    ASSERT_TRUE(readTuningBlob(bytes.data(), bytes.size(), *tuning, why)) << why;
  }
  auto restored = host();
  ASSERT_NE(restored, nullptr);
  ASSERT_TRUE(restored->restore(state));
  restored->activate();
  Stereo b(in.left.size());
  run(*restored, in, b, 0, 20);
  EXPECT_TRUE(same(b, coreOutput(in, true, false, tuning.get(), 0)));
  EXPECT_FALSE(same(b, coreOutput(in, true, false)));
  restored->sendGet();
  run(*restored, in, b, 0, 1);
  EXPECT_EQ(restored->notifiedPath(), good);

  // A saved file that has gone bad is refused on restore, with a message.
  std::ofstream(good, std::ios::binary | std::ios::trunc) << "not a blob";
  auto third = host();
  ASSERT_NE(third, nullptr);
  EXPECT_FALSE(third->restore(state));
  EXPECT_TRUE(logHas(*third, "10 bytes, not 16056"));
}

}  // namespace
}  // namespace velcvx::lv2

namespace velcvx::lv2 {
namespace {

// Runs `work` on a thread of its own and waits for it at most 10 s. A call
// still blocked then is freed by giving the FIFO at `fifo` a writer (the
// open returns and reads an end of file), and the wait reports false.
bool finishesInTime(const std::function<void()>& work, const std::string& fifo) {
  std::promise<void> done;
  std::future<void> finished = done.get_future();
  std::thread thread([&] {
    work();
    done.set_value();
  });
  const bool inTime = finished.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  if (!inTime) {
    // The blocked open returns once a writer has come; with the writer gone
    // again the read meets an end of file.
    const int writer = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK);
    if (writer >= 0) ::close(writer);
    finished.wait();
  }
  thread.join();
  return inTime;
}

// A FIFO named as the tuning file: refused at once, with a message, and the
// worker is free for the next request.
TEST(ClarivoxLv2Test, AFifoIsRefusedWithoutBlocking) {
  Scratch dir;
  const std::string fifo = dir / "tuning.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string good = dir / "tuned.blob";
  ASSERT_TRUE(makeBlob("--section0 700,10,2", good));
  auto h = host();
  ASSERT_NE(h, nullptr);
  h->activate();
  const Stereo in = signal(8 * kPeriod);
  Stereo out(in.left.size());
  h->sendTuningPath(fifo);
  run(*h, in, out, 0, 1);
  EXPECT_TRUE(finishesInTime([&] { h->runWorker(); }, fifo)) << "the worker blocked on the FIFO";
  run(*h, in, out, 1, 2);
  EXPECT_TRUE(logHas(*h, "not a regular file"));
  EXPECT_EQ(h->notifications(), 0);
  h->sendTuningPath(good);
  run(*h, in, out, 2, 3);
  EXPECT_EQ(h->runWorker(), 1);
  run(*h, in, out, 3, 5);  // taken after period 3's run(), told in period 4's
  EXPECT_EQ(h->notifiedPath(), good);
}

// A control turned while a tuning file is being read does not take the
// tuning back from it: the file plays, and the state keeps it, until an
// empty path gives the tuning back to the controls.
TEST(ClarivoxLv2Test, AControlTurnedWhileAFileLoadsLeavesTheFile) {
  Scratch dir;
  const std::string good = dir / "tuned.blob";
  ASSERT_TRUE(makeBlob("--section0 900,14,1.5 --ceiling 16", good));
  auto fromFile = std::make_unique<Tuning>();
  {
    std::ifstream from(good, std::ios::binary);
    std::vector<char> bytes(16056);
    from.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    std::string why;
    ASSERT_TRUE(readTuningBlob(bytes.data(), bytes.size(), *fromFile, why)) << why;
  }
  const Stereo in = signal(40 * kPeriod);
  auto h = host();
  ASSERT_NE(h, nullptr);
  h->activate();
  Stereo out(in.left.size());
  h->sendTuningPath(good);
  run(*h, in, out, 0, 1);
  // Turned while the worker still holds the request.
  h->setControl(testing::kPortLowBoost, 3.0f);
  run(*h, in, out, 1, 2);
  while (h->runWorker() > 0) run(*h, in, out, 2, 3);
  run(*h, in, out, 3, 40);
  EXPECT_EQ(h->notifiedPath(), good);
  PluginHost::State state;
  ASSERT_TRUE(h->save(state));
  ASSERT_EQ(state.count("urn:velmora:clarivox#tuning"), 1u);
  EXPECT_EQ(std::string(state["urn:velmora:clarivox#tuning"].value.c_str()), good);
  // The file's tuning from the period after it was read.
  const Stereo expected = coreOutput(in, true, false, fromFile.get(), 3);
  EXPECT_TRUE(same(out, expected, 3 * kPeriod));
}

// Controls outside the Turtle's ranges (hosts need not clamp) act as the
// nearest end of the range, and one that is not a number as the default; the
// other controls still tune while one stays out of range.
TEST(ClarivoxLv2Test, OutOfRangeControlsAreClamped) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    uint32_t port;
    float given;
    float actsAs;
  };
  const Case cases[] = {
      {testing::kPortSlopeSelect, 4294967296.0f, 500.0f}, {testing::kPortSlopeSelect, inf, 500.0f},
      {testing::kPortSlopeSelect, -inf, 0.0f},            {testing::kPortSlopeSelect, nan, 500.0f},
      {testing::kPortSlopeSelect, 2147483648.0f, 500.0f}, {testing::kPortBoostCeiling, 21.0f, 20.0f},
      {testing::kPortBoostCeiling, 1e9f, 20.0f},          {testing::kPortBoostCeiling, -3.0f, 0.0f},
      {testing::kPortLowQ, 0.0f, 0.1f},                   {testing::kPortHighQ, -1.0f, 0.1f},
      {testing::kPortLowQ, nan, 1.0f},                    {testing::kPortHighQ, 100.0f, 10.0f},
      {testing::kPortLowFreq, 0.0f, 20.0f},               {testing::kPortHighFreq, 30000.0f, 20000.0f},
      {testing::kPortLowBoost, 60.0f, 24.0f},             {testing::kPortHighBoost, -inf, -24.0f},
      {testing::kPortInputGain, 40.0f, 20.0f},            {testing::kPortOutputGain, -90.0f, -20.0f},
  };
  const Stereo in = signal(40 * kPeriod);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.port);
    SCOPED_TRACE(c.given);
    // Without a worker the tuning is designed in run(): the outputs can be
    // compared period for period.
    auto given = host(48000.0, testing::HostFeatures{true, false, true});
    auto clamped = host(48000.0, testing::HostFeatures{true, false, true});
    ASSERT_TRUE(given != nullptr && clamped != nullptr);
    given->setControl(c.port, c.given);
    clamped->setControl(c.port, c.actsAs);
    given->activate();
    clamped->activate();
    Stereo a(in.left.size()), b(in.left.size());
    run(*given, in, a, 0, 20);
    run(*clamped, in, b, 0, 20);
    // Another control turned while the first stays where it is.
    const uint32_t other = c.port == testing::kPortLowBoost ? testing::kPortHighBoost : testing::kPortLowBoost;
    given->setControl(other, 2.0f);
    clamped->setControl(other, 2.0f);
    run(*given, in, a, 20, 40);
    run(*clamped, in, b, 20, 40);
    EXPECT_TRUE(same(a, b));
    EXPECT_FALSE(logHas(*given, "refused"));
  }
}

}  // namespace
}  // namespace velcvx::lv2
