// The COM object VelCvxAPO, driven through the interfaces of the module
// loaded at run time: its interface table, plain and aggregated creation,
// every method's results and failures, format negotiation and the media
// types it hands out. Each test runs on a registry store of its own, empty
// unless the test fills it (no settings: the object passes audio through).
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <memory>
#include <vector>

#include "apo/testing/module_test_support.h"
#include "apo/velcvx_ids.h"
#include "platform/testing/registry_test_support.h"

namespace velcvx::apo::testing {
namespace {

// Gives a test a private registry store and a freshly created object. The store is a member, so it
// exists before SetUp creates the object and is still there when TearDown releases it.
class ApoObjectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running on a module or object that is not
    // there.
    ASSERT_TRUE(module().ok()) << module().error();
    object = Apo::create(module());
    ASSERT_TRUE(object.ok());
  }
  void TearDown() override {
    // Assigning an empty Apo drops the fixture's references now. Left to the destructor, they
    // would still be held during the unload check on the next line, which is what catches a
    // reference leaked by a test.
    object = Apo{};
    EXPECT_EQ(module()->DllCanUnloadNow(), S_OK) << "reference leaked";
  }
  static const LoadedModule& module() { return LoadedModule::built(); }

  velcvx::platform::registry_test::TempRegistryRoot registry;
  Apo object;
};

// ---------------------------------------------------------------------------
// Interface table.

TEST_F(ApoObjectTest, QueryInterfaceTable) {
  IUnknown* const unknown = object.unknown.get();
  ComPtr<IUnknown> own = query<IUnknown>(unknown, IID_IVelCvxAPO);
  ASSERT_TRUE(own);
  EXPECT_EQ(own.get(), unknown) << "IUnknown is the IVelCvxAPO pointer";
  // The system's interfaces by their published ids, typed here (not taken
  // from our declarations): the host asks by these values.
  const GUID table[] = {
      IID_IVelCvxAPO,
      {0x5FA00F27, 0xADD6, 0x499A, {0x8A, 0x9D, 0x6B, 0x98, 0x52, 0x1F, 0xA7, 0x5B}},  // IAudioSystemEffects
      {0x9E1D6A6D, 0xDDBC, 0x4E95, {0xA4, 0xC7, 0xAD, 0x64, 0xBA, 0x37, 0x84, 0x6C}},  // ...RT
      {0xFD7F2B29, 0x24D0, 0x4B5C, {0xB1, 0x77, 0x59, 0x2C, 0x39, 0xF9, 0xCA, 0x10}},  // IAudioProcessingObject
      {0x0E5ED805, 0xABA6, 0x49C3, {0x8F, 0x9A, 0x2B, 0x8C, 0x88, 0x9C, 0x4F, 0xA8}},  // ...Configuration
  };
  for (const GUID& iid : table) {
    SCOPED_TRACE(guidText(iid));
    ComPtr<IUnknown> p = query<IUnknown>(unknown, iid);
    ASSERT_TRUE(p);
    // Every interface leads back to the one identity.
    ComPtr<IUnknown> back = query<IUnknown>(p.get(), IID_IUnknown);
    EXPECT_EQ(back.get(), unknown);
  }
  // Interfaces the object does not have, among them those an APO may have
  // but this one must not expose.
  const GUID absent[] = {
      IID_IAudioMediaType,
      IID_IClassFactory,
      {0xBAFE99D2, 0x7436, 0x44CE, {0x9E, 0x0E, 0x4D, 0x89, 0xAF, 0xBF, 0xFF, 0x56}},  // IAudioSystemEffects2
      {0x7BA1DB8F, 0x78AD, 0x49CD, {0x95, 0x91, 0xF7, 0x9D, 0x80, 0xA1, 0x7C, 0x81}},  // ...VBR
      {0xB1176E34, 0xBB7F, 0x4F05, {0xBE, 0xBD, 0x1B, 0x18, 0xA5, 0x34, 0xE0, 0x97}},  // CustomFormats
      {0x5FA00F27, 0xADD6, 0x499A, {0x8A, 0x9A, 0x6B, 0x98, 0x52, 0x1F, 0xA7, 0x5B}},  // a mistyped id
      CLSID_VelCvxAPO,
      LIBID_VelCvxAPOLib,
  };
  for (const GUID& iid : absent) {
    SCOPED_TRACE(guidText(iid));
    // Starts as a non-null pointer, so that the null found afterwards proves QueryInterface
    // cleared it when it refused.
    void* out = &out;
    EXPECT_EQ(unknown->QueryInterface(iid, &out), E_NOINTERFACE);
    EXPECT_EQ(out, nullptr);
  }
  EXPECT_EQ(unknown->QueryInterface(IID_IAudioProcessingObject, nullptr), E_POINTER);
}

TEST_F(ApoObjectTest, ReferenceCount) {
  IUnknown* const unknown = object.unknown.get();
  // The test holds four references: IUnknown and the three interfaces.
  EXPECT_EQ(unknown->AddRef(), 5u);
  // The reference added through IUnknown is given back through another interface: both work on one
  // count. This also restores the balance that TearDown checks.
  EXPECT_EQ(object.apo->Release(), 4u);
}

// Pins the binary layout that a host compiled elsewhere relies on. IUnknown takes slots 0 to 2, so
// Reset is slot 3, GetLatency 4 and GetInputChannelCount 9. The casts pass the object as an
// explicit first argument, in the place of `this`.
TEST_F(ApoObjectTest, InterfaceSlots) {
  // Called through the raw interface tables, by slot number.
  void** apoTable = *reinterpret_cast<void***>(object.apo.get());
  HNSTIME latency = 99;
  EXPECT_EQ(reinterpret_cast<HRESULT (*)(IAudioProcessingObject*)>(apoTable[3])(object.apo.get()), S_OK);
  EXPECT_EQ(reinterpret_cast<HRESULT (*)(IAudioProcessingObject*, HNSTIME*)>(apoTable[4])(
                object.apo.get(), &latency),
            S_OK);
  EXPECT_EQ(latency, 0);
  UINT32 channels = 0;
  EXPECT_EQ(reinterpret_cast<HRESULT (*)(IAudioProcessingObject*, UINT32*)>(apoTable[9])(
                object.apo.get(), &channels),
            APOERR_NOT_INITIALIZED);
  // The real-time interface has a table of its own, again with three IUnknown slots first.
  // APOProcess is slot 3 and the two frame calculators follow it.
  void** rtTable = *reinterpret_cast<void***>(object.rt.get());
  EXPECT_EQ(reinterpret_cast<UINT32 (*)(IAudioProcessingObjectRT*, UINT32)>(rtTable[4])(object.rt.get(), 441u),
            441u);
  EXPECT_EQ(reinterpret_cast<UINT32 (*)(IAudioProcessingObjectRT*, UINT32)>(rtTable[5])(object.rt.get(), 480u),
            480u);
  void** configTable = *reinterpret_cast<void***>(object.config.get());
  // Slot 4 follows LockForProcess. On an object that was not locked, UnlockForProcess is
  // recognised by its own error code, and the call changes nothing.
  EXPECT_EQ(reinterpret_cast<HRESULT (*)(IAudioProcessingObjectConfiguration*)>(configTable[4])(
                object.config.get()),
            APOERR_ALREADY_UNLOCKED);
}

// An outer object aggregating VelCvxAPO: it answers IUnknown itself and
// hands every other request to the inner object's own unknown.
class Outer final : public IUnknown {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** ppv) override {
    if (IsEqualIID(iid, IID_IUnknown)) {
      *ppv = static_cast<IUnknown*>(this);
      // A pointer handed out by QueryInterface carries a reference that its receiver releases.
      AddRef();
      return S_OK;
    }
    // Valid once CreateInstance has filled `inner`. The inner unknown looks the interface up, but
    // the pointer it returns counts its references on this object.
    return inner->QueryInterface(iid, ppv);
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(++references); }
  // Reaching zero deletes nothing, because the test keeps this object on the stack. The count is
  // there to be read by the test and is not atomic.
  ULONG STDMETHODCALLTYPE Release() override { return static_cast<ULONG>(--references); }
  virtual ~Outer() = default;

  // Set by CreateInstance together with one reference, which the test gives back by hand.
  IUnknown* inner = nullptr;  // the inner object's non-delegating unknown
  // The initial 1 stands for the test itself, so the values below are one more than the interface
  // pointers held.
  LONG references = 1;
};

TEST_F(ApoObjectTest, AggregatedCreation) {
  // The fixture's own object would also keep the module loaded. It goes first, so that the unload
  // checks below speak for the aggregate alone.
  object = Apo{};
  ComPtr<IClassFactory> factory = module().factory();
  ASSERT_TRUE(factory);
  Outer outer;
  // With an outer object, COM lets the creator ask for IUnknown and nothing else. What comes back
  // is the inner object's own unknown, the one pointer whose reference count is not forwarded to
  // the outer object.
  ASSERT_EQ(factory->CreateInstance(&outer, IID_IUnknown, reinterpret_cast<void**>(&outer.inner)), S_OK);
  ASSERT_NE(outer.inner, nullptr);
  // Released before the check, so that the factory cannot be what holds the module.
  factory.reset();
  EXPECT_EQ(module()->DllCanUnloadNow(), S_FALSE) << "the aggregate holds a module lock";

  // The inner unknown answers IUnknown with itself, and counts on its own.
  ComPtr<IUnknown> innerSelf = query<IUnknown>(outer.inner, IID_IUnknown);
  EXPECT_EQ(innerSelf.get(), outer.inner);
  // This reference is counted on the inner object. If it were kept, the final Release would return
  // 1 instead of 0.
  innerSelf.reset();

  // Through the outer object: the interfaces of the inner one, whose
  // IUnknown methods all go to the outer object.
  ComPtr<IAudioProcessingObject> apo = query<IAudioProcessingObject>(&outer, IID_IAudioProcessingObject);
  ASSERT_TRUE(apo);
  // The new interface pointer was counted on the outer object: 1 for the test plus 1 for `apo`.
  EXPECT_EQ(outer.references, 2);
  ComPtr<IUnknown> identity = query<IUnknown>(apo.get(), IID_IUnknown);
  // Asking an inner interface for IUnknown must lead to the outer object. A client could otherwise
  // tell that it deals with two objects.
  EXPECT_EQ(identity.get(), static_cast<IUnknown*>(&outer));
  identity.reset();
  ComPtr<IAudioProcessingObjectRT> rt = query<IAudioProcessingObjectRT>(apo.get(), IID_IAudioProcessingObjectRT);
  ASSERT_TRUE(rt);
  // The request made on `apo` went to the outer object and from there to the inner unknown, and it
  // added one more outer reference.
  EXPECT_EQ(outer.references, 3);
  EXPECT_EQ(rt->CalcOutputFrames(123), 123u);
  HNSTIME latency = -1;
  EXPECT_EQ(apo->GetLatency(&latency), S_OK);
  EXPECT_EQ(latency, 0);
  void* none = &none;
  // A refusal takes the same way through both objects, and the result pointer still arrives
  // cleared.
  EXPECT_EQ(apo->QueryInterface(IID_IClassFactory, &none), E_NOINTERFACE);
  EXPECT_EQ(none, nullptr);
  rt.reset();
  apo.reset();
  // Releasing both interfaces brings the outer count back to the test's own reference, so the
  // delegated calls were balanced.
  EXPECT_EQ(outer.references, 1);

  // The count of 0 shows that the inner object held the creation reference alone: interface
  // pointers given out through the outer object were not counted here.
  EXPECT_EQ(outer.inner->Release(), 0u);
  outer.inner = nullptr;
  EXPECT_EQ(module()->DllCanUnloadNow(), S_OK);
}

// ---------------------------------------------------------------------------
// IAudioProcessingObject.

TEST_F(ApoObjectTest, ResetAndLatency) {
  EXPECT_EQ(object.apo->Reset(), S_OK);
  EXPECT_EQ(object.apo->GetLatency(nullptr), E_POINTER);
  // A value other than 0 beforehand makes the written 0 visible.
  HNSTIME latency = 12345;
  EXPECT_EQ(object.apo->GetLatency(&latency), S_OK);
  EXPECT_EQ(latency, 0);
}

// Checks the record's contents field by field through one copy, then takes a second copy to show
// that callers do not share memory.
TEST_F(ApoObjectTest, RegistrationPropertiesAreACallerOwnedCopy) {
  EXPECT_EQ(object.apo->GetRegistrationProperties(nullptr), E_POINTER);
  APO_REG_PROPERTIES* p = nullptr;
  ASSERT_EQ(object.apo->GetRegistrationProperties(&p), S_OK);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->clsid, CLSID_VelCvxAPO);
  EXPECT_EQ(static_cast<int>(p->Flags), 15);
  EXPECT_EQ(narrow(p->szFriendlyName), "VELMORA Clarivox APO");
  EXPECT_EQ(narrow(p->szCopyrightInfo), "Copyright (C) 2026 Velmora Audio");
  EXPECT_EQ(p->u32MajorVersion, 2u);
  EXPECT_EQ(p->u32MinorVersion, 0u);
  EXPECT_EQ(p->u32MinInputConnections, 1u);
  EXPECT_EQ(p->u32MaxInputConnections, 1u);
  EXPECT_EQ(p->u32MinOutputConnections, 1u);
  EXPECT_EQ(p->u32MaxOutputConnections, 1u);
  EXPECT_EQ(p->u32MaxInstances, 0xFFFFFFFFu);
  EXPECT_EQ(p->u32NumAPOInterfaces, 1u);
  EXPECT_EQ(p->iidAPOInterfaceList[0], IID_IVelCvxAPO);
  // The rest of both string fields is zero.
  for (size_t i = 20; i < 256; ++i) EXPECT_EQ(p->szFriendlyName[i], 0) << i;
  // The loops start at the lengths of the two strings, 20 and 32 units, so they cover the
  // terminator and the unused rest of the 256 units.
  for (size_t i = 32; i < 256; ++i) EXPECT_EQ(p->szCopyrightInfo[i], 0) << i;
  APO_REG_PROPERTIES* second = nullptr;
  ASSERT_EQ(object.apo->GetRegistrationProperties(&second), S_OK);
  EXPECT_NE(second, p) << "each call hands out its own copy";
  // sizeof covers the whole record here, because it lists a single interface.
  EXPECT_EQ(std::memcmp(second, p, sizeof *p), 0);
  // Both copies come from the COM task allocator and are freed separately; freeing the first must
  // not affect the second.
  CoTaskMemFree(p);
  CoTaskMemFree(second);
}

// The sequence matters. The one success, with size 56, comes after the refusals, which shows that
// a refused call does not use up the single initialisation. The cases after it show that a bad
// size or a null pointer is still reported as such, and not as a repeated call.
TEST_F(ApoObjectTest, InitializeResults) {
  struct Case {
    const char* name;
    bool nullData;
    UINT32 size;
    HRESULT hr;
  };
  // Checked in order on one object: the size and pointer checks come before
  // the once-only rule.
  const Case cases[] = {
      {"null data, size 56", true, 56, E_POINTER},
      {"null data, size 0", true, 0, E_POINTER},
      {"size 0", false, 0, E_INVALIDARG},
      {"size 55", false, 55, E_INVALIDARG},
      {"size 57", false, 57, E_INVALIDARG},
      {"size 80 (the third record)", false, 80, E_INVALIDARG},
      {"size 88 (the second record)", false, 88, E_INVALIDARG},
      {"size 56", false, 56, S_OK},
      {"size 56 again", false, 56, APOERR_ALREADY_INITIALIZED},
      {"size 88 after success", false, 88, E_INVALIDARG},
      {"null data after success", true, 56, E_POINTER},
  };
  // Larger than the biggest size claimed, 88, so there is real, zeroed memory behind the sizes
  // passed in.
  std::array<BYTE, 128> data{};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(object.apo->Initialize(c.size, c.nullData ? nullptr : data.data()), c.hr);
  }
}

TEST_F(ApoObjectTest, InputChannelCount) {
  UINT32 channels = 77;
  EXPECT_EQ(object.apo->GetInputChannelCount(&channels), APOERR_NOT_INITIALIZED);
  // Before initialisation the state is checked first, so even a null pointer gets the state error.
  // After it the same call gives E_POINTER.
  EXPECT_EQ(object.apo->GetInputChannelCount(nullptr), APOERR_NOT_INITIALIZED);
  // The refused calls left the caller's variable alone.
  EXPECT_EQ(channels, 77u);
  ASSERT_EQ(object.initialize(), S_OK);
  EXPECT_EQ(object.apo->GetInputChannelCount(nullptr), E_POINTER);
  EXPECT_EQ(object.apo->GetInputChannelCount(&channels), S_OK);
  EXPECT_EQ(channels, 0u) << "before LockForProcess";
  Connections c(floatFormat(48000));
  // Nothing unlocks the object in this test, so TearDown also finds out whether releasing a locked
  // object leaves a reference behind.
  ASSERT_EQ(c.lock(object.config.get()), S_OK);
  EXPECT_EQ(object.apo->GetInputChannelCount(&channels), S_OK);
  // Captured from the input format, which is stereo.
  EXPECT_EQ(channels, 2u);
}

TEST_F(ApoObjectTest, FrameCalculatorsKeepCountsEqual) {
  // Zero and the largest UINT32 are included because a calculator that rounded or scaled would
  // show it at the ends of the range.
  for (UINT32 frames : {0u, 1u, 441u, 480u, 1024u, 1025u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(frames);
    EXPECT_EQ(object.rt->CalcInputFrames(frames), frames);
    EXPECT_EQ(object.rt->CalcOutputFrames(frames), frames);
  }
}

// ---------------------------------------------------------------------------
// Format queries through the object (the decision and the media types).

FormatBytes extensibleWithExtra(WORD cbSize) {
  // WAVEFORMATEXTENSIBLE has 22 bytes after the 18-byte WAVEFORMATEX header. 22 is therefore the
  // smallest complete extension, and 21 is one byte short of holding the whole subformat GUID.
  FormatBytes bytes = extensibleFormat(kSubFormatFloat);
  setExtraSize(bytes, cbSize);
  return bytes;
}

// The format the object proposes when it refuses the opposite side: 48000 Hz, two channels, 32
// valid bits in a 32-bit container, channel mask 3 for front left and front right.
FormatBytes defaultFormatBytes() { return extensibleFormat(kSubFormatFloat, 48000, 2, 32, 32, 3); }

// Runs one table against both directions, since the input and output queries must decide alike. A
// refused opposite format outweighs the requested one: the answer is S_FALSE with the default
// proposal, whether the requested format would have been accepted or not.
TEST_F(ApoObjectTest, FormatQueriesDecide) {
  // `opposite` counts when `hasOpposite` is set. An empty `answer` means that no media type is
  // expected; whether the pointer is then cleared or left alone depends on `hr`.
  struct Case {
    const char* name;
    bool hasOpposite;
    FormatBytes opposite;
    FormatBytes requested;
    HRESULT hr;
    FormatBytes answer;
  };
  FormatBytes badAlign = floatFormat();
  {
    WAVEFORMATEX h = header(badAlign);
    // A stereo frame of 32-bit floats takes 2 * 4 = 8 bytes. With 4 the header contradicts itself,
    // which gives E_INVALIDARG rather than a plain refusal.
    h.nBlockAlign = 4;
    setHeader(badAlign, h);
  }
  const std::vector<Case> cases = {
      {"stereo float 48000", false, {}, floatFormat(48000), S_OK, floatFormat(48000)},
      {"stereo float 96000", false, {}, floatFormat(96000), S_OK, floatFormat(96000)},
      {"extensible stereo float 44100", false, {}, extensibleFormat(kSubFormatFloat, 44100), S_OK,
       extensibleFormat(kSubFormatFloat, 44100)},
      {"stereo float, nBlockAlign 4", false, {}, badAlign, E_INVALIDARG, {}},
      {"extensible PCM", false, {}, extensibleFormat(KSDATAFORMAT_SUBTYPE_PCM),
       APOERR_FORMAT_NOT_SUPPORTED, {}},
      {"mono float", false, {}, floatFormat(48000, 1), APOERR_FORMAT_NOT_SUPPORTED, {}},
      {"opposite PCM, requested accepted", true, pcmFormat(), floatFormat(44100), S_FALSE,
       defaultFormatBytes()},
      {"opposite PCM, requested mono", true, pcmFormat(), floatFormat(48000, 1), S_FALSE,
       defaultFormatBytes()},
      {"opposite accepted", true, floatFormat(44100), floatFormat(48000), S_OK, floatFormat(48000)},
      // A 0xFFFE format cut short at 18 + cbSize bytes (guarded memory).
      {"extensible cbSize 0", false, {}, extensibleWithExtra(0), APOERR_FORMAT_NOT_SUPPORTED, {}},
      {"extensible cbSize 21", false, {}, extensibleWithExtra(21), APOERR_FORMAT_NOT_SUPPORTED, {}},
      {"extensible cbSize 22", false, {}, extensibleWithExtra(22), S_OK, extensibleWithExtra(22)},
      {"opposite extensible cbSize 0", true, extensibleWithExtra(0), floatFormat(), S_FALSE,
       defaultFormatBytes()},
      {"opposite extensible cbSize 21", true, extensibleWithExtra(21), floatFormat(), S_FALSE,
       defaultFormatBytes()},
      {"opposite extensible cbSize 22", true, extensibleWithExtra(22), floatFormat(), S_OK,
       floatFormat()},
  };
  using Query = HRESULT (IAudioProcessingObject::*)(IAudioMediaType*, IAudioMediaType*, IAudioMediaType**);
  // Member pointers let the loop call either query through the interface without repeating the
  // cases.
  const std::pair<const char*, Query> queries[] = {
      {"input", &IAudioProcessingObject::IsInputFormatSupported},
      {"output", &IAudioProcessingObject::IsOutputFormatSupported},
  };
  for (const auto& [direction, queryFn] : queries) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(direction) + ": " + c.name);
      std::unique_ptr<HostMediaType> opposite;
      if (c.hasOpposite) opposite = std::make_unique<HostMediaType>(c.opposite);
      HostMediaType requested(c.requested);
      // Points at a real object that the query should not hand out, so three results can be told
      // apart: not written, cleared to null, and a new media type.
      IAudioMediaType* const sentinel = &requested;
      IAudioMediaType* answer = sentinel;
      EXPECT_EQ((object.apo.get()->*queryFn)(opposite.get(), &requested, &answer), c.hr);
      // An unsupported format leaves the result pointer as it was, while an invalid one clears it.
      // Callers that look at the pointer after a failure depend on which of the two happened.
      if (c.hr == APOERR_FORMAT_NOT_SUPPORTED) {
        EXPECT_EQ(answer, sentinel) << "not written";
      } else if (c.answer.empty()) {
        EXPECT_EQ(answer, nullptr);
      } else {
        ASSERT_NE(answer, nullptr);
        // Even an accepted format is answered with a media type of the module's own, not with the
        // requested object.
        ASSERT_NE(answer, sentinel);
        // Takes charge of the returned reference before the comparison, so that it is released at
        // the end of the case. A leaked one would keep the module loaded and fail TearDown.
        ComPtr<IAudioMediaType> held(answer);
        EXPECT_EQ(formatBytesOf(answer), c.answer);
      }
      EXPECT_EQ(requested.references(), 1) << "no reference kept";
    }
    HostMediaType requested(floatFormat());
    IAudioMediaType* answer = nullptr;
    // Both the requested format and the result pointer are required; the opposite format may be
    // null.
    EXPECT_EQ((object.apo.get()->*queryFn)(nullptr, nullptr, &answer), E_POINTER);
    EXPECT_EQ((object.apo.get()->*queryFn)(nullptr, &requested, nullptr), E_POINTER);
  }
}

// A media type made by the module: the copy IsOutputFormatSupported returns
// for an accepted requested format (or the proposal for a refused opposite).
ComPtr<IAudioMediaType> moduleMediaType(IAudioProcessingObject* apo, const FormatBytes& requested,
                                        const FormatBytes* opposite = nullptr) {
  // The host's media type ends with this function while the returned one lives on, so the module's
  // copy must not depend on it.
  HostMediaType host(requested);
  std::unique_ptr<HostMediaType> other;
  if (opposite != nullptr) other = std::make_unique<HostMediaType>(*opposite);
  ComPtr<IAudioMediaType> out;
  const HRESULT hr = apo->IsOutputFormatSupported(other.get(), &host, out.put());
  // SUCCEEDED also takes S_FALSE, the code that comes with a proposal. A fatal assertion cannot be
  // used in a function that returns a value, so callers test the pointer themselves.
  EXPECT_TRUE(SUCCEEDED(hr));
  return out;
}

TEST_F(ApoObjectTest, MediaTypesOfTheModule) {
  const FormatBytes ext48 = extensibleFormat(kSubFormatFloat, 48000);
  ComPtr<IAudioMediaType> a = moduleMediaType(object.apo.get(), ext48);
  ASSERT_TRUE(a);

  ComPtr<IUnknown> asUnknown = query<IUnknown>(a.get(), IID_IUnknown);
  // The media type has a single interface, so its IUnknown is the very same pointer.
  EXPECT_EQ(static_cast<void*>(asUnknown.get()), static_cast<void*>(a.get()));
  void* none = &none;
  EXPECT_EQ(a->QueryInterface(IID_IAudioProcessingObject, &none), E_NOINTERFACE);
  EXPECT_EQ(none, nullptr);
  // Media types answer a null result pointer with E_INVALIDARG, where the processing object
  // answers E_POINTER.
  EXPECT_EQ(a->QueryInterface(IID_IUnknown, nullptr), E_INVALIDARG);
  // Starts as TRUE, so that FALSE must have been written.
  BOOL compressed = TRUE;
  EXPECT_EQ(a->IsCompressedFormat(&compressed), S_OK);
  EXPECT_EQ(compressed, FALSE);
  EXPECT_EQ(a->IsCompressedFormat(nullptr), E_INVALIDARG);

  struct EqualCase {
    const char* name;
    FormatBytes other;
    HRESULT hr;
    DWORD flags;
  };
  // Two variants of the same format, used to show how IsEqual treats zeros. With both the rate and
  // the byte rate 0 the formats count as equal. With the rate alone 0, the remaining byte rate of
  // 48000 * 8 = 384000 makes them differ.
  FormatBytes rateAndAvgZero = ext48;
  FormatBytes rateZero = ext48;
  {
    WAVEFORMATEX h = header(ext48);
    h.nSamplesPerSec = 0;
    // Stored before the byte rate is cleared as well; the order of these steps is what makes the
    // two variants different.
    setHeader(rateZero, h);
    h.nAvgBytesPerSec = 0;
    setHeader(rateAndAvgZero, h);
  }
  // The expected flags build up with the degree of likeness: 0 for another kind of format or a
  // truncated one, 2 when the kind agrees but the data does not, and 14 (2 + 4 + 8) for equality.
  const std::vector<EqualCase> cases = {
      {"same format", ext48, S_OK, 14},
      {"rate and byte rate 0", rateAndAvgZero, S_OK, 14},
      {"rate 0, byte rate 384000", rateZero, S_FALSE, 2},
      {"44100", extensibleFormat(kSubFormatFloat, 44100), S_FALSE, 2},
      {"plain float", floatFormat(48000), S_FALSE, 0},
      {"extensible cbSize 21", extensibleWithExtra(21), S_FALSE, 0},
  };
  for (const EqualCase& c : cases) {
    SCOPED_TRACE(c.name);
    HostMediaType other(c.other);
    // All bits set beforehand, so an expected 0 has to be written by the call.
    DWORD flags = 0xFFFFFFFFu;
    EXPECT_EQ(a->IsEqual(&other, &flags), c.hr);
    EXPECT_EQ(flags, c.flags);
  }
  DWORD flags = 0;
  // Comparing a media type with itself takes the object as both sides and must give full equality.
  EXPECT_EQ(a->IsEqual(a.get(), &flags), S_OK);
  EXPECT_EQ(flags, 14u);
  EXPECT_EQ(a->IsEqual(nullptr, &flags), E_INVALIDARG);
  HostMediaType other(ext48);
  EXPECT_EQ(a->IsEqual(&other, nullptr), E_INVALIDARG);
  // Two media types of the module with formats that differ only in rate.
  ComPtr<IAudioMediaType> b = moduleMediaType(object.apo.get(), extensibleFormat(kSubFormatFloat, 44100));
  ASSERT_TRUE(b);
  // Here both sides are the module's own objects, whereas the table above compared against a media
  // type implemented by the host. The result has to be the same for a difference in rate.
  EXPECT_EQ(b->IsEqual(a.get(), &flags), S_FALSE);
  EXPECT_EQ(flags, 2u);
}

TEST_F(ApoObjectTest, UncompressedFormatsOfTheModule) {
  const FormatBytes pcm = pcmFormat();
  // A PCM opposite is refused, so what comes back is the default proposal and not a copy of the
  // requested float format.
  ComPtr<IAudioMediaType> proposal = moduleMediaType(object.apo.get(), floatFormat(), &pcm);
  ASSERT_TRUE(proposal);
  UNCOMPRESSEDAUDIOFORMAT u;
  // The fill pattern differs from the expected values, so a field that is not written fails its
  // check.
  std::memset(&u, 0xCD, sizeof u);
  ASSERT_EQ(proposal->GetUncompressedAudioFormat(&u), S_OK);
  EXPECT_EQ(u.guidFormatType, kSubFormatFloat);
  EXPECT_EQ(u.dwSamplesPerFrame, 2u);
  // In bytes, while the format itself counts bits: 32 / 8 = 4.
  EXPECT_EQ(u.dwBytesPerSampleContainer, 4u);
  EXPECT_EQ(u.dwValidBitsPerSample, 32u);
  EXPECT_EQ(u.fFramesPerSecond, 48000.0f);
  EXPECT_EQ(u.dwChannelMask, 3u);
  EXPECT_EQ(proposal->GetUncompressedAudioFormat(nullptr), E_POINTER);

  ComPtr<IAudioMediaType> plain = moduleMediaType(object.apo.get(), floatFormat(44100));
  ASSERT_TRUE(plain);
  // Filled again, since most expected values repeat and leftovers from the first call could pass
  // for results.
  std::memset(&u, 0xCD, sizeof u);
  ASSERT_EQ(plain->GetUncompressedAudioFormat(&u), S_OK);
  // A plain float format has a tag and no GUID, yet it is reported with the same subformat GUID as
  // the extensible one.
  EXPECT_EQ(u.guidFormatType, kSubFormatFloat);
  EXPECT_EQ(u.dwSamplesPerFrame, 2u);
  EXPECT_EQ(u.dwBytesPerSampleContainer, 4u);
  EXPECT_EQ(u.dwValidBitsPerSample, 32u);
  EXPECT_EQ(u.fFramesPerSecond, 44100.0f);
  // A plain WAVEFORMATEX has no channel mask, so 0 is reported instead of one derived from the two
  // channels.
  EXPECT_EQ(u.dwChannelMask, 0u);
}

// ---------------------------------------------------------------------------
// LockForProcess and UnlockForProcess.

TEST_F(ApoObjectTest, LockForProcessRefusals) {
  Connections good(floatFormat(96000));
  APO_CONNECTION_DESCRIPTOR* ins[] = {&good.in};
  APO_CONNECTION_DESCRIPTOR* outs[] = {&good.out};
  IAudioProcessingObjectConfiguration* config = object.config.get();
  EXPECT_EQ(config->LockForProcess(0, ins, 1, outs), APOERR_NUM_CONNECTIONS_INVALID);
  EXPECT_EQ(config->LockForProcess(1, ins, 0, outs), APOERR_NUM_CONNECTIONS_INVALID);
  // Null arrays with counts of 0: the counts are judged before the pointers.
  EXPECT_EQ(config->LockForProcess(0, nullptr, 0, nullptr), APOERR_NUM_CONNECTIONS_INVALID);
  EXPECT_EQ(config->LockForProcess(1, nullptr, 1, outs), E_POINTER);
  EXPECT_EQ(config->LockForProcess(1, ins, 1, nullptr), E_POINTER);
  APO_CONNECTION_DESCRIPTOR* nulls[] = {nullptr};
  // The array is there but its first descriptor is null, which is a separate check from the one on
  // the array.
  EXPECT_EQ(config->LockForProcess(1, nulls, 1, outs), E_POINTER);
  UINT32 channels = 0;
  // The locks above ran without Initialize and gave argument errors. Initialisation is needed here
  // because GetInputChannelCount refuses without it.
  ASSERT_EQ(object.initialize(), S_OK);
  ASSERT_EQ(object.apo->GetInputChannelCount(&channels), S_OK);
  EXPECT_EQ(channels, 0u) << "nothing captured by refused locks";

  ASSERT_EQ(config->LockForProcess(1, ins, 1, outs), S_OK);
  EXPECT_EQ(config->LockForProcess(1, ins, 1, outs), APOERR_APO_LOCKED);
  // On a locked object the count is still checked first, so this gives the count error and not
  // APOERR_APO_LOCKED.
  EXPECT_EQ(config->LockForProcess(0, ins, 1, outs), APOERR_NUM_CONNECTIONS_INVALID);
  EXPECT_EQ(config->UnlockForProcess(), S_OK);
  EXPECT_EQ(config->UnlockForProcess(), APOERR_ALREADY_UNLOCKED);
  EXPECT_EQ(config->LockForProcess(1, ins, 1, outs), S_OK) << "locks again after an unlock";
  EXPECT_EQ(config->UnlockForProcess(), S_OK);
}

// Both sides are checked, and a fault on either one gives the same error. They need not be written
// alike: an extensible input goes with a plain float output. The rate does not decide, as 8000 Hz
// locks too.
TEST_F(ApoObjectTest, LockForProcessFormatRule) {
  struct Case {
    const char* name;
    FormatBytes in;
    FormatBytes out;
    HRESULT hr;
  };
  const FormatBytes ok = floatFormat(96000);
  const std::vector<Case> cases = {
      {"float 96000", ok, ok, S_OK},
      {"float 8000", floatFormat(8000), floatFormat(8000), S_OK},
      {"extensible float 96000", extensibleFormat(kSubFormatFloat, 96000), ok, S_OK},
      {"extensible cbSize 22", extensibleWithExtra(22), ok, S_OK},
      {"input mono", floatFormat(96000, 1), ok, APOERR_INVALID_CONNECTION_FORMAT},
      {"output mono", ok, floatFormat(96000, 1), APOERR_INVALID_CONNECTION_FORMAT},
      {"input PCM", pcmFormat(96000), ok, APOERR_INVALID_CONNECTION_FORMAT},
      {"output extensible PCM", ok, extensibleFormat(KSDATAFORMAT_SUBTYPE_PCM, 96000),
       APOERR_INVALID_CONNECTION_FORMAT},
      {"input extensible cbSize 0", extensibleWithExtra(0), ok, APOERR_INVALID_CONNECTION_FORMAT},
      {"input extensible cbSize 21", extensibleWithExtra(21), ok, APOERR_INVALID_CONNECTION_FORMAT},
      {"output extensible cbSize 21", ok, extensibleWithExtra(21), APOERR_INVALID_CONNECTION_FORMAT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new object per case, because a successful lock would turn the next case into
    // APOERR_APO_LOCKED.
    Apo fresh = Apo::create(module());
    ASSERT_TRUE(fresh.ok());
    Connections connections(c.in, c.out);
    EXPECT_EQ(connections.lock(fresh.config.get()), c.hr);
    // Unlocking tells whether the object really became locked: after a refusal it must report that
    // there was nothing to unlock.
    EXPECT_EQ(fresh.config->UnlockForProcess(), c.hr == S_OK ? S_OK : APOERR_ALREADY_UNLOCKED);
  }
}

TEST_F(ApoObjectTest, LockForProcessLooksAtTheFirstConnectionsOnly) {
  Connections first(floatFormat(96000));
  Connections bad(floatFormat(96000, 1));
  // Without formats the second descriptors would be refused if anything looked at them. The lock
  // succeeds below, so more connections than one are tolerated and the extra ones are not judged.
  bad.in.pFormat = nullptr;
  bad.out.pFormat = nullptr;
  // Odd values in the remaining fields of the first descriptors must not matter to the lock: no
  // frames, an external buffer type, no signature and a buffer address that points to nothing
  // usable.
  first.in.u32MaxFrameCount = 0;
  first.in.Type = APO_CONNECTION_BUFFER_TYPE_EXTERNAL;
  first.in.u32Signature = 0;
  first.out.pBuffer = 0x1234;
  APO_CONNECTION_DESCRIPTOR* ins[] = {&first.in, &bad.in};
  APO_CONNECTION_DESCRIPTOR* outs[] = {&first.out, &bad.out};
  EXPECT_EQ(object.config->LockForProcess(2, ins, 2, outs), S_OK);
  EXPECT_EQ(object.config->UnlockForProcess(), S_OK);

  // A missing format (null media type, or one without a format) is refused.
  Connections none(floatFormat(96000));
  none.in.pFormat = nullptr;
  EXPECT_EQ(none.lock(object.config.get()), APOERR_INVALID_CONNECTION_FORMAT);
  // A media type that exists but has no format to give, as opposed to the null pointer tried just
  // before. Both give the error for an invalid connection format.
  HostMediaType empty;
  none.in.pFormat = &empty;
  EXPECT_EQ(none.lock(object.config.get()), APOERR_INVALID_CONNECTION_FORMAT);
}

// ---------------------------------------------------------------------------
// APOProcess without processing (no settings in the store, or a rate the
// engine does not run).

TEST_F(ApoObjectTest, ProcessBeforeLockWritesNothing) {
  ASSERT_EQ(object.initialize(), S_OK);
  Buffers b(480);
  b.process(object.rt.get());
  EXPECT_TRUE(b.propertyUntouched());
  EXPECT_TRUE(b.outputUntouched());
}

TEST_F(ApoObjectTest, ProcessArgumentsThatWriteNothing) {
  ASSERT_EQ(object.initialize(), S_OK);
  Connections c(floatFormat(96000));
  ASSERT_EQ(c.lock(object.config.get()), S_OK);
  Buffers b(480);
  APO_CONNECTION_PROPERTY* ins[] = {&b.in};
  APO_CONNECTION_PROPERTY* outs[] = {&b.out};
  // APOProcess returns nothing, so untouched buffers are the one sign that a call was refused. The
  // object is locked here, which leaves the arguments as the cause.
  object.rt->APOProcess(0, ins, 1, outs);
  object.rt->APOProcess(1, ins, 0, outs);
  object.rt->APOProcess(1, nullptr, 1, outs);
  object.rt->APOProcess(1, ins, 1, nullptr);
  EXPECT_TRUE(b.propertyUntouched());
  EXPECT_TRUE(b.outputUntouched());
  // Flags other than valid or silent.
  for (int flags : {0, 3, 0x55}) {
    SCOPED_TRACE(flags);
    b.in.u32BufferFlags = static_cast<APO_BUFFER_FLAGS>(flags);
    b.process(object.rt.get());
    EXPECT_TRUE(b.propertyUntouched());
    EXPECT_TRUE(b.outputUntouched());
  }
}

// At 96000 Hz the object locks but leaves the samples as they are. The frame counts include a
// single frame and one larger than the usual host periods, so copying does not depend on a block
// size.
TEST_F(ApoObjectTest, PassThroughAtARateTheEngineDoesNotRun) {
  ASSERT_EQ(object.initialize(), S_OK);
  Connections c(floatFormat(96000));
  ASSERT_EQ(c.lock(object.config.get()), S_OK);
  for (UINT32 frames : {480u, 960u, 1u, 2048u}) {
    SCOPED_TRACE(frames);
    Buffers outOfPlace(frames);
    outOfPlace.process(object.rt.get());
    EXPECT_EQ(outOfPlace.output, outOfPlace.input);
    // The output property is filled in as well, because the host learns from it how much of the
    // buffer counts.
    EXPECT_EQ(outOfPlace.out.u32ValidFrameCount, frames);
    EXPECT_EQ(outOfPlace.out.u32BufferFlags, BUFFER_VALID);

    // With `true` input and output share the same memory, which an APO host may do. A copy onto
    // itself must leave the samples intact.
    Buffers inPlace(frames, true);
    // Saved beforehand, because processing in place writes to the very buffer it would be compared
    // with.
    const std::vector<float> original = inPlace.input;
    inPlace.process(object.rt.get());
    EXPECT_EQ(inPlace.input, original);
    EXPECT_EQ(inPlace.out.u32ValidFrameCount, frames);
    EXPECT_EQ(inPlace.out.u32BufferFlags, BUFFER_VALID);
  }
}

TEST_F(ApoObjectTest, SilentBufferIsFlaggedNotWritten) {
  ASSERT_EQ(object.initialize(), S_OK);
  Connections c(floatFormat(48000));
  ASSERT_EQ(c.lock(object.config.get()), S_OK);
  Buffers b(480);
  b.in.u32BufferFlags = BUFFER_SILENT;
  // Half of the 480 frames, so that the 240 expected below can come from the input property and
  // not from the size of the buffer.
  b.in.u32ValidFrameCount = 240;
  b.process(object.rt.get());
  EXPECT_EQ(b.out.u32ValidFrameCount, 240u);
  EXPECT_EQ(b.out.u32BufferFlags, BUFFER_SILENT);
  // Silence is passed on through the flag alone. The samples in the output buffer keep their old
  // content, so a reader must look at the flag first.
  EXPECT_TRUE(b.outputUntouched());
}

// Unlocking returns the object to the state before the first lock: a late call from the audio
// thread leaves the buffers alone instead of passing audio through.
TEST_F(ApoObjectTest, UnlockedObjectWritesNothing) {
  ASSERT_EQ(object.initialize(), S_OK);
  Connections c(floatFormat(96000));
  ASSERT_EQ(c.lock(object.config.get()), S_OK);
  ASSERT_EQ(object.config->UnlockForProcess(), S_OK);
  Buffers b(480);
  b.process(object.rt.get());
  EXPECT_TRUE(b.propertyUntouched());
  EXPECT_TRUE(b.outputUntouched());
}

// Without Initialize the object locks at any rate, the engine's included,
// and passes audio through.
TEST_F(ApoObjectTest, WithoutInitializeAudioPassesThrough) {
  for (DWORD rate : {96000u, 48000u, 44100u}) {
    SCOPED_TRACE(rate);
    // A separate object per rate keeps the three locks independent. The fixture's object stays
    // unused and uninitialised.
    Apo fresh = Apo::create(module());
    Connections c(floatFormat(rate));
    ASSERT_EQ(c.lock(fresh.config.get()), S_OK);
    Buffers b(480);
    b.process(fresh.rt.get());
    // The samples must match at 48000 and 44100 Hz too, so locking at a rate of the engine is not
    // enough to start processing; without Initialize the result is a plain copy flagged as valid.
    EXPECT_EQ(b.output, b.input);
    EXPECT_EQ(b.out.u32BufferFlags, BUFFER_VALID);
    EXPECT_EQ(fresh.config->UnlockForProcess(), S_OK);
  }
}

}  // namespace
}  // namespace velcvx::apo::testing
