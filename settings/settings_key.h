// The one home of the settings key's name: HKEY_LOCAL_MACHINE
// "SOFTWARE\Velmora\Sonarelle\Clarivox", as the registry functions take it
// (kSettingsKeyPath), as text (kSettingsKeyText), with the hive spelt out as
// people read it (kSettingsKeyDisplay), as its parent and leaf (the key is
// removed through its parent), the vendor's key above them, and the keys
// below it (settingsSubkeyPath).
#pragma once

#include <array>
#include <cstddef>

#include "platform/win32_api.h"

namespace velcvx {

namespace settings_key_detail {

// The texts joined, with one terminator at the end.
template <std::size_t... N>
constexpr auto join(const char (&... parts)[N]) {
  std::array<char, (N + ...) - sizeof...(N) + 1> out{};
  std::size_t at = 0;
  (
      [&](const auto& part, std::size_t size) {
        for (std::size_t i = 0; i + 1 < size; ++i) out[at++] = part[i];
      }(parts, N),
      ...);
  out[at] = '\0';
  return out;
}

// An ASCII text as UTF-16 code units (WCHAR), terminator included.
template <std::size_t N>
constexpr std::array<WCHAR, N> widen(const std::array<char, N>& text) {
  std::array<WCHAR, N> out{};
  for (std::size_t i = 0; i < N; ++i) out[i] = static_cast<WCHAR>(text[i]);
  return out;
}

inline constexpr char kVendorText[] = "SOFTWARE\\Velmora";
inline constexpr char kProductText[] = "Sonarelle";
inline constexpr char kLeafText[] = "Clarivox";
inline constexpr auto kVendor = join(kVendorText);
inline constexpr auto kParent = join(kVendorText, "\\", kProductText);
inline constexpr auto kLeaf = join(kLeafText);
inline constexpr auto kPath = join(kVendorText, "\\", kProductText, "\\", kLeafText);
inline constexpr auto kDisplay =
    join("HKEY_LOCAL_MACHINE\\", kVendorText, "\\", kProductText, "\\", kLeafText);
inline constexpr auto kWideVendor = widen(kVendor);
inline constexpr auto kWideParent = widen(kParent);
inline constexpr auto kWideLeaf = widen(kLeaf);
inline constexpr auto kWidePath = widen(kPath);

}  // namespace settings_key_detail

// Below HKEY_LOCAL_MACHINE.
inline constexpr const WCHAR* kSettingsKeyPath = settings_key_detail::kWidePath.data();
inline constexpr const char* kSettingsKeyText = settings_key_detail::kPath.data();
inline constexpr const char* kSettingsKeyDisplay = settings_key_detail::kDisplay.data();
inline constexpr const WCHAR* kSettingsParentKeyPath = settings_key_detail::kWideParent.data();
inline constexpr const WCHAR* kSettingsKeyLeaf = settings_key_detail::kWideLeaf.data();
// The vendor's key above the parent: removed with the settings when it is
// left empty.
inline constexpr const WCHAR* kSettingsVendorKeyPath = settings_key_detail::kWideVendor.data();

// `below` (a path relative to the settings key, no leading separator) as a
// path below HKEY_LOCAL_MACHINE, terminator included: hold the result in a
// constexpr variable of static storage and hand out its data().
template <std::size_t N>
constexpr auto settingsSubkeyPath(const char (&below)[N]) {
  using namespace settings_key_detail;
  return widen(join(kVendorText, "\\", kProductText, "\\", kLeafText, "\\", below));
}

}  // namespace velcvx
