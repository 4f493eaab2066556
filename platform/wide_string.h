// Helpers for strings of WCHAR (UTF-16 code units), on both builds.
//
// Case-insensitive comparison folds ASCII and Latin-1 letters (U+00C0 to
// U+00DE except U+00D7 fold to U+00E0 to U+00FE); every other unit compares
// by value. That is the range of names this product and its tools use;
// Windows folds more of Unicode.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/win32_api.h"

namespace velcvx::platform {

using WString = std::basic_string<WCHAR>;
using WStringView = std::basic_string_view<WCHAR>;

// Units before the terminator; 0 for a null pointer.
size_t wideLength(const WCHAR* s) noexcept;

// Lower-case form of one unit under the folding rule above.
constexpr WCHAR foldCase(WCHAR c) noexcept {
  const auto u = static_cast<unsigned>(c);
  if (u >= 'A' && u <= 'Z') return static_cast<WCHAR>(u + 32u);
  if (u >= 0xC0u && u <= 0xDEu && u != 0xD7u) return static_cast<WCHAR>(u + 32u);
  return c;
}

// Three-way comparisons: negative, 0 or positive, by unit value (after
// folding for the NoCase form); a shorter prefix orders first.
int wideCompare(WStringView a, WStringView b) noexcept;
int wideCompareNoCase(WStringView a, WStringView b) noexcept;
inline bool wideEqualNoCase(WStringView a, WStringView b) noexcept {
  return a.size() == b.size() && wideCompareNoCase(a, b) == 0;
}
WString wideToLowerCase(WStringView s);

// UTF-8 <-> UTF-16. Malformed input (bad UTF-8 bytes, unpaired surrogates)
// makes the conversion fail: the result is false and `out` is left empty.
bool utf8ToWide(std::string_view in, WString& out);
bool wideToUtf8(WStringView in, std::string& out);

// Convenience forms for code that has already validated its input (tests,
// tools): malformed input gives U+FFFD / '?' replacements instead of failing.
WString toWide(std::string_view utf8);
std::string toUtf8(WStringView wide);

}  // namespace velcvx::platform
