// The parametric description of a stored blob: the two peaking sections and
// the header, read back from the coefficients, so that the tuning page can
// show a blob from the store as the controls that would make it.
#pragma once

#include <optional>

#include "tuning/tuning.h"

namespace velcvx::tuning {

struct DescribedTuning {
  Tuning tuning;
  // designBlob(tuning) reproduces the blob's tables bit for bit (the blob was
  // designed from this description, up to the digits the page shows).
  bool exact = false;
};

// The sections of `b` as peaking EQs designed for `sampleRate`, from each
// section's full-boost column (column 0), rounded to 0.01 Hz, 0.01 dB and
// 0.001 of Q; the header as stored. Nothing when a column is not a peaking
// EQ (its values admit no centre frequency, gain and Q).
std::optional<DescribedTuning> describeAt(const Blob& b, double sampleRate);

// describeAt at the design rate (44100 Hz) and 48000 Hz: the first exact one, or else the
// 44100 Hz description. A blob does not hold the rate it was designed for,
// only each centre's share of it: a 48000 Hz tuning whose centres scaled to
// 44100 Hz still fall on 0.01 Hz (1000 Hz -> 918.75 Hz) is the same blob as
// that 44100 Hz tuning, and reads as it.
std::optional<DescribedTuning> describe(const Blob& b);

}  // namespace velcvx::tuning
