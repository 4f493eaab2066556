// Fuzz target: the format checks and the media type. Each input makes two
// wave formats (arbitrary bytes, or WAVEFORMATEX / WAVEFORMATEXTENSIBLE
// headers with chosen tags, channel counts, sizes, cbSize 0, 21, 22 and
// others, and subformats) and runs them through effectiveFormatTag,
// isValidWaveFormat, isAcceptedFormat, createAudioMediaType (with a declared
// size below, at and above the format's length), the media type's
// IsCompressedFormat, GetAudioFormat, GetUncompressedAudioFormat and IsEqual,
// negotiateFormat, and the object's IsInputFormatSupported,
// IsOutputFormatSupported and LockForProcess.
//
// Every format lies at the very end of an allocation of exactly its size: a
// host's media type holds 18 + cbSize bytes (18 for PCM), and the bytes given
// to createAudioMediaType are exactly the declared size, so that a read past
// either is caught by AddressSanitizer.
//
// Invariants: no crash, no read outside a format; the format rule accepts
// exactly stereo 32-bit float (tag 3, or 0xFFFE holding its 22 extension
// bytes with the float subformat); createAudioMediaType refuses a size below
// 18 or below the format's length and copies exactly the format's bytes;
// IsEqual of a media type with itself, or with another of the same format,
// is S_OK with every flag; the format decision follows the rule (an accepted format
// that a 40-byte media type cannot hold gives E_INVALIDARG); LockForProcess accepts exactly two accepted
// formats.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "apo/audio_media_type.h"
#include "apo/format_negotiation.h"
#include "apo/velcvx_apo.h"
#include "apo/wave_format.h"
#include "fuzz/fuzz_input.h"
#include "platform/atl/com_object.h"
#include "platform/atl/module.h"

namespace {

using velcvx::fuzz::FuzzInput;
namespace apo = velcvx::apo;

constexpr GUID kFloatSubFormat = KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;

// The module the object belongs to (its lock count).
class FuzzModule final : public ATL::CAtlModule {};
FuzzModule fuzzModule;

// Exactly `bytes`, at the end of a heap block of their size.
class ExactBytes {
 public:
  explicit ExactBytes(const std::vector<uint8_t>& bytes) : size_(bytes.size()), data_(new uint8_t[bytes.size()]) {
    if (size_ != 0) std::memcpy(data_.get(), bytes.data(), size_);
  }
  const WAVEFORMATEX* format() const { return reinterpret_cast<const WAVEFORMATEX*>(data_.get()); }
  const uint8_t* data() const { return data_.get(); }
  size_t size() const { return size_; }

 private:
  size_t size_;
  std::unique_ptr<uint8_t[]> data_;
};

// The media type a host hands in: its format and nothing past it.
class HostMediaType final : public IAudioMediaType {
 public:
  explicit HostMediaType(const std::vector<uint8_t>& bytes) : bytes_(bytes) {}
  virtual ~HostMediaType() = default;
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** ppv) override {
    if (ppv != nullptr) *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override { return --refs_; }
  HRESULT STDMETHODCALLTYPE IsCompressedFormat(BOOL*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE IsEqual(IAudioMediaType*, DWORD*) override { return E_NOTIMPL; }
  const WAVEFORMATEX* STDMETHODCALLTYPE GetAudioFormat() override { return bytes_.format(); }
  HRESULT STDMETHODCALLTYPE GetUncompressedAudioFormat(UNCOMPRESSEDAUDIOFORMAT*) override { return E_NOTIMPL; }
  ULONG references() const { return refs_; }

 private:
  ExactBytes bytes_;
  ULONG refs_ = 1;
};

void put16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}
void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
}
uint16_t get16(const std::vector<uint8_t>& b, size_t at) { return static_cast<uint16_t>(b[at] | (b[at + 1] << 8)); }

// A format's full bytes: the 18-byte header plus cbSize bytes (header only
// for PCM), built from the input.
std::vector<uint8_t> makeFormat(FuzzInput& in) {
  std::vector<uint8_t> b(18, 0);
  const uint8_t mode = in.u8();
  if ((mode & 3) == 0) {  // every header byte from the input
    for (uint8_t& x : b) x = in.u8();
  } else {
    static const uint16_t kTags[] = {WAVE_FORMAT_IEEE_FLOAT, WAVE_FORMAT_EXTENSIBLE, WAVE_FORMAT_PCM, 0, 2, 0xFFFF};
    const uint16_t tag = (mode & 0x80) != 0 ? in.u16() : kTags[in.u8() % 6];
    const uint16_t channels = (mode & 0x40) != 0 ? in.u16() : 2;
    const uint32_t rate = (mode & 0x20) != 0 ? in.u32() : ((mode & 0x10) != 0 ? 44100u : 48000u);
    const uint16_t bits = (mode & 0x08) != 0 ? in.u16() : 32;
    put16(b, 0, tag);
    put16(b, 2, channels);
    put32(b, 4, rate);
    const uint32_t align = static_cast<uint32_t>(channels) * bits / 8;
    put32(b, 8, (mode & 0x04) != 0 ? in.u32() : align * rate);
    put16(b, 12, static_cast<uint16_t>(align));
    put16(b, 14, bits);
    static const uint16_t kSizes[] = {22, 0, 21, 22, 23, 2, 22, 0xFFFF};
    const uint8_t sizePick = in.u8();
    put16(b, 16, sizePick < 200 ? kSizes[sizePick % 8] : static_cast<uint16_t>(in.range(0, 80)));
  }
  const uint16_t tag = get16(b, 0);
  const uint16_t cbSize = get16(b, 16);
  if (tag == WAVE_FORMAT_PCM) return b;  // a PCM format is 18 bytes, whatever cbSize says
  // Long extensions are capped to keep inputs quick; the cap is still a length
  // the format claims, so the bytes end where the format does.
  if (cbSize > 512) put16(b, 16, static_cast<uint16_t>(512 + cbSize % 64));
  const size_t extra = get16(b, 16);
  b.resize(18 + extra, 0);
  if (extra >= 22 && (mode & 3) != 3) {
    put16(b, 18, (mode & 0x02) != 0 ? in.u16() : 32);  // valid bits
    put32(b, 20, in.flag() ? 3 : in.u32());            // channel mask
    GUID sub = kFloatSubFormat;
    const uint8_t subPick = in.u8() % 4;
    if (subPick == 1) sub = apo::subFormatForTag(in.u16());
    if (subPick == 2) {
      sub.Data1 = in.u32();
      sub.Data2 = in.u16();
    }
    std::memcpy(&b[24], &sub, sizeof sub);
    if (subPick == 3) {
      for (size_t i = 24; i < 40; ++i) b[i] = in.u8();
    }
  }
  for (size_t i = (extra >= 22 ? 40 : 18); i < b.size(); ++i) b[i] = in.u8();
  return b;
}

// The format rule, worked out from the bytes alone.
bool ruleAccepts(const std::vector<uint8_t>& b) {
  const uint16_t tag = get16(b, 0);
  if (get16(b, 2) != 2 || get16(b, 14) != 32) return false;
  if (tag == WAVE_FORMAT_IEEE_FLOAT) return true;
  if (tag != WAVE_FORMAT_EXTENSIBLE || get16(b, 16) < 22) return false;
  GUID sub;
  std::memcpy(&sub, &b[24], sizeof sub);
  return sub == kFloatSubFormat;
}

struct ReleaseOnExit {
  IAudioMediaType* p = nullptr;
  ~ReleaseOnExit() {
    if (p != nullptr) p->Release();
  }
};

// One media type from `format` given with `declared` bytes.
void checkMediaType(const std::vector<uint8_t>& format, uint32_t declared, FLOAT rateOverride,
                    IAudioMediaType* other, ReleaseOnExit& out) {
  std::vector<uint8_t> given(declared, 0);
  if (declared != 0) std::memcpy(given.data(), format.data(), std::min<size_t>(declared, format.size()));
  const ExactBytes bytes(given);
  IAudioMediaType* created = reinterpret_cast<IAudioMediaType*>(uintptr_t{1});
  const HRESULT hr =
      apo::createAudioMediaType(declared == 0 ? nullptr : bytes.format(), declared, &created, rateOverride);
  out.p = created;
  if (declared == 0) {
    // No format at all: a media type without one.
    FUZZ_CHECK(hr == S_OK && created != nullptr && created->GetAudioFormat() == nullptr,
               "a null format gave 0x%08x", static_cast<unsigned>(hr));
    return;
  }
  const size_t length = get16(format, 0) == WAVE_FORMAT_PCM ? 18 : 18 + get16(format, 16);
  const bool fits = declared >= 18 && 18u + get16(format, 16) <= declared;
  if (hr != S_OK) {
    FUZZ_CHECK(hr == E_INVALIDARG && created == nullptr, "createAudioMediaType gave 0x%08x",
               static_cast<unsigned>(hr));
    FUZZ_CHECK(!fits || !apo::isValidWaveFormat(bytes.format()), "a valid format of %zu bytes was refused",
               length);
    return;
  }
  FUZZ_CHECK(fits && created != nullptr, "a format of %zu bytes was taken with a size of %u", length, declared);
  const auto* stored = reinterpret_cast<const uint8_t*>(created->GetAudioFormat());
  FUZZ_CHECK(stored != nullptr && std::memcmp(stored, format.data(), 16) == 0, "the header was not copied");
  if (length > 18) {
    FUZZ_CHECK(std::memcmp(stored + 16, format.data() + 16, length - 16) == 0, "the extension was not copied");
  }
  BOOL compressed = 7;
  FUZZ_CHECK(created->IsCompressedFormat(&compressed) == S_OK && (compressed == TRUE || compressed == FALSE),
             "IsCompressedFormat");
  UNCOMPRESSEDAUDIOFORMAT u{};
  FUZZ_CHECK(created->GetUncompressedAudioFormat(&u) == S_OK, "GetUncompressedAudioFormat");
  FUZZ_CHECK(u.dwSamplesPerFrame == get16(format, 2), "samples per frame");
  if (rateOverride != 0.0f) FUZZ_CHECK(u.fFramesPerSecond == rateOverride, "the rate override was lost");
  DWORD flags = 0;
  const DWORD all = AUDIOMEDIATYPE_EQUAL_FORMAT_TYPES | AUDIOMEDIATYPE_EQUAL_FORMAT_DATA |
                    AUDIOMEDIATYPE_EQUAL_FORMAT_USER_DATA;
  FUZZ_CHECK(created->IsEqual(created, &flags) == S_OK && (flags & all) == all,
             "a media type is not equal to itself (flags 0x%x)", flags);
  const HRESULT eq = created->IsEqual(other, &flags);
  FUZZ_CHECK(eq == S_OK || eq == S_FALSE, "IsEqual with a host's media type gave 0x%08x", static_cast<unsigned>(eq));
  FUZZ_CHECK(created->IsEqual(nullptr, &flags) == E_INVALIDARG, "IsEqual(null)");
}

IAudioProcessingObject* object() {
  static IAudioProcessingObject* apoObject = [] {
    void* p = nullptr;
    const HRESULT hr = ATL::CComCreator<apo::VelCvxAPO>::CreateInstance(nullptr, IID_IAudioProcessingObject, &p);
    FUZZ_CHECK(hr == S_OK, "cannot create the object: 0x%08x", static_cast<unsigned>(hr));
    return static_cast<IAudioProcessingObject*>(p);
  }();
  return apoObject;
}

void checkDecision(HRESULT hr, IAudioMediaType* supported, bool oppositeOk, bool requestedOk,
                   const std::vector<uint8_t>& requested) {
  if (!oppositeOk) {
    FUZZ_CHECK(hr == S_FALSE && supported != nullptr, "opposite not accepted: 0x%08x", static_cast<unsigned>(hr));
    FUZZ_CHECK(std::memcmp(supported->GetAudioFormat(), &apo::defaultFormat, sizeof apo::defaultFormat) == 0,
               "the answer is not the default format");
  } else if (!requestedOk) {
    FUZZ_CHECK(hr == APOERR_FORMAT_NOT_SUPPORTED, "requested not accepted: 0x%08x", static_cast<unsigned>(hr));
  } else if (requested.size() > 40 || !apo::isValidWaveFormat(reinterpret_cast<const WAVEFORMATEX*>(requested.data()))) {
    // The answer is a media type built with a size of 40: a longer format, or
    // one that fails the media type's checks, cannot be copied into one.
    FUZZ_CHECK(hr == E_INVALIDARG && supported == nullptr, "an answer that cannot be built: 0x%08x",
               static_cast<unsigned>(hr));
  } else {
    FUZZ_CHECK(hr == S_OK && supported != nullptr, "accepted formats: 0x%08x", static_cast<unsigned>(hr));
    FUZZ_CHECK(std::memcmp(supported->GetAudioFormat(), requested.data(), requested.size()) == 0,
               "the answer is not the requested format");
  }
  if (supported != nullptr) supported->Release();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput in(data, size);
  const std::vector<uint8_t> a = makeFormat(in);
  const std::vector<uint8_t> b = makeFormat(in);
  HostMediaType hostA(a);
  HostMediaType hostB(b);

  for (const auto* host : {&hostA, &hostB}) {
    const WAVEFORMATEX* f = const_cast<HostMediaType*>(host)->GetAudioFormat();
    apo::effectiveFormatTag(f);
    apo::isValidWaveFormat(f);
  }
  const bool acceptsA = apo::isAcceptedFormat(&hostA);
  const bool acceptsB = apo::isAcceptedFormat(&hostB);
  FUZZ_CHECK(acceptsA == ruleAccepts(a) && acceptsB == ruleAccepts(b), "the format rule answered %d/%d, expected %d/%d",
             acceptsA, acceptsB, ruleAccepts(a), ruleAccepts(b));
  FUZZ_CHECK(!apo::isAcceptedFormat(nullptr), "a null media type was accepted");

  // Media types from the formats, declared with their own length, a shorter
  // or a longer size, or none.
  const uint32_t lengthA = static_cast<uint32_t>(a.size());
  uint32_t declared = lengthA;
  switch (in.u8() % 6) {
    case 0: declared = static_cast<uint32_t>(in.range(0, 17)); break;
    case 1: declared = lengthA > 0 ? lengthA - static_cast<uint32_t>(in.range(1, lengthA)) : 0; break;
    case 2: declared = lengthA + static_cast<uint32_t>(in.range(1, 40)); break;
    default: break;
  }
  const FLOAT rateOverride = in.flag() ? static_cast<FLOAT>(in.range(0, 200000)) : 0.0f;
  ReleaseOnExit mediaA;
  checkMediaType(a, declared, rateOverride, &hostB, mediaA);
  ReleaseOnExit mediaB;
  checkMediaType(b, static_cast<uint32_t>(b.size()), 0.0f, &hostA, mediaB);
  if (mediaA.p != nullptr && mediaA.p->GetAudioFormat() != nullptr) {
    // A second media type of the same bytes is equal in every respect.
    ReleaseOnExit clone;
    checkMediaType(a, declared, 0.0f, mediaB.p != nullptr ? mediaB.p : &hostB, clone);
    DWORD flags = 0;
    FUZZ_CHECK(clone.p != nullptr && mediaA.p->IsEqual(clone.p, &flags) == S_OK,
               "two media types of one format differ (flags 0x%x)", flags);
  }

  // The format decision, directly and through the object.
  IAudioMediaType* supported = nullptr;
  HRESULT hr = apo::negotiateFormat(&hostB, &hostA, &supported);
  checkDecision(hr, supported, acceptsB, acceptsA, a);
  FUZZ_CHECK(apo::negotiateFormat(&hostB, &hostA, nullptr) == E_POINTER, "a null answer slot");
  IAudioProcessingObject* apoObject = object();
  supported = nullptr;
  hr = apoObject->IsInputFormatSupported(&hostB, &hostA, &supported);
  checkDecision(hr, supported, acceptsB, acceptsA, a);
  supported = nullptr;
  hr = apoObject->IsOutputFormatSupported(nullptr, &hostA, &supported);
  checkDecision(hr, supported, true, acceptsA, a);

  IAudioProcessingObjectConfiguration* config = nullptr;
  FUZZ_CHECK(apoObject->QueryInterface(IID_IAudioProcessingObjectConfiguration, reinterpret_cast<void**>(&config)) == S_OK,
             "no configuration interface");
  APO_CONNECTION_DESCRIPTOR input{APO_CONNECTION_BUFFER_TYPE_EXTERNAL, 0, 480, &hostA, 0};
  APO_CONNECTION_DESCRIPTOR output{APO_CONNECTION_BUFFER_TYPE_EXTERNAL, 0, 480, &hostB, 0};
  APO_CONNECTION_DESCRIPTOR* ins[] = {&input};
  APO_CONNECTION_DESCRIPTOR* outs[] = {&output};
  const HRESULT locked = config->LockForProcess(1, ins, 1, outs);
  if (acceptsA && acceptsB) {
    FUZZ_CHECK(locked == S_OK, "LockForProcess refused accepted formats: 0x%08x", static_cast<unsigned>(locked));
    FUZZ_CHECK(config->UnlockForProcess() == S_OK, "UnlockForProcess");
  } else {
    FUZZ_CHECK(locked == APOERR_INVALID_CONNECTION_FORMAT, "LockForProcess gave 0x%08x",
               static_cast<unsigned>(locked));
  }
  config->Release();
  FUZZ_CHECK(hostA.references() == 1 && hostB.references() == 1, "a host media type's references changed");
  return 0;
}
