// ATL-style COM object plumbing: interface tables, reference counting, plain
// and aggregated objects, the class factory, and the module lock count.
//
// A class implements its interfaces, derives from CComObjectRootBase and
// provides its interface table:
//
//   class Widget : public ATL::CComObjectRootBase, public IWidget, public IOther {
//    public:
//     static const ATL::InterfaceMapEntry* GetEntries() {
//       static const ATL::InterfaceMapEntry entries[] = {
//           ATL::interfaceEntry<Widget, IWidget>(IID_IWidget),   // first: IUnknown
//           ATL::interfaceEntry<Widget, IOther>(IID_IOther),
//           {}};
//       return entries;
//     }
//   };
//
// It leaves QueryInterface, AddRef and Release to the wrapper that creates
// it: CComObject<Widget> (plain) or CComAggObject<Widget> (aggregated).
// CComCreator<Widget>::CreateInstance picks the right one.
//
// Written against the Win32/COM names only, so it builds the same on both
// builds.
#pragma once

#include <cstddef>
#include <new>

#include "platform/atl/module.h"
#include "platform/win32_api.h"

namespace ATL {

// One interface of a class: its IID and how to reach that interface's
// sub-object from the object. A table ends with an entry whose iid is null.
// `cast` takes a T* passed as void*.
struct InterfaceMapEntry {
  const IID* iid;
  IUnknown* (*cast)(void* object);
};

template <class T, class Interface>
IUnknown* castToInterface(void* object) {
  return static_cast<Interface*>(static_cast<T*>(object));
}

template <class T, class Interface>
constexpr InterfaceMapEntry interfaceEntry(const IID& iid) {
  return InterfaceMapEntry{&iid, &castToInterface<T, Interface>};
}

// The COM base of every object: the reference count, the outer unknown of an
// aggregated object, and the table search.
class CComObjectRootBase {
 public:
  // Second-phase construction, run by the creator before the first
  // QueryInterface; a failure destroys the object.
  HRESULT FinalConstruct() noexcept { return S_OK; }
  // Run by the wrapper's destructor before the class's own destructor.
  void FinalRelease() noexcept {}

  // Searches `entries` (of the class T that `object`, a T*, points to) in
  // order: IUnknown yields the first entry; another IID
  // its matching entry. The interface found is AddRef'd (through the
  // wrapper's AddRef, so an aggregated object's count is the outer one).
  // Null out pointer: E_POINTER. Not found: E_NOINTERFACE, *ppvObject null.
  static HRESULT InternalQueryInterface(void* object, const InterfaceMapEntry* entries,
                                        REFIID iid, void** ppvObject) noexcept;

  ULONG InternalAddRef() noexcept { return static_cast<ULONG>(InterlockedIncrement(&m_dwRef)); }
  ULONG InternalRelease() noexcept { return static_cast<ULONG>(InterlockedDecrement(&m_dwRef)); }

  ULONG OuterAddRef() noexcept { return m_pOuterUnknown->AddRef(); }
  ULONG OuterRelease() noexcept { return m_pOuterUnknown->Release(); }
  HRESULT OuterQueryInterface(REFIID iid, void** ppvObject) noexcept {
    return m_pOuterUnknown->QueryInterface(iid, ppvObject);
  }

  LONG m_dwRef = 0;
  IUnknown* m_pOuterUnknown = nullptr;  // set only inside an aggregate
};

// A plain (not aggregated) object. Holds one module lock while it lives; the
// last Release destroys it.
template <class Base>
class CComObject final : public Base {
 public:
  CComObject() { moduleLock(); }
  virtual ~CComObject() {
    this->FinalRelease();
    moduleUnlock();
  }

  ULONG STDMETHODCALLTYPE AddRef() override { return this->InternalAddRef(); }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG count = this->InternalRelease();
    if (count == 0) delete this;
    return count;
  }
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** ppvObject) override {
    return CComObjectRootBase::InternalQueryInterface(static_cast<Base*>(this), Base::GetEntries(),
                                                      iid, ppvObject);
  }
};

// The object inside an aggregate: its IUnknown methods delegate to the outer
// unknown.
template <class Base>
class CComContainedObject final : public Base {
 public:
  explicit CComContainedObject(IUnknown* outer) {
    this->m_pOuterUnknown = outer;
  }
  virtual ~CComContainedObject() = default;

  ULONG STDMETHODCALLTYPE AddRef() override { return this->OuterAddRef(); }
  ULONG STDMETHODCALLTYPE Release() override { return this->OuterRelease(); }
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** ppvObject) override {
    return this->OuterQueryInterface(iid, ppvObject);
  }
};

// The aggregate's own (non-delegating) unknown: owns the contained object,
// answers IUnknown itself and forwards every other request to the contained
// object's table. Holds one module lock while it lives.
template <class Base>
class CComAggObject final : public IUnknown {
 public:
  explicit CComAggObject(IUnknown* outer) : m_contained(outer) {
    moduleLock();
  }
  CComAggObject(const CComAggObject&) = delete;
  CComAggObject& operator=(const CComAggObject&) = delete;
  virtual ~CComAggObject() {
    m_contained.FinalRelease();
    moduleUnlock();
  }

  ULONG STDMETHODCALLTYPE AddRef() override {
    return static_cast<ULONG>(InterlockedIncrement(&m_dwRef));
  }
  ULONG STDMETHODCALLTYPE Release() override {
    const auto count = static_cast<ULONG>(InterlockedDecrement(&m_dwRef));
    if (count == 0) delete this;
    return count;
  }
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** ppvObject) override {
    if (ppvObject == nullptr) return E_POINTER;
    if (IsEqualIID(iid, IID_IUnknown)) {
      *ppvObject = static_cast<IUnknown*>(this);
      AddRef();
      return S_OK;
    }
    return CComObjectRootBase::InternalQueryInterface(static_cast<Base*>(&m_contained),
                                                      Base::GetEntries(), iid, ppvObject);
  }

  LONG m_dwRef = 0;
  CComContainedObject<Base> m_contained;
};

// Creates a Base object, plain when `outer` is null and aggregated otherwise
// (the caller, normally the class factory, has checked that an aggregated
// request asks for IUnknown). Runs FinalConstruct, then QueryInterface for
// `riid`; a failure of either destroys the object and is returned.
// Allocation failure: E_OUTOFMEMORY.
template <class Base>
struct CComCreator {
  static HRESULT WINAPI CreateInstance(void* outer, REFIID riid, void** ppv) noexcept {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    try {
      if (outer == nullptr) {
        auto* object = new (std::nothrow) CComObject<Base>();
        if (object == nullptr) return E_OUTOFMEMORY;
        object->InternalAddRef();  // keeps it alive through FinalConstruct
        HRESULT hr = object->FinalConstruct();
        object->InternalRelease();
        if (SUCCEEDED(hr)) hr = object->QueryInterface(riid, ppv);
        if (FAILED(hr)) delete object;
        return hr;
      }
      auto* aggregate = new (std::nothrow) CComAggObject<Base>(static_cast<IUnknown*>(outer));
      if (aggregate == nullptr) return E_OUTOFMEMORY;
      HRESULT hr = aggregate->m_contained.FinalConstruct();
      if (SUCCEEDED(hr)) hr = aggregate->QueryInterface(riid, ppv);
      if (FAILED(hr)) delete aggregate;
      return hr;
    } catch (const std::bad_alloc&) {
      return E_OUTOFMEMORY;
    } catch (...) {
      return E_FAIL;
    }
  }
};

using CreatorFunc = HRESULT(WINAPI*)(void* outer, REFIID riid, void** ppv);

// The class factory, kept by the module for its whole life (a cached
// factory): the module's cache holds one reference, and while anyone else
// holds one the module is locked once. It is never destroyed by Release.
class CComClassFactory final : public IClassFactory {
 public:
  explicit CComClassFactory(CreatorFunc creator) noexcept : m_creator(creator) {}
  CComClassFactory(const CComClassFactory&) = delete;
  CComClassFactory& operator=(const CComClassFactory&) = delete;
  virtual ~CComClassFactory() = default;

  // IUnknown and IClassFactory.
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppvObject) override;
  ULONG STDMETHODCALLTYPE AddRef() override;
  ULONG STDMETHODCALLTYPE Release() override;
  // Null ppvObject: E_POINTER. A non-null outer with riid other than
  // IUnknown: CLASS_E_NOAGGREGATION. Otherwise the creator's result.
  HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* pUnkOuter, REFIID riid,
                                           void** ppvObject) override;
  // Adds (TRUE) or removes (FALSE) one module lock.
  HRESULT STDMETHODCALLTYPE LockServer(BOOL fLock) override;

  LONG m_dwRef = 1;  // the cache's reference

 private:
  CreatorFunc m_creator;
};

}  // namespace ATL
