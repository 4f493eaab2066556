// The record codec of the store (format in registry_store.h).
#include "platform/registry/store_record.h"

#include <array>
#include <cstring>

#include "platform/registry/registry_store.h"

namespace velcvx::platform::registry {

using namespace detail;

// Packs a typed value and its name into one checksummed byte record and unpacks it again.
// encodeRecord writes a fixed header, the name, the data and last a crc32 of all that precedes it;
// decodeRecord verifies sizes, header and checksum before it hands anything out. crc32 can also
// run over data in pieces, each call taking the result of the one before as `previous`.
std::uint32_t crc32(std::span<const std::uint8_t> bytes, std::uint32_t previous) {
  static constexpr auto kTable = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1u) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  std::uint32_t crc = previous ^ 0xFFFFFFFFu;
  for (std::uint8_t b : bytes) crc = kTable[(crc ^ b) & 0xFFu] ^ (crc >> 8);
  return crc ^ 0xFFFFFFFFu;
}

std::vector<std::uint8_t> encodeRecord(std::uint16_t kind, std::uint32_t type,
                                       std::u16string_view name,
                                       std::span<const std::uint8_t> data) {
  std::vector<std::uint8_t> out;
  out.reserve(kRecordHeaderBytes + 2 * name.size() + data.size() + kRecordTrailerBytes);
  for (char m : kRecordMagic) out.push_back(static_cast<std::uint8_t>(m));
  putU16(out, kRecordVersion);
  putU16(out, kind);
  putU32(out, type);
  // Counted in UTF-16 units, not bytes; decodeRecord doubles it.
  putU32(out, static_cast<std::uint32_t>(name.size()));
  putU32(out, static_cast<std::uint32_t>(data.size()));
  for (char16_t u : name) putU16(out, u);
  const std::size_t dataAt = out.size();
  out.resize(dataAt + data.size());
  if (!data.empty()) std::memcpy(out.data() + dataAt, data.data(), data.size());
  // The checksum is computed before putU32 appends to `out`, so it does not cover itself.
  putU32(out, crc32(out));
  return out;
}

StoreStatus decodeRecord(std::span<const std::uint8_t> file, std::uint16_t expectedKind,
                         ValueData& out) {
  // From here on the fixed header offsets can be read without going past the end.
  if (file.size() < kRecordHeaderBytes + kRecordTrailerBytes) return StoreStatus::corrupt;
  if (std::memcmp(file.data(), kRecordMagic, sizeof kRecordMagic) != 0) return StoreStatus::corrupt;
  if (getU16(file, 4) != kRecordVersion || getU16(file, 6) != expectedKind) {
    return StoreStatus::corrupt;
  }
  // Held in 64 bits so that huge lengths in a damaged header cannot wrap the sum below into a
  // matching size.
  const std::uint64_t nameUnits = getU32(file, 12);
  const std::uint64_t dataBytes = getU32(file, 16);
  // An exact match is required, so trailing bytes are refused too: 3 name units and 4 data bytes
  // need 20 + 6 + 4 + 4 = 34.
  if (file.size() != kRecordHeaderBytes + 2 * nameUnits + dataBytes + kRecordTrailerBytes) {
    return StoreStatus::corrupt;
  }
  const std::size_t crcAt = file.size() - kRecordTrailerBytes;
  if (crc32(file.first(crcAt)) != getU32(file, crcAt)) return StoreStatus::corrupt;
  // `out` is first written here, so a corrupt record leaves the caller's value as it was.
  out.type = getU32(file, 8);
  out.name.resize(static_cast<std::size_t>(nameUnits));
  for (std::size_t i = 0; i < out.name.size(); ++i) {
    out.name[i] = static_cast<char16_t>(getU16(file, kRecordHeaderBytes + 2 * i));
  }
  const std::size_t dataAt = kRecordHeaderBytes + 2 * static_cast<std::size_t>(nameUnits);
  out.bytes.assign(file.begin() + static_cast<std::ptrdiff_t>(dataAt),
                   file.begin() + static_cast<std::ptrdiff_t>(crcAt));
  return StoreStatus::ok;
}

}  // namespace velcvx::platform::registry
