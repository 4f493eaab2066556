// The module's version information in the layout of a Windows version
// resource (VS_VERSIONINFO), built at compile time from resources/resource.h,
// so that the POSIX build carries the same bytes that the resource compiler
// makes from resources/velcvxapo.rc on Windows.
//
// Layout: every block is wLength (bytes of the block and its children),
// wValueLength, wType (1 text, 0 binary), the UTF-16 key with its
// terminator, padding to 4 bytes, the value, padding to 4 bytes, then the
// child blocks. VS_VERSIONINFO holds the 52-byte fixed information and two
// children: StringFileInfo with one string table "040904B0" (US English,
// Unicode code page) and VarFileInfo with the "Translation" value.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "apo/resources/resource.h"

namespace velcvx::apo {

namespace version_detail {

// Writes little-endian bytes into `out`, or only counts them when `out` is
// null.
struct Writer {
  uint8_t* out = nullptr;
  size_t pos = 0;

  constexpr void put8(uint8_t v) {
    if (out != nullptr) out[pos] = v;
    ++pos;
  }
  constexpr void put16(uint16_t v) {
    put8(static_cast<uint8_t>(v & 0xFFu));
    put8(static_cast<uint8_t>(v >> 8));
  }
  constexpr void put32(uint32_t v) {
    put16(static_cast<uint16_t>(v & 0xFFFFu));
    put16(static_cast<uint16_t>(v >> 16));
  }
  constexpr void patch16(size_t at, uint16_t v) {
    if (out == nullptr) return;
    out[at] = static_cast<uint8_t>(v & 0xFFu);
    out[at + 1] = static_cast<uint8_t>(v >> 8);
  }
  constexpr void align4() {
    while (pos % 4 != 0) put8(0);
  }
  // The units of `s` and its terminator.
  constexpr void putText(const char16_t* s) {
    for (; *s != 0; ++s) put16(static_cast<uint16_t>(*s));
    put16(0);
  }
};

constexpr uint16_t unitsWithTerminator(const char16_t* s) {
  uint16_t n = 1;
  for (; *s != 0; ++s) ++n;
  return n;
}

// Starts a block: header, key, padding. Returns where wLength goes.
constexpr size_t beginBlock(Writer& w, uint16_t valueLength, uint16_t type, const char16_t* key) {
  const size_t start = w.pos;
  w.put16(0);  // wLength, patched by endBlock
  w.put16(valueLength);
  w.put16(type);
  w.putText(key);
  w.align4();
  return start;
}

// wLength excludes the padding that may follow the block.
constexpr void endBlock(Writer& w, size_t start) {
  w.patch16(start, static_cast<uint16_t>(w.pos - start));
}

constexpr void putString(Writer& w, const char16_t* key, const char16_t* value) {
  w.align4();
  const size_t start = beginBlock(w, unitsWithTerminator(value), 1, key);
  w.putText(value);
  endBlock(w, start);
}

inline constexpr uint32_t kVersionMs = (uint32_t{VELCVX_VERSION_MAJOR} << 16) | VELCVX_VERSION_MINOR;
inline constexpr uint32_t kVersionLs = (uint32_t{VELCVX_VERSION_PATCH} << 16) | VELCVX_VERSION_BUILD;

constexpr void writeVersionInfo(Writer& w) {
  const size_t root = beginBlock(w, 52, 0, u"VS_VERSION_INFO");
  // VS_FIXEDFILEINFO
  w.put32(0xFEEF04BDu);  // signature
  w.put32(0x00010000u);  // structure version 1.0
  w.put32(kVersionMs);   // file version
  w.put32(kVersionLs);
  w.put32(kVersionMs);   // product version
  w.put32(kVersionLs);
  w.put32(0x3Fu);        // flags mask
  w.put32(0);            // flags: none
  w.put32(0x00040004u);  // 32-bit Windows NT family
  w.put32(2);            // a DLL
  w.put32(0);            // subtype
  w.put32(0);            // date
  w.put32(0);
  w.align4();

  const size_t stringInfo = beginBlock(w, 0, 1, u"StringFileInfo");
  const size_t table = beginBlock(w, 0, 1, u"040904B0");
  putString(w, u"CompanyName", u"" VELCVX_COMPANY_NAME);
  putString(w, u"FileDescription", u"" VELCVX_PRODUCT_NAME);
  putString(w, u"FileVersion", u"" VELCVX_VERSION_TEXT);
  putString(w, u"InternalName", u"" VELCVX_MODULE_FILE_NAME);
  putString(w, u"LegalCopyright", u"" VELCVX_COPYRIGHT);
  putString(w, u"OriginalFilename", u"" VELCVX_MODULE_FILE_NAME);
  putString(w, u"ProductName", u"" VELCVX_PRODUCT_NAME);
  putString(w, u"ProductVersion", u"" VELCVX_VERSION_TEXT);
  endBlock(w, table);
  endBlock(w, stringInfo);

  w.align4();
  const size_t varInfo = beginBlock(w, 0, 1, u"VarFileInfo");
  const size_t translation = beginBlock(w, 4, 0, u"Translation");
  w.put16(0x0409);  // US English
  w.put16(1200);    // UTF-16 code page
  endBlock(w, translation);
  endBlock(w, varInfo);

  endBlock(w, root);
}

constexpr size_t versionInfoSize() {
  Writer counter;
  writeVersionInfo(counter);
  return counter.pos;
}

}  // namespace version_detail

inline constexpr size_t kVersionInfoBytes = version_detail::versionInfoSize();

constexpr std::array<uint8_t, kVersionInfoBytes> buildVersionInfo() {
  std::array<uint8_t, kVersionInfoBytes> bytes{};
  version_detail::Writer w{bytes.data(), 0};
  version_detail::writeVersionInfo(w);
  return bytes;
}

}  // namespace velcvx::apo
