// COM object plumbing: interface tables, plain and aggregated objects, the
// cached class factory and the module lock count.
#include "platform/atl/com_object.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/atl/module.h"
#include "platform/atl/reg_key.h"
#include "platform/atl/registrar.h"
#include "platform/testing/os_test_support.h"
#include "platform/testing/registry_test_support.h"
#include "platform/wide_string.h"

namespace {

// The constructor points _pAtlModule at this object, so moduleLock and moduleUnlock change the
// count the tests read. It is shared by the whole test program, and a factory cached by one test
// is still there for the next.
ATL::CAtlModule testModule;

// {6A1C3F3E-0D1B-4C59-9C53-0B8A52E1A001}, ...02, ...03, ...04
constexpr IID IID_IWidget = {0x6A1C3F3E, 0x0D1B, 0x4C59,
                             {0x9C, 0x53, 0x0B, 0x8A, 0x52, 0xE1, 0xA0, 0x01}};
constexpr IID IID_IGadget = {0x6A1C3F3E, 0x0D1B, 0x4C59,
                             {0x9C, 0x53, 0x0B, 0x8A, 0x52, 0xE1, 0xA0, 0x02}};
// Not in Widget's interface table: asking a plain Widget for it must fail, while the Outer class
// below answers it itself.
constexpr IID IID_IOuterOnly = {0x6A1C3F3E, 0x0D1B, 0x4C59,
                                {0x9C, 0x53, 0x0B, 0x8A, 0x52, 0xE1, 0xA0, 0x03}};
constexpr CLSID CLSID_Widget = {0x6A1C3F3E, 0x0D1B, 0x4C59,
                                {0x9C, 0x53, 0x0B, 0x8A, 0x52, 0xE1, 0xA0, 0x04}};

struct IWidget : public IUnknown {
  virtual int STDMETHODCALLTYPE Which() = 0;

 protected:
  // Protected and non-virtual, so a client holding an interface pointer cannot delete through it
  // and has to call Release.
  ~IWidget() = default;
};
struct IGadget : public IUnknown {
  virtual int STDMETHODCALLTYPE Which() = 0;

 protected:
  ~IGadget() = default;
};

// The two counts are results a test reads; finalConstructResult is an input and must be set before
// the object is created.
struct Counters {
  int constructed = 0;
  int destroyed = 0;
  HRESULT finalConstructResult = S_OK;
};
Counters counters;

// IUnknown's three methods stay pure here, so only a class derived from Widget can be
// instantiated. Both interfaces derive from IUnknown separately, which gives each object two
// IUnknown sub-objects and makes a direct conversion to IUnknown ambiguous.
class Widget : public ATL::CComObjectRootBase, public IWidget, public IGadget {
 public:
  Widget() { ++counters.constructed; }
  virtual ~Widget() { ++counters.destroyed; }
  HRESULT FinalConstruct() noexcept { return counters.finalConstructResult; }

  // Row order matters: InternalQueryInterface answers IUnknown with the first row, so the IWidget
  // sub-object serves as the object's identity. The null row ends the scan, as no row count is
  // passed along.
  static const ATL::InterfaceMapEntry* GetEntries() {
    static const ATL::InterfaceMapEntry entries[] = {
        ATL::interfaceEntry<Widget, IWidget>(IID_IWidget),
        ATL::interfaceEntry<Widget, IGadget>(IID_IGadget),
        {nullptr, nullptr}};
    return entries;
  }
  int STDMETHODCALLTYPE Which() override { return 1; }  // both interfaces share it
};

// Not const, because DllGetClassObject stores the cached factory in the third member.
ATL::ObjectMapEntry objectMap[] = {
    {&CLSID_Widget, &ATL::CComCreator<Widget>::CreateInstance, nullptr}};

class ComObjectTest : public testing::Test {
 protected:
  // SetObjectMap stores just the pointer and the count, so setting the same array again keeps a
  // factory cached by an earlier test. A lock count other than 0 here means something still holds
  // a lock from before this test.
  void SetUp() override {
    counters = Counters{};
    testModule.SetObjectMap(objectMap, 1);
    ASSERT_EQ(testModule.GetLockCount(), 0);
  }
  void TearDown() override {
    // Compares the two counts instead of expecting a number, so it fits tests that create no
    // Widget as well as those that create several.
    EXPECT_EQ(counters.constructed, counters.destroyed) << "every object destroyed";
    EXPECT_EQ(testModule.GetLockCount(), 0);
  }
};

TEST_F(ComObjectTest, PlainObjectTableAndReferenceCount) {
  IWidget* widget = nullptr;
  // Goes straight to the creator instead of a factory, so the new object is the sole source of the
  // module lock checked below.
  ASSERT_EQ(ATL::CComCreator<Widget>::CreateInstance(nullptr, IID_IWidget,
                                                     reinterpret_cast<void**>(&widget)),
            S_OK);
  ASSERT_NE(widget, nullptr);
  EXPECT_EQ(testModule.GetLockCount(), 1) << "a live object locks the module";

  IUnknown* unknown = nullptr;
  ASSERT_EQ(widget->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unknown)), S_OK);
  EXPECT_EQ(static_cast<void*>(unknown), static_cast<void*>(widget))
      << "IUnknown is the first table entry";
  IGadget* gadget = nullptr;
  ASSERT_EQ(widget->QueryInterface(IID_IGadget, reinterpret_cast<void**>(&gadget)), S_OK);
  // Both sides are cast to void* so that raw addresses are compared, with no pointer adjustment
  // between base classes.
  EXPECT_NE(static_cast<void*>(gadget), static_cast<void*>(widget)) << "its own sub-object";
  EXPECT_EQ(gadget->Which(), 1);

  // Starts as its own address, a non-null value, so the nullptr check below proves that the failed
  // query cleared it.
  void* none = &none;
  EXPECT_EQ(widget->QueryInterface(IID_IOuterOnly, &none), E_NOINTERFACE);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(widget->QueryInterface(IID_IWidget, nullptr), E_POINTER);

  // Creation gave 1, the IUnknown query 2 and the IGadget query 3, so this AddRef returns 4; the
  // failed queries added nothing. The releases below go through three different pointers yet step
  // one shared count from 4 down to 0.
  EXPECT_EQ(widget->AddRef(), 4u);
  EXPECT_EQ(widget->Release(), 3u);
  EXPECT_EQ(gadget->Release(), 2u);
  EXPECT_EQ(unknown->Release(), 1u);
  EXPECT_EQ(counters.destroyed, 0);
  EXPECT_EQ(widget->Release(), 0u);
  EXPECT_EQ(counters.destroyed, 1);
}

TEST_F(ComObjectTest, FailedCreationDestroysTheObject) {
  // In both cases the object has already been constructed when creation fails, so one construction
  // and one destruction are expected.
  struct Case {
    const char* what;
    HRESULT finalConstruct;
    const IID* riid;
    HRESULT expected;
  };
  const Case cases[] = {
      {"interface not in the table", S_OK, &IID_IOuterOnly, E_NOINTERFACE},
      {"FinalConstruct fails", E_ACCESSDENIED, &IID_IWidget, E_ACCESSDENIED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // SetUp runs once per test, not once per case, so the counts are cleared here; the
    // FinalConstruct result has to be set after that reset.
    counters = Counters{};
    counters.finalConstructResult = c.finalConstruct;
    void* out = &out;
    EXPECT_EQ(ATL::CComCreator<Widget>::CreateInstance(nullptr, *c.riid, &out), c.expected);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(counters.constructed, 1);
    EXPECT_EQ(counters.destroyed, 1);
    EXPECT_EQ(testModule.GetLockCount(), 0);
  }
  // finalConstructResult is still E_ACCESSDENIED from the last case, so getting E_POINTER shows
  // that the null pointer decides the result.
  EXPECT_EQ(ATL::CComCreator<Widget>::CreateInstance(nullptr, IID_IWidget, nullptr), E_POINTER);
}

// An outer object that aggregates a Widget: it answers IUnknown and
// IOuterOnly itself and hands every other request to the inner unknown.
class Outer final : public IUnknown {
 public:
  Outer() = default;
  Outer(const Outer&) = delete;
  Outer& operator=(const Outer&) = delete;
  // The outer owns one reference on the inner unknown. The null check covers an Outer whose
  // aggregation was refused or never tried.
  virtual ~Outer() {
    if (inner != nullptr) inner->Release();
  }
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (ppv == nullptr) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IOuterOnly)) {
      *ppv = static_cast<IUnknown*>(this);
      AddRef();
      return S_OK;
    }
    // No AddRef here: the interface found by the inner object is counted through its own AddRef,
    // which an aggregated object passes back to this Outer. Adding one here would count the
    // reference twice.
    return inner != nullptr ? inner->QueryInterface(riid, ppv) : E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(++refs); }
  ULONG STDMETHODCALLTYPE Release() override {
    // The result is kept in a local because refs is gone once the object has deleted itself. The
    // count is a plain int, so an Outer must stay on one thread.
    const int left = --refs;
    if (left == 0) delete this;
    return static_cast<ULONG>(left);
  }
  int refs = 1;
  // The inner object's own unknown, whose reference count is separate from refs.
  IUnknown* inner = nullptr;
};

TEST_F(ComObjectTest, AggregatedObjectDelegatesToTheOuterUnknown) {
  IClassFactory* factory = nullptr;
  ASSERT_EQ(testModule.DllGetClassObject(CLSID_Widget, IID_IClassFactory,
                                         reinterpret_cast<void**>(&factory)),
            S_OK);
  auto* outer = new Outer;
  // An aggregating caller must ask for IUnknown; the factory refuses other interfaces. The pointer
  // goes straight into outer->inner, so Outer's destructor releases it.
  ASSERT_EQ(factory->CreateInstance(outer, IID_IUnknown, reinterpret_cast<void**>(&outer->inner)),
            S_OK);
  ASSERT_NE(outer->inner, nullptr);
  EXPECT_EQ(outer->refs, 1) << "creating the inner object does not count on the outer";

  // Through the outer: the inner's interfaces, counted on the outer.
  IWidget* widget = nullptr;
  ASSERT_EQ(outer->QueryInterface(IID_IWidget, reinterpret_cast<void**>(&widget)), S_OK);
  EXPECT_EQ(outer->refs, 2);
  EXPECT_EQ(widget->Which(), 1);
  // The inner object's own QueryInterface delegates to the outer...
  IUnknown* viaInner = nullptr;
  // COM identity: IUnknown requested through whichever interface of the aggregate must give the
  // same pointer, here the outer.
  ASSERT_EQ(widget->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&viaInner)), S_OK);
  EXPECT_EQ(viaInner, static_cast<IUnknown*>(outer));
  IUnknown* outerOnly = nullptr;
  ASSERT_EQ(widget->QueryInterface(IID_IOuterOnly, reinterpret_cast<void**>(&outerOnly)), S_OK);
  EXPECT_EQ(outerOnly, static_cast<IUnknown*>(outer));
  // The creator's reference, widget, viaInner and outerOnly make 4.
  EXPECT_EQ(outer->refs, 4);
  // ...and so do its AddRef and Release.
  widget->AddRef();
  EXPECT_EQ(outer->refs, 5);
  widget->Release();
  viaInner->Release();
  outerOnly->Release();
  widget->Release();
  // Four releases undo the explicit AddRef and the three queries, taking the count from 5 back to
  // 1.
  EXPECT_EQ(outer->refs, 1);

  // The inner unknown answers IUnknown with itself.
  IUnknown* innerUnknown = nullptr;
  ASSERT_EQ(outer->inner->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&innerUnknown)),
            S_OK);
  EXPECT_EQ(innerUnknown, outer->inner);
  // This reference sits on the inner object's own count, not on outer->refs. Left unreleased, it
  // would keep the Widget alive after the outer is gone.
  innerUnknown->Release();

  EXPECT_EQ(testModule.GetLockCount(), 2) << "the aggregate and the factory reference";
  // refs falls from 1 to 0, and the destructor then drops the last reference on the inner object.
  outer->Release();  // releases the inner unknown: the Widget goes
  EXPECT_EQ(counters.destroyed, 1);
  factory->Release();
}

TEST_F(ComObjectTest, FactoryRefusesAggregationOfOtherInterfaces) {
  IClassFactory* factory = nullptr;
  ASSERT_EQ(testModule.DllGetClassObject(CLSID_Widget, IID_IClassFactory,
                                         reinterpret_cast<void**>(&factory)),
            S_OK);
  Outer* outer = new Outer;
  void* out = &out;
  // The factory refuses before it calls the creator, which is why no Widget is constructed.
  EXPECT_EQ(factory->CreateInstance(outer, IID_IWidget, &out), CLASS_E_NOAGGREGATION);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(counters.constructed, 0);
  EXPECT_EQ(factory->CreateInstance(nullptr, IID_IWidget, nullptr), E_POINTER);
  IWidget* widget = nullptr;
  // The same interface succeeds without an outer, so the refusal above came from the aggregation
  // request.
  ASSERT_EQ(factory->CreateInstance(nullptr, IID_IWidget, reinterpret_cast<void**>(&widget)),
            S_OK);
  widget->Release();
  outer->Release();
  factory->Release();
}

TEST_F(ComObjectTest, ClassObjectIsCachedAndCountsAsAModuleLock) {
  void* out = &out;
  EXPECT_EQ(testModule.DllGetClassObject(CLSID_Widget, IID_IClassFactory, nullptr), E_POINTER);
  // An interface ID serves as an unknown class ID; both are GUIDs, and this one is not in the map.
  EXPECT_EQ(testModule.DllGetClassObject(IID_IWidget, IID_IClassFactory, &out),
            CLASS_E_CLASSNOTAVAILABLE);
  EXPECT_EQ(out, nullptr);
  // The class is found and its factory is cached even though the query on it fails, so the next
  // check sees a cached factory with no outside reference.
  EXPECT_EQ(testModule.DllGetClassObject(CLSID_Widget, IID_IWidget, &out), E_NOINTERFACE);
  EXPECT_EQ(testModule.DllCanUnloadNow(), S_OK) << "the cache's own reference locks nothing";

  IClassFactory* first = nullptr;
  IUnknown* second = nullptr;
  ASSERT_EQ(testModule.DllGetClassObject(CLSID_Widget, IID_IClassFactory,
                                         reinterpret_cast<void**>(&first)),
            S_OK);
  ASSERT_EQ(testModule.DllGetClassObject(CLSID_Widget, IID_IUnknown,
                                         reinterpret_cast<void**>(&second)),
            S_OK);
  EXPECT_EQ(static_cast<IUnknown*>(first), second) << "one factory for the module's life";
  // The first request raises the factory's count from 1 to 2 and locks the module; the second
  // raises it to 3 and does not lock again.
  EXPECT_EQ(testModule.GetLockCount(), 1) << "outside references hold one lock";
  EXPECT_EQ(testModule.DllCanUnloadNow(), S_FALSE);
  // From 3 to 2 an outside reference remains, so the lock stays; the next release reaches 1 and
  // drops it.
  second->Release();
  EXPECT_EQ(testModule.DllCanUnloadNow(), S_FALSE);
  first->Release();
  EXPECT_EQ(testModule.DllCanUnloadNow(), S_OK);

  ASSERT_EQ(testModule.DllGetClassObject(CLSID_Widget, IID_IClassFactory,
                                         reinterpret_cast<void**>(&first)),
            S_OK);
  // Adds a second module lock, independent of the factory's reference count, so it remains after
  // the release below.
  EXPECT_EQ(first->LockServer(TRUE), S_OK);
  first->Release();
  EXPECT_EQ(testModule.DllCanUnloadNow(), S_FALSE) << "LockServer counts";
  EXPECT_EQ(first->LockServer(FALSE), S_OK);  // the cached factory is still valid
  EXPECT_EQ(testModule.DllCanUnloadNow(), S_OK);
}

// REGISTRY resource 4712: on Windows the test program carries a real one
// (atl/test_module.rc), which wins over this object with the same id; on
// POSIX this object is the resource.
const ATL::RegistryResource kObjectScript(4712,
                                          "HKCR { ForceRemove VelcvxResourceTest = s 'object' }");

TEST_F(ComObjectTest, UpdateRegistryFromResourceRunsTheModulesScript) {
  velcvx::platform::registry_test::TempRegistryRoot registry;
  velcvx::platform::WString modulePath;
  ASSERT_EQ(testModule.GetModulePath(modulePath), S_OK);
#if defined(_WIN32)
  // The expected text differs per platform, so it also tells which of the two sources supplied the
  // script.
  const std::string expected = "resource of " + velcvx::platform::toUtf8(modulePath);
#else
  const std::string expected = "object";
#endif
  ASSERT_EQ(testModule.UpdateRegistryFromResource(4712, TRUE), S_OK);
  {
    // The block ends this key's lifetime before the second run deletes the key.
    ATL::CRegKey key;
    ASSERT_EQ(key.Open(HKEY_CLASSES_ROOT, WSTR("VelcvxResourceTest"), KEY_READ), ERROR_SUCCESS);
    WCHAR text[1024];
    ULONG chars = 1024;
    // A null name reads the key's default value; chars is a capacity in WCHARs, not bytes.
    ASSERT_EQ(key.QueryStringValue(nullptr, text, &chars), ERROR_SUCCESS);
    EXPECT_EQ(velcvx::platform::toUtf8(text), expected);
  }
  ASSERT_EQ(testModule.UpdateRegistryFromResource(4712, FALSE), S_OK);
  ATL::CRegKey gone;
  EXPECT_EQ(gone.Open(HKEY_CLASSES_ROOT, WSTR("VelcvxResourceTest"), KEY_READ),
            ERROR_FILE_NOT_FOUND);
}

TEST_F(ComObjectTest, ModulePathIsTheFileHoldingTheCode) {
  velcvx::platform::WString path;
  ASSERT_EQ(testModule.GetModulePath(path), S_OK);
  const std::filesystem::path executable = velcvx::platform::os_test::executablePath();
  ASSERT_FALSE(executable.empty());
  EXPECT_EQ(std::filesystem::path(path.begin(), path.end()), executable);
  std::string error;
  // No script is registered under 4711, and the message must name the id that was asked for.
  EXPECT_EQ(testModule.UpdateRegistryFromResource(4711, TRUE, nullptr, &error),
            HRESULT_FROM_WIN32(ERROR_RESOURCE_NAME_NOT_FOUND));
  EXPECT_NE(error.find("4711"), std::string::npos);
}

}  // namespace
