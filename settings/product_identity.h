// The one home of the effect's class identifier (the class VelCvxAPO, as
// the type library and the registrar script name it), for everything that names
// the class without being the module: the host that creates it, the
// endpoint binding that writes it into an endpoint's effect slots, the
// doctor and setup that check and remove its registrations. The braced
// text and the registry paths are derived from the one value here.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "platform/win32_api.h"
#include "settings/settings_key.h"

namespace velcvx {

// {187AB628-75CB-4096-B904-8017D949AF2D}: the class VelCvxAPO.
inline constexpr CLSID kVelCvxApoClsid = {
    0x187AB628, 0x75CB, 0x4096, {0xB9, 0x04, 0x80, 0x17, 0xD9, 0x49, 0xAF, 0x2D}};

namespace product_identity_detail {

// The braced registry form of a GUID, upper-case hex as the system's
// GUID-to-string conversion writes it: "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}".
constexpr std::array<char, 39> bracedText(const GUID& g) {
  std::array<char, 39> out{};
  std::size_t at = 0;
  const auto hex = [&](uint32_t value, int digits) {
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
      out[at++] = "0123456789ABCDEF"[(value >> shift) & 0xF];
    }
  };
  out[at++] = '{';
  hex(g.Data1, 8);
  out[at++] = '-';
  hex(g.Data2, 4);
  out[at++] = '-';
  hex(g.Data3, 4);
  out[at++] = '-';
  hex(g.Data4[0], 2);
  hex(g.Data4[1], 2);
  out[at++] = '-';
  for (std::size_t i = 2; i < 8; ++i) hex(g.Data4[i], 2);
  out[at++] = '}';
  out[at] = '\0';
  return out;
}

// `prefix` followed by `text`, `suffix`: one terminator at the end.
template <std::size_t P, std::size_t T, std::size_t S>
constexpr std::array<char, P + T + S - 2> around(const char (&prefix)[P], const std::array<char, T>& text,
                                                 const char (&suffix)[S]) {
  std::array<char, P + T + S - 2> out{};
  std::size_t at = 0;
  for (std::size_t i = 0; i + 1 < P; ++i) out[at++] = prefix[i];
  for (std::size_t i = 0; i + 1 < T; ++i) out[at++] = text[i];
  for (std::size_t i = 0; i + 1 < S; ++i) out[at++] = suffix[i];
  out[at] = '\0';
  return out;
}

inline constexpr auto kClsidText = bracedText(kVelCvxApoClsid);
inline constexpr auto kWideClsidText = settings_key_detail::widen(kClsidText);
inline constexpr auto kWideClassKey = settings_key_detail::widen(around("CLSID\\", kClsidText, ""));
inline constexpr auto kWideInprocServerKey =
    settings_key_detail::widen(around("CLSID\\", kClsidText, "\\InprocServer32"));
inline constexpr auto kWideApoKey =
    settings_key_detail::widen(around("AudioEngine\\AudioProcessingObjects\\", kClsidText, ""));

}  // namespace product_identity_detail

// The class identifier in braced registry form, as text and as the
// registry functions take it.
inline constexpr const char* kVelCvxApoClsidText = product_identity_detail::kClsidText.data();
inline constexpr const WCHAR* kVelCvxApoClsidWide = product_identity_detail::kWideClsidText.data();

// Below HKEY_CLASSES_ROOT: the class's key, its in-process server, and the
// audio engine's APO registration of it.
inline constexpr const WCHAR* kVelCvxApoClassKeyPath = product_identity_detail::kWideClassKey.data();
inline constexpr const WCHAR* kVelCvxApoInprocServerKeyPath =
    product_identity_detail::kWideInprocServerKey.data();
inline constexpr const WCHAR* kVelCvxApoRegistrationKeyPath = product_identity_detail::kWideApoKey.data();

}  // namespace velcvx
