// Bounded readers of a caller's wave format.
//
// A WAVEFORMATEX is 18 bytes followed by cbSize bytes of format-specific
// data; a caller's format may end right there, so nothing may read past
// 18 + cbSize bytes. These helpers copy the parts they are asked for, and the
// extension fields only when cbSize shows that the format holds them. The
// structures are byte-packed, so fields are copied with memcpy rather than
// bound to references.
#pragma once

#include <cstddef>
#include <cstring>

#include "platform/apo_model.h"

namespace velcvx::apo {

inline constexpr UINT32 kWaveFormatHeaderBytes = 18;  // sizeof(WAVEFORMATEX)
// cbSize of a WAVEFORMATEXTENSIBLE: valid bits, channel mask and subformat.
inline constexpr WORD kExtensibleExtraBytes = 22;
inline constexpr UINT32 kExtensibleFormatBytes = 40;  // sizeof(WAVEFORMATEXTENSIBLE)

// The 18-byte header of `format` (which must not be null).
inline WAVEFORMATEX readWaveHeader(const WAVEFORMATEX* format) noexcept {
  WAVEFORMATEX header;
  std::memcpy(&header, format, sizeof header);
  return header;
}

// True when `header` describes a WAVEFORMATEXTENSIBLE whose extension is
// present: tag 0xFFFE and at least 22 bytes after the header.
inline bool holdsExtension(const WAVEFORMATEX& header) noexcept {
  return header.wFormatTag == WAVE_FORMAT_EXTENSIBLE && header.cbSize >= kExtensibleExtraBytes;
}

// The extension fields of a format for which holdsExtension is true.
inline WORD readValidBits(const WAVEFORMATEX* format) noexcept {
  WORD bits;
  std::memcpy(&bits, reinterpret_cast<const BYTE*>(format) + offsetof(WAVEFORMATEXTENSIBLE, Samples),
              sizeof bits);
  return bits;
}
inline DWORD readChannelMask(const WAVEFORMATEX* format) noexcept {
  DWORD mask;
  std::memcpy(&mask,
              reinterpret_cast<const BYTE*>(format) + offsetof(WAVEFORMATEXTENSIBLE, dwChannelMask),
              sizeof mask);
  return mask;
}
inline GUID readSubFormat(const WAVEFORMATEX* format) noexcept {
  GUID subFormat;
  std::memcpy(&subFormat,
              reinterpret_cast<const BYTE*>(format) + offsetof(WAVEFORMATEXTENSIBLE, SubFormat),
              sizeof subFormat);
  return subFormat;
}

// Bytes a format occupies: 18 for PCM (whatever its cbSize says), otherwise
// 18 + cbSize.
inline UINT32 waveFormatLength(const WAVEFORMATEX& header) noexcept {
  return header.wFormatTag == WAVE_FORMAT_PCM ? kWaveFormatHeaderBytes
                                              : kWaveFormatHeaderBytes + header.cbSize;
}

}  // namespace velcvx::apo
