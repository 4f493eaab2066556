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

TEST_F(ApoProcessingTest, SilenceDoesNotAdvanceTheEngine) {
  enableSettings(1);
  ASSERT_EQ(object.initialize(), S_OK);
  ASSERT_EQ(lockAt(48000), S_OK);
  ReferenceStream reference(48000);
  Signal signal(48000);
  for (int buffer = 0; buffer < 8; ++buffer) {
    SCOPED_TRACE(buffer);
    const std::vector<float> input = signal.next(480);
    ASSERT_EQ(processThrough(object.rt.get(), input), reference.process(input));
    // A silent buffer between every two valid ones: flagged, not written,
    // and the next valid buffer continues as if it had not been there.
    Buffers silent(480);
    silent.in.u32BufferFlags = BUFFER_SILENT;
    silent.process(object.rt.get());
    EXPECT_EQ(silent.out.u32BufferFlags, BUFFER_SILENT);
    EXPECT_TRUE(silent.outputUntouched());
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
