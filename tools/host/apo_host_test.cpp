// The host against the real module, loaded at run time from its file: the
// whole lifecycle, plain and aggregated, in place and not, at both processed
// rates and at a rate that passes through, with silent periods; every
// period's output compared sample for sample with the engine run directly.
#include "tools/host/apo_host.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/processing_engine.h"
#include "tools/host/default_settings.h"
#include "tools/testing/offline_processor.h"

namespace velcvx::tools {
namespace {

const std::string kModulePath = VELCVX_MODULE_PATH;

// Music-like test audio: two tones and noise under a slow envelope, the
// channels different, never a whole period of zeros.
std::vector<float> testSignal(int64_t frames, DWORD rate) {
  std::vector<float> out(static_cast<size_t>(2 * frames));
  uint32_t noise = 0x12345678u;
  for (int64_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(i) / rate;
    const double envelope = 0.15 + 0.6 * (0.5 + 0.5 * std::sin(2.0 * M_PI * 0.7 * t));
    noise ^= noise << 13;
    noise ^= noise >> 17;
    noise ^= noise << 5;
    const double n = (static_cast<double>(noise) / 4294967296.0 - 0.5) * 0.2;
    const double left = envelope * (0.5 * std::sin(2.0 * M_PI * 544.0 * t) + n);
    const double right = envelope * (0.4 * std::sin(2.0 * M_PI * 2525.0 * t + 0.3) - n);
    out[static_cast<size_t>(2 * i)] = static_cast<float>(left);
    out[static_cast<size_t>(2 * i + 1)] = static_cast<float>(right);
  }
  return out;
}

// Runs `periods` periods of `input` (whole periods, padded with zeros) through
// a ProcessingEngine of its own with the effect's default configuration.
std::vector<float> engineDirect(const std::vector<float>& input, DWORD rate, UINT32 period, bool leveler,
                                int64_t periods) {
  EngineConfig config = defaultToolConfig(static_cast<int32_t>(rate), static_cast<int32_t>(period));
  config.section3Enabled = leveler ? 1 : 0;
  auto engine = std::make_unique<ProcessingEngine>();
  EXPECT_EQ(engine->prepare(&config), kStatusOk);
  const size_t samples = 2 * static_cast<size_t>(period);
  std::vector<float> out(samples * static_cast<size_t>(periods), 0.0f);
  std::vector<float> buffer(samples);
  for (int64_t p = 0; p < periods; ++p) {
    const size_t first = samples * static_cast<size_t>(p);
    std::fill(buffer.begin(), buffer.end(), 0.0f);
    if (first < input.size()) {
      std::copy(input.begin() + static_cast<std::ptrdiff_t>(first),
                input.begin() + static_cast<std::ptrdiff_t>(std::min(input.size(), first + samples)),
                buffer.begin());
    }
    engine->process(buffer.data(), out.data() + first);
  }
  return out;
}

// The index of the first sample where the two differ (bit for bit), or -1.
int64_t firstDifference(const std::vector<float>& a, const std::vector<float>& b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    if (std::memcmp(&a[i], &b[i], sizeof(float)) != 0) return static_cast<int64_t>(i);
  }
  return a.size() == b.size() ? -1 : static_cast<int64_t>(n);
}

// A fresh store with the default settings and the module loaded and
// registered in it.
class HostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string problem;
    ASSERT_TRUE(store_.createTemporary(problem)) << problem;
  }

  // Loads and registers the module with the given leveler switch.
  void loadModule(DWORD autoVolume = 1) {
    ASSERT_EQ(writeDefaultSettings(autoVolume), ERROR_SUCCESS);
    HostError error;
    ASSERT_TRUE(module_.load(kModulePath, error)) << error.message();
    ASSERT_TRUE(module_.registerServer(kVelCvxApoClsid, error)) << error.message();
  }

  void TearDown() override {
    HostError error;
    EXPECT_TRUE(module_.unload(error)) << error.message();
  }

  ScopedRegistryStore store_;
  ApoModule module_;
};

struct LifecycleCase {
  const char* name;
  DWORD rate;
  UINT32 periodFrames;  // 0: the default 10 ms
  Creation creation;
  bool inPlace;
  bool extensible;
  bool leveler;
};

class HostLifecycleTest : public HostTest, public ::testing::WithParamInterface<LifecycleCase> {};

TEST_P(HostLifecycleTest, EveryPeriodMatchesTheEngineRunDirectly) {
  const LifecycleCase& c = GetParam();
  loadModule(c.leveler ? 1 : 0);

  StreamOptions options;
  options.sampleRate = c.rate;
  options.periodFrames = c.periodFrames;
  options.creation = c.creation;
  options.inPlace = c.inPlace;
  options.extensibleFormat = c.extensible;
  ApoStream stream;
  HostError error;
  ASSERT_TRUE(stream.open(module_, kVelCvxApoClsid, options, error)) << error.message();
  EXPECT_EQ(stream.periodFrames(), c.periodFrames != 0 ? c.periodFrames : c.rate / 100);
  EXPECT_EQ(stream.registration().clsid, kVelCvxApoClsid);
  EXPECT_EQ(stream.registration().friendlyName, "VELMORA Clarivox APO");
  EXPECT_EQ(stream.reportedLatency(), 0) << "the effect does not report its latency";

  // COM identity: IUnknown from any interface is the controlling unknown,
  // the host's own outer object when aggregated.
  IUnknown* identity = nullptr;
  ASSERT_EQ(stream.realTime()->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity)), S_OK);
  EXPECT_EQ(identity, stream.controllingUnknown());
  identity->Release();
  if (c.creation == Creation::aggregated) {
    ASSERT_NE(stream.outer(), nullptr);
    EXPECT_EQ(stream.outer()->references(), 5u) << "its own and one per interface the host holds";
  }
  EXPECT_FALSE(module_.checkCanUnloadNow(error)) << "a live object locks the module";

  const int64_t frames = c.rate * 3 / 2;
  const std::vector<float> input = testSignal(frames, c.rate);
  std::vector<float> output;
  SignalResult result;
  ASSERT_TRUE(streamSignal(stream, input.data(), frames, effectLatencyFrames(true),
                           output, {}, result, error))
      << error.message();
  EXPECT_EQ(result.silentPeriods, 0);
  const std::vector<float> expected = engineDirect(input, c.rate, stream.periodFrames(), c.leveler, result.periods);
  EXPECT_EQ(firstDifference(output, expected), -1);
  const float peak = *std::max_element(output.begin(), output.end());
  EXPECT_GT(peak, 0.1f) << "the engine's output, not silence";

  ASSERT_TRUE(stream.close(error)) << error.message();
  EXPECT_TRUE(module_.checkCanUnloadNow(error)) << error.message();
}

INSTANTIATE_TEST_SUITE_P(
    Streams, HostLifecycleTest,
    ::testing::Values(
        LifecycleCase{"Plain48k", 48000, 0, Creation::plain, false, true, true},
        LifecycleCase{"Aggregated48kInPlace", 48000, 0, Creation::aggregated, true, true, true},
        LifecycleCase{"Plain44kInPlacePlainFormat", 44100, 0, Creation::plain, true, false, false},
        LifecycleCase{"Aggregated44k", 44100, 0, Creation::aggregated, false, true, true},
        LifecycleCase{"Plain48kFullBlockPeriods", 48000, 1024, Creation::plain, false, false, true},
        LifecycleCase{"Aggregated44kShortPeriods", 44100, 100, Creation::aggregated, true, true, false}),
    [](const ::testing::TestParamInfo<LifecycleCase>& p) { return std::string(p.param.name); });

// Periods of digital silence are flagged silent. While the engine still
// holds sound or its ring-down (after a sound, until its output has stayed
// below 16 sample units, -66 dBFS, for 4096 frames) they run through it as
// zeros and come back valid; after that they come back silent and do not
// advance the engine: the output is the engine's run over the sounding
// periods and the held ones, with the other silent periods' zeros in between.
// Where the rule stops is judged here from the engine's plain run over the
// same input (the same as the module's until it stops).
TEST_F(HostTest, SilentPeriodsLeaveTheEngineWhereItWas) {
  loadModule();
  constexpr int64_t kLatency = 1264;  // the default settings run the leveler
  struct Case {
    const char* name;
    int64_t firstSilent;
    int64_t silentCount;
    bool stops;  // whether the engine stops before the silence ends
    bool inPlace;
  };
  const Case cases[] = {
      // 480-frame periods: 20 of them hold the held frames, the ring-down
      // and 4096 quiet frames; 5 do not.
      {"long silence in the middle, out of place", 40, 20, true, false},
      {"long silence in the middle, in place", 40, 20, true, true},
      {"silence shorter than the held frames and the quiet", 40, 5, false, false},
      {"silence at the start", 0, 4, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StreamOptions options;
    options.inPlace = c.inPlace;
    ApoStream stream;
    HostError error;
    ASSERT_TRUE(stream.open(module_, kVelCvxApoClsid, options, error)) << error.message();
    const size_t periodSamples = 2 * static_cast<size_t>(stream.periodFrames());
    const int64_t periods = 120;
    std::vector<float> input = testSignal(periods * stream.periodFrames(), 48000);
    std::fill(input.begin() + static_cast<std::ptrdiff_t>(periodSamples * c.firstSilent),
              input.begin() + static_cast<std::ptrdiff_t>(periodSamples * (c.firstSilent + c.silentCount)),
              0.0f);

    std::vector<float> output(input.size());
    std::vector<APO_BUFFER_FLAGS> flags(periods);
    for (int64_t p = 0; p < periods; ++p) {
      ASSERT_TRUE(stream.process(input.data() + periodSamples * p, output.data() + periodSamples * p,
                                 PeriodMarking::detectSilence, error, &flags[p]))
          << error.message();
    }
    EXPECT_EQ(stream.silentPeriods(), c.silentCount);

    // The silent periods the rule runs: none at the start (the engine holds
    // nothing yet), else until the plain run's output has stayed quiet for
    // 4096 frames.
    const std::vector<float> plain = engineDirect(input, 48000, stream.periodFrames(), true, periods);
    int64_t heldCount = c.firstSilent == 0 ? 0 : c.silentCount;
    int64_t quiet = 0;
    for (int64_t p = c.firstSilent; p < c.firstSilent + c.silentCount && heldCount == c.silentCount; ++p) {
      for (size_t i = periodSamples * static_cast<size_t>(p); i < periodSamples * static_cast<size_t>(p + 1);
           i += 2) {
        const bool loud = std::fabs(plain[i]) >= 16.0f / 32768.0f || std::fabs(plain[i + 1]) >= 16.0f / 32768.0f;
        quiet = loud ? 0 : quiet + 1;
      }
      if (quiet >= 4096) heldCount = p - c.firstSilent + 1;
    }
    EXPECT_EQ(heldCount < c.silentCount, c.stops);
    if (c.firstSilent != 0 && c.stops) {
      EXPECT_GE(heldCount * stream.periodFrames(), kLatency + 4096);
    }

    // The engine alone, over the input without the periods it must not see.
    const int64_t firstSkipped = c.firstSilent + heldCount;
    const int64_t skipped = c.silentCount - heldCount;
    std::vector<float> fed = input;
    fed.erase(fed.begin() + static_cast<std::ptrdiff_t>(periodSamples * firstSkipped),
              fed.begin() + static_cast<std::ptrdiff_t>(periodSamples * (firstSkipped + skipped)));
    const std::vector<float> direct = engineDirect(fed, 48000, stream.periodFrames(), true, periods - skipped);
    std::vector<float> expected = direct;
    expected.insert(expected.begin() + static_cast<std::ptrdiff_t>(periodSamples * firstSkipped),
                    periodSamples * static_cast<size_t>(skipped), 0.0f);
    for (int64_t p = 0; p < periods; ++p) {
      const bool silent = p >= firstSkipped && p < firstSkipped + skipped;
      EXPECT_EQ(flags[p], silent ? BUFFER_SILENT : BUFFER_VALID) << "period " << p;
    }
    EXPECT_EQ(firstDifference(output, expected), -1);
    ASSERT_TRUE(stream.close(error)) << error.message();
  }
  HostError error;
  EXPECT_TRUE(module_.checkCanUnloadNow(error)) << error.message();
}

// At a rate the engine does not run, the object copies its input, bit for
// bit and without latency, in place and not.
TEST_F(HostTest, OtherRatesPassThroughUnchanged) {
  loadModule();
  struct Case {
    DWORD rate;
    bool inPlace;
    Creation creation;
  };
  const Case cases[] = {
      {96000, false, Creation::plain},
      {96000, true, Creation::aggregated},
      {32000, false, Creation::aggregated},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.rate) + (c.inPlace ? " in place" : " out of place"));
    StreamOptions options;
    options.sampleRate = c.rate;
    options.inPlace = c.inPlace;
    options.creation = c.creation;
    ApoStream stream;
    HostError error;
    ASSERT_TRUE(stream.open(module_, kVelCvxApoClsid, options, error)) << error.message();
    const int64_t frames = c.rate / 2;
    const std::vector<float> input = testSignal(frames, c.rate);
    std::vector<float> output;
    SignalResult result;
    ASSERT_TRUE(streamSignal(stream, input.data(), frames, 0, output, {}, result, error)) << error.message();
    output.resize(input.size());
    EXPECT_EQ(firstDifference(output, input), -1);
    ASSERT_TRUE(stream.close(error)) << error.message();
  }
}

// Failures name the call and its HRESULT, and leave nothing locked.
TEST_F(HostTest, FailuresNameTheCallAndItsResult) {
  HostError error;
  ApoModule missing;
  EXPECT_FALSE(missing.load("/nonexistent/velcvxapo64.so", error));
  EXPECT_EQ(error.message(), "LoadLibraryW failed: 0x8007007E (ERROR_MOD_NOT_FOUND); '/nonexistent/velcvxapo64.so'");

  ApoModule notAnApo;
  EXPECT_FALSE(notAnApo.load("libm.so.6", error));
  EXPECT_EQ(error.message(),
            "GetProcAddress failed: 0x8007007F (ERROR_PROC_NOT_FOUND); 'libm.so.6' does not export "
            "DllGetClassObject");
  EXPECT_FALSE(notAnApo.loaded());

  loadModule();
  const CLSID other = {0x187AB628, 0x75CB, 0x4096, {0xB9, 0x04, 0x80, 0x17, 0xD9, 0x49, 0xAF, 0x2E}};
  ApoStream stream;
  EXPECT_FALSE(stream.open(module_, other, StreamOptions{}, error));
  EXPECT_EQ(error.message(),
            "DllGetClassObject failed: 0x80040111 (CLASS_E_CLASSNOTAVAILABLE); class "
            "{187AB628-75CB-4096-B904-8017D949AF2E}, IClassFactory");
  EXPECT_FALSE(stream.isOpen());
  EXPECT_TRUE(module_.checkCanUnloadNow(error)) << error.message();
}

// Registration writes what COM and the audio engine read, naming the module
// that was loaded; unregistration takes it away again.
TEST_F(HostTest, RegistrationNamesTheLoadedModule) {
  loadModule();  // registers and checks
  HostError error;
  ASSERT_TRUE(module_.unregisterServer(error)) << error.message();
  HKEY key = nullptr;
  EXPECT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, WSTR("AudioEngine\\AudioProcessingObjects\\{187AB628-75CB-4096-B904-8017D949AF2D}"),
                          0, KEY_READ, &key),
            ERROR_FILE_NOT_FOUND);
  ASSERT_TRUE(module_.registerServer(kVelCvxApoClsid, error)) << error.message();
}

// The period a host would give: 10 ms of the rate, never longer than the
// engine's largest call (the values worked out by hand from that rule).
TEST(DefaultPeriod, TenMillisecondsAtMostTheEnginesLargestCall) {
  struct Case {
    DWORD rate;
    UINT32 frames;
  };
  constexpr Case kCases[] = {{1, 1},           {99, 1},          {8000, 80},         {44100, 441},
                             {48000, 480},     {96000, 960},     {102399, 1023},     {102400, 1024},
                             {192000, 1024},   {536870911, 1024}, {4294967295u, 1024}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.rate);
    EXPECT_EQ(defaultPeriodFrames(c.rate), c.frames);
  }
}

// A rate whose stereo float format cannot be written down (its bytes per
// second do not fit 32 bits) is refused by the host, naming the limit,
// before any object is made.
TEST_F(HostTest, ARateAboveAStreamsHighestIsRefusedAtOpen) {
  loadModule();
  for (const DWORD rate : {DWORD{536870912}, DWORD{4294967295u}}) {
    SCOPED_TRACE(rate);
    StreamOptions options;
    options.sampleRate = rate;
    ApoStream stream;
    HostError error;
    EXPECT_FALSE(stream.open(module_, kVelCvxApoClsid, options, error));
    EXPECT_NE(error.message().find("536870911 Hz"), std::string::npos) << error.message();
    EXPECT_FALSE(stream.isOpen());
  }
}

// Many objects in one process (one per endpoint) share nothing: sixteen
// objects given their periods in turn, each its own stretch of audio, give
// each exactly what one object alone gives for that audio.
TEST_F(HostTest, SixteenObjectsEachMatchOneObjectAlone) {
  loadModule();
  constexpr int kObjects = 16;
  constexpr int64_t kPeriods = 300;  // 3 s, well past the engine's latency
  const UINT32 period = defaultPeriodFrames(48000);
  const size_t periodSamples = 2 * size_t{period};
  const std::vector<float> signal = testSignal(kObjects * kPeriods * period / 4 + kPeriods * period, 48000);
  // Object k starts a quarter of its run into the signal after object k - 1.
  auto inputOf = [&](int k, int64_t p) {
    return signal.data() + (static_cast<size_t>(k) * kPeriods / 4 + static_cast<size_t>(p)) * periodSamples;
  };
  StreamOptions options;
  HostError error;

  std::vector<std::vector<float>> together(kObjects, std::vector<float>(kPeriods * periodSamples));
  {
    std::vector<std::unique_ptr<ApoStream>> streams;
    for (int k = 0; k < kObjects; ++k) {
      streams.push_back(std::make_unique<ApoStream>());
      ASSERT_TRUE(streams.back()->open(module_, kVelCvxApoClsid, options, error)) << error.message();
    }
    for (int64_t p = 0; p < kPeriods; ++p) {
      for (int k = 0; k < kObjects; ++k) {
        ASSERT_TRUE(streams[k]->process(inputOf(k, p), together[k].data() + p * periodSamples,
                                        PeriodMarking::alwaysValid, error))
            << error.message();
      }
    }
    for (auto& stream : streams) EXPECT_TRUE(stream->close(error)) << error.message();
  }

  for (int k = 0; k < kObjects; ++k) {
    SCOPED_TRACE("object " + std::to_string(k));
    ApoStream alone;
    ASSERT_TRUE(alone.open(module_, kVelCvxApoClsid, options, error)) << error.message();
    std::vector<float> output(kPeriods * periodSamples);
    for (int64_t p = 0; p < kPeriods; ++p) {
      ASSERT_TRUE(alone.process(inputOf(k, p), output.data() + p * periodSamples,
                                PeriodMarking::alwaysValid, error))
          << error.message();
    }
    EXPECT_TRUE(alone.close(error)) << error.message();
    EXPECT_EQ(firstDifference(together[k], output), -1);
  }
}

}  // namespace
}  // namespace velcvx::tools
