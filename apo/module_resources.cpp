/*
 * Answers resource lookups from two tables, first the embedded files and then the project name and
 * version information built at compile time. Results point into static data, so callers free
 * nothing.
 */
#include "apo/module_resources.h"

#include <array>

#include "apo/resources/resource.h"
#include "apo/version_resource.h"

namespace velcvx::apo {

namespace {

// Resource data starts on a 4-byte boundary; the block padding counts from it.
alignas(4) constexpr std::array<uint8_t, kVersionInfoBytes> kVersionInfo = buildVersionInfo();

// The empty u"" literal joins with the macro's literal and makes the whole string UTF-16.
constexpr char16_t kProjectName[] = u"" VELCVX_PROJECT_NAME;

// UTF-16 little-endian bytes of a string without its terminator.
template <size_t N>
constexpr std::array<uint8_t, 2 * (N - 1)> utf16Bytes(const char16_t (&s)[N]) {
  std::array<uint8_t, 2 * (N - 1)> bytes{};
  // Stops before the terminator. The low byte goes first: 'V' (0x0056) becomes 56 00.
  for (size_t i = 0; i + 1 < N; ++i) {
    bytes[2 * i] = static_cast<uint8_t>(s[i] & 0xFFu);
    bytes[2 * i + 1] = static_cast<uint8_t>(s[i] >> 8);
  }
  return bytes;
}

constexpr auto kProjectNameBytes = utf16Bytes(kProjectName);

constexpr ModuleResource kBuiltInResources[] = {
    {"STRING", IDS_PROJNAME, kProjectNameBytes.data(), kProjectNameBytes.size()},
    {"VERSION", 1, kVersionInfo.data(), kVersionInfo.size()},
};

}  // namespace

const ModuleResource* findModuleResource(std::string_view type, UINT id) noexcept {
  for (size_t i = 0; i < kFileResourceCount; ++i) {
    if (kFileResources[i].id == id && type == kFileResources[i].type) return &kFileResources[i];
  }
  for (const ModuleResource& r : kBuiltInResources) {
    if (r.id == id && type == r.type) return &r;
  }
  return nullptr;
}

std::string_view moduleResourceText(std::string_view type, UINT id) noexcept {
  const ModuleResource* r = findModuleResource(type, id);
  if (r == nullptr) return {};
  // The size is passed explicitly because resource data need not end in a zero.
  return {reinterpret_cast<const char*>(r->data), r->size};
}

}  // namespace velcvx::apo
