// Audio through the module: the object loaded at run time against a stream
// processor run directly in this process with the same settings, buffer for
// buffer and sample for sample; the rate rule of LockForProcess across
// several locks; silence; an oversized buffer; and settings changed while a
// stream runs. Every test has a registry store of its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <thread>
#include <vector>

#include "apo/testing/module_test_support.h"
#include "apo/stream_processor.h"
#include "engine/filterbank/peaking_design.h"
#include "engine/processing_engine.h"
#include "tuning/coefficient_blob.h"
#include "settings/config_target.h"
#include "settings/settings_store.h"
#include "settings/testing/settings_test_support.h"

namespace velcvx::apo::testing {
namespace {

using settings_test::BlobBytes;

// What the object must produce: a stream processor of this process, set up
// from the same store the way Initialize and LockForProcess set it up.
class ReferenceStream {
 public:
  explicit ReferenceStream(int32_t sampleRate)
      : processor_(StreamProcessor::create()), enabled_(std::make_shared<std::atomic<bool>>(false)) {
    const SettingsStore settings(processor_, enabled_);
    settings.loadDefaults();
    settings.readEnabledSwitch();
    settings.readAutoVolumeSwitch();
    settings.readCoefficientBlob();
    ScopedConfigLock lock(*processor_);
    EngineConfig config;
    processor_->getConfig(config);
    config.sampleRate = sampleRate;
    config.channelCount = 2;
    processor_->setConfig(config);
    ready_ = processor_->initEngine() && enabled_->load();
  }
  bool ready() const { return ready_; }
  std::vector<float> process(const std::vector<float>& input) {
    std::vector<float> output(input.size());
    processor_->processBuffer(input.data(), output.data(), static_cast<uint32_t>(input.size() / 2), 2);
    return output;
  }

 private:
  std::shared_ptr<StreamProcessor> processor_;
  std::shared_ptr<std::atomic<bool>> enabled_;
  bool ready_ = false;
};

// A stereo test signal: two tones, loud enough for the level-dependent
// filters and the leveler to act.
class Signal {
 public:
  explicit Signal(double sampleRate) : rate_(sampleRate) {}
  std::vector<float> next(uint32_t frames) {
    std::vector<float> buffer(2 * size_t{frames});
    for (uint32_t i = 0; i < frames; ++i, ++n_) {
      const double t = static_cast<double>(n_) / rate_;
      buffer[2 * i] = static_cast<float>(0.4 * std::sin(2 * 3.141592653589793 * 550.0 * t));
      buffer[2 * i + 1] = static_cast<float>(0.3 * std::sin(2 * 3.141592653589793 * 2500.0 * t + 0.3));
    }
    return buffer;
  }

 private:
  double rate_;
  uint64_t n_ = 0;
};

// One APOProcess call on `input`; the output buffer, or the input buffer
// itself when in place.
std::vector<float> processThrough(IAudioProcessingObjectRT* rt, const std::vector<float>& input,
                                  bool inPlace = false, UINT32* flagsOut = nullptr) {
  const auto frames = static_cast<UINT32>(input.size() / 2);
  Buffers b(frames, inPlace);
  std::copy(input.begin(), input.end(), b.input.begin());
  b.process(rt);
  EXPECT_EQ(b.out.u32ValidFrameCount, frames);
  if (flagsOut != nullptr) *flagsOut = static_cast<UINT32>(b.out.u32BufferFlags);
  return inPlace ? b.input : b.output;
}

class ApoProcessingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(module().ok()) << module().error();
    object = Apo::create(module());
    ASSERT_TRUE(object.ok());
  }
  void TearDown() override {
    object = Apo{};
    EXPECT_EQ(module()->DllCanUnloadNow(), S_OK);
  }
  static const LoadedModule& module() { return LoadedModule::built(); }

  // The settings that switch processing on.
  static void enableSettings(DWORD autoVolume) {
    ASSERT_EQ(settings_test::writeDword(kValueClarivoxEnabled, 1), ERROR_SUCCESS);
    ASSERT_EQ(settings_test::writeDword(kValueAutoVolume, autoVolume), ERROR_SUCCESS);
    const BlobBytes blob = BlobBytes::fromFactorySet(false, -3.0f, 0.0f, 14, 0);
    ASSERT_EQ(settings_test::writeBinary(kValueClarivoxData, blob.bytes()), ERROR_SUCCESS);
  }

  HRESULT lockAt(DWORD rate) {
    connections = std::make_unique<Connections>(floatFormat(rate));
    return connections->lock(object.config.get());
  }

  velcvx::platform::registry_test::TempRegistryRoot registry;
  Apo object;
  std::unique_ptr<Connections> connections;
};

TEST_F(ApoProcessingTest, MatchesTheStreamProcessorRunDirectly) {
  struct Case {
    DWORD rate;
    UINT32 frames;
    DWORD autoVolume;
    bool inPlace;
  };
  const Case cases[] = {
      {48000, 480, 0, false}, {48000, 480, 1, false}, {44100, 441, 1, false},
      {48000, 480, 1, true},  {44100, 1024, 0, true}, {48000, 96, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.rate << " Hz, " << c.frames << " frames, leveler "
                                      << c.autoVolume << (c.inPlace ? ", in place" : ""));
    velcvx::platform::registry_test::TempRegistryRoot store;
    enableSettings(c.autoVolume);
    Apo apo = Apo::create(module());
    ASSERT_TRUE(apo.ok());
    ASSERT_EQ(apo.initialize(), S_OK);
    Connections lock(floatFormat(c.rate));
    ASSERT_EQ(lock.lock(apo.config.get()), S_OK);
    ReferenceStream reference(static_cast<int32_t>(c.rate));
    ASSERT_TRUE(reference.ready());
    Signal signal(c.rate);
    bool differsFromInput = false;
    for (int buffer = 0; buffer < 12; ++buffer) {
      SCOPED_TRACE(buffer);
      const std::vector<float> input = signal.next(c.frames);
      UINT32 flags = 0;
      const std::vector<float> output = processThrough(apo.rt.get(), input, c.inPlace, &flags);
      EXPECT_EQ(flags, static_cast<UINT32>(BUFFER_VALID));
      ASSERT_EQ(output, reference.process(input));
      differsFromInput = differsFromInput || output != input;
    }
    EXPECT_TRUE(differsFromInput) << "the engine ran";
  }
}

TEST_F(ApoProcessingTest, WithoutTheSettingsAudioPassesThrough) {
  // An empty store, then one whose switch is off.
  for (bool switchOff : {false, true}) {
    SCOPED_TRACE(switchOff ? "ClarivoxEnabled 0" : "no settings");
    velcvx::platform::registry_test::TempRegistryRoot store;
    if (switchOff) {
      enableSettings(1);
      ASSERT_EQ(settings_test::writeDword(kValueClarivoxEnabled, 0), ERROR_SUCCESS);
    }
    Apo apo = Apo::create(module());
    ASSERT_EQ(apo.initialize(), S_OK);
    Connections lock(floatFormat(48000));
    ASSERT_EQ(lock.lock(apo.config.get()), S_OK);
    Signal signal(48000);
    for (int buffer = 0; buffer < 3; ++buffer) {
      const std::vector<float> input = signal.next(480);
      EXPECT_EQ(processThrough(apo.rt.get(), input), input);
      EXPECT_EQ(processThrough(apo.rt.get(), input, true), input);
    }
  }
}

// A lock at 44100 or 48000 Hz lets an initialised object process again
// after a lock at a rate the engine does not run; each lock at a supported
// rate starts the engine afresh.
TEST_F(ApoProcessingTest, LaterLockAtASupportedRateResumesProcessing) {
  enableSettings(1);
  ASSERT_EQ(object.initialize(), S_OK);
  struct Step {
    DWORD rate;
    UINT32 frames;
    bool processed;
  };
  const Step steps[] = {
      {96000, 960, false}, {48000, 480, true}, {88200, 882, false},
      {44100, 441, true},  {32000, 320, false}, {48000, 480, true},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.rate);
    ASSERT_EQ(lockAt(step.rate), S_OK);
    std::unique_ptr<ReferenceStream> reference;
    if (step.processed) {
      reference = std::make_unique<ReferenceStream>(static_cast<int32_t>(step.rate));
      ASSERT_TRUE(reference->ready());
    }
    Signal signal(step.rate);
    for (int buffer = 0; buffer < 6; ++buffer) {
      const std::vector<float> input = signal.next(step.frames);
      const std::vector<float> output = processThrough(object.rt.get(), input);
      if (step.processed) {
        ASSERT_EQ(output, reference->process(input)) << "buffer " << buffer;
      } else {
        ASSERT_EQ(output, input) << "buffer " << buffer;
      }
    }
    ASSERT_EQ(object.config->UnlockForProcess(), S_OK);
  }
}

// The engine on its own, fed period by period: the model of the object's
// output around silent buffers. Its settings are read from the store the
// way Initialize reads them; what it is fed is the test's choice.
class DirectEngine {
 public:
  DirectEngine(int32_t sampleRate, uint32_t period) : engine_(std::make_unique<ProcessingEngine>()) {
    const std::shared_ptr<StreamProcessor> reader = StreamProcessor::create();
    auto enabled = std::make_shared<std::atomic<bool>>(false);
    const SettingsStore settings(reader, enabled);
    settings.loadDefaults();
    settings.readEnabledSwitch();
    settings.readAutoVolumeSwitch();
    settings.readCoefficientBlob();
    EngineConfig config;
    reader->getConfig(config);
    config.sampleRate = sampleRate;
    config.channelCount = 2;
    config.framesPerBuffer = static_cast<int32_t>(period);
    engine_->loadedCoefficients() = reader->loadedSet();
    ready_ = enabled->load() && engine_->prepare(&config) == kStatusOk;
  }
  bool ready() const { return ready_; }
  std::vector<float> process(const std::vector<float>& input) {
    std::vector<float> output(input.size());
    EXPECT_EQ(engine_->process(input.data(), output.data()), kStatusOk);
    return output;
  }

 private:
  std::unique_ptr<ProcessingEngine> engine_;
  bool ready_ = false;
};

// Silence at the start, a sound, a silent gap, another sound. Until the
// engine has given out what it holds after the first sound (its latency,
// 1024 frames plus 240 with the leveler) and its output has then stayed
// below 16 sample units (-66 dBFS) for 4096 frames, the gap's silent buffers
// run through the engine as digital silence, so the sound's tail comes out
// on time; after that they pass on as silent and the engine stands still,
// so the second sound continues the engine's run as if the rest of the gap
// had not been there. The model is the engine alone fed the sounds and
// exactly those zeros; when to stop is judged here from the model's output.
TEST_F(ApoProcessingTest, SilenceLetsTheHeldSoundOutThenStopsTheEngine) {
  struct Case {
    const char* name;
    DWORD autoVolume;
    uint32_t period;
    bool inPlace;
    uint32_t latency;  // frames: the engine block, plus the leveler's frame
  };
  const Case cases[] = {
      {"480-frame periods", 0, 480, false, 1024},
      {"480-frame periods, leveler, in place", 1, 480, true, 1264},
      {"441-frame periods, leveler", 1, 441, false, 1264},
      {"1024-frame periods", 0, 1024, true, 1024},
      {"1-frame periods", 0, 1, false, 1024},
      {"1-frame periods, leveler, in place", 1, 1, true, 1264},
  };
  constexpr float kAfterGapLimit = 8.0f / 32768.0f;  // 8 sample units, -72 dB
  constexpr float kQuietLevel = 16.0f / 32768.0f;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DWORD rate = c.period == 441 ? 44100 : 48000;
    enableSettings(c.autoVolume);
    Apo apo = Apo::create(module());
    ASSERT_TRUE(apo.ok());
    ASSERT_EQ(apo.initialize(), S_OK);
    Connections lock(floatFormat(rate));
    ASSERT_EQ(lock.lock(apo.config.get()), S_OK);
    DirectEngine model(static_cast<int32_t>(rate), c.period);
    ASSERT_TRUE(model.ready());
    Signal signal(rate);

    const auto periodsOf = [&](uint32_t frames) { return (frames + c.period - 1) / c.period; };
    enum class Part { leadingSilence, firstSound, gap, secondSound };
    struct Span {
      Part part;
      uint32_t periods;
    };
    const Span spans[] = {{Part::leadingSilence, periodsOf(960)},
                          {Part::firstSound, periodsOf(4800)},
                          {Part::gap, periodsOf(9600)},
                          {Part::secondSound, periodsOf(2400)}};
    const std::vector<float> zeros(2 * size_t{c.period}, 0.0f);
    bool tailInGap = false;
    uint64_t framesAfterGap = 0;
    // Frames of the model's gap output since the last one with a sample of
    // 16 units or more, and whether the engine still runs in the gap.
    uint64_t quietFrames = 0;
    bool engineRuns = true;
    uint64_t heldFrames = 0;
    for (const Span& span : spans) {
      for (uint32_t p = 0; p < span.periods; ++p) {
        SCOPED_TRACE(::testing::Message() << "part " << static_cast<int>(span.part) << ", period " << p);
        const bool sound = span.part == Part::firstSound || span.part == Part::secondSound;
        Buffers b(c.period, c.inPlace);
        std::vector<float> input;
        if (sound) {
          input = signal.next(c.period);
          std::copy(input.begin(), input.end(), b.input.begin());
        } else {
          b.in.u32BufferFlags = BUFFER_SILENT;  // its samples are not looked at
        }
        b.process(apo.rt.get());
        ASSERT_EQ(b.out.u32ValidFrameCount, c.period);
        const std::vector<float>& output = c.inPlace ? b.input : b.output;
        // Only the gap's first periods, until the engine has let out what it
        // holds and gone quiet, still run the engine.
        const bool held = span.part == Part::gap && engineRuns;
        if (sound || held) {
          ASSERT_EQ(b.out.u32BufferFlags, BUFFER_VALID);
          const std::vector<float> expected = model.process(sound ? input : zeros);
          ASSERT_EQ(output, expected);
          if (held) {
            tailInGap = tailInGap || std::any_of(output.begin(), output.end(),
                                                 [](float v) { return v != 0.0f; });
            for (size_t f = 0; f < c.period; ++f) {
              const bool loud = std::fabs(expected[2 * f]) >= kQuietLevel ||
                                std::fabs(expected[2 * f + 1]) >= kQuietLevel;
              quietFrames = loud ? 0 : quietFrames + 1;
            }
            heldFrames += c.period;
            engineRuns = quietFrames < 4096;
          }
          if (span.part == Part::secondSound && framesAfterGap < c.latency) {
            // What comes out before the second sound is through the engine
            // is nothing of the first: at most the filters' last few
            // sample units (the sounds peak near 0.4, 13000 units).
            for (size_t i = 0; i < output.size() && framesAfterGap + i / 2 < c.latency; ++i) {
              ASSERT_LE(std::fabs(output[i]), kAfterGapLimit) << "sample " << i;
            }
          }
          if (span.part == Part::secondSound) framesAfterGap += c.period;
        } else {
          ASSERT_EQ(b.out.u32BufferFlags, BUFFER_SILENT);
          if (!c.inPlace) {
            EXPECT_TRUE(b.outputUntouched());
          }
        }
      }
    }
    EXPECT_TRUE(tailInGap) << "the first sound's tail came out in the gap";
    EXPECT_GE(heldFrames, c.latency) << "the engine ran until its held frames were out";
    EXPECT_FALSE(engineRuns) << "the engine stopped in the gap";
    ASSERT_EQ(apo.config->UnlockForProcess(), S_OK);
  }
}

// Programme material for the gap test: noise with a low, a middle and a
// high tone, so that every resonance of a tuning is excited, cut off
// mid-wave when the sound stops.
class Programme {
 public:
  explicit Programme(double sampleRate) : rate_(sampleRate) {}
  std::vector<float> next(uint32_t frames) {
    std::vector<float> buffer(2 * size_t{frames});
    for (uint32_t i = 0; i < frames; ++i, ++n_) {
      const double t = static_cast<double>(n_) / rate_;
      const double tones[2] = {0.2 * std::sin(2 * 3.141592653589793 * 60.0 * t) +
                                   0.15 * std::sin(2 * 3.141592653589793 * 550.0 * t),
                               0.2 * std::sin(2 * 3.141592653589793 * 75.0 * t + 0.5) +
                                   0.15 * std::sin(2 * 3.141592653589793 * 3000.0 * t)};
      for (int ch = 0; ch < 2; ++ch) {
        noise_ = noise_ * 6364136223846793005ull + 1442695040888963407ull;
        const double uniform = static_cast<double>(noise_ >> 11) / 9007199254740992.0 - 0.5;
        buffer[2 * i + ch] = static_cast<float>(tones[ch] + 0.4 * uniform);
      }
    }
    return buffer;
  }

 private:
  double rate_;
  uint64_t n_ = 0;
  uint64_t noise_ = 12345;
};

// A strong tuning of the test's own, designed by the recipe of the built-in
// tables at the stream's rate: 20 dB of boost, narrow, at 60 Hz (a long
// ring-down) and at 3 kHz, with 10 dB less input gain.
BlobBytes strongTuning(double sampleRate) {
  BlobBytes blob;
  blob.setFloat(kBlobInputGainOffset, -10.0f);
  blob.setFloat(kBlobOutputGainOffset, 0.0f);
  blob.setInt(kBlobBoostCeilingOffset, 20);
  blob.setInt(kBlobSlopeSelectOffset, 500);
  const double centres[2] = {60.0, 3000.0};
  for (std::size_t s = 0; s < 2; ++s) {
    for (int c = 0; c < kBoostColumns; ++c) {
      const design::BiquadDesign d = design::peakingEq(
          centres[s], design::columnGainDb(20.0, c), 4.0, sampleRate);
      const double values[5] = {d.b0, d.b1, d.b2, d.negA1, d.negA2};
      for (std::size_t t = 0; t < 5; ++t) {
        blob.setElement(t, s * kBoostColumns + static_cast<std::size_t>(c), static_cast<float>(values[t]));
      }
    }
  }
  return blob;
}

// A sound, a gap of silent buffers long enough for the equaliser's
// ring-down to die away, and another sound. The module's output (a buffer
// it flags silent counts as zeros) is compared with the engine run
// continuously on the sounds and zeros through the whole gap: from the
// gap's start until the second sound is through the engine, it stays
// within -60 dBFS of that run, so the held ring-down neither stops short in
// the gap nor comes out late in front of the second sound. The module still
// stops the engine once the ring-down has died away: the gap's last quarter
// second passes on as silent.
TEST_F(ApoProcessingTest, ThroughASilentGapTheOutputFollowsTheEngineRunOnZeros) {
  constexpr float kLimit = 0.001f;  // -60 dBFS
  const uint32_t periods[] = {1, 7, 64, 128, 441, 480, 1024};
  for (DWORD rate : {44100u, 48000u}) {
    for (bool strong : {false, true}) {
      for (DWORD autoVolume : {0u, 1u}) {
        for (uint32_t period : periods) {
          SCOPED_TRACE(::testing::Message() << rate << " Hz, period " << period << ", "
                                            << (strong ? "strong designed" : "built-in")
                                            << " tuning, leveler " << autoVolume);
          velcvx::platform::registry_test::TempRegistryRoot store;
          ASSERT_EQ(settings_test::writeDword(kValueClarivoxEnabled, 1), ERROR_SUCCESS);
          ASSERT_EQ(settings_test::writeDword(kValueAutoVolume, autoVolume), ERROR_SUCCESS);
          const BlobBytes blob = strong ? strongTuning(rate)
                                        : BlobBytes::fromFactorySet(false, 51.5f, 2584.4f, 14, 500);
          ASSERT_EQ(settings_test::writeBinary(kValueClarivoxData, blob.bytes()), ERROR_SUCCESS);
          Apo apo = Apo::create(module());
          ASSERT_TRUE(apo.ok());
          ASSERT_EQ(apo.initialize(), S_OK);
          Connections lock(floatFormat(rate));
          ASSERT_EQ(lock.lock(apo.config.get()), S_OK);
          DirectEngine reference(static_cast<int32_t>(rate), period);
          ASSERT_TRUE(reference.ready());
          const uint32_t latency = autoVolume == 1 ? 1264 : 1024;

          const auto periodsOf = [&](double seconds) {
            return static_cast<uint32_t>(std::ceil(seconds * rate / period));
          };
          const uint32_t soundPeriods = periodsOf(0.3);
          const uint32_t gapPeriods = periodsOf(2.5);
          const uint32_t lastQuarter = gapPeriods - periodsOf(0.25);
          const uint32_t afterPeriods = (latency + period - 1) / period + 1;
          Programme programme(rate);
          const std::vector<float> zeros(2 * size_t{period}, 0.0f);
          float worst = 0.0f;
          uint64_t worstFrame = 0;
          uint64_t frame = 0;
          bool stopped = true;
          uint64_t gapStart = 0;
          uint64_t compareEnd = UINT64_MAX;
          auto run = [&](uint32_t count, bool sound, bool compare, uint32_t checkStoppedFrom) {
            for (uint32_t p = 0; p < count; ++p, frame += period) {
              Buffers b(period, false);
              std::vector<float> input = sound ? programme.next(period) : zeros;
              if (sound) {
                std::copy(input.begin(), input.end(), b.input.begin());
              } else {
                b.in.u32BufferFlags = BUFFER_SILENT;
              }
              b.process(apo.rt.get());
              const std::vector<float> expected = reference.process(input);
              const bool silent = b.out.u32BufferFlags == BUFFER_SILENT;
              if (p >= checkStoppedFrom) stopped = stopped && silent;
              if (!compare) continue;
              for (size_t i = 0; i < expected.size() && frame + i / 2 < compareEnd; ++i) {
                const float got = silent ? 0.0f : b.output[i];
                const float d = std::fabs(got - expected[i]);
                if (d > worst) {
                  worst = d;
                  worstFrame = frame + i / 2;
                }
              }
            }
          };
          const uint32_t never = UINT32_MAX;
          run(soundPeriods, true, false, never);
          gapStart = frame;
          run(gapPeriods, false, true, lastQuarter);
          const uint64_t gapEnd = frame;
          compareEnd = gapEnd + latency;
          run(afterPeriods, true, true, never);
          EXPECT_LE(worst, kLimit) << "largest difference " << 20 * std::log10(worst) << " dBFS at frame "
                                   << worstFrame - gapStart << " of the gap (" << gapEnd - gapStart
                                   << " frames)";
          EXPECT_TRUE(stopped) << "the engine still ran in the gap's last quarter second";
        }
      }
    }
  }
}

// One host buffer of more than 1024 frames: it passes through unchanged,
// and a later lock still initialises the engine (the refused size is not
// kept for it), after which buffers are processed again.
TEST_F(ApoProcessingTest, AnOversizedBufferDoesNotBreakLaterLocks) {
  enableSettings(0);
  ASSERT_EQ(object.initialize(), S_OK);
  ASSERT_EQ(lockAt(48000), S_OK);
  Signal big(48000);
  const std::vector<float> oversized = big.next(1025);
  EXPECT_EQ(processThrough(object.rt.get(), oversized), oversized);
  ASSERT_EQ(object.config->UnlockForProcess(), S_OK);

  ASSERT_EQ(lockAt(48000), S_OK);
  ReferenceStream reference(48000);
  Signal signal(48000);
  for (int buffer = 0; buffer < 4; ++buffer) {
    const std::vector<float> input = signal.next(480);
    ASSERT_EQ(processThrough(object.rt.get(), input), reference.process(input)) << buffer;
  }
}

// The settings watcher of the object follows the store while it streams:
// the switch turned off makes the object pass audio through, turned on
// again makes it process. A change made while the watcher is still reading
// the previous one (or before it first armed) is only seen with the next
// change, so each change is written again now and then until it shows,
// with a value of the test's own that changes each time (a write of equal
// data need not count as a change, and under Wine it does not). Waits are
// bounded; no timing is asserted.
TEST_F(ApoProcessingTest, SettingsChangesReachTheRunningObject) {
  enableSettings(0);
  ASSERT_EQ(object.initialize(), S_OK);
  ASSERT_EQ(lockAt(48000), S_OK);
  Signal signal(48000);
  auto passesThrough = [&] {
    const std::vector<float> input = signal.next(480);
    return processThrough(object.rt.get(), input) == input;
  };
  auto changeUntil = [&](auto write, bool wantPassThrough) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (int attempt = 0; std::chrono::steady_clock::now() < deadline; ++attempt) {
      if (attempt % 20 == 0) {
        write();
        settings_test::writeDword(WSTR("SettingsTestTouch"), static_cast<DWORD>(attempt));
      }
      if (passesThrough() == wantPassThrough) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  };
  ASSERT_FALSE(passesThrough());
  EXPECT_TRUE(changeUntil([] { settings_test::writeDword(kValueClarivoxEnabled, 0); }, true))
      << "switched off";
  EXPECT_TRUE(changeUntil([] { settings_test::writeDword(kValueClarivoxEnabled, 1); }, false))
      << "switched on again";
  // A bad blob switches processing off as well.
  EXPECT_TRUE(changeUntil(
      [] { settings_test::writeBinary(kValueClarivoxData, std::vector<unsigned char>(100, 0)); }, true))
      << "bad coefficient blob";
}

}  // namespace
}  // namespace velcvx::apo::testing
