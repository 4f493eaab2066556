#include "tools/host/host_media_type.h"

#include <cstdio>
#include <cstring>

namespace velcvx::tools {

namespace {

constexpr size_t kHeaderBytes = sizeof(WAVEFORMATEX);  // 18

// The subformat of an extensible format; null for a plain one.
const GUID* subFormatOf(const std::vector<BYTE>& bytes, GUID& storage) {
  WAVEFORMATEX header;
  std::memcpy(&header, bytes.data(), kHeaderBytes);
  if (header.wFormatTag != WAVE_FORMAT_EXTENSIBLE || bytes.size() < sizeof(WAVEFORMATEXTENSIBLE)) {
    return nullptr;
  }
  std::memcpy(&storage, bytes.data() + offsetof(WAVEFORMATEXTENSIBLE, SubFormat), sizeof(GUID));
  return &storage;
}

// The tag a plain format or an extensible subformat of the base pattern
// {0000tttt-0000-0010-8000-00AA00389B71} carries.
WORD effectiveTag(const std::vector<BYTE>& bytes) {
  WAVEFORMATEX header;
  std::memcpy(&header, bytes.data(), kHeaderBytes);
  GUID sub;
  const GUID* subFormat = subFormatOf(bytes, sub);
  if (subFormat == nullptr) return header.wFormatTag;
  GUID base = KSDATAFORMAT_SUBTYPE_PCM;
  base.Data1 = subFormat->Data1 & 0xFFFFu;
  return base == *subFormat ? static_cast<WORD>(subFormat->Data1) : WORD{0};
}

}  // namespace

std::vector<BYTE> floatStereoFormat(DWORD sampleRate, bool extensible) {
  WAVEFORMATEXTENSIBLE format{};
  format.Format.wFormatTag = extensible ? WAVE_FORMAT_EXTENSIBLE : WAVE_FORMAT_IEEE_FLOAT;
  format.Format.nChannels = 2;
  format.Format.nSamplesPerSec = sampleRate;
  format.Format.nBlockAlign = 2 * 4;
  format.Format.nAvgBytesPerSec = sampleRate * format.Format.nBlockAlign;
  format.Format.wBitsPerSample = 32;
  format.Format.cbSize = extensible ? 22 : 0;
  format.Samples.wValidBitsPerSample = 32;
  format.dwChannelMask = KSAUDIO_SPEAKER_STEREO;
  format.SubFormat = KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;
  const size_t size = extensible ? sizeof(WAVEFORMATEXTENSIBLE) : kHeaderBytes;
  std::vector<BYTE> bytes(size);
  std::memcpy(bytes.data(), &format, size);
  return bytes;
}

std::string describeFormat(const WAVEFORMATEX* format) {
  if (format == nullptr) return "(none)";
  WAVEFORMATEX header;
  std::memcpy(&header, format, kHeaderBytes);
  const char* kind = "tag";
  WORD tag = header.wFormatTag;
  if (header.wFormatTag == WAVE_FORMAT_EXTENSIBLE && header.cbSize >= 22) {
    GUID sub;
    std::memcpy(&sub, reinterpret_cast<const BYTE*>(format) + offsetof(WAVEFORMATEXTENSIBLE, SubFormat),
                sizeof sub);
    tag = static_cast<WORD>(sub.Data1);
  }
  if (tag == WAVE_FORMAT_IEEE_FLOAT) kind = "float";
  if (tag == WAVE_FORMAT_PCM) kind = "PCM";
  char text[160];
  std::snprintf(text, sizeof text, "%u Hz, %u ch, %u-bit %s%s", static_cast<unsigned>(header.nSamplesPerSec),
                static_cast<unsigned>(header.nChannels), static_cast<unsigned>(header.wBitsPerSample), kind,
                header.wFormatTag == WAVE_FORMAT_EXTENSIBLE ? " (extensible)" : "");
  std::string out = text;
  if (tag != WAVE_FORMAT_IEEE_FLOAT && tag != WAVE_FORMAT_PCM) {
    std::snprintf(text, sizeof text, " 0x%04X", static_cast<unsigned>(tag));
    out += text;
  }
  return out;
}

HostMediaType* HostMediaType::create(const std::vector<BYTE>& format) {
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
  const ULONG left = --references_;
  if (left == 0) delete this;
  return left;
}

HRESULT STDMETHODCALLTYPE HostMediaType::IsCompressedFormat(BOOL* pfCompressed) {
  if (pfCompressed == nullptr) return E_POINTER;
  const WORD tag = effectiveTag(bytes_);
  *pfCompressed = tag == WAVE_FORMAT_PCM || tag == WAVE_FORMAT_IEEE_FLOAT ? FALSE : TRUE;
  return S_OK;
}

HRESULT STDMETHODCALLTYPE HostMediaType::IsEqual(IAudioMediaType* pIAudioType, DWORD* pdwFlags) {
  if (pIAudioType == nullptr || pdwFlags == nullptr) return E_POINTER;
  *pdwFlags = 0;
  const WAVEFORMATEX* other = pIAudioType->GetAudioFormat();
  if (other == nullptr) return S_FALSE;
  WAVEFORMATEX otherHeader;
  std::memcpy(&otherHeader, other, kHeaderBytes);
  std::vector<BYTE> otherBytes(kHeaderBytes + otherHeader.cbSize);
  std::memcpy(otherBytes.data(), other, otherBytes.size());

  WAVEFORMATEX header;
  std::memcpy(&header, bytes_.data(), kHeaderBytes);
  GUID mineSub, otherSub;
  const GUID* a = subFormatOf(bytes_, mineSub);
  const GUID* b = subFormatOf(otherBytes, otherSub);
  const bool sameType = header.wFormatTag == otherHeader.wFormatTag &&
                        (a == nullptr) == (b == nullptr) && (a == nullptr || *a == *b);
  if (!sameType) return S_FALSE;
  *pdwFlags |= AUDIOMEDIATYPE_EQUAL_FORMAT_TYPES;
  if (std::memcmp(bytes_.data(), otherBytes.data(), kHeaderBytes) != 0) return S_FALSE;
  *pdwFlags |= AUDIOMEDIATYPE_EQUAL_FORMAT_DATA;
  if (bytes_ != otherBytes) return S_FALSE;
  *pdwFlags |= AUDIOMEDIATYPE_EQUAL_FORMAT_USER_DATA;
  return S_OK;
}

const WAVEFORMATEX* STDMETHODCALLTYPE HostMediaType::GetAudioFormat() {
  return reinterpret_cast<const WAVEFORMATEX*>(bytes_.data());
}

HRESULT STDMETHODCALLTYPE HostMediaType::GetUncompressedAudioFormat(
    UNCOMPRESSEDAUDIOFORMAT* pUncompressedAudioFormat) {
  if (pUncompressedAudioFormat == nullptr) return E_POINTER;
  WAVEFORMATEX header;
  std::memcpy(&header, bytes_.data(), kHeaderBytes);
  UNCOMPRESSEDAUDIOFORMAT out{};
  GUID sub;
  if (const GUID* subFormat = subFormatOf(bytes_, sub)) {
    WAVEFORMATEXTENSIBLE ext;
    std::memcpy(&ext, bytes_.data(), sizeof ext);
    out.guidFormatType = *subFormat;
    out.dwValidBitsPerSample = ext.Samples.wValidBitsPerSample;
    out.dwChannelMask = ext.dwChannelMask;
  } else {
    out.guidFormatType = KSDATAFORMAT_SUBTYPE_PCM;
    out.guidFormatType.Data1 = header.wFormatTag;
    out.dwValidBitsPerSample = header.wBitsPerSample;
  }
  out.dwSamplesPerFrame = header.nChannels;
  out.dwBytesPerSampleContainer = header.wBitsPerSample / 8u;
  out.fFramesPerSecond = static_cast<FLOAT>(header.nSamplesPerSec);
  *pUncompressedAudioFormat = out;
  return S_OK;
}

}  // namespace velcvx::tools
