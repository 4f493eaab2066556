// Fuzz target: the processing engine with arbitrary stream headers, enable
// words, section 2 and 3 parameter words, filter-bank coefficients (any
// int32 is a coefficient the settings blob can deliver), buffer sizes and
// samples (NaN, infinities, huge values, denormals, full-scale squares).
//
// Invariants: no crash, no undefined behaviour, no read or write outside the
// caller's buffers (each buffer is an allocation of exactly the frames in
// force), every output sample of a successful call is a 16-bit value after
// conversion (finite, |y| <= 1.0000007), and a refused call writes nothing.
// Every call goes to one engine whose filter bank runs its default (the
// fastest) kernel set and to one engine held to each other kernel set this
// CPU can run (portable, SSE4.1, AVX2): their statuses and outputs must
// agree bit for bit.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "engine/processing_engine.h"
#include "engine/testing/engine_peer.h"
#include "engine/core/sample_conversion.h"
#include "fuzz/fuzz_input.h"

namespace {

using velcvx::CoefficientSet;
using velcvx::EngineConfig;
using velcvx::FilterKernels;
using velcvx::ProcessingEngine;
using velcvx::testing_support::EnginePeer;
using velcvx::fuzz::FuzzInput;

// The largest magnitude int16ToFloat can produce (-32768 * factor).
constexpr float kOutputBound = 1.0000007f;
// Keeps one input quick: at most this many frames go through the engine.
constexpr int64_t kMaxFramesPerInput = 24 * 1024;


const char* kernelsName(FilterKernels kernels) {
  switch (kernels) {
    case FilterKernels::portable: return "portable";
    case FilterKernels::sse41: return "SSE4.1";
    case FilterKernels::avx2: return "AVX2";
    case FilterKernels::avx512: return "AVX-512";
  }
  return "?";
}

// An engine held to one kernel set.
struct ReferenceEngine {
  FilterKernels kernels;
  std::unique_ptr<ProcessingEngine> engine;
};

struct Engines {
  Engines() {
    for (const FilterKernels k :
         {FilterKernels::portable, FilterKernels::sse41, FilterKernels::avx2,
          FilterKernels::avx512}) {
      if (k == EnginePeer::equaliser(*engine).kernels() || !velcvx::cpu::supports(k)) continue;
      ReferenceEngine reference{k, std::make_unique<ProcessingEngine>()};
      EnginePeer::equaliser(*reference.engine).setKernels(k);
      references.push_back(std::move(reference));
    }
  }
  std::unique_ptr<ProcessingEngine> engine = std::make_unique<ProcessingEngine>();
  std::vector<ReferenceEngine> references;
  // The built-in loadedSet, restored before each input that does not supply
  // its own coefficients, so that inputs do not depend on each other.
  std::unique_ptr<CoefficientSet> builtinSet =
      std::make_unique<CoefficientSet>(engine->loadedCoefficients());
};

Engines& engines() {
  static Engines e;
  return e;
}

// The entry points on every engine; the statuses must agree.
int32_t initializeAll(const EngineConfig& config) {
  const int32_t a = engines().engine->prepare(&config);
  for (const ReferenceEngine& r : engines().references) {
    const int32_t b = r.engine->prepare(&config);
    FUZZ_CHECK(a == b, "prepare: %d with the default kernels, %d with the %s ones", a,
               b, kernelsName(r.kernels));
  }
  return a;
}
void applyAll(const EngineConfig& config) {
  const int32_t a = engines().engine->apply(&config);
  for (const ReferenceEngine& r : engines().references) {
    const int32_t b = r.engine->apply(&config);
    FUZZ_CHECK(a == b, "apply: %d with the default kernels, %d with the %s ones", a,
               b, kernelsName(r.kernels));
  }
}

uint64_t splitMix(uint64_t& state) {
  uint64_t z = (state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// An enable word: mostly 0 or 1 (the values that switch and fade), sometimes
// anything (a stage then runs without a fade).
int32_t enableWord(FuzzInput& in) {
  const uint8_t pick = in.u8();
  if (pick < 100) return 0;
  if (pick < 220) return 1;
  return in.i32();
}

// A parameter word: the default, a small value, or any value.
int32_t paramWord(FuzzInput& in, int32_t defaultValue) {
  switch (in.u8() & 3) {
    case 0: return defaultValue;
    case 1: return static_cast<int32_t>(in.range(-300, 300));
    case 2: return defaultValue + static_cast<int32_t>(in.range(-64, 64));
    default: return in.i32();
  }
}

void fillSections(FuzzInput& in, EngineConfig& config) {
  config.section1Enabled = enableWord(in);
  config.section2Enabled = enableWord(in);
  config.section3Enabled = enableWord(in);
  config.section4Enabled = enableWord(in);
  config.section5Enabled = enableWord(in);
  for (int i = 0; i < 16; ++i) {
    config.section2.params[i] = paramWord(in, i < 4 ? velcvx::kDefaultEqualiserWords[i] : 0);
    config.section3.params[i] = paramWord(in, i < 7 ? velcvx::kDefaultLevelerWords[i] : 0);
  }
  // The extra reference is carried, never read: a dangling one must stay unread.
  config.section2.extraCount = static_cast<int32_t>(in.range(-2, 2));
  config.section2.extraData = reinterpret_cast<const void*>(uintptr_t{0x10});
  config.section3.extraCount = static_cast<int32_t>(in.range(-2, 2));
  config.section3.extraData = reinterpret_cast<const void*>(uintptr_t{0x20});
}

EngineConfig makeConfig(FuzzInput& in) {
  EngineConfig config{};
  switch (in.u8() & 7) {
    case 0: config.sampleRate = in.i32(); break;
    case 1: case 2: case 3: config.sampleRate = 44100; break;
    default: config.sampleRate = 48000; break;
  }
  config.channelCount = (in.u8() & 15) == 0 ? static_cast<int32_t>(in.range(-1, 8)) : 2;
  const uint8_t sizePick = in.u8();
  if (sizePick < 8) {
    config.framesPerBuffer = in.i32();  // mostly refused
  } else if (sizePick < 40) {
    config.framesPerBuffer = 1024;
  } else {
    config.framesPerBuffer = static_cast<int32_t>(in.range(1, 1024));
  }
  fillSections(in, config);
  return config;
}

// Coefficients the filter bank sets up from (source 1): the built-in set,
// the built-in set with some entries replaced, or every entry random.
void loadCoefficients(FuzzInput& in, CoefficientSet& set) {
  set = *engines().builtinSet;
  const uint8_t mode = in.u8() % 4;
  if (mode == 0) return;
  set.defaultInputGain = paramWord(in, set.defaultInputGain);
  set.defaultOutputGain = paramWord(in, set.defaultOutputGain);
  set.defaultCeiling = paramWord(in, set.defaultCeiling);
  set.slopeSelect = paramWord(in, set.slopeSelect);
  int32_t* tables[] = {set.b0, set.b1, set.b2, set.negA1, set.negA2};
  if (mode == 3) {
    uint64_t state = in.u64();
    const uint32_t mask = in.u32() | 0xFFFFu;  // limits the magnitudes sometimes
    for (int32_t* t : tables) {
      for (int j = 0; j < velcvx::kTableEntries; ++j) {
        t[j] = static_cast<int32_t>(static_cast<uint32_t>(splitMix(state)) & mask);
      }
    }
    return;
  }
  const int changes = static_cast<int>(in.range(1, 16));
  for (int k = 0; k < changes; ++k) {
    int32_t* t = tables[in.u8() % 5];
    const int j = static_cast<int>(in.range(0, velcvx::kTableEntries - 1));
    t[j] = mode == 1 ? in.i32() : (in.flag() ? INT32_MAX : INT32_MIN);
  }
}

float specialSample(FuzzInput& in) {
  static const float kSpecial[] = {
      0.0f, -0.0f, 1.0f, -1.0f, 0.99999f, -0.99999f, 1.0000001f, -1.0000001f,
      INFINITY, -INFINITY, NAN, -NAN, 3.4e38f, -3.4e38f, 1e-45f, -1e-45f,
      1.0f / 65536.0f, 32767.5f / 32768.0f, 65536.0f, -65536.0f, 2147483648.0f, -2147483904.0f};
  return kSpecial[in.u8() % (sizeof kSpecial / sizeof kSpecial[0])];
}

// One buffer of samples from a pattern the input picks.
void fillSamples(FuzzInput& in, float* samples, int32_t count) {
  const uint8_t pattern = in.u8() % 6;
  switch (pattern) {
    case 0:  // raw float bits from the input, silence when it runs out
      for (int32_t i = 0; i < count; ++i) samples[i] = in.floatBits();
      break;
    case 1: {  // a full-scale or louder square wave
      const float level = in.flag() ? 1.0f : specialSample(in);
      const int32_t period = static_cast<int32_t>(in.range(1, 400));
      for (int32_t i = 0; i < count; ++i) samples[i] = ((i / 2) / period) % 2 == 0 ? level : -level;
      break;
    }
    case 2: {  // a tone near a filter's centre at a chosen level
      const float level = static_cast<float>(in.range(0, 1000)) / 500.0f;
      const float step = static_cast<float>(in.range(1, 2000)) * 0.0005f;
      for (int32_t i = 0; i < count; ++i) samples[i] = level * std::sin(step * static_cast<float>(i / 2));
      break;
    }
    case 3: {  // special values sprinkled over noise
      uint64_t state = in.u64();
      for (int32_t i = 0; i < count; ++i) {
        const uint64_t r = splitMix(state);
        samples[i] = (r & 0xF) == 0 ? specialSample(in)
                                    : static_cast<float>(static_cast<int32_t>(r >> 32)) / 2147483648.0f;
      }
      break;
    }
    case 4:  // one constant (DC, NaN, infinity, ...)
      std::fill(samples, samples + count, specialSample(in));
      break;
    default:  // silence
      std::fill(samples, samples + count, 0.0f);
      break;
  }
}

void checkOutput(const float* out, int32_t count) {
  for (int32_t i = 0; i < count; ++i) {
    FUZZ_CHECK(std::isfinite(out[i]) && std::fabs(out[i]) <= kOutputBound,
               "sample %d of %d is %g", i, count, static_cast<double>(out[i]));
  }
}

// One process call on buffers of exactly `frames` frames; the output
// may be the input. A refused call must leave the output as it was.
void processOnce(FuzzInput& in, ProcessingEngine& engine, int32_t frames, bool initialized) {
  const int32_t count = 2 * frames;
  std::vector<float> input(static_cast<size_t>(count));
  fillSamples(in, input.data(), count);
  // The reference engines first, each on its own copy.
  std::vector<std::vector<float>> referenceOut;
  std::vector<int32_t> referenceStatus;
  for (const ReferenceEngine& r : engines().references) {
    referenceOut.push_back(input);
    referenceStatus.push_back(r.engine->process(referenceOut.back().data(),
                                                    referenceOut.back().data()));
  }
  const bool inPlace = in.flag();
  std::vector<float> output;
  float* out = input.data();
  if (!inPlace) {
    output.assign(static_cast<size_t>(count), 12345.0f);
    out = output.data();
  }
  const std::vector<float> before(out, out + count);
  const int32_t status = engine.process(input.data(), out);
  for (size_t k = 0; k < engines().references.size(); ++k) {
    const char* name = kernelsName(engines().references[k].kernels);
    FUZZ_CHECK(status == referenceStatus[k],
               "process: %d with the default kernels, %d with the %s ones", status,
               referenceStatus[k], name);
    if (status != velcvx::kStatusOk) continue;
    const std::vector<float>& expected = referenceOut[k];
    for (int32_t i = 0; i < count; ++i) {
      FUZZ_CHECK(std::memcmp(&out[i], &expected[static_cast<size_t>(i)], sizeof(float)) == 0,
                 "sample %d: %g with the default kernels, %g with the %s ones", i,
                 static_cast<double>(out[i]), static_cast<double>(expected[static_cast<size_t>(i)]),
                 name);
    }
  }
  if (initialized) {
    FUZZ_CHECK(status == velcvx::kStatusOk, "process refused an initialised engine (%d)", status);
    checkOutput(out, count);
  } else {
    FUZZ_CHECK(status == velcvx::kStatusUnsupported, "process ran without an initialisation");
    FUZZ_CHECK(std::memcmp(before.data(), out, sizeof(float) * static_cast<size_t>(count)) == 0,
               "a refused process wrote output");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput in(data, size);
  ProcessingEngine& engine = *engines().engine;
  engine.reset();
  loadCoefficients(in, engine.loadedCoefficients());
  for (const ReferenceEngine& r : engines().references) {
    r.engine->reset();
    r.engine->loadedCoefficients() = engine.loadedCoefficients();
  }

  EngineConfig config = makeConfig(in);
  int32_t status = initializeAll(config);
  const bool acceptable = ProcessingEngine::isSupportedFormat(config) && config.framesPerBuffer >= 1 &&
                          config.framesPerBuffer <= velcvx::kMaxFramesPerBuffer;
  FUZZ_CHECK((status == velcvx::kStatusOk) == acceptable, "prepare gave %d for rate %d, %d channels, %d frames",
             status, config.sampleRate, config.channelCount, config.framesPerBuffer);
  bool initialized = status == velcvx::kStatusOk;
  int32_t frames = initialized ? config.framesPerBuffer : static_cast<int32_t>(in.range(1, 1024));

  int64_t framesDone = 0;
  while (!in.empty() && framesDone < kMaxFramesPerInput) {
    switch (in.u8() % 8) {
      case 0: {  // new words while streaming (the real-time thread's apply)
        EngineConfig next = config;
        if (in.flag()) next = makeConfig(in); else fillSections(in, next);
        applyAll(next);
        config = next;
        break;
      }
      case 1: {  // a new buffer size, or a new stream
        EngineConfig next = makeConfig(in);
        status = initializeAll(next);
        initialized = status == velcvx::kStatusOk;
        if (initialized) {
          config = next;
          frames = config.framesPerBuffer;
        }
        break;
      }
      case 2:  // a null buffer is refused
        FUZZ_CHECK(engine.process(nullptr, nullptr) == velcvx::kStatusUnsupported,
                   "process accepted a null buffer");
        for (const ReferenceEngine& r : engines().references) {
          r.engine->process(nullptr, nullptr);
        }
        break;
      default: {  // a run of buffers
        const int32_t runs = static_cast<int32_t>(in.range(1, 12));
        for (int32_t r = 0; r < runs && framesDone < kMaxFramesPerInput; ++r) {
          processOnce(in, engine, frames, initialized);
          framesDone += frames;
        }
        break;
      }
    }
  }
  return 0;
}
