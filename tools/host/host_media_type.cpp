/*
 * Builds the bytes of a stereo 32-bit float wave format and turns a given wave format into one
 * line of text for messages. Both directions copy bytes rather than cast, so the short and the
 * extensible form share one path. The builder fills the larger structure and keeps a prefix of it;
 * the describer reads past the header only when cbSize says enough follows.
 */
#include "tools/host/host_media_type.h"

#include <cstdio>
#include <cstring>

namespace velcvx::tools {

namespace {

constexpr size_t kHeaderBytes = sizeof(WAVEFORMATEX);  // 18

}  // namespace

std::vector<BYTE> floatStereoFormat(DWORD sampleRate, bool extensible) {
  WAVEFORMATEXTENSIBLE format{};
  format.Format.wFormatTag = extensible ? WAVE_FORMAT_EXTENSIBLE : WAVE_FORMAT_IEEE_FLOAT;
  format.Format.nChannels = 2;
  format.Format.nSamplesPerSec = sampleRate;
  format.Format.nBlockAlign = 2 * 4;
  format.Format.nAvgBytesPerSec = sampleRate * format.Format.nBlockAlign;
  format.Format.wBitsPerSample = 32;
  format.Format.cbSize = extensible ? 22 : 0;
  format.Samples.wValidBitsPerSample = 32;
  format.dwChannelMask = KSAUDIO_SPEAKER_STEREO;
  format.SubFormat = KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;
  // The plain form is the first 18 bytes of the same structure, so the extensible fields set above
  // are simply cut off.
  const size_t size = extensible ? sizeof(WAVEFORMATEXTENSIBLE) : kHeaderBytes;
  std::vector<BYTE> bytes(size);
  std::memcpy(bytes.data(), &format, size);
  return bytes;
}

std::string describeFormat(const WAVEFORMATEX* format) {
  if (format == nullptr) return "(none)";
  WAVEFORMATEX header;
  std::memcpy(&header, format, kHeaderBytes);
  const char* kind = "tag";
  WORD tag = header.wFormatTag;
  // An extensible tag with a cbSize under 22 keeps its own tag and ends up printed in hex.
  if (header.wFormatTag == WAVE_FORMAT_EXTENSIBLE && header.cbSize >= 22) {
    GUID sub;
    std::memcpy(&sub, reinterpret_cast<const BYTE*>(format) + offsetof(WAVEFORMATEXTENSIBLE, SubFormat),
                sizeof sub);
    // Wave subformat GUIDs carry the classic format tag in the low 16 bits of Data1: 3 for float,
    // 1 for PCM.
    tag = static_cast<WORD>(sub.Data1);
  }
  if (tag == WAVE_FORMAT_IEEE_FLOAT) kind = "float";
  if (tag == WAVE_FORMAT_PCM) kind = "PCM";
  char text[160];
  std::snprintf(text, sizeof text, "%u Hz, %u ch, %u-bit %s%s", static_cast<unsigned>(header.nSamplesPerSec),
                static_cast<unsigned>(header.nChannels), static_cast<unsigned>(header.wBitsPerSample), kind,
                header.wFormatTag == WAVE_FORMAT_EXTENSIBLE ? " (extensible)" : "");
  std::string out = text;
  if (tag != WAVE_FORMAT_IEEE_FLOAT && tag != WAVE_FORMAT_PCM) {
    std::snprintf(text, sizeof text, " 0x%04X", static_cast<unsigned>(tag));
    out += text;
  }
  return out;
}

}  // namespace velcvx::tools
