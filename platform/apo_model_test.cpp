// The APO model's published values and the vtable slot order of its
// interfaces (and of IClassFactory) (the host calls slots by index, so a reordered declaration would
// compile and still break every call).
#include "platform/apo_model.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/wide_string.h"

namespace {

// StringFromGUID2 returns the number of characters written, terminator included: two braces, 32
// hex digits and four hyphens make 38, plus the null makes 39, which is also the buffer size. Any
// other count gives "?", which equals no expected text, so a failed conversion shows up as a
// mismatch.
std::string braced(REFGUID g) {
  WCHAR buffer[39];
  if (StringFromGUID2(g, buffer, 39) != 39) return "?";
  return velcvx::platform::toUtf8(buffer);
}

// Every expected value in the three tests below is typed from the published
// tables of the Windows APO model, never taken from our declarations: a
// value mistyped in the header must show up here as a difference.
TEST(ApoModel, PublishedInterfaceIds) {
  struct Case {
    const char* name;
    const GUID& guid;
    const char* text;
  };
  // Comparing text covers all 128 bits and prints both GUIDs readably on failure. The comparison
  // is case-sensitive, so a new entry needs the braces and uppercase hex digits. The two
  // KSDATAFORMAT subtypes differ only in their first group, 1 for PCM and 3 for float, the same
  // numbers the next test expects of the matching wave format tags.
  const Case cases[] = {
      {"IID_IAudioProcessingObject", IID_IAudioProcessingObject,
       "{FD7F2B29-24D0-4B5C-B177-592C39F9CA10}"},
      {"IID_IAudioProcessingObjectRT", IID_IAudioProcessingObjectRT,
       "{9E1D6A6D-DDBC-4E95-A4C7-AD64BA37846C}"},
      {"IID_IAudioProcessingObjectConfiguration", IID_IAudioProcessingObjectConfiguration,
       "{0E5ED805-ABA6-49C3-8F9A-2B8C889C4FA8}"},
      {"IID_IAudioSystemEffects", IID_IAudioSystemEffects,
       "{5FA00F27-ADD6-499A-8A9D-6B98521FA75B}"},
      {"IID_IAudioMediaType", IID_IAudioMediaType, "{4E997F73-B71F-4798-873B-ED7DFCF15B4D}"},
      {"IID_IUnknown", IID_IUnknown, "{00000000-0000-0000-C000-000000000046}"},
      {"IID_IClassFactory", IID_IClassFactory, "{00000001-0000-0000-C000-000000000046}"},
      {"KSDATAFORMAT_SUBTYPE_PCM", KSDATAFORMAT_SUBTYPE_PCM,
       "{00000001-0000-0010-8000-00AA00389B71}"},
      {"KSDATAFORMAT_SUBTYPE_IEEE_FLOAT", KSDATAFORMAT_SUBTYPE_IEEE_FLOAT,
       "{00000003-0000-0010-8000-00AA00389B71}"},
  };
  for (const Case& c : cases) {
    // Every entry is compared by the same statement, so the trace is what names the failing one.
    // EXPECT rather than ASSERT lets the loop continue and report all wrong entries in one run.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(braced(c.guid), c.text);
  }
}

TEST(ApoModel, PublishedCodesAndFlags) {
  struct Case {
    const char* name;
    // A signed 64-bit value holds both forms used below: an unsigned 32-bit pattern such as
    // 0x887D0001 and a negative decimal such as -2005073919. A 32-bit field could not hold both
    // without changing one of them.
    int64_t value;
    int64_t published;
  };
  // HRESULT is signed 32-bit, so without the uint32_t cast a failure code would widen to a
  // negative number and not equal its hex pattern. For example 0x887D0001 is 2289893377 unsigned,
  // and 2289893377 - 4294967296 = -2005073919, the value the decimal entry expects. Combined flags
  // are checked as totals: APO_FLAG_DEFAULT is 0x02 + 0x04 + 0x08 = 0x0E, and
  // KSAUDIO_SPEAKER_STEREO is 0x1 + 0x2 = 0x3.
  const Case cases[] = {
      // HRESULTs, as unsigned 32-bit patterns.
      {"APOERR_ALREADY_INITIALIZED", static_cast<uint32_t>(APOERR_ALREADY_INITIALIZED), 0x887D0001},
      {"APOERR_NOT_INITIALIZED", static_cast<uint32_t>(APOERR_NOT_INITIALIZED), 0x887D0002},
      {"APOERR_FORMAT_NOT_SUPPORTED", static_cast<uint32_t>(APOERR_FORMAT_NOT_SUPPORTED), 0x887D0003},
      {"APOERR_INVALID_APO_CLSID", static_cast<uint32_t>(APOERR_INVALID_APO_CLSID), 0x887D0004},
      {"APOERR_BUFFERS_OVERLAP", static_cast<uint32_t>(APOERR_BUFFERS_OVERLAP), 0x887D0005},
      {"APOERR_ALREADY_UNLOCKED", static_cast<uint32_t>(APOERR_ALREADY_UNLOCKED), 0x887D0006},
      {"APOERR_NUM_CONNECTIONS_INVALID", static_cast<uint32_t>(APOERR_NUM_CONNECTIONS_INVALID),
       0x887D0007},
      {"APOERR_INVALID_OUTPUT_MAXFRAMECOUNT",
       static_cast<uint32_t>(APOERR_INVALID_OUTPUT_MAXFRAMECOUNT), 0x887D0008},
      {"APOERR_INVALID_CONNECTION_FORMAT", static_cast<uint32_t>(APOERR_INVALID_CONNECTION_FORMAT),
       0x887D0009},
      {"APOERR_APO_LOCKED", static_cast<uint32_t>(APOERR_APO_LOCKED), 0x887D000A},
      {"APOERR_INVALID_COEFFCOUNT", static_cast<uint32_t>(APOERR_INVALID_COEFFCOUNT), 0x887D000B},
      {"APOERR_INVALID_COEFFICIENT", static_cast<uint32_t>(APOERR_INVALID_COEFFICIENT), 0x887D000C},
      {"APOERR_INVALID_CURVE_PARAM", static_cast<uint32_t>(APOERR_INVALID_CURVE_PARAM), 0x887D000D},
      {"APOERR_INVALID_INPUTID", static_cast<uint32_t>(APOERR_INVALID_INPUTID), 0x887D000E},
      // Signed decimal, as the metadata gives them.
      {"APOERR_ALREADY_INITIALIZED (decimal)", APOERR_ALREADY_INITIALIZED, -2005073919},
      {"APOERR_INVALID_INPUTID (decimal)", APOERR_INVALID_INPUTID, -2005073906},
      // APO_FLAG.
      {"APO_FLAG_NONE", APO_FLAG_NONE, 0x00},
      {"APO_FLAG_INPLACE", APO_FLAG_INPLACE, 0x01},
      {"APO_FLAG_SAMPLESPERFRAME_MUST_MATCH", APO_FLAG_SAMPLESPERFRAME_MUST_MATCH, 0x02},
      {"APO_FLAG_FRAMESPERSECOND_MUST_MATCH", APO_FLAG_FRAMESPERSECOND_MUST_MATCH, 0x04},
      {"APO_FLAG_BITSPERSAMPLE_MUST_MATCH", APO_FLAG_BITSPERSAMPLE_MUST_MATCH, 0x08},
      {"APO_FLAG_MIXER", APO_FLAG_MIXER, 0x10},
      {"APO_FLAG_DEFAULT", APO_FLAG_DEFAULT, 0x0E},
      // APO_BUFFER_FLAGS and APO_CONNECTION_BUFFER_TYPE.
      {"BUFFER_INVALID", BUFFER_INVALID, 0},
      {"BUFFER_VALID", BUFFER_VALID, 1},
      {"BUFFER_SILENT", BUFFER_SILENT, 2},
      {"APO_CONNECTION_BUFFER_TYPE_ALLOCATED", APO_CONNECTION_BUFFER_TYPE_ALLOCATED, 0},
      {"APO_CONNECTION_BUFFER_TYPE_EXTERNAL", APO_CONNECTION_BUFFER_TYPE_EXTERNAL, 1},
      {"APO_CONNECTION_BUFFER_TYPE_DEPENDANT", APO_CONNECTION_BUFFER_TYPE_DEPENDANT, 2},
      // Signatures, channel limits, IAudioMediaType::IsEqual bits.
      {"APO_CONNECTION_DESCRIPTOR_SIGNATURE", APO_CONNECTION_DESCRIPTOR_SIGNATURE, 0x41434453},
      {"APO_CONNECTION_PROPERTY_SIGNATURE", APO_CONNECTION_PROPERTY_SIGNATURE, 0x41435053},
      {"APO_CONNECTION_PROPERTY_V2_SIGNATURE", APO_CONNECTION_PROPERTY_V2_SIGNATURE, 0x41435032},
      {"AUDIO_MIN_CHANNELS", AUDIO_MIN_CHANNELS, 1},
      {"AUDIO_MAX_CHANNELS", AUDIO_MAX_CHANNELS, 4096},
      {"AUDIOMEDIATYPE_EQUAL_FORMAT_TYPES", AUDIOMEDIATYPE_EQUAL_FORMAT_TYPES, 0x2},
      {"AUDIOMEDIATYPE_EQUAL_FORMAT_DATA", AUDIOMEDIATYPE_EQUAL_FORMAT_DATA, 0x4},
      {"AUDIOMEDIATYPE_EQUAL_FORMAT_USER_DATA", AUDIOMEDIATYPE_EQUAL_FORMAT_USER_DATA, 0x8},
      // Wave format tags and speaker bits.
      {"WAVE_FORMAT_PCM", WAVE_FORMAT_PCM, 0x0001},
      {"WAVE_FORMAT_IEEE_FLOAT", WAVE_FORMAT_IEEE_FLOAT, 0x0003},
      {"WAVE_FORMAT_EXTENSIBLE", WAVE_FORMAT_EXTENSIBLE, 0xFFFE},
      {"SPEAKER_FRONT_LEFT", SPEAKER_FRONT_LEFT, 0x1},
      {"SPEAKER_FRONT_RIGHT", SPEAKER_FRONT_RIGHT, 0x2},
      {"KSAUDIO_SPEAKER_STEREO", KSAUDIO_SPEAKER_STEREO, 0x3},
      // COM codes the object returns.
      {"E_POINTER", static_cast<uint32_t>(E_POINTER), 0x80004003},
      {"E_INVALIDARG", static_cast<uint32_t>(E_INVALIDARG), 0x80070057},
      {"E_OUTOFMEMORY", static_cast<uint32_t>(E_OUTOFMEMORY), 0x8007000E},
      {"E_FAIL", static_cast<uint32_t>(E_FAIL), 0x80004005},
      {"E_NOINTERFACE", static_cast<uint32_t>(E_NOINTERFACE), 0x80004002},
      {"E_UNEXPECTED", static_cast<uint32_t>(E_UNEXPECTED), 0x8000FFFF},
      {"CLASS_E_NOAGGREGATION", static_cast<uint32_t>(CLASS_E_NOAGGREGATION), 0x80040110},
      {"CLASS_E_CLASSNOTAVAILABLE", static_cast<uint32_t>(CLASS_E_CLASSNOTAVAILABLE), 0x80040111},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.value, c.published);
  }
  // The frame rate limits are floating-point and so stay out of the integer table. Both numbers
  // are whole and exactly representable, so exact equality needs no tolerance.
  EXPECT_EQ(AUDIO_MIN_FRAMERATE, 10.0);
  EXPECT_EQ(AUDIO_MAX_FRAMERATE, 384000.0);
}

// Record sizes and field offsets (Windows x64).
TEST(ApoModel, PublishedRecordLayouts) {
  // Both columns are size_t, the type of sizeof, alignof and offsetof, so no signed comparison or
  // cast is involved.
  struct Case {
    const char* name;
    size_t value;
    size_t published;
  };
  // The offsets assume 8-byte pointers, and the gaps show where padding belongs.
  // APO_CONNECTION_DESCRIPTOR has a 4-byte field at 16 but its next pointer at 24, and its last
  // field ends at 36, rounded up to 40. In APO_REG_PROPERTIES each string takes 512 bytes: 20 +
  // 512 = 532 and 532 + 512 = 1044. WAVEFORMATEX must stay packed at 18 bytes, because the
  // extensible form puts Samples at 18; normal 4-byte alignment would round it up to 20.
  const Case cases[] = {
      {"sizeof(GUID)", sizeof(GUID), 16},
      {"alignof(GUID)", alignof(GUID), 4},
      {"sizeof(APO_CONNECTION_PROPERTY)", sizeof(APO_CONNECTION_PROPERTY), 24},
      {"APO_CONNECTION_PROPERTY.u32ValidFrameCount",
       offsetof(APO_CONNECTION_PROPERTY, u32ValidFrameCount), 8},
      {"APO_CONNECTION_PROPERTY.u32BufferFlags", offsetof(APO_CONNECTION_PROPERTY, u32BufferFlags),
       12},
      {"APO_CONNECTION_PROPERTY.u32Signature", offsetof(APO_CONNECTION_PROPERTY, u32Signature), 16},
      {"sizeof(APO_CONNECTION_DESCRIPTOR)", sizeof(APO_CONNECTION_DESCRIPTOR), 40},
      {"APO_CONNECTION_DESCRIPTOR.pBuffer", offsetof(APO_CONNECTION_DESCRIPTOR, pBuffer), 8},
      {"APO_CONNECTION_DESCRIPTOR.u32MaxFrameCount",
       offsetof(APO_CONNECTION_DESCRIPTOR, u32MaxFrameCount), 16},
      {"APO_CONNECTION_DESCRIPTOR.pFormat", offsetof(APO_CONNECTION_DESCRIPTOR, pFormat), 24},
      {"APO_CONNECTION_DESCRIPTOR.u32Signature", offsetof(APO_CONNECTION_DESCRIPTOR, u32Signature),
       32},
      {"sizeof(APO_REG_PROPERTIES)", sizeof(APO_REG_PROPERTIES), 1092},
      {"alignof(APO_REG_PROPERTIES)", alignof(APO_REG_PROPERTIES), 4},
      {"APO_REG_PROPERTIES.Flags", offsetof(APO_REG_PROPERTIES, Flags), 16},
      {"APO_REG_PROPERTIES.szFriendlyName", offsetof(APO_REG_PROPERTIES, szFriendlyName), 20},
      {"APO_REG_PROPERTIES.szCopyrightInfo", offsetof(APO_REG_PROPERTIES, szCopyrightInfo), 532},
      {"APO_REG_PROPERTIES.u32MajorVersion", offsetof(APO_REG_PROPERTIES, u32MajorVersion), 1044},
      {"APO_REG_PROPERTIES.u32MinorVersion", offsetof(APO_REG_PROPERTIES, u32MinorVersion), 1048},
      {"APO_REG_PROPERTIES.u32MinInputConnections",
       offsetof(APO_REG_PROPERTIES, u32MinInputConnections), 1052},
      {"APO_REG_PROPERTIES.u32MaxOutputConnections",
       offsetof(APO_REG_PROPERTIES, u32MaxOutputConnections), 1064},
      {"APO_REG_PROPERTIES.u32MaxInstances", offsetof(APO_REG_PROPERTIES, u32MaxInstances), 1068},
      {"APO_REG_PROPERTIES.u32NumAPOInterfaces", offsetof(APO_REG_PROPERTIES, u32NumAPOInterfaces),
       1072},
      {"APO_REG_PROPERTIES.iidAPOInterfaceList", offsetof(APO_REG_PROPERTIES, iidAPOInterfaceList),
       1076},
      {"sizeof(APOInitBaseStruct)", sizeof(APOInitBaseStruct), 20},
      {"APOInitBaseStruct.clsid", offsetof(APOInitBaseStruct, clsid), 4},
      {"sizeof(APOInitSystemEffects)", sizeof(APOInitSystemEffects), 56},
      {"APOInitSystemEffects.pAPOEndpointProperties",
       offsetof(APOInitSystemEffects, pAPOEndpointProperties), 24},
      {"APOInitSystemEffects.pAPOSystemEffectsProperties",
       offsetof(APOInitSystemEffects, pAPOSystemEffectsProperties), 32},
      {"APOInitSystemEffects.pReserved", offsetof(APOInitSystemEffects, pReserved), 40},
      {"APOInitSystemEffects.pDeviceCollection", offsetof(APOInitSystemEffects, pDeviceCollection),
       48},
      {"sizeof(UNCOMPRESSEDAUDIOFORMAT)", sizeof(UNCOMPRESSEDAUDIOFORMAT), 36},
      {"UNCOMPRESSEDAUDIOFORMAT.dwSamplesPerFrame",
       offsetof(UNCOMPRESSEDAUDIOFORMAT, dwSamplesPerFrame), 16},
      {"UNCOMPRESSEDAUDIOFORMAT.dwBytesPerSampleContainer",
       offsetof(UNCOMPRESSEDAUDIOFORMAT, dwBytesPerSampleContainer), 20},
      {"UNCOMPRESSEDAUDIOFORMAT.dwValidBitsPerSample",
       offsetof(UNCOMPRESSEDAUDIOFORMAT, dwValidBitsPerSample), 24},
      {"UNCOMPRESSEDAUDIOFORMAT.fFramesPerSecond", offsetof(UNCOMPRESSEDAUDIOFORMAT, fFramesPerSecond),
       28},
      {"UNCOMPRESSEDAUDIOFORMAT.dwChannelMask", offsetof(UNCOMPRESSEDAUDIOFORMAT, dwChannelMask), 32},
      {"sizeof(WAVEFORMATEX)", sizeof(WAVEFORMATEX), 18},
      {"WAVEFORMATEX.nChannels", offsetof(WAVEFORMATEX, nChannels), 2},
      {"WAVEFORMATEX.nSamplesPerSec", offsetof(WAVEFORMATEX, nSamplesPerSec), 4},
      {"WAVEFORMATEX.nAvgBytesPerSec", offsetof(WAVEFORMATEX, nAvgBytesPerSec), 8},
      {"WAVEFORMATEX.nBlockAlign", offsetof(WAVEFORMATEX, nBlockAlign), 12},
      {"WAVEFORMATEX.wBitsPerSample", offsetof(WAVEFORMATEX, wBitsPerSample), 14},
      {"WAVEFORMATEX.cbSize", offsetof(WAVEFORMATEX, cbSize), 16},
      {"sizeof(WAVEFORMATEXTENSIBLE)", sizeof(WAVEFORMATEXTENSIBLE), 40},
      {"WAVEFORMATEXTENSIBLE.Samples", offsetof(WAVEFORMATEXTENSIBLE, Samples), 18},
      {"WAVEFORMATEXTENSIBLE.dwChannelMask", offsetof(WAVEFORMATEXTENSIBLE, dwChannelMask), 20},
      {"WAVEFORMATEXTENSIBLE.SubFormat", offsetof(WAVEFORMATEXTENSIBLE, SubFormat), 24},
      {"sizeof(APO_FLAG)", sizeof(APO_FLAG), 4},
      {"sizeof(APO_BUFFER_FLAGS)", sizeof(APO_BUFFER_FLAGS), 4},
      {"sizeof(APO_CONNECTION_BUFFER_TYPE)", sizeof(APO_CONNECTION_BUFFER_TYPE), 4},
      {"sizeof(HNSTIME)", sizeof(HNSTIME), 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.value, c.published);
  }
}

// Each fake method records its slot number; the test then calls the object
// through its raw interface table, as the audio engine does.
struct SlotRecorder {
  // Starts at -1, which is no slot number or marker, so a first call that never reaches a fake
  // method cannot pass. Later checks need no reset, because each expected value differs from the
  // one recorded just before it.
  int called = -1;
};

// Has a single interface, so the markers are simply the slot numbers 0 to 6. The methods ignore
// their arguments, which lets callSlot pass zeros for all of them.
class FakeMediaType final : public IAudioMediaType, public SlotRecorder {
 public:
  // A virtual destructor introduced here takes its place after the inherited interface slots and
  // so does not shift the numbers under test. Declaring one in an interface itself would.
  virtual ~FakeMediaType() = default;
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void**) override { return mark(0); }
  ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(mark(1)); }
  ULONG STDMETHODCALLTYPE Release() override { return static_cast<ULONG>(mark(2)); }
  HRESULT STDMETHODCALLTYPE IsCompressedFormat(BOOL*) override { return mark(3); }
  HRESULT STDMETHODCALLTYPE IsEqual(IAudioMediaType*, DWORD*) override { return mark(4); }
  const WAVEFORMATEX* STDMETHODCALLTYPE GetAudioFormat() override {
    // The return type is a pointer, so the HRESULT from mark cannot be passed on and the slot is
    // recorded as a separate step.
    mark(5);
    return nullptr;
  }
  HRESULT STDMETHODCALLTYPE GetUncompressedAudioFormat(UNCOMPRESSEDAUDIOFORMAT*) override {
    return mark(6);
  }

 private:
  // Returning S_OK lets a method record its slot and return in one expression. S_OK is 0, so the
  // methods that cast the result to a count return 0, which the test does not read.
  HRESULT mark(int slot) {
    called = slot;
    return S_OK;
  }
};

// One object carries four interface tables, so a bare slot number would be ambiguous: slot 3
// exists in three of them. Markers therefore add 100, 200 or 300 by interface, and slot 4 reads as
// 104, 204 or 304. A call that lands in the wrong table is caught as well as one in the wrong
// slot.
class FakeApo final : public IAudioProcessingObject,
                      public IAudioProcessingObjectRT,
                      public IAudioProcessingObjectConfiguration,
                      public IAudioSystemEffects,
                      public SlotRecorder {
 public:
  virtual ~FakeApo() = default;
  // These three overrides serve the IUnknown part of all four interfaces, so slots 0 to 2 record
  // the same plain numbers whichever table is used.
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void**) override { return mark(0); }
  ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(mark(1)); }
  ULONG STDMETHODCALLTYPE Release() override { return static_cast<ULONG>(mark(2)); }
  // IAudioProcessingObject: slots 3..9 as 103..109.
  HRESULT STDMETHODCALLTYPE Reset() override { return mark(103); }
  HRESULT STDMETHODCALLTYPE GetLatency(HNSTIME*) override { return mark(104); }
  HRESULT STDMETHODCALLTYPE GetRegistrationProperties(APO_REG_PROPERTIES**) override {
    return mark(105);
  }
  HRESULT STDMETHODCALLTYPE Initialize(UINT32, BYTE*) override { return mark(106); }
  HRESULT STDMETHODCALLTYPE IsInputFormatSupported(IAudioMediaType*, IAudioMediaType*,
                                                   IAudioMediaType**) override {
    return mark(107);
  }
  HRESULT STDMETHODCALLTYPE IsOutputFormatSupported(IAudioMediaType*, IAudioMediaType*,
                                                    IAudioMediaType**) override {
    return mark(108);
  }
  HRESULT STDMETHODCALLTYPE GetInputChannelCount(UINT32*) override { return mark(109); }
  // IAudioProcessingObjectRT: slots 3..5 as 203..205.
  void STDMETHODCALLTYPE APOProcess(UINT32, APO_CONNECTION_PROPERTY**, UINT32,
                                    APO_CONNECTION_PROPERTY**) override {
    // The result of mark is dropped because this method returns void; only the recorded marker
    // matters.
    mark(203);
  }
  UINT32 STDMETHODCALLTYPE CalcInputFrames(UINT32) override {
    return static_cast<UINT32>(mark(204));
  }
  UINT32 STDMETHODCALLTYPE CalcOutputFrames(UINT32) override {
    return static_cast<UINT32>(mark(205));
  }
  // IAudioProcessingObjectConfiguration: slots 3..4 as 303..304.
  HRESULT STDMETHODCALLTYPE LockForProcess(UINT32, APO_CONNECTION_DESCRIPTOR**, UINT32,
                                           APO_CONNECTION_DESCRIPTOR**) override {
    return mark(303);
  }
  HRESULT STDMETHODCALLTYPE UnlockForProcess() override { return mark(304); }

 private:
  HRESULT mark(int slot) {
    called = slot;
    return S_OK;
  }
};

// Covers the three IUnknown slots and the two IClassFactory methods, with the slot number itself
// as marker.
class FakeFactory final : public IClassFactory, public SlotRecorder {
 public:
  virtual ~FakeFactory() = default;
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void**) override { return mark(0); }
  ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(mark(1)); }
  ULONG STDMETHODCALLTYPE Release() override { return static_cast<ULONG>(mark(2)); }
  HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown*, REFIID, void**) override {
    return mark(3);
  }
  HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return mark(4); }

 private:
  HRESULT mark(int slot) {
    called = slot;
    return S_OK;
  }
};

// Calls slot `index` of the interface table of `iface` the way a C caller
// does: `this` first, then (here unused) arguments in registers.
#if defined(__clang__)
__attribute__((no_sanitize("function")))
#endif
void callSlot(void* iface, int index) {
  using RawMethod = uintptr_t (*)(void*, uintptr_t, uintptr_t, uintptr_t, uintptr_t);
  // The first pointer-sized word of an interface sub-object points to its method table. So `iface`
  // must come from a cast to the interface type, not from the address of the whole object, which
  // can lie elsewhere under multiple inheritance.
  void** table = *static_cast<void***>(iface);
  // The same pointer goes in as `this`, because the entries of a secondary table expect that
  // sub-object's address and adjust it back to the full object. Four zeros after it cover the
  // longest signatures here, APOProcess and LockForProcess. The return value is ignored, so
  // methods with differing return types can share one pointer type.
  reinterpret_cast<RawMethod>(table[index])(iface, 0, 0, 0, 0);
}

// Proves declaration order by behaviour: each slot is called by index and the fake reports which
// method ran. If Reset and GetLatency were swapped in the interface, slot 3 would record 104
// instead of 103.
TEST(ApoModel, InterfaceSlotOrder) {
  FakeApo apo;
  struct Case {
    const char* interfaceName;
    void* iface;
    int slots;        // after the three IUnknown slots
    int firstMarker;  // marker of slot 3
  };
  // Each static_cast to the interface runs before the conversion to void*, so the stored pointer
  // is that interface's own sub-object address. IAudioSystemEffects is listed with 0 extra slots,
  // so only its IUnknown part is called and its marker goes unused.
  const Case cases[] = {
      {"IAudioProcessingObject", static_cast<IAudioProcessingObject*>(&apo), 7, 103},
      {"IAudioProcessingObjectRT", static_cast<IAudioProcessingObjectRT*>(&apo), 3, 203},
      {"IAudioProcessingObjectConfiguration",
       static_cast<IAudioProcessingObjectConfiguration*>(&apo), 2, 303},
      {"IAudioSystemEffects", static_cast<IAudioSystemEffects*>(&apo), 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.interfaceName);
    // The IUnknown slots come first in every table and are checked again for each interface.
    for (int slot = 0; slot < 3; ++slot) {
      callSlot(c.iface, slot);
      EXPECT_EQ(apo.called, slot);
    }
    for (int i = 0; i < c.slots; ++i) {
      // Own methods start at slot 3. For IAudioProcessingObjectRT, i = 1 calls slot 4 and expects
      // 203 + 1 = 204, which is CalcInputFrames.
      callSlot(c.iface, 3 + i);
      EXPECT_EQ(apo.called, c.firstMarker + i);
    }
  }

  FakeMediaType mediaType;
  // The bound is the three IUnknown slots plus four own methods. A method added to the interface
  // and the fake needs a higher bound here, or its slot is never called.
  for (int slot = 0; slot < 7; ++slot) {
    SCOPED_TRACE(slot);
    callSlot(static_cast<IAudioMediaType*>(&mediaType), slot);
    EXPECT_EQ(mediaType.called, slot);
  }
  FakeFactory factory;
  // Five slots: three of IUnknown, then CreateInstance at 3 and LockServer at 4.
  for (int slot = 0; slot < 5; ++slot) {
    SCOPED_TRACE(slot);
    callSlot(static_cast<IClassFactory*>(&factory), slot);
    EXPECT_EQ(factory.called, slot);
  }
}

}  // namespace
