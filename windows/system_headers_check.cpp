// Compile-time check of our APO model declarations against the cross
// toolchain's own headers, where those declare the same thing: the
// connection property (audioapotypes.h), the wave format records and tags
// (mmreg.h) and the KS subformat GUIDs and speaker bits (ksmedia.h).
//
// Our header cannot sit next to those headers under the same names, so it
// is read into a namespace of its own first (everything it includes is
// already in), its macros are kept as constants and withdrawn, and then the
// system headers declare theirs. This file only has to compile.
#include <cstddef>
#include <cstdint>

#include "platform/win32_api.h"

namespace ours {
#include "platform/apo_model.h"

constexpr uint32_t kWaveFormatPcm = WAVE_FORMAT_PCM;
constexpr uint32_t kWaveFormatIeeeFloat = WAVE_FORMAT_IEEE_FLOAT;
constexpr uint32_t kWaveFormatExtensible = WAVE_FORMAT_EXTENSIBLE;
constexpr uint32_t kSpeakerFrontLeft = SPEAKER_FRONT_LEFT;
constexpr uint32_t kSpeakerFrontRight = SPEAKER_FRONT_RIGHT;
constexpr uint32_t kSpeakerStereo = KSAUDIO_SPEAKER_STEREO;
}  // namespace ours

// WAVE_FORMAT_PCM is <windows.h>'s (mmsystem.h) and stays; the others were
// ours.
#undef WAVE_FORMAT_IEEE_FLOAT
#undef WAVE_FORMAT_EXTENSIBLE
#undef SPEAKER_FRONT_LEFT
#undef SPEAKER_FRONT_RIGHT
#undef KSAUDIO_SPEAKER_STEREO

#include <mmreg.h>
#include <ks.h>
#include <ksmedia.h>
#include <audioapotypes.h>

namespace {

constexpr bool sameGuid(const GUID& a, const GUID& b) {
  if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
  for (int i = 0; i < 8; ++i) {
    if (a.Data4[i] != b.Data4[i]) return false;
  }
  return true;
}

// audioapotypes.h
static_assert(sizeof(ours::APO_CONNECTION_PROPERTY) == sizeof(::APO_CONNECTION_PROPERTY));
static_assert(alignof(ours::APO_CONNECTION_PROPERTY) == alignof(::APO_CONNECTION_PROPERTY));
static_assert(offsetof(ours::APO_CONNECTION_PROPERTY, pBuffer) ==
              offsetof(::APO_CONNECTION_PROPERTY, pBuffer));
static_assert(offsetof(ours::APO_CONNECTION_PROPERTY, u32ValidFrameCount) ==
              offsetof(::APO_CONNECTION_PROPERTY, u32ValidFrameCount));
static_assert(offsetof(ours::APO_CONNECTION_PROPERTY, u32BufferFlags) ==
              offsetof(::APO_CONNECTION_PROPERTY, u32BufferFlags));
static_assert(offsetof(ours::APO_CONNECTION_PROPERTY, u32Signature) ==
              offsetof(::APO_CONNECTION_PROPERTY, u32Signature));
static_assert(sizeof(ours::APO_BUFFER_FLAGS) == sizeof(::APO_BUFFER_FLAGS));
static_assert(static_cast<int>(ours::BUFFER_INVALID) == static_cast<int>(::BUFFER_INVALID));
static_assert(static_cast<int>(ours::BUFFER_VALID) == static_cast<int>(::BUFFER_VALID));
static_assert(static_cast<int>(ours::BUFFER_SILENT) == static_cast<int>(::BUFFER_SILENT));
static_assert(sizeof(ours::HNSTIME) == sizeof(::HNSTIME));

// mmreg.h: WAVEFORMATEX is the system's on this build (from <windows.h>);
// WAVEFORMATEXTENSIBLE is ours.
static_assert(sizeof(ours::WAVEFORMATEXTENSIBLE) == sizeof(::WAVEFORMATEXTENSIBLE));
static_assert(alignof(ours::WAVEFORMATEXTENSIBLE) == alignof(::WAVEFORMATEXTENSIBLE));
static_assert(offsetof(ours::WAVEFORMATEXTENSIBLE, Format) ==
              offsetof(::WAVEFORMATEXTENSIBLE, Format));
static_assert(offsetof(ours::WAVEFORMATEXTENSIBLE, Samples) ==
              offsetof(::WAVEFORMATEXTENSIBLE, Samples));
static_assert(offsetof(ours::WAVEFORMATEXTENSIBLE, dwChannelMask) ==
              offsetof(::WAVEFORMATEXTENSIBLE, dwChannelMask));
static_assert(offsetof(ours::WAVEFORMATEXTENSIBLE, SubFormat) ==
              offsetof(::WAVEFORMATEXTENSIBLE, SubFormat));
static_assert(sizeof(::WAVEFORMATEX) == 18);
static_assert(ours::kWaveFormatPcm == WAVE_FORMAT_PCM);
static_assert(ours::kWaveFormatIeeeFloat == WAVE_FORMAT_IEEE_FLOAT);
static_assert(ours::kWaveFormatExtensible == WAVE_FORMAT_EXTENSIBLE);

// ksmedia.h: the GUIDs as the header spells them out for static use.
constexpr GUID kSystemSubtypePcm = {STATIC_KSDATAFORMAT_SUBTYPE_PCM};
constexpr GUID kSystemSubtypeIeeeFloat = {STATIC_KSDATAFORMAT_SUBTYPE_IEEE_FLOAT};
static_assert(sameGuid(ours::KSDATAFORMAT_SUBTYPE_PCM, kSystemSubtypePcm));
static_assert(sameGuid(ours::KSDATAFORMAT_SUBTYPE_IEEE_FLOAT, kSystemSubtypeIeeeFloat));
static_assert(ours::kSpeakerFrontLeft == SPEAKER_FRONT_LEFT);
static_assert(ours::kSpeakerFrontRight == SPEAKER_FRONT_RIGHT);
static_assert(ours::kSpeakerStereo == KSAUDIO_SPEAKER_STEREO);

}  // namespace
