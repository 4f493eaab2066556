// Fuzz target: the "ClarivoxData" coefficient blob reader, and the engine
// run with what it accepts. The blob is either the raw input (any size) or
// the default blob (built-in coefficients, 0 dB gains, ceiling 14, slope
// select 500) with words patched from the input and its size changed by a
// few bytes. Each blob is an allocation of exactly its size.
//
// Invariants: no crash, no read outside the blob; the reader refuses exactly
// the blobs it must: a size other than 16056 bytes (kWrongSize), a gain that
// is not finite or whose tenths leave int32 (kBadGain), a coefficient that is
// not finite or of magnitude 8.0 or more (kBadCoefficient), a column with a
// pole on or outside the unit circle (kUnstableFilter, judged here from the
// roots in double precision); an accepted blob gives its two int32 words
// unchanged; the filter bank set up from an accepted blob (as the settings
// store loads it) gives output within the 16-bit range.
#include <algorithm>
#include <bit>
#include <cmath>
#include <complex>
#include <optional>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "engine/filterbank/builtin_tables.h"
#include "engine/processing_engine.h"
#include "fuzz/fuzz_input.h"
#include "tuning/coefficient_blob.h"

namespace {

using velcvx::BlobError;
using velcvx::CoefficientBlob;
using velcvx::fuzz::FuzzInput;

uint32_t readLe32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}
void writeLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

std::vector<uint8_t> defaultBlob() {
  std::vector<uint8_t> blob(velcvx::kBlobBytes);
  writeLe32(&blob[velcvx::kBlobInputGainOffset], std::bit_cast<uint32_t>(0.0f));
  writeLe32(&blob[velcvx::kBlobOutputGainOffset], std::bit_cast<uint32_t>(0.0f));
  writeLe32(&blob[velcvx::kBlobBoostCeilingOffset], 14);
  writeLe32(&blob[velcvx::kBlobSlopeSelectOffset], 500);
  const int32_t* tables[] = {velcvx::factorySet.b0, velcvx::factorySet.b1, velcvx::factorySet.b2,
                             velcvx::factorySet.negA1, velcvx::factorySet.negA2};
  for (std::size_t t = 0; t < 5; ++t) {
    for (std::size_t j = 0; j < velcvx::kBlobTableEntries; ++j) {
      const float x = static_cast<float>(tables[t][j]) / 268435456.0f;
      writeLe32(&blob[velcvx::kBlobB0Offset + t * velcvx::kBlobTableBytes + 4 * j], std::bit_cast<uint32_t>(x));
    }
  }
  return blob;
}

float specialFloat(FuzzInput& in) {
  static const float kSpecial[] = {INFINITY, -INFINITY, NAN, 8.0f, -8.0f, 7.9999995f, -7.9999995f,
                                   214748364.0f, 214748368.0f, -214748368.0f, -214748380.0f,
                                   1e-45f, 0.0f, -0.0f, 3.4e38f, 1.0f, -1.99f};
  return kSpecial[in.u8() % (sizeof kSpecial / sizeof kSpecial[0])];
}

std::vector<uint8_t> makeBlob(FuzzInput& in, uint8_t mode) {
  if ((mode & 1) == 0) {
    const auto raw = in.rest();
    return {raw.begin(), raw.end()};
  }
  static const std::vector<uint8_t> kDefault = defaultBlob();
  std::vector<uint8_t> blob = kDefault;
  const int patches = static_cast<int>(in.range(0, 32));
  for (int k = 0; k < patches && !in.empty(); ++k) {
    // Word-aligned patches mostly; any byte sometimes.
    const auto word = static_cast<std::size_t>(in.range(0, velcvx::kBlobBytes / 4 - 1));
    switch (in.u8() % 4) {
      case 0: writeLe32(&blob[4 * word], in.u32()); break;
      case 1: writeLe32(&blob[4 * word], std::bit_cast<uint32_t>(specialFloat(in))); break;
      case 2: writeLe32(&blob[4 * word], std::bit_cast<uint32_t>(static_cast<float>(in.range(-80, 80)) / 10.0f)); break;
      default: blob[static_cast<std::size_t>(in.range(0, velcvx::kBlobBytes - 1))] = in.u8(); break;
    }
  }
  switch ((mode >> 1) & 3) {
    case 1: blob.resize(blob.size() - static_cast<std::size_t>(in.range(1, 8))); break;
    case 2: blob.resize(blob.size() + static_cast<std::size_t>(in.range(1, 8)), in.u8()); break;
    default: break;
  }
  return blob;
}

// The Q28 word of a table value (x * 2^28 rounded half away from zero, in
// double: exact for |x| < 8, since a float has 24 significant bits).
int64_t q28Of(float x) {
  const double scaled = static_cast<double>(x) * 268435456.0;
  return static_cast<int64_t>(scaled < 0 ? scaled - 0.5 : scaled + 0.5);
}

// The largest pole modulus of the column's denominator z^2 + a1 z + a2, from
// its roots in double precision.
double largestPole(int64_t negA1, int64_t negA2) {
  const double a1 = -static_cast<double>(negA1) / 268435456.0;
  const double a2 = -static_cast<double>(negA2) / 268435456.0;
  const std::complex<double> root = std::sqrt(std::complex<double>(a1 * a1 - 4.0 * a2, 0.0));
  return std::max(std::abs((-a1 + root) / 2.0), std::abs((-a1 - root) / 2.0));
}

// Whether any column has a pole outside (true), all are inside (false), or
// a pole lies too near the circle for double precision to say (nullopt).
std::optional<bool> anyColumnUnstable(const std::vector<uint8_t>& blob) {
  bool undecided = false;
  for (std::size_t j = 0; j < velcvx::kBlobTableEntries; ++j) {
    const float negA1 = std::bit_cast<float>(readLe32(&blob[velcvx::kBlobNegA1Offset + 4 * j]));
    const float negA2 = std::bit_cast<float>(readLe32(&blob[velcvx::kBlobNegA2Offset + 4 * j]));
    const double modulus = largestPole(q28Of(negA1), q28Of(negA2));
    if (std::fabs(modulus - 1.0) < 1e-9) {
      undecided = true;
    } else if (modulus > 1.0) {
      return true;
    }
  }
  if (undecided) return std::nullopt;
  return false;
}

// What the reader must answer, worked out from the format alone (nullopt:
// kNone or kUnstableFilter, a pole too near the circle to tell).
std::optional<BlobError> expectedAnswer(const std::vector<uint8_t>& blob) {
  if (blob.size() != velcvx::kBlobBytes) return BlobError::kWrongSize;
  for (std::size_t offset : {velcvx::kBlobInputGainOffset, velcvx::kBlobOutputGainOffset}) {
    const double tenths = static_cast<double>(std::bit_cast<float>(readLe32(&blob[offset])) * 10.0f);
    if (!(tenths >= -2147483648.0 && tenths < 2147483648.0)) return BlobError::kBadGain;
  }
  for (std::size_t at = velcvx::kBlobB0Offset; at < velcvx::kBlobBytes; at += 4) {
    const float x = std::bit_cast<float>(readLe32(&blob[at]));
    if (!std::isfinite(x) || std::fabs(x) >= 8.0f) return BlobError::kBadCoefficient;
  }
  const std::optional<bool> unstable = anyColumnUnstable(blob);
  if (!unstable) return std::nullopt;
  return *unstable ? BlobError::kUnstableFilter : BlobError::kNone;
}

struct Engine {
  std::unique_ptr<velcvx::ProcessingEngine> engine = std::make_unique<velcvx::ProcessingEngine>();
};

// Loads the blob as the settings store does and runs a loud signal through
// the filter bank set up from it.
void runEngine(const CoefficientBlob& blob, FuzzInput& in) {
  static Engine holder;
  velcvx::ProcessingEngine& engine = *holder.engine;
  // The store's own code puts the blob into the loaded set and the words.
  velcvx::CoefficientSet& set = engine.loadedCoefficients();
  set = velcvx::factorySet;
  velcvx::EngineConfig config = velcvx::defaultEngineConfig(48000, 1024, in.flag());
  velcvx::applyCoefficientBlob(blob, set, config.equaliser());
  FUZZ_CHECK(engine.prepare(&config) == velcvx::kStatusOk, "prepare refused");
  std::vector<float> buffer(2 * 1024);
  const float level = in.flag() ? 1.0f : 0.25f;
  const int32_t period = static_cast<int32_t>(in.range(2, 200));
  for (int block = 0; block < 4; ++block) {
    for (std::size_t i = 0; i < buffer.size(); ++i) {
      buffer[i] = ((static_cast<int32_t>(i / 2) + block * 1024) / period) % 2 == 0 ? level : -level;
    }
    FUZZ_CHECK(engine.process(buffer.data(), buffer.data()) == velcvx::kStatusOk,
               "process refused");
    for (float y : buffer) {
      FUZZ_CHECK(std::isfinite(y) && std::fabs(y) <= 1.0000007f, "output sample %g", static_cast<double>(y));
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput in(data, size);
  const uint8_t mode = in.u8();
  const std::vector<uint8_t> bytes = makeBlob(in, mode);
  // A copy of exactly the blob's size, so that a read past it is caught.
  const std::unique_ptr<uint8_t[]> exact(new uint8_t[bytes.size()]);
  if (!bytes.empty()) std::memcpy(exact.get(), bytes.data(), bytes.size());

  auto blob = std::make_unique<CoefficientBlob>();
  const BlobError answer = velcvx::parseCoefficientBlob(exact.get(), bytes.size(), *blob);
  const std::optional<BlobError> expected = expectedAnswer(bytes);
  FUZZ_CHECK(expected ? answer == *expected
                      : answer == BlobError::kNone || answer == BlobError::kUnstableFilter,
             "the reader answered %d for a blob of %zu bytes, expected %d", static_cast<int>(answer),
             bytes.size(), expected ? static_cast<int>(*expected) : -1);
  if (answer != BlobError::kNone) return 0;
  FUZZ_CHECK(blob->boostCeilingDb == static_cast<int32_t>(readLe32(&bytes[velcvx::kBlobBoostCeilingOffset])) &&
                 blob->slopeSelect == static_cast<int32_t>(readLe32(&bytes[velcvx::kBlobSlopeSelectOffset])),
             "the int32 words changed");
  if ((mode & 8) != 0) runEngine(*blob, in);
  return 0;
}
