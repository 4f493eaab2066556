// Helpers for strings of WCHAR (UTF-16 code units), on both builds.
//
// Case folding has one rule, kCasePairs below, for every name this layer
// compares without case: the registry store's names (and so its file names
// on disk) and the comparisons of keys, values and keywords. It folds the
// letters of ASCII, Latin-1, Latin Extended-A, Greek and Cyrillic to their
// upper-case forms; every other unit stands for itself. That is the range of
// names this product and its tools use; Windows folds more of Unicode.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/win32_api.h"

namespace velcvx::platform {

using WString = std::basic_string<WCHAR>;
using WStringView = std::basic_string_view<WCHAR>;

// Units before the terminator; 0 for a null pointer.
size_t wideLength(const WCHAR* s) noexcept;

// One run of lower-case letters: every `stride`-th unit from `first` to
// `last` is a lower-case letter whose upper-case form is the unit plus
// `toUpper`.
struct CasePair {
  uint16_t first;
  uint16_t last;
  uint16_t stride;
  int16_t toUpper;
};

// The folding rule. Where two lower-case letters share an upper-case form
// (Greek sigma and final sigma), the first run that names it gives the
// lower-case form. Latin Extended-A pairs each upper-case letter with the
// next unit, except in two runs where the pairs start on odd units; dotless
// i, kra, n preceded by apostrophe and long s have no pair.
inline constexpr CasePair kCasePairs[] = {
    {0x0061, 0x007A, 1, -0x20},   // a-z
    {0x00E0, 0x00F6, 1, -0x20},   // Latin-1 (the division sign U+00F7 is no letter)
    {0x00F8, 0x00FE, 1, -0x20},
    {0x00FF, 0x00FF, 1, 0x79},    // y with diaeresis: U+0178
    {0x0101, 0x012F, 2, -1},      // Latin Extended-A
    {0x0133, 0x0137, 2, -1},
    {0x013A, 0x0148, 2, -1},
    {0x014B, 0x0177, 2, -1},
    {0x017A, 0x017E, 2, -1},
    {0x03B1, 0x03C1, 1, -0x20},   // Greek
    {0x03C3, 0x03CB, 1, -0x20},
    {0x03C2, 0x03C2, 1, -0x1F},   // final sigma: U+03A3
    {0x0430, 0x044F, 1, -0x20},   // Cyrillic
    {0x0450, 0x045F, 1, -0x50},
};

constexpr bool inCaseRun(const CasePair& run, uint32_t unit) noexcept {
  return unit >= run.first && unit <= run.last && (unit - run.first) % run.stride == 0;
}

// The folded (upper-case) form of one UTF-16 unit.
constexpr uint32_t foldUnit(uint32_t unit) noexcept {
  for (const CasePair& run : kCasePairs) {
    if (inCaseRun(run, unit)) return static_cast<uint32_t>(static_cast<int32_t>(unit) + run.toUpper);
  }
  return unit;
}

// The lower-case form of one unit: the letter that folds to it, or the unit
// itself when none does.
constexpr uint32_t lowerUnit(uint32_t unit) noexcept {
  for (const CasePair& run : kCasePairs) {
    const auto lower = static_cast<uint32_t>(static_cast<int32_t>(unit) - run.toUpper);
    if (inCaseRun(run, lower)) return lower;
  }
  return unit;
}

constexpr WCHAR foldCase(WCHAR c) noexcept { return static_cast<WCHAR>(foldUnit(static_cast<uint32_t>(c))); }

static_assert(foldUnit(u'a') == u'A' && foldUnit(u'A') == u'A' && foldUnit(u'_') == u'_');
static_assert(foldUnit(0x00E9) == 0x00C9 && foldUnit(0x00F7) == 0x00F7 && foldUnit(0x00FF) == 0x0178);
static_assert(foldUnit(0x03C2) == 0x03A3 && lowerUnit(0x03A3) == 0x03C3);
static_assert(lowerUnit(0x0130) == 0x0130 && foldUnit(0x0131) == 0x0131);  // dotted/dotless i

// Three-way comparisons: negative, 0 or positive, by unit value (after
// folding for the NoCase form); a shorter prefix orders first.
int wideCompare(WStringView a, WStringView b) noexcept;
int wideCompareNoCase(WStringView a, WStringView b) noexcept;
inline bool wideEqualNoCase(WStringView a, WStringView b) noexcept {
  return a.size() == b.size() && wideCompareNoCase(a, b) == 0;
}
WString wideToLowerCase(WStringView s);

// Appends the UTF-8 form of code point `cp` (at most U+10FFFF; a surrogate
// is encoded as if it were a code point, which only the registry store's
// names, in WTF-8, ask for).
void appendUtf8(std::string& out, uint32_t cp);
// Appends the UTF-16 form of code point `cp` (at most U+10FFFF) to a string
// of 16-bit units (WString, std::u16string).
template <class Units>
void appendUtf16(Units& out, uint32_t cp) {
  using Unit = typename Units::value_type;
  if (cp < 0x10000u) {
    out.push_back(static_cast<Unit>(cp));
  } else {
    const uint32_t v = cp - 0x10000u;
    out.push_back(static_cast<Unit>(0xD800u + (v >> 10)));
    out.push_back(static_cast<Unit>(0xDC00u + (v & 0x3FFu)));
  }
}

// UTF-8 <-> UTF-16. Malformed input (bad UTF-8 bytes, unpaired surrogates)
// makes the conversion fail: the result is false and `out` is left empty.
bool utf8ToWide(std::string_view in, WString& out);
bool wideToUtf8(WStringView in, std::string& out);

// Convenience forms for code that has already validated its input (tests,
// tools): malformed input gives U+FFFD / '?' replacements instead of failing.
WString toWide(std::string_view utf8);
std::string toUtf8(WStringView wide);

}  // namespace velcvx::platform
