// COM basics for the POSIX build: IUnknown, IClassFactory, their IIDs and
// the COM runtime functions the product calls.
//
// Included only through platform/win32_api.h. Interfaces are structs of pure
// virtual functions in their published slot order, with no virtual
// destructor and no overloads, so that the compiler's vtable is the COM
// interface table. Each interface has a protected non-virtual destructor:
// it takes no slot and keeps `delete` on an interface pointer from compiling.
#pragma once

#include "platform/posix/win32_types.h"

// {00000000-0000-0000-C000-000000000046}
inline constexpr IID IID_IUnknown = {0x00000000, 0x0000, 0x0000,
                                     {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
// {00000001-0000-0000-C000-000000000046}
inline constexpr IID IID_IClassFactory = {0x00000001, 0x0000, 0x0000,
                                          {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

// Slots 0-2 of every COM interface.
struct IUnknown {
  virtual HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppvObject) = 0;
  virtual ULONG STDMETHODCALLTYPE AddRef() = 0;
  virtual ULONG STDMETHODCALLTYPE Release() = 0;

 protected:
  // Not virtual (no vtable slot) and not public: an interface pointer is
  // never deleted, it is released.
  ~IUnknown() = default;
};
using LPUNKNOWN = IUnknown*;

// Slots 3-4: CreateInstance(outer, riid, ppv), LockServer(lock).
struct IClassFactory : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* pUnkOuter, REFIID riid,
                                                   void** ppvObject) = 0;
  virtual HRESULT STDMETHODCALLTYPE LockServer(BOOL fLock) = 0;

 protected:
  ~IClassFactory() = default;
};
using LPCLASSFACTORY = IClassFactory*;

extern "C" {

// Task allocator: memory that crosses a COM boundary and is freed by the
// receiver. CoTaskMemFree(nullptr) does nothing.
LPVOID WINAPI CoTaskMemAlloc(SIZE_T cb);
LPVOID WINAPI CoTaskMemRealloc(LPVOID pv, SIZE_T cb);
void WINAPI CoTaskMemFree(LPVOID pv);

// Writes the braced upper-case form {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}
// with its terminator (39 units). Returns 39, or 0 (nothing written) when
// cchMax is below 39 or lpsz is null.
int WINAPI StringFromGUID2(REFGUID rguid, LPOLESTR lpsz, int cchMax);

// Parse the braced form (either case). CLSIDFromString fails with
// CO_E_CLASSSTRING, IIDFromString with E_INVALIDARG; both E_POINTER on null
// arguments. Program identifiers are not looked up.
HRESULT WINAPI CLSIDFromString(LPCOLESTR lpsz, LPCLSID pclsid);
HRESULT WINAPI IIDFromString(LPCOLESTR lpsz, LPIID lpiid);

}  // extern "C"
