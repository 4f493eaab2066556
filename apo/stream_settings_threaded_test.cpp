// The stream processor with its settings watcher, each on its own thread as
// in the product: changes made in the registry while a stream runs reach
// the engine where they should, and thousands of them leave no torn state.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "apo/stream_processor.h"
#include "apo/testing/stream_test_support.h"
#include "engine/core/fixed_point.h"
#include "tuning/coefficient_blob.h"
#include "settings/settings_watcher.h"

namespace velcvx {
namespace {

using namespace stream_test;
using settings_test::BlobBytes;
using settings_test::runWriter;
using settings_test::runWriterBlob;
using settings_test::writeBinary;
using settings_test::writeDword;

// Polls `done` until it holds; false after a long grace period (a guard
// against a hung watcher, not a timing check).
bool eventually(const std::function<bool()>& done) {
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > giveUp) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// One APO object's worth of state: what Initialize and LockForProcess set
// up, with the watcher running.
class StreamWithWatcher {
 public:
  bool open(int32_t sampleRate = 48000) {
    processor = StreamProcessor::create();
    if (processor == nullptr) return false;
    enabled = std::make_shared<std::atomic<bool>>(false);
    const SettingsStore store(processor, enabled);
    store.loadDefaults();
    store.readEnabledSwitch();
    store.readAutoVolumeSwitch();
    store.readCoefficientBlob();
    {
      ScopedConfigLock lock(*processor);
      EngineConfig config;
      processor->getConfig(config);
      config.sampleRate = sampleRate;
      processor->setConfig(config);
      if (!processor->initEngine()) return false;
    }
    return watcher.start(store) == S_OK;
  }

  // APOProcess for one valid buffer: through the processor while processing
  // is switched on, copied otherwise.
  void process(const std::vector<float>& input, std::vector<float>& output, uint32_t frames) {
    if (enabled->load(std::memory_order_acquire)) {
      processor->processBuffer(input.data(), output.data(), frames, 2);
    } else {
      output = input;
    }
  }

  bool armed() const { return watcher.armCount() > watcher.passCount(); }

  std::shared_ptr<StreamProcessor> processor;
  std::shared_ptr<std::atomic<bool>> enabled;
  SettingsWatcher watcher;
};

void writeGoodSettings(const BlobBytes& blob) {
  ASSERT_EQ(writeDword(kValueClarivoxEnabled, 1), ERROR_SUCCESS);
  ASSERT_EQ(writeDword(kValueAutoVolume, 0), ERROR_SUCCESS);
  ASSERT_EQ(writeBinary(kValueClarivoxData, blob.bytes()), ERROR_SUCCESS);
}

void copyBlobInto(const BlobBytes& bytes, CoefficientSet& set, EngineConfig& config) {
  auto blob = std::make_unique<CoefficientBlob>();
  ASSERT_EQ(parseCoefficientBlob(bytes.bytes().data(), bytes.bytes().size(), *blob), BlobError::kNone);
  applyCoefficientBlob(*blob, set, config.equaliser());
}

// What another process changes before a given buffer, and what that means
// for an engine driven directly.
struct Step {
  enum Kind { kAutoVolume, kBlob, kEnabled, kFrames };
  int buffer;
  Kind kind;
  int value;             // switch value or frame count
  const BlobBytes* blob;
};

// A stream runs on its own thread; before chosen buffers it waits while
// another process changes a setting and the watcher reads it. The output
// must equal an engine driven directly with the same changes at the same
// buffers: a switch at the next buffer, the blob at the next setup.
TEST(StreamSettingsEndToEndTest, ChangesFromAnotherProcessReachTheEngineWhereTheyShould) {
  TempRegistryRoot root;
  const BlobBytes initialBlob = BlobBytes::fromFactorySet(false, -3.0f, 0.0f, 14, 0);
  const BlobBytes blobB = BlobBytes::fromFactorySet(true, 6.0f, -2.5f, 10, 1);
  const BlobBytes blobC = BlobBytes::fromFactorySet(false, 12.0f, -6.0f, 16, 0);
  writeGoodSettings(initialBlob);

  StreamWithWatcher stream;
  ASSERT_TRUE(stream.open());
  const EngineConfig initialConfig = configOf(*stream.processor);
  ASSERT_TRUE(eventually([&] { return stream.armed(); }));

  const std::vector<Step> steps = {
      {10, Step::kAutoVolume, 1, nullptr},  // leveler on: applied at buffer 10
      {20, Step::kBlob, 0, &blobB},         // new blob: no setup yet
      {30, Step::kAutoVolume, 0, nullptr},  // apply: filter bank set up with blob B
      {40, Step::kBlob, 0, &blobC},
      {45, Step::kFrames, 441, nullptr},    // host size change: initialise with blob C
      {50, Step::kEnabled, 0, nullptr},     // processing off: pass-through
      {55, Step::kEnabled, 1, nullptr},
  };
  constexpr int kBuffers = 70;
  auto framesAt = [&](int buffer) { return buffer >= 45 ? 441u : 480u; };

  // The stream thread and the orchestrating main thread meet before each
  // step's buffer.
  std::atomic<int> reached{-1};
  std::atomic<int> released{-1};
  std::vector<std::vector<float>> inputs(kBuffers), outputs(kBuffers);
  std::thread audio([&] {
    Signal signal;
    std::size_t next = 0;
    for (int b = 0; b < kBuffers; ++b) {
      if (next < steps.size() && steps[next].buffer == b) {
        reached.store(b, std::memory_order_release);
        while (released.load(std::memory_order_acquire) != b) std::this_thread::yield();
        ++next;
      }
      inputs[b] = signal.next(framesAt(b));
      outputs[b].assign(inputs[b].size(), -7.0f);
      stream.process(inputs[b], outputs[b], framesAt(b));
    }
  });

  for (const Step& step : steps) {
    SCOPED_TRACE(step.buffer);
    ASSERT_TRUE(eventually([&] { return reached.load(std::memory_order_acquire) == step.buffer; }));
    if (step.kind != Step::kFrames) {
      const uint64_t passes = stream.watcher.passCount();
      switch (step.kind) {
        case Step::kAutoVolume:
          ASSERT_EQ(runWriter({"dword", "AutoVolumeAdjustmentEnabled", std::to_string(step.value)}), 0);
          break;
        case Step::kEnabled:
          ASSERT_EQ(runWriter({"dword", "ClarivoxEnabled", std::to_string(step.value)}), 0);
          break;
        case Step::kBlob:
          ASSERT_EQ(runWriterBlob(root.base(), *step.blob), 0);
          break;
        case Step::kFrames:
          break;
      }
      ASSERT_TRUE(eventually([&] { return stream.watcher.passCount() > passes; }));
      ASSERT_TRUE(eventually([&] { return stream.armed(); }));
      // A switch is pending for the next buffer; a blob is not.
      EXPECT_EQ(stream.processor->configDirty(), step.kind == Step::kAutoVolume);
    }
    released.store(step.buffer, std::memory_order_release);
  }
  audio.join();
  EXPECT_EQ(stream.watcher.shutdown(), S_OK);

  // The same stream through an engine driven directly.
  ReferenceEngine reference;
  EngineConfig config = initialConfig;
  copyBlobInto(initialBlob, reference.loadedSet(), config);  // read at initialisation
  ASSERT_TRUE(reference.initialize(config));
  bool enabled = true;
  std::size_t next = 0;
  for (int b = 0; b < kBuffers; ++b) {
    SCOPED_TRACE(b);
    if (next < steps.size() && steps[next].buffer == b) {
      const Step& step = steps[next++];
      switch (step.kind) {
        case Step::kAutoVolume:
          config.section3Enabled = step.value;
          ASSERT_TRUE(reference.apply(config));
          break;
        case Step::kBlob:
          copyBlobInto(*step.blob, reference.loadedSet(), config);
          break;
        case Step::kFrames:
          config.framesPerBuffer = step.value;
          ASSERT_TRUE(reference.initialize(config));
          break;
        case Step::kEnabled:
          enabled = step.value == 1;
          break;
      }
    }
    const std::vector<float> expected = enabled ? reference.process(inputs[b]) : inputs[b];
    ASSERT_EQ(outputs[b], expected);
  }
  // The comparison is not vacuous: the stream carried audio.
  bool audible = false;
  for (const float s : outputs[kBuffers - 1]) audible |= s != 0.0f;
  EXPECT_TRUE(audible);
}

// A blob change alone must wait for the next setup: the engine's filters
// keep the old coefficients until then. Checked by comparing with an engine
// that took the blob at once.
TEST(StreamSettingsEndToEndTest, ABlobChangeAloneDoesNotReachTheFilters) {
  TempRegistryRoot root;
  const BlobBytes initialBlob = BlobBytes::fromFactorySet(false, 0.0f, 0.0f, 14, 0);
  writeGoodSettings(initialBlob);
  StreamWithWatcher stream;
  ASSERT_TRUE(stream.open());
  ASSERT_TRUE(eventually([&] { return stream.armed(); }));
  const EngineConfig initialConfig = configOf(*stream.processor);

  const BlobBytes louder = BlobBytes::fromFactorySet(true, 12.0f, 6.0f, 20, 0);
  ASSERT_EQ(runWriterBlob(root.base(), louder), 0);
  ASSERT_TRUE(eventually([&] { return stream.watcher.passCount() >= 1; }));

  ReferenceEngine unchanged, immediate;
  EngineConfig config = initialConfig;
  copyBlobInto(initialBlob, unchanged.loadedSet(), config);
  ASSERT_TRUE(unchanged.initialize(config));
  copyBlobInto(louder, immediate.loadedSet(), config);
  ASSERT_TRUE(immediate.initialize(config));
  Signal signal;
  bool differs = false;
  for (int b = 0; b < 12; ++b) {
    const std::vector<float> input = signal.next(480);
    std::vector<float> output(input.size());
    stream.process(input, output, 480);
    ASSERT_EQ(output, unchanged.process(input)) << b;
    differs |= output != immediate.process(input);
  }
  EXPECT_TRUE(differs);
}

// Thousands of setting changes while a stream runs (with host size changes
// that re-initialise the engine on the audio thread), an observer checking
// that the record and coefficient set are never seen half-written, and the
// watcher shut down and started again many times meanwhile.
TEST(StreamSettingsStressTest, ThousandsOfChangesWhileAStreamRuns) {
  TempRegistryRoot root;
  // Two recognisable blobs: every table element and the header words of
  // one differ from the other's.
  BlobBytes blobs[2] = {BlobBytes(), BlobBytes()};
  const float element[2] = {0.25f, -0.125f};
  const float gains[2] = {-3.0f, 4.5f};
  const int32_t ceilings[2] = {11, 17};
  for (int k = 0; k < 2; ++k) {
    blobs[k].setFloat(kBlobInputGainOffset, gains[k]);
    blobs[k].setFloat(kBlobOutputGainOffset, -gains[k]);
    blobs[k].setInt(kBlobBoostCeilingOffset, ceilings[k]);
    blobs[k].setInt(kBlobSlopeSelectOffset, k);
    for (std::size_t t = 0; t < 5; ++t) {
      for (std::size_t j = 0; j < kBlobTableEntries; ++j) blobs[k].setElement(t, j, element[k]);
    }
  }
  writeGoodSettings(blobs[0]);

  StreamWithWatcher stream;
  ASSERT_TRUE(stream.open());
  std::atomic<bool> stop{false};
  std::atomic<long> buffers{0};

  std::thread audio([&] {
    Signal signal;
    std::vector<float> input = signal.next(480), output(input.size());
    std::vector<float> input441 = signal.next(441), output441(input441.size());
    while (!stop.load(std::memory_order_acquire)) {
      const long b = buffers.fetch_add(1, std::memory_order_acq_rel);
      if ((b / 100) % 5 == 4) {
        stream.process(input441, output441, 441);
      } else {
        stream.process(input, output, 480);
      }
    }
  });

  std::atomic<long> tornSeen{0};
  std::atomic<long> checks{0};
  std::thread observer([&] {
    while (!stop.load(std::memory_order_acquire)) {
      ScopedConfigLock lock(*stream.processor);
      EngineConfig config;
      stream.processor->getConfig(config);
      const CoefficientSet& set = stream.processor->loadedSet();
      const int k = set.slopeSelect == 1 ? 1 : 0;
      const int32_t q = fixed::floatToQ28(element[k]);
      bool whole = config.section2.params[kWordBoostCeilingDb] == ceilings[k] &&
                   config.section2.params[kWordInputGain] == gainDbToTenthsTruncated(gains[k]) &&
                   config.section2.params[kWordOutputGain] == gainDbToTenthsTruncated(-gains[k]);
      const int32_t* tables[5] = {set.b0, set.b1, set.b2, set.negA1, set.negA2};
      for (const int32_t* table : tables) {
        for (std::size_t j = 0; j < kBlobTableEntries; ++j) whole &= table[j] == q;
      }
      if (!whole) tornSeen.fetch_add(1);
      checks.fetch_add(1);
    }
  });

  constexpr int kChanges = 3000;
  int restarts = 0;
  for (int change = 0; change < kChanges; ++change) {
    switch (change % 3) {
      case 0:
        ASSERT_EQ(writeDword(kValueAutoVolume, (change / 3) % 2), ERROR_SUCCESS);
        break;
      case 1:
        ASSERT_EQ(writeBinary(kValueClarivoxData, blobs[(change / 3) % 2].bytes()), ERROR_SUCCESS);
        break;
      case 2:
        ASSERT_EQ(writeDword(kValueClarivoxEnabled, (change / 3) % 7 == 6 ? 0 : 1), ERROR_SUCCESS);
        break;
    }
    if (change % 250 == 249) {
      EXPECT_EQ(stream.watcher.shutdown(), S_OK);
      const SettingsStore store(stream.processor, stream.enabled);
      ASSERT_EQ(stream.watcher.start(store), S_OK);
      ++restarts;
    }
  }
  // The watcher settles on the last values written (a change made while it
  // reads is seen only with the next one, so touch the key now and then,
  // with a value of its own that changes each time: a write of the same
  // data need not count as a change, and under Wine it does not).
  const int32_t lastAutoVolume = ((kChanges - 3) / 3) % 2;
  const int32_t lastSlope = ((kChanges - 2) / 3) % 2;
  int polls = 0;
  EXPECT_TRUE(eventually([&] {
    if (++polls % 100 == 1) {
      EXPECT_EQ(writeDword(WSTR("StressTestTouch"), static_cast<DWORD>(polls)), ERROR_SUCCESS);
    }
    ScopedConfigLock lock(*stream.processor);
    return configOf(*stream.processor).section3Enabled == lastAutoVolume &&
           stream.processor->loadedSet().slopeSelect == lastSlope && stream.enabled->load();
  }));
  EXPECT_EQ(stream.watcher.shutdown(), S_OK);
  stop.store(true, std::memory_order_release);
  audio.join();
  observer.join();

  EXPECT_EQ(restarts, kChanges / 250);
  EXPECT_GT(buffers.load(), 0);
  EXPECT_GT(checks.load(), 0);
  EXPECT_EQ(tornSeen.load(), 0);
}

}  // namespace
}  // namespace velcvx
