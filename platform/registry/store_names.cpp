// Names in the store: case folding, and the file names keys and values are
// stored under (rules in registry_store.h).
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "platform/registry/registry_store.h"

namespace velcvx::platform::registry {

namespace {

// Turns a UTF-16 name into an ASCII file name and, where possible, back. foldName upper-cases the
// name unit by unit, toWtf8 makes bytes of it, and encodeName writes each byte that isSafeByte
// refuses as a %XX escape. A result that grows too long is cut and ends in a hash of the folded
// name, which cannot be reversed. decodeName undoes the escapes and passes the bytes to fromWtf8,
// so it yields the folded spelling, not the one first given. The functions keep no state between
// calls.
char16_t foldUnit(char16_t c) {
  if (c >= u'a' && c <= u'z') return static_cast<char16_t>(c - 0x20);
  if (c < 0x80) return c;
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return static_cast<char16_t>(c - 0x20);
  if (c == 0xFF) return 0x178;
  if (c >= 0x100 && c <= 0x17F) {
    // Latin Extended-A pairs an upper-case letter with the next unit, except
    // in two runs where the pairs start on odd units; a few letters have no
    // pair (dotless i, kra, n preceded by apostrophe, long s).
    if (c == 0x131 || c == 0x138 || c == 0x149 || c == 0x17F) return c;
    // In the odd runs the lower-case letter is the even unit, so 0x13A folds to 0x139; elsewhere
    // it is the odd one, so 0x101 folds to 0x100.
    const bool oddRun = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
    const bool isLower = oddRun ? (c % 2 == 0) : (c % 2 == 1);
    return isLower ? static_cast<char16_t>(c - 1) : c;
  }
  // Has to precede the range below, which would turn 0x3C2 into 0x3A2, where there is no letter.
  if (c == 0x3C2) return 0x3A3;  // final sigma
  if (c >= 0x3B1 && c <= 0x3CB) return static_cast<char16_t>(c - 0x20);
  if (c >= 0x430 && c <= 0x44F) return static_cast<char16_t>(c - 0x20);
  if (c >= 0x450 && c <= 0x45F) return static_cast<char16_t>(c - 0x50);
  return c;
}

// Leaves out '%', '.', '/' and '~': an encoded name therefore cannot be a path or a dot entry, and
// '~' is free to mark a hashed name.
bool isSafeByte(unsigned char b) {
  return (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') ||
         b == '_' || b == '-' || b == '{' || b == '}';
}

// UTF-16 to UTF-8, lone surrogates encoded as if they were code points.
std::string toWtf8(std::u16string_view units) {
  std::string out;
  out.reserve(units.size());
  for (std::size_t i = 0; i < units.size(); ++i) {
    std::uint32_t cp = units[i];
    // The length test comes before the next unit is read. The pair D83D DE00 gives 0x10000 +
    // 0xF400 + 0x200 = 0x1F600.
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
        units[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (units[i + 1] - 0xDC00u);
      ++i;
    }
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

// Inverse of toWtf8, encoded lone surrogates included; nullopt for a wrong lead byte, a missing
// continuation byte or a value past Unicode's end.
std::optional<std::u16string> fromWtf8(std::string_view bytes) {
  std::u16string out;
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto b0 = static_cast<unsigned char>(bytes[i]);
    std::size_t len = 0;
    std::uint32_t cp = 0;
    if (b0 < 0x80) {
      len = 1;
      cp = b0;
    } else if ((b0 & 0xE0) == 0xC0) {
      len = 2;
      cp = b0 & 0x1Fu;
    } else if ((b0 & 0xF0) == 0xE0) {
      len = 3;
      cp = b0 & 0x0Fu;
    } else if ((b0 & 0xF8) == 0xF0) {
      len = 4;
      cp = b0 & 0x07u;
    } else {
      return std::nullopt;
    }
    // Keeps the loop below inside the buffer when the last sequence is truncated.
    if (i + len > bytes.size()) return std::nullopt;
    for (std::size_t k = 1; k < len; ++k) {
      const auto b = static_cast<unsigned char>(bytes[i + k]);
      if ((b & 0xC0) != 0x80) return std::nullopt;
      cp = (cp << 6) | (b & 0x3Fu);
    }
    if (cp >= 0x110000) return std::nullopt;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
    i += len;
  }
  return out;
}

// FNV-1a over each unit's low byte, then its high byte, so the hash does not depend on the host's
// byte order. The result is part of stored file names: changing it would make existing long names
// unfindable.
std::uint64_t fnv1a64(std::u16string_view units) {
  std::uint64_t h = 0xCBF29CE484222325ull;
  for (char16_t u : units) {
    for (unsigned byte : {static_cast<unsigned>(u & 0xFFu), static_cast<unsigned>(u >> 8)}) {
      h ^= byte;
      h *= 0x100000001B3ull;
    }
  }
  return h;
}

}  // namespace

// Works on single units, so the length never changes and surrogates pass through untouched.
std::u16string foldName(std::u16string_view name) {
  std::u16string out(name);
  for (char16_t& c : out) c = foldUnit(c);
  return out;
}

std::string encodeName(std::u16string_view name) {
  const std::u16string folded = foldName(name);
  const std::string utf8 = toWtf8(folded);
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(utf8.size());
  for (char ch : utf8) {
    const auto b = static_cast<unsigned char>(ch);
    if (isSafeByte(b)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0xF]);
    }
  }
  // The limit counts escaped bytes: "a.b" becomes "A%2EB" and counts as five.
  if (out.size() <= kMaxPlainEncodedBytes) return out;
  std::size_t cut = kHashedPrefixBytes;
  // Never cut inside a %XX escape.
  if (out[cut - 1] == '%') {
    cut -= 1;
  } else if (out[cut - 2] == '%') {
    cut -= 2;
  }
  // Needs 18 bytes: '~', 16 hex digits and the terminator.
  char hash[24];
  std::snprintf(hash, sizeof hash, "~%016llx",
                static_cast<unsigned long long>(fnv1a64(folded)));
  // The hash covers the whole folded name, so long names that share a prefix still get different
  // endings, barring a hash collision.
  return out.substr(0, cut) + hash;
}

std::optional<std::u16string> decodeName(std::string_view encoded) {
  std::string bytes;
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    const auto c = static_cast<unsigned char>(encoded[i]);
    if (c == '%') {
      // Both digits must be present: "%2E" passes, "%2" does not.
      if (i + 2 >= encoded.size()) return std::nullopt;
      auto hexVal = [](char h) -> int {
        if (h >= '0' && h <= '9') return h - '0';
        if (h >= 'A' && h <= 'F') return h - 'A' + 10;
        return -1;
      };
      const int hi = hexVal(encoded[i + 1]);
      const int lo = hexVal(encoded[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      bytes.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (isSafeByte(c)) {
      bytes.push_back(static_cast<char>(c));
    } else {
      // A '~' ends up here, so a hashed name gives nullopt rather than a truncated name.
      return std::nullopt;
    }
  }
  return fromWtf8(bytes);
}

}  // namespace velcvx::platform::registry
