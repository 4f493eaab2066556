// Names in the store: case folding, and the file names keys and values are
// stored under (rules in registry_store.h).
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "platform/registry/registry_store.h"
#include "platform/wide_string.h"

namespace velcvx::platform::registry {

namespace {

// Leaves out '%', '.', '/' and '~': an encoded name therefore cannot be a path or a dot entry, and
// '~' is free to mark a hashed name.
bool isSafeByte(unsigned char b) {
  return (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') ||
         b == '_' || b == '-' || b == '{' || b == '}';
}

// UTF-16 to UTF-8, lone surrogates encoded as if they were code points
// (WTF-8).
std::string toWtf8(std::u16string_view units) {
  std::string out;
  out.reserve(units.size());
  for (std::size_t i = 0; i < units.size(); ++i) {
    std::uint32_t cp = units[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
        units[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (units[i + 1] - 0xDC00u);
      ++i;
    }
    appendUtf8(out, cp);
  }
  return out;
}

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
    if (i + len > bytes.size()) return std::nullopt;
    for (std::size_t k = 1; k < len; ++k) {
      const auto b = static_cast<unsigned char>(bytes[i + k]);
      if ((b & 0xC0) != 0x80) return std::nullopt;
      cp = (cp << 6) | (b & 0x3Fu);
    }
    if (cp >= 0x110000) return std::nullopt;
    appendUtf16(out, cp);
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

std::u16string foldName(std::u16string_view name) {
  std::u16string out(name);
  for (char16_t& c : out) c = static_cast<char16_t>(foldUnit(c));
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
