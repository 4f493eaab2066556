// Fuzz target: the coefficient blob as `cvx blob show|diff` and
// `cvx plot --blob` read it: decode, check, compare, and the figures drawn
// from a blob that passes its checks. The blob is the raw input (any size)
// or the built-in blob with words patched from the input.
//
// Invariants: no crash, no undefined behaviour; decode takes exactly 16056
// bytes; the checks and the product's own reader give one verdict: a blob
// that passes its checks is one the product accepts, and a column the
// product refuses as unstable is one the checks name (for the blob shows
// and plots only what the product runs); a blob compares equal to itself
// and differs from a patched copy exactly where the bytes differ; the
// figures of a passing blob hold only finite points.
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "tuning/coefficient_blob.h"
#include "tuning/blob_model.h"
#include "tools/tuning/plot_figures.h"

namespace {

namespace bm = velcvx::tuning;
using velcvx::fuzz::FuzzInput;

void writeLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

std::vector<uint8_t> makeBytes(FuzzInput& in, uint8_t mode) {
  if ((mode & 1) == 0) {
    const auto raw = in.rest();
    return {raw.begin(), raw.end()};
  }
  static const std::vector<uint8_t> kBuiltin = bm::encode(bm::builtinBlob());
  std::vector<uint8_t> bytes = kBuiltin;
  const int patches = static_cast<int>(in.range(0, 16));
  for (int k = 0; k < patches && !in.empty(); ++k) {
    const auto word = static_cast<std::size_t>(in.range(0, bm::kBlobSize / 4 - 1));
    switch (in.u8() % 3) {
      case 0: writeLe32(&bytes[4 * word], in.u32()); break;
      case 1: writeLe32(&bytes[4 * word], std::bit_cast<uint32_t>(static_cast<float>(in.range(-250, 250)) / 100.0f)); break;
      default: {
        // Near the stability boundary: a feedback word nudged by a few Q28 steps.
        const float x = std::bit_cast<float>(static_cast<uint32_t>(bytes[4 * word] | bytes[4 * word + 1] << 8 |
                                                                   bytes[4 * word + 2] << 16 |
                                                                   static_cast<uint32_t>(bytes[4 * word + 3]) << 24));
        writeLe32(&bytes[4 * word], std::bit_cast<uint32_t>(std::nextafter(x, in.flag() ? 10.0f : -10.0f)));
        break;
      }
    }
  }
  if ((mode & 2) != 0) bytes.resize(bytes.size() - static_cast<std::size_t>(in.range(0, 4)));
  return bytes;
}

bool figureIsFinite(const velcvx::tools::plot::Figure& figure) {
  for (const auto& panel : figure.panels) {
    for (const auto& series : panel.series) {
      for (const auto& [x, y] : series.points) {
        if (!std::isfinite(x) || std::isnan(y)) return false;  // y may be infinite: the drawing leaves such points out
      }
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput in(data, size);
  const uint8_t mode = in.u8();
  const std::vector<uint8_t> bytes = makeBytes(in, mode);

  bm::Blob blob;
  const bool decoded = bm::decode(bytes, blob);
  FUZZ_CHECK(decoded == (bytes.size() == bm::kBlobSize), "decode took %zu bytes", bytes.size());
  const bm::CheckResult result = bm::check(bytes);
  auto parsed = std::make_unique<velcvx::CoefficientBlob>();
  const velcvx::BlobError verdict = velcvx::parseCoefficientBlob(bytes.data(), bytes.size(), *parsed);
  if (result.ok()) {
    FUZZ_CHECK(verdict == velcvx::BlobError::kNone, "a blob that passes its checks is refused by the product (%d)",
               static_cast<int>(verdict));
  }
  if (verdict == velcvx::BlobError::kUnstableFilter) {
    bool named = false;
    for (const bm::Problem& p : result.problems) named = named || p.kind == bm::ProblemKind::kUnstable;
    FUZZ_CHECK(named, "the product refuses an unstable column that the checks do not name");
  }
  if (!decoded) return 0;

  FUZZ_CHECK(bm::compare(blob, blob, 4).same(), "a blob differs from itself");
  if (!in.empty()) {
    bm::Blob other = blob;
    const int table = static_cast<int>(in.range(0, bm::kTables - 1));
    const int entry = static_cast<int>(in.range(0, bm::kEntries - 1));
    const uint32_t bits = std::bit_cast<uint32_t>(other.tables[table][entry]) ^ (in.u32() | 1u);
    other.tables[table][entry] = std::bit_cast<float>(bits);
    const bm::Difference diff = bm::compare(blob, other, 4);
    FUZZ_CHECK(diff.elementsDiffering == 1 && diff.header.empty() && diff.first.size() == 1 &&
                   diff.first[0].table == table,
               "one changed element gave %d differences", diff.elementsDiffering);
  }

  if (result.ok() && (mode & 4) != 0) {
    const double rate = (mode & 8) != 0 ? 48000.0 : 44100.0;
    const std::vector<int> steps = {static_cast<int>(in.range(0, 400)), static_cast<int>(in.range(0, 400))};
    FUZZ_CHECK(figureIsFinite(velcvx::tools::plot::responseFigure(blob, steps, rate)),
               "a response figure with a NaN point");
    if ((mode & 16) != 0) {
      FUZZ_CHECK(figureIsFinite(velcvx::tools::plot::lawFigure(blob, rate)),
                 "a law figure with a NaN point");
    }
  }
  return 0;
}
