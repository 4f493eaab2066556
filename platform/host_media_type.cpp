/*
 * Answers questions about an audio stream format held as raw bytes: a WAVEFORMATEX header,
 * possibly extended to WAVEFORMATEXTENSIBLE. The byte pointer and size are set at construction and
 * stay fixed, while the reference count is the state that changes. The format queries copy the
 * header out of the bytes and let subFormatOf decide whether the format counts as plain or
 * extensible. IsEqual does the same with the bytes it gets from the other object's GetAudioFormat.
 */
#include "platform/host_media_type.h"

#include <cstring>

namespace velcvx::platform {

namespace {

constexpr std::size_t kHeaderBytes = sizeof(WAVEFORMATEX);  // 18

// Copies instead of casting, since the bytes need not be aligned for the struct. At least 18 bytes
// must be readable at `bytes`.
WAVEFORMATEX headerOf(const BYTE* bytes) {
  WAVEFORMATEX header;
  std::memcpy(&header, bytes, kHeaderBytes);
  return header;
}

// The subformat of an extensible format of `size` bytes; null for a plain one.
const GUID* subFormatOf(const BYTE* bytes, std::size_t size, GUID& storage) {
  // A format with the extensible tag but too few bytes for the whole struct counts as plain, so
  // SubFormat is not read past the end. The result points into `storage` and lives as long as the
  // caller's variable.
  if (headerOf(bytes).wFormatTag != WAVE_FORMAT_EXTENSIBLE || size < sizeof(WAVEFORMATEXTENSIBLE)) {
    return nullptr;
  }
  std::memcpy(&storage, bytes + offsetof(WAVEFORMATEXTENSIBLE, SubFormat), sizeof(GUID));
  return &storage;
}

// The tag a plain format or an extensible subformat of the base pattern
// {0000tttt-0000-0010-8000-00AA00389B71} carries.
WORD effectiveTag(const BYTE* bytes, std::size_t size) {
  GUID sub;
  const GUID* subFormat = subFormatOf(bytes, size, sub);
  if (subFormat == nullptr) return headerOf(bytes).wFormatTag;
  // Puts the low 16 bits of Data1 into the PCM GUID and compares the whole. IEEE float has Data1 =
  // 3, so the GUIDs match and the tag is 3. With Data1 = 0x00010001 the base gets 1, the GUIDs
  // differ and the result is 0, which IsCompressedFormat counts as compressed.
  GUID base = KSDATAFORMAT_SUBTYPE_PCM;
  base.Data1 = subFormat->Data1 & 0xFFFFu;
  return base == *subFormat ? static_cast<WORD>(subFormat->Data1) : WORD{0};
}

}  // namespace

// bytes_ and size_ refer to the copy, not to the argument. This relies on copy_ being declared
// before them in the class, because members are initialised in declaration order.
HostMediaType::HostMediaType(const std::vector<BYTE>& format)
    : copy_(format), bytes_(copy_.data()), size_(copy_.size()), deletesItself_(true) {}

// Without a format the size is 0 whatever the caller passed.
HostMediaType::HostMediaType(const BYTE* format, std::size_t size)
    : bytes_(format), size_(format != nullptr ? size : 0) {}

HostMediaType::~HostMediaType() = default;

HostMediaType* HostMediaType::create(const std::vector<BYTE>& format) {
  // headerOf reads 18 bytes, so a shorter vector cannot become an object.
  if (format.size() < kHeaderBytes) return nullptr;
  return new HostMediaType(format);
}

HRESULT STDMETHODCALLTYPE HostMediaType::QueryInterface(REFIID riid, void** ppvObject) {
  if (ppvObject == nullptr) return E_POINTER;
  if (riid == IID_IUnknown || riid == IID_IAudioMediaType) {
    *ppvObject = static_cast<IAudioMediaType*>(this);
    AddRef();
    return S_OK;
  }
  *ppvObject = nullptr;
  return E_NOINTERFACE;
}

ULONG STDMETHODCALLTYPE HostMediaType::AddRef() { return ++references_; }

ULONG STDMETHODCALLTYPE HostMediaType::Release() {
  // The result of the atomic decrement decides, so just one thread sees 0 and deletes. It is kept
  // in a local because the members are gone after the delete.
  const ULONG left = --references_;
  if (left == 0 && deletesItself_) delete this;
  return left;
}

HRESULT STDMETHODCALLTYPE HostMediaType::IsCompressedFormat(BOOL* pfCompressed) {
  if (pfCompressed == nullptr) return E_POINTER;
  if (bytes_ == nullptr) return E_FAIL;
  const WORD tag = effectiveTag(bytes_, size_);
  *pfCompressed = tag == WAVE_FORMAT_PCM || tag == WAVE_FORMAT_IEEE_FLOAT ? FALSE : TRUE;
  return S_OK;
}

HRESULT STDMETHODCALLTYPE HostMediaType::IsEqual(IAudioMediaType* pIAudioType, DWORD* pdwFlags) {
  if (pIAudioType == nullptr || pdwFlags == nullptr) return E_POINTER;
  *pdwFlags = 0;
  if (bytes_ == nullptr) return E_FAIL;
  const WAVEFORMATEX* other = pIAudioType->GetAudioFormat();
  if (other == nullptr) return S_FALSE;
  // The header comes first because its cbSize tells how much to copy: 18 + 22 = 40 bytes for an
  // extensible format.
  const WAVEFORMATEX otherHeader = headerOf(reinterpret_cast<const BYTE*>(other));
  std::vector<BYTE> otherBytes(kHeaderBytes + otherHeader.cbSize);
  std::memcpy(otherBytes.data(), other, otherBytes.size());

  const WAVEFORMATEX header = headerOf(bytes_);
  GUID mineSub, otherSub;
  const GUID* a = subFormatOf(bytes_, size_, mineSub);
  const GUID* b = subFormatOf(otherBytes.data(), otherBytes.size(), otherSub);
  // Two extensible tags still differ in type when one format is too short to have a subformat. Two
  // plain formats need only equal tags.
  const bool sameType = header.wFormatTag == otherHeader.wFormatTag &&
                        (a == nullptr) == (b == nullptr) && (a == nullptr || *a == *b);
  if (!sameType) return S_FALSE;
  *pdwFlags |= AUDIOMEDIATYPE_EQUAL_FORMAT_TYPES;
  // Flags set so far stay when a later step fails: PCM at 44100 Hz against PCM at 48000 Hz gives
  // S_FALSE with only the TYPES flag.
  if (std::memcmp(bytes_, otherBytes.data(), kHeaderBytes) != 0) return S_FALSE;
  *pdwFlags |= AUDIOMEDIATYPE_EQUAL_FORMAT_DATA;
  // Sizes are compared first so that memcmp stays inside both buffers.
  if (size_ != otherBytes.size() || std::memcmp(bytes_, otherBytes.data(), size_) != 0) return S_FALSE;
  *pdwFlags |= AUDIOMEDIATYPE_EQUAL_FORMAT_USER_DATA;
  return S_OK;
}

const WAVEFORMATEX* STDMETHODCALLTYPE HostMediaType::GetAudioFormat() {
  return reinterpret_cast<const WAVEFORMATEX*>(bytes_);
}

HRESULT STDMETHODCALLTYPE HostMediaType::GetUncompressedAudioFormat(
    UNCOMPRESSEDAUDIOFORMAT* pUncompressedAudioFormat) {
  if (pUncompressedAudioFormat == nullptr) return E_POINTER;
  if (bytes_ == nullptr) return E_FAIL;
  const WAVEFORMATEX header = headerOf(bytes_);
  UNCOMPRESSEDAUDIOFORMAT out{};
  GUID sub;
  if (const GUID* subFormat = subFormatOf(bytes_, size_, sub)) {
    WAVEFORMATEXTENSIBLE ext;
    std::memcpy(&ext, bytes_, sizeof ext);
    out.guidFormatType = *subFormat;
    out.dwValidBitsPerSample = ext.Samples.wValidBitsPerSample;
    out.dwChannelMask = ext.dwChannelMask;
  } else {
    // A plain tag becomes the matching subformat GUID, the reverse of effectiveTag. The channel
    // mask stays 0, as a plain header has none.
    out.guidFormatType = KSDATAFORMAT_SUBTYPE_PCM;
    out.guidFormatType.Data1 = header.wFormatTag;
    out.dwValidBitsPerSample = header.wBitsPerSample;
  }
  out.dwSamplesPerFrame = header.nChannels;
  // The container size, not the valid bits: 24 valid bits stored in 32 give 4 bytes here.
  out.dwBytesPerSampleContainer = header.wBitsPerSample / 8u;
  out.fFramesPerSecond = static_cast<FLOAT>(header.nSamplesPerSec);
  *pUncompressedAudioFormat = out;
  return S_OK;
}

}  // namespace velcvx::platform
