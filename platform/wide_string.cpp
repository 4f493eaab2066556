/*
 * Orders, lower-cases and converts strings of 16-bit units. The comparisons and the lower-casing
 * work unit by unit, with the case rule taken from the header's table. The four conversions share
 * one loop, transcode, which pairs a decoder for one encoding with an appender for the other.
 * Passing a replacement makes the loop substitute for malformed input; passing none makes it stop.
 */
#include "platform/wide_string.h"

#include <cstdint>
#include <optional>

namespace velcvx::platform {

size_t wideLength(const WCHAR* s) noexcept {
  if (s == nullptr) return 0;
  size_t n = 0;
  while (s[n] != 0) ++n;
  return n;
}

int wideCompare(WStringView a, WStringView b) noexcept {
  const size_t n = a.size() < b.size() ? a.size() : b.size();
  // Order is by unit, not code point: U+1F3B5 begins with unit 0xD83C and so sorts before U+E000.
  for (size_t i = 0; i < n; ++i) {
    const auto x = static_cast<unsigned>(a[i]);
    const auto y = static_cast<unsigned>(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

int wideCompareNoCase(WStringView a, WStringView b) noexcept {
  const size_t n = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < n; ++i) {
    // Folding goes to upper case, which places punctuation: "a" becomes 0x41 and sorts before "_"
    // (0x5F), while wideCompare puts "_" before "a" (0x61).
    const auto x = static_cast<unsigned>(foldCase(a[i]));
    const auto y = static_cast<unsigned>(foldCase(b[i]));
    if (x != y) return x < y ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

WString wideToLowerCase(WStringView s) {
  WString out(s);
  // One unit gives one unit, so the length stays the same; no case run covers surrogates, so pairs
  // survive.
  for (WCHAR& c : out) c = static_cast<WCHAR>(lowerUnit(static_cast<uint32_t>(c)));
  return out;
}

namespace {

// Decodes one code point from UTF-8 at `in[i]`, advancing i. Returns false
// for a malformed sequence (overlong forms, surrogates, > U+10FFFF included).
bool decodeUtf8(std::string_view in, size_t& i, uint32_t& cp) {
  const auto b0 = static_cast<uint8_t>(in[i]);
  size_t extra = 0;
  uint32_t min = 0;
  if (b0 < 0x80u) {
    cp = b0;
    ++i;
    return true;
  } else if ((b0 & 0xE0u) == 0xC0u) {
    extra = 1;
    cp = b0 & 0x1Fu;
    min = 0x80u;
  } else if ((b0 & 0xF0u) == 0xE0u) {
    extra = 2;
    cp = b0 & 0x0Fu;
    min = 0x800u;
  } else if ((b0 & 0xF8u) == 0xF0u) {
    extra = 3;
    cp = b0 & 0x07u;
    min = 0x10000u;
  } else {
    return false;
  }
  // The caller keeps i below in.size(), so the subtraction cannot wrap. A lone 0xC3 leaves 1 byte,
  // needs 1 more, and is refused.
  if (in.size() - i <= extra) return false;
  for (size_t k = 1; k <= extra; ++k) {
    const auto b = static_cast<uint8_t>(in[i + k]);
    if ((b & 0xC0u) != 0x80u) return false;
    cp = (cp << 6) | (b & 0x3Fu);
  }
  // The minimum catches overlong forms: C0 AF decodes to 0x2F, below 0x80.
  if (cp < min || cp > 0x10FFFFu || (cp >= 0xD800u && cp <= 0xDFFFu)) return false;
  // Only success moves i; after a failure it still marks the lead byte, which transcode relies on.
  i += extra + 1;
  return true;
}

// Decodes one code point from UTF-16 at `in[i]`, advancing i; false for an
// unpaired surrogate.
bool decodeUtf16(WStringView in, size_t& i, uint32_t& cp) {
  const auto u = static_cast<uint32_t>(in[i]);
  if (u >= 0xD800u && u <= 0xDBFFu) {
    if (i + 1 >= in.size()) return false;
    const auto lo = static_cast<uint32_t>(in[i + 1]);
    if (lo < 0xDC00u || lo > 0xDFFFu) return false;
    // D83C DFB5 gives 0x10000 + 0xF000 + 0x3B5 = 0x1F3B5.
    cp = 0x10000u + ((u - 0xD800u) << 10) + (lo - 0xDC00u);
    i += 2;
    return true;
  }
  if (u >= 0xDC00u && u <= 0xDFFFu) return false;
  cp = u;
  ++i;
  return true;
}

}  // namespace

void appendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80u) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800u) {
    out.push_back(static_cast<char>(0xC0u | (cp >> 6)));
    out.push_back(static_cast<char>(0x80u | (cp & 0x3Fu)));
  } else if (cp < 0x10000u) {
    // U+20AC becomes E2 82 AC.
    out.push_back(static_cast<char>(0xE0u | (cp >> 12)));
    out.push_back(static_cast<char>(0x80u | ((cp >> 6) & 0x3Fu)));
    out.push_back(static_cast<char>(0x80u | (cp & 0x3Fu)));
  } else {
    out.push_back(static_cast<char>(0xF0u | (cp >> 18)));
    out.push_back(static_cast<char>(0x80u | ((cp >> 12) & 0x3Fu)));
    out.push_back(static_cast<char>(0x80u | ((cp >> 6) & 0x3Fu)));
    out.push_back(static_cast<char>(0x80u | (cp & 0x3Fu)));
  }
}

namespace {

// Converts `in` one code point at a time: `decode` reads one at in[i],
// advancing i, and `append` writes it to `out`. A unit `decode` refuses
// becomes `replacement` when there is one; otherwise the conversion stops
// there with false.
template <class In, class Out, class Decode, class Append>
bool transcode(In in, Out& out, Decode decode, Append append,
               std::optional<typename Out::value_type> replacement) {
  // Enough for UTF-8 to UTF-16; the other way may still grow, as one unit can need three bytes.
  out.reserve(in.size());
  for (size_t i = 0; i < in.size();) {
    uint32_t cp = 0;
    if (decode(in, i, cp)) {
      append(out, cp);
    } else if (replacement) {
      out.push_back(*replacement);
      // Skips a single unit, so a truncated E2 82 yields two replacements.
      ++i;
    } else {
      return false;
    }
  }
  return true;
}

// A plain function, because a template's bare name would not let transcode deduce Append.
void appendUnits(WString& out, uint32_t cp) { appendUtf16(out, cp); }

}  // namespace

bool utf8ToWide(std::string_view in, WString& out) {
  out.clear();
  WString result;
  // Working in a local keeps a partial result from the caller: "ok" followed by 0xFF leaves out
  // empty.
  if (!transcode(in, result, decodeUtf8, appendUnits, std::nullopt)) return false;
  out = std::move(result);
  return true;
}

bool wideToUtf8(WStringView in, std::string& out) {
  out.clear();
  std::string result;
  if (!transcode(in, result, decodeUtf16, appendUtf8, std::nullopt)) return false;
  out = std::move(result);
  return true;
}

WString toWide(std::string_view utf8) {
  WString result;
  // With a replacement given, transcode cannot return false, so its result is ignored.
  transcode(utf8, result, decodeUtf8, appendUnits, static_cast<WCHAR>(0xFFFDu));
  return result;
}

std::string toUtf8(WStringView wide) {
  std::string result;
  // D800 followed by "a" becomes "?a": the unit after an unpaired surrogate is decoded afresh.
  transcode(wide, result, decodeUtf16, appendUtf8, '?');
  return result;
}

}  // namespace velcvx::platform
