// Format negotiation: the one format rule of the object (interleaved stereo
// 32-bit IEEE float, plain or extensible, at any sample rate), the validity
// checks a media type applies to the format it copies, and the decision
// behind IsInputFormatSupported and IsOutputFormatSupported.
//
// Every function here reads at most 18 + cbSize bytes of a caller's format
// (18 for PCM), and looks at the extension fields of a 0xFFFE format only
// when its cbSize is at least 22.
//
// Threads: any; nothing here keeps state.
#pragma once

#include "platform/apo_model.h"

namespace velcvx::apo {

// The format proposed when the opposite side's format is not accepted:
// 48000 Hz extensible stereo 32-bit float, front left and right.
inline constexpr WAVEFORMATEXTENSIBLE defaultFormat = {
    {WAVE_FORMAT_EXTENSIBLE, 2, 48000, 384000, 8, 32, 22},
    {32},
    KSAUDIO_SPEAKER_STEREO,
    KSDATAFORMAT_SUBTYPE_IEEE_FLOAT};

// {00000000-0000-0010-8000-00AA00389B71}: a subformat that differs from it in
// the low 16 bits of its first field only carries a wave format tag there.
inline constexpr GUID kSubFormatBase = {
    0x00000000, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};

// True when `subFormat` follows the base pattern above.
bool followsSubFormatBase(const GUID& subFormat) noexcept;

// The base pattern carrying `tag`.
GUID subFormatForTag(WORD tag) noexcept;

// The tag that decides how a format is validated: wFormatTag itself unless it
// is 0xFFFE; for 0xFFFE, 0 when cbSize is below 22, else the tag its
// subformat carries when the subformat follows the base pattern, else 0.
// `format` must not be null.
WORD effectiveFormatTag(const WAVEFORMATEX* format) noexcept;

// The checks a media type makes before it copies a format: for an effective
// PCM tag, 1..n channels of 8, 16, 24 or 32 bits with the matching block
// alignment; for IEEE float, 32 or 64 bits likewise; both with an average
// byte rate within 5 % of nBlockAlign * nSamplesPerSec. Any other effective
// tag has no such condition. A 0xFFFE format must in addition hold its
// extension (cbSize >= 22) with valid bits not above wBitsPerSample.
// `format` must not be null.
bool isValidWaveFormat(const WAVEFORMATEX* format) noexcept;

// The format rule: the media type has a format, tagged 3 (IEEE float) or
// 0xFFFE with at least 22 extension bytes and the IEEE float subformat, with
// 2 channels of 32 bits. Rate, alignment, byte rate, valid bits and channel
// mask play no part. Null media type: false.
bool isAcceptedFormat(IAudioMediaType* mediaType) noexcept;

// The decision of both format queries:
//   `supported` or `requested` null                  -> E_POINTER;
//   `opposite` given and not accepted                -> S_FALSE, *supported
//                                                       = a copy of defaultFormat;
//   `requested` not accepted                         -> APOERR_FORMAT_NOT_SUPPORTED,
//                                                       *supported not written;
//   otherwise                                        -> S_OK, *supported = a
//                                                       copy of the requested format.
// When building the answer fails (createAudioMediaType with a size of 40),
// its failure is returned and *supported is null.
HRESULT negotiateFormat(IAudioMediaType* opposite, IAudioMediaType* requested,
                        IAudioMediaType** supported) noexcept;

}  // namespace velcvx::apo
