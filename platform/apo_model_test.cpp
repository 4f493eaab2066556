// The APO model's published values and the vtable slot order of its
// interfaces (and of IClassFactory) (the host calls slots by index, so a reordered declaration would
// compile and still break every call).
#include "platform/apo_model.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "platform/wide_string.h"

namespace {

std::string braced(REFGUID g) {
  WCHAR buffer[39];
  if (StringFromGUID2(g, buffer, 39) != 39) return "?";
  return velcvx::platform::toUtf8(buffer);
}

TEST(ApoModel, PublishedInterfaceIds) {
  struct Case {
    const IID& iid;
    const char* text;
  };
  const Case cases[] = {
      {IID_IAudioProcessingObject, "{FD7F2B29-24D0-4B5C-B177-592C39F9CA10}"},
      {IID_IAudioProcessingObjectRT, "{9E1D6A6D-DDBC-4E95-A4C7-AD64BA37846C}"},
      {IID_IAudioProcessingObjectConfiguration, "{0E5ED805-ABA6-49C3-8F9A-2B8C889C4FA8}"},
      {IID_IAudioSystemEffects, "{5FA00F27-ADD6-499A-8A9A-6B98521FA75B}"},
      {IID_IAudioMediaType, "{4E997F73-B71F-4798-873B-ED7DFCF15B4D}"},
      {IID_IUnknown, "{00000000-0000-0000-C000-000000000046}"},
      {IID_IClassFactory, "{00000001-0000-0000-C000-000000000046}"},
      {KSDATAFORMAT_SUBTYPE_PCM, "{00000001-0000-0010-8000-00AA00389B71}"},
      {KSDATAFORMAT_SUBTYPE_IEEE_FLOAT, "{00000003-0000-0010-8000-00AA00389B71}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(braced(c.iid), c.text);
  }
}

TEST(ApoModel, PublishedCodesAndFlags) {
  struct Case {
    HRESULT code;
    uint32_t value;
  };
  const Case codes[] = {
      {APOERR_ALREADY_INITIALIZED, 0x887D0001u}, {APOERR_NOT_INITIALIZED, 0x887D0002u},
      {APOERR_FORMAT_NOT_SUPPORTED, 0x887D0003u}, {APOERR_INVALID_APO_CLSID, 0x887D0004u},
      {APOERR_BUFFERS_OVERLAP, 0x887D0005u}, {APOERR_ALREADY_UNLOCKED, 0x887D0006u},
      {APOERR_NUM_CONNECTIONS_INVALID, 0x887D0007u},
      {APOERR_INVALID_OUTPUT_MAXFRAMECOUNT, 0x887D0008u},
      {APOERR_INVALID_CONNECTION_FORMAT, 0x887D0009u}, {APOERR_APO_LOCKED, 0x887D000Au},
      {APOERR_INVALID_COEFFCOUNT, 0x887D000Bu}, {APOERR_INVALID_COEFFICIENT, 0x887D000Cu},
      {APOERR_INVALID_CURVE_PARAM, 0x887D000Du}, {APOERR_INVALID_INPUTID, 0x887D000Eu},
      {E_POINTER, 0x80004003u}, {E_INVALIDARG, 0x80070057u}, {E_OUTOFMEMORY, 0x8007000Eu},
      {E_FAIL, 0x80004005u}, {E_NOINTERFACE, 0x80004002u}, {E_UNEXPECTED, 0x8000FFFFu},
      {CLASS_E_NOAGGREGATION, 0x80040110u}, {CLASS_E_CLASSNOTAVAILABLE, 0x80040111u},
  };
  for (const Case& c : codes) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(static_cast<uint32_t>(c.code), c.value);
  }
  EXPECT_EQ(APO_FLAG_DEFAULT, APO_FLAG_SAMPLESPERFRAME_MUST_MATCH |
                                  APO_FLAG_FRAMESPERSECOND_MUST_MATCH |
                                  APO_FLAG_BITSPERSAMPLE_MUST_MATCH);
  EXPECT_EQ(APO_FLAG_INPLACE | APO_FLAG_DEFAULT, 15);
  EXPECT_EQ(BUFFER_VALID, 1);
  EXPECT_EQ(BUFFER_SILENT, 2);
  EXPECT_EQ(APO_CONNECTION_BUFFER_TYPE_DEPENDANT, 2);
  EXPECT_EQ(AUDIOMEDIATYPE_EQUAL_FORMAT_TYPES | AUDIOMEDIATYPE_EQUAL_FORMAT_DATA |
                AUDIOMEDIATYPE_EQUAL_FORMAT_USER_DATA,
            14u);
  EXPECT_EQ(WAVE_FORMAT_EXTENSIBLE, 0xFFFE);
}

// Each fake method records its slot number; the test then calls the object
// through its raw interface table, as the audio engine does.
struct SlotRecorder {
  int called = -1;
};

class FakeMediaType final : public IAudioMediaType, public SlotRecorder {
 public:
  virtual ~FakeMediaType() = default;
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void**) override { return mark(0); }
  ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(mark(1)); }
  ULONG STDMETHODCALLTYPE Release() override { return static_cast<ULONG>(mark(2)); }
  HRESULT STDMETHODCALLTYPE IsCompressedFormat(BOOL*) override { return mark(3); }
  HRESULT STDMETHODCALLTYPE IsEqual(IAudioMediaType*, DWORD*) override { return mark(4); }
  const WAVEFORMATEX* STDMETHODCALLTYPE GetAudioFormat() override {
    mark(5);
    return nullptr;
  }
  HRESULT STDMETHODCALLTYPE GetUncompressedAudioFormat(UNCOMPRESSEDAUDIOFORMAT*) override {
    return mark(6);
  }

 private:
  HRESULT mark(int slot) {
    called = slot;
    return S_OK;
  }
};

class FakeApo final : public IAudioProcessingObject,
                      public IAudioProcessingObjectRT,
                      public IAudioProcessingObjectConfiguration,
                      public IAudioSystemEffects,
                      public SlotRecorder {
 public:
  virtual ~FakeApo() = default;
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
  void** table = *static_cast<void***>(iface);
  reinterpret_cast<RawMethod>(table[index])(iface, 0, 0, 0, 0);
}

TEST(ApoModel, InterfaceSlotOrder) {
  FakeApo apo;
  struct Case {
    const char* interfaceName;
    void* iface;
    int slots;        // after the three IUnknown slots
    int firstMarker;  // marker of slot 3
  };
  const Case cases[] = {
      {"IAudioProcessingObject", static_cast<IAudioProcessingObject*>(&apo), 7, 103},
      {"IAudioProcessingObjectRT", static_cast<IAudioProcessingObjectRT*>(&apo), 3, 203},
      {"IAudioProcessingObjectConfiguration",
       static_cast<IAudioProcessingObjectConfiguration*>(&apo), 2, 303},
      {"IAudioSystemEffects", static_cast<IAudioSystemEffects*>(&apo), 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.interfaceName);
    for (int slot = 0; slot < 3; ++slot) {
      callSlot(c.iface, slot);
      EXPECT_EQ(apo.called, slot);
    }
    for (int i = 0; i < c.slots; ++i) {
      callSlot(c.iface, 3 + i);
      EXPECT_EQ(apo.called, c.firstMarker + i);
    }
  }

  FakeMediaType mediaType;
  for (int slot = 0; slot < 7; ++slot) {
    SCOPED_TRACE(slot);
    callSlot(static_cast<IAudioMediaType*>(&mediaType), slot);
    EXPECT_EQ(mediaType.called, slot);
  }
  FakeFactory factory;
  for (int slot = 0; slot < 5; ++slot) {
    SCOPED_TRACE(slot);
    callSlot(static_cast<IClassFactory*>(&factory), slot);
    EXPECT_EQ(factory.called, slot);
  }
}

}  // namespace
