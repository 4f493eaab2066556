// COM runtime basics on POSIX: the task allocator and GUID strings.
#include <cstdlib>

#include "platform/win32_api.h"

extern "C" {

LPVOID WINAPI CoTaskMemAlloc(SIZE_T cb) {
  // malloc(0) may return null; COM hands out a valid block for 0 bytes.
  return std::malloc(cb == 0 ? 1 : cb);
}

LPVOID WINAPI CoTaskMemRealloc(LPVOID pv, SIZE_T cb) {
  return std::realloc(pv, cb == 0 ? 1 : cb);
}

void WINAPI CoTaskMemFree(LPVOID pv) { std::free(pv); }

}  // extern "C"

namespace {

constexpr int kGuidStringUnits = 39;  // 38 characters and the terminator

WCHAR hexDigit(unsigned v) {
  return static_cast<WCHAR>(v < 10 ? '0' + v : 'A' + (v - 10));
}

// Writes `digits` upper-case hex digits of `value`, most significant first.
WCHAR* putHex(WCHAR* out, uint32_t value, int digits) {
  for (int i = digits - 1; i >= 0; --i) {
    *out++ = hexDigit((value >> (4 * i)) & 0xFu);
  }
  return out;
}

int hexValue(WCHAR c) {
  const auto u = static_cast<unsigned>(c);
  if (u >= '0' && u <= '9') return static_cast<int>(u - '0');
  if (u >= 'A' && u <= 'F') return static_cast<int>(u - 'A' + 10);
  if (u >= 'a' && u <= 'f') return static_cast<int>(u - 'a' + 10);
  return -1;
}

bool getHex(const WCHAR*& in, int digits, uint32_t& value) {
  value = 0;
  for (int i = 0; i < digits; ++i) {
    const int v = hexValue(in[i]);
    if (v < 0) return false;
    value = (value << 4) | static_cast<uint32_t>(v);
  }
  in += digits;
  return true;
}

// Parses exactly {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX} and the terminator.
bool parseBracedGuid(const WCHAR* s, GUID& g) {
  uint32_t v = 0;
  if (*s++ != u'{') return false;
  if (!getHex(s, 8, v)) return false;
  g.Data1 = v;
  if (*s++ != u'-' || !getHex(s, 4, v)) return false;
  g.Data2 = static_cast<uint16_t>(v);
  if (*s++ != u'-' || !getHex(s, 4, v)) return false;
  g.Data3 = static_cast<uint16_t>(v);
  if (*s++ != u'-') return false;
  for (int i = 0; i < 8; ++i) {
    if (i == 2 && *s++ != u'-') return false;
    if (!getHex(s, 2, v)) return false;
    g.Data4[i] = static_cast<uint8_t>(v);
  }
  return *s++ == u'}' && *s == 0;
}

}  // namespace

extern "C" {

int WINAPI StringFromGUID2(REFGUID rguid, LPOLESTR lpsz, int cchMax) {
  if (lpsz == nullptr || cchMax < kGuidStringUnits) return 0;
  WCHAR* out = lpsz;
  *out++ = u'{';
  out = putHex(out, rguid.Data1, 8);
  *out++ = u'-';
  out = putHex(out, rguid.Data2, 4);
  *out++ = u'-';
  out = putHex(out, rguid.Data3, 4);
  *out++ = u'-';
  for (int i = 0; i < 8; ++i) {
    if (i == 2) *out++ = u'-';
    out = putHex(out, rguid.Data4[i], 2);
  }
  *out++ = u'}';
  *out = 0;
  return kGuidStringUnits;
}

HRESULT WINAPI CLSIDFromString(LPCOLESTR lpsz, LPCLSID pclsid) {
  if (lpsz == nullptr || pclsid == nullptr) return E_POINTER;
  GUID g{};
  if (!parseBracedGuid(lpsz, g)) {
    *pclsid = GUID_NULL;
    return CO_E_CLASSSTRING;
  }
  *pclsid = g;
  return S_OK;
}

HRESULT WINAPI IIDFromString(LPCOLESTR lpsz, LPIID lpiid) {
  if (lpsz == nullptr || lpiid == nullptr) return E_POINTER;
  GUID g{};
  if (!parseBracedGuid(lpsz, g)) return E_INVALIDARG;
  *lpiid = g;
  return S_OK;
}

}  // extern "C"
