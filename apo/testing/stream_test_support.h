// Test support for the stream processor tests: a private registry store and
// working directory per test, a processor set up the way LockForProcess
// leaves it, and a reference engine driven directly.
#pragma once

#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "apo/stream_processor.h"
#include "engine/testing/engine_test_support.h"
#include "engine/processing_engine.h"
#include "settings/settings_store.h"
#include "settings/testing/settings_test_support.h"

namespace velcvx::stream_test {

using settings_test::TempRegistryRoot;

// Runs the test in <store base>/cap/run/here, so the capture files
// "..\..\cvx_i.raw" and "..\..\cvx_o.raw" are <base>/cap/cvx_*.raw.
class CaptureDirectory {
 public:
  explicit CaptureDirectory(const std::filesystem::path& base)
      : dir_(base / "cap"), previous_(std::filesystem::current_path()) {
    std::filesystem::create_directories(dir_ / "run" / "here");
    std::filesystem::current_path(dir_ / "run" / "here");
  }
  ~CaptureDirectory() { std::filesystem::current_path(previous_); }
  CaptureDirectory(const CaptureDirectory&) = delete;
  CaptureDirectory& operator=(const CaptureDirectory&) = delete;

  std::filesystem::path input() const { return dir_ / "cvx_i.raw"; }
  std::filesystem::path output() const { return dir_ / "cvx_o.raw"; }

  // Creates a capture file holding a few stale bytes (opening must empty it).
  static void createStale(const std::filesystem::path& file) {
    std::ofstream(file, std::ios::binary) << "stale contents";
  }
  static std::vector<float> read(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<float> samples(bytes.size() / sizeof(float));
    std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
    return samples;
  }

 private:
  std::filesystem::path dir_;
  std::filesystem::path previous_;
};

// A stream processor with the default configuration at `sampleRate`, its
// engine initialised: what Initialize and LockForProcess leave behind.
inline std::shared_ptr<StreamProcessor> lockedProcessor(int32_t sampleRate = 48000) {
  std::shared_ptr<StreamProcessor> processor = StreamProcessor::create();
  if (processor == nullptr) return nullptr;
  SettingsStore(processor, std::make_shared<std::atomic<bool>>(false)).loadDefaults();
  {
    ScopedConfigLock lock(*processor);
    EngineConfig config;
    processor->getConfig(config);
    config.sampleRate = sampleRate;
    config.channelCount = 2;
    processor->setConfig(config);
    if (!processor->initEngine()) return nullptr;
  }
  return processor;
}

inline EngineConfig configOf(StreamProcessor& processor) {
  EngineConfig config;
  processor.getConfig(config);
  return config;
}

// An engine of its own, driven directly: what the processor must produce.
class ReferenceEngine {
 public:
  ReferenceEngine() : engine_(std::make_unique<ProcessingEngine>()) {}
  bool initialize(const EngineConfig& config) { return engine_->prepare(&config) == 0; }
  bool apply(const EngineConfig& config) { return engine_->apply(&config) == 0; }
  std::vector<float> process(const std::vector<float>& input) {
    std::vector<float> output(input.size());
    EXPECT_EQ(engine_->process(input.data(), output.data()), 0);
    return output;
  }
  CoefficientSet& loadedSet() { return engine_->loadedCoefficients(); }

 private:
  std::unique_ptr<ProcessingEngine> engine_;
};

// Consecutive buffers of the engine tests' stereo signal.
class Signal {
 public:
  explicit Signal(double sampleRate = 48000.0) : signal_(sampleRate) {}
  std::vector<float> next(uint32_t frames) {
    std::vector<float> buffer(2 * std::size_t{frames});
    signal_.fill(buffer.data(), static_cast<int32_t>(frames));
    return buffer;
  }

 private:
  testing_support::TestSignal signal_;
};

// A buffer the processor must not touch.
inline std::vector<float> sentinel(std::size_t samples) { return std::vector<float>(samples, -7.0f); }

}  // namespace velcvx::stream_test
