// The fixed identifiers of this product and its own interface IVelCvxAPO
// (declared by velcvxapo.idl; this is the C++ form of that declaration).
#pragma once

#include "platform/win32_api.h"
#include "settings/product_identity.h"

namespace velcvx::apo {

// The class VelCvxAPO (settings/product_identity.h, where the programs
// that name the class find it too).
inline constexpr CLSID CLSID_VelCvxAPO = velcvx::kVelCvxApoClsid;
// {85EA7CDA-30F9-4F4C-B899-D4C3EF5C13E3}: the application identifier VelCvxAPODLL.
inline constexpr GUID APPID_VelCvxAPODLL = {
    0x85EA7CDA, 0x30F9, 0x4F4C, {0xB8, 0x99, 0xD4, 0xC3, 0xEF, 0x5C, 0x13, 0xE3}};
// {F65A14B1-7D5E-475D-A752-130EFB9CA973}: the type library VelCvxAPOLib.
inline constexpr GUID LIBID_VelCvxAPOLib = {
    0xF65A14B1, 0x7D5E, 0x475D, {0xA7, 0x52, 0x13, 0x0E, 0xFB, 0x9C, 0xA9, 0x73}};
// {64ACEA50-5AA5-4140-8173-237FAF5DB0DE}: IVelCvxAPO.
inline constexpr IID IID_IVelCvxAPO = {
    0x64ACEA50, 0x5AA5, 0x4140, {0x81, 0x73, 0x23, 0x7F, 0xAF, 0x5D, 0xB0, 0xDE}};

// Braced registry forms of the identifiers the registrar scripts need.
inline constexpr const char kAppIdText[] = "{85EA7CDA-30F9-4F4C-B899-D4C3EF5C13E3}";
inline constexpr const char kLibIdText[] = "{F65A14B1-7D5E-475D-A752-130EFB9CA973}";

// Type library version and locale.
inline constexpr WORD kTypeLibMajorVersion = 1;
inline constexpr WORD kTypeLibMinorVersion = 0;
inline constexpr LCID kTypeLibLocale = 0x0409;

}  // namespace velcvx::apo

// The class's own interface: derived from IUnknown, no operations. Its IID
// is the one the APO registration lists.
struct IVelCvxAPO : public IUnknown {
 protected:
  ~IVelCvxAPO() = default;
};
