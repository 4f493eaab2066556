/*
 * Judges callers' wave formats and settles what a format query answers. Fields are read through
 * small read helpers, and the extension only after holdsExtension has confirmed it.
 * negotiateFormat puts the opposite side and then the requested format through isAcceptedFormat,
 * and leaves building the answer to createAudioMediaType. Acceptance and validity are separate
 * checks: a format can be accepted here and still be refused when it is copied.
 */
#include "apo/format_negotiation.h"

#include <cstdint>

#include "apo/audio_media_type.h"
#include "apo/wave_format.h"

namespace velcvx::apo {

bool followsSubFormatBase(const GUID& subFormat) noexcept {
  GUID masked = subFormat;
  // Clears the 16 bits that may carry a tag: 0x00000055 becomes 0 and matches, 0x00010001 leaves
  // 0x00010000 and does not.
  masked.Data1 &= 0xFFFF0000u;
  return masked == kSubFormatBase;
}

GUID subFormatForTag(WORD tag) noexcept {
  GUID subFormat = kSubFormatBase;
  subFormat.Data1 = tag;
  return subFormat;
}

WORD effectiveFormatTag(const WAVEFORMATEX* format) noexcept {
  const WAVEFORMATEX header = readWaveHeader(format);
  if (header.wFormatTag != WAVE_FORMAT_EXTENSIBLE) return header.wFormatTag;
  if (!holdsExtension(header)) return 0;
  const GUID subFormat = readSubFormat(format);
  return followsSubFormatBase(subFormat) ? static_cast<WORD>(subFormat.Data1 & 0xFFFFu) : WORD{0};
}

namespace {

// nAvgBytesPerSec within 5 % of nBlockAlign * nSamplesPerSec (the 5 % being
// the product / 20, truncated). Formed in 64 bits: a 32-bit product wraps for
// absurd rates and would let such a format through.
bool averageRateWithinTolerance(const WAVEFORMATEX& header) noexcept {
  const uint64_t expected = uint64_t{header.nBlockAlign} * header.nSamplesPerSec;
  const uint64_t tolerance = expected / 20;
  const uint64_t actual = header.nAvgBytesPerSec;
  // The lower bound cannot wrap, since the tolerance is at most a twentieth of the product. A
  // product of 0 admits only a byte rate of 0.
  return expected - tolerance <= actual && actual <= expected + tolerance;
}

}  // namespace

bool isValidWaveFormat(const WAVEFORMATEX* format) noexcept {
  const WAVEFORMATEX header = readWaveHeader(format);
  const uint32_t channels = header.nChannels;
  const uint32_t bits = header.wBitsPerSample;
  switch (effectiveFormatTag(format)) {
    case WAVE_FORMAT_PCM:
      if (channels == 0) return false;
      if (bits != 8 && bits != 16 && bits != 24 && bits != 32) return false;
      if (header.nBlockAlign != (bits / 8) * channels) return false;
      if (!averageRateWithinTolerance(header)) return false;
      break;
    case WAVE_FORMAT_IEEE_FLOAT:
      if (channels == 0) return false;
      if (bits != 32 && bits != 64) return false;
      if (header.nBlockAlign != channels * bits / 8) return false;
      if (!averageRateWithinTolerance(header)) return false;
      break;
    default:
      break;
  }
  if (header.wFormatTag == WAVE_FORMAT_EXTENSIBLE) {
    // A short extension got effective tag 0 and went through the switch unchecked, so it has to be
    // refused here, before the valid bits are read.
    if (!holdsExtension(header)) return false;
    if (readValidBits(format) > header.wBitsPerSample) return false;
  }
  return true;
}

bool isAcceptedFormat(IAudioMediaType* mediaType) noexcept {
  if (mediaType == nullptr) return false;
  const WAVEFORMATEX* format = mediaType->GetAudioFormat();
  if (format == nullptr) return false;
  const WAVEFORMATEX header = readWaveHeader(format);
  if (header.wFormatTag != WAVE_FORMAT_EXTENSIBLE && header.wFormatTag != WAVE_FORMAT_IEEE_FLOAT) {
    return false;
  }
  if (header.nChannels != 2 || header.wBitsPerSample != 32) return false;
  if (header.wFormatTag == WAVE_FORMAT_EXTENSIBLE) {
    // Too short to hold a subformat: not a float format we can name.
    if (!holdsExtension(header)) return false;
    return readSubFormat(format) == KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;
  }
  return true;
}

HRESULT negotiateFormat(IAudioMediaType* opposite, IAudioMediaType* requested,
                        IAudioMediaType** supported) noexcept {
  if (supported == nullptr || requested == nullptr) return E_POINTER;
  if (opposite != nullptr && !isAcceptedFormat(opposite)) {
    const HRESULT hr = createAudioMediaType(&defaultFormat.Format, kExtensibleFormatBytes,
                                            supported, 0.0f);
    return FAILED(hr) ? hr : S_FALSE;
  }
  if (!isAcceptedFormat(requested)) return APOERR_FORMAT_NOT_SUPPORTED;
  // 40 is an upper limit here, not the length: an 18-byte plain float fits, while a format with
  // cbSize 30 would need 48 bytes and is refused.
  return createAudioMediaType(requested->GetAudioFormat(), kExtensibleFormatBytes, supported, 0.0f);
}

}  // namespace velcvx::apo
