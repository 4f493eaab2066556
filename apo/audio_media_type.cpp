/*
 * Wraps a wave format in a reference-counted media type object. Creation checks the caller's
 * bytes, copies them into a buffer the object owns, and settles the compressed flag from that
 * copy. The query methods then work from the stored copy alone, so the caller's memory is not
 * needed after creation. Comparison works on local header copies, which lets it blank wildcard
 * fields without touching either object. An object may hold no format, and the methods that need
 * one test for null.
 */
#include "apo/audio_media_type.h"

#include <cstring>
#include <new>

#include "apo/format_negotiation.h"
#include "apo/wave_format.h"

namespace velcvx::apo {

namespace {

// The compression rule: tags 0, PCM and IEEE float are uncompressed, and so is
// an extensible format with the PCM or IEEE float subformat; everything else
// is compressed. `format` is a validated copy, so a 0xFFFE tag comes with
// its extension.
bool isCompressedWaveFormat(const WAVEFORMATEX* format) noexcept {
  const WAVEFORMATEX header = readWaveHeader(format);
  switch (header.wFormatTag) {
    case 0:
    case WAVE_FORMAT_PCM:
    case WAVE_FORMAT_IEEE_FLOAT:
      return false;
    case WAVE_FORMAT_EXTENSIBLE: {
      // Keeps the subformat read below from going past a header too short to carry one.
      if (!holdsExtension(header)) return true;
      const GUID subFormat = readSubFormat(format);
      return subFormat != KSDATAFORMAT_SUBTYPE_PCM && subFormat != KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;
    }
    default:
      return true;
  }
}

// A zero field on the `from` side makes the fields derived from it wildcards
// on the `onto` side.
void applyWildcards(const WAVEFORMATEX& from, WAVEFORMATEX& onto) noexcept {
  if (from.nChannels == 0) {
    onto.nChannels = 0;
    onto.nAvgBytesPerSec = 0;
    onto.nBlockAlign = 0;
  }
  // With rate 0 on one side and 48000 on the other, the rate and the average byte rate derived
  // from it both become 0, so neither can cause a mismatch.
  if (from.nSamplesPerSec == 0) {
    onto.nSamplesPerSec = 0;
    onto.nAvgBytesPerSec = 0;
  }
  if (from.wBitsPerSample == 0) {
    onto.nBlockAlign = 0;
    onto.wBitsPerSample = 0;
  }
  if (from.wFormatTag == 0) onto.wFormatTag = 0;
}

}  // namespace

HRESULT createAudioMediaType(const WAVEFORMATEX* format, UINT32 size, IAudioMediaType** ppOut,
                             FLOAT framesPerSecondOverride) noexcept {
  if (ppOut == nullptr) return E_INVALIDARG;
  *ppOut = nullptr;
  // The count starts at 0, so the failure paths below delete the object directly instead of
  // calling Release.
  auto* object = new (std::nothrow) AudioMediaType();
  if (object == nullptr) return E_OUTOFMEMORY;
  if (format != nullptr) {
    // The size is checked before anything past it is read.
    if (size < kWaveFormatHeaderBytes) {
      delete object;
      return E_INVALIDARG;
    }
    const WAVEFORMATEX header = readWaveHeader(format);
    // The size test comes first, so validation sees only formats whose declared extra bytes fit:
    // cbSize 22 needs a size of at least 40.
    if (kWaveFormatHeaderBytes + header.cbSize > size || !isValidWaveFormat(format)) {
      delete object;
      return E_INVALIDARG;
    }
    const UINT32 length = waveFormatLength(header);
    auto* copy = new (std::nothrow) BYTE[length];
    if (copy == nullptr) {
      delete object;
      return E_OUTOFMEMORY;
    }
    std::memcpy(copy, format, length);
    // A PCM copy is only 18 bytes long, so a cbSize left over from the caller would send later
    // readers past its end.
    if (header.wFormatTag == WAVE_FORMAT_PCM) {
      const WORD noExtraBytes = 0;
      std::memcpy(copy + offsetof(WAVEFORMATEX, cbSize), &noExtraBytes, sizeof noExtraBytes);
    }
    // From here the destructor frees the copy, so the failure path after QueryInterface needs no
    // separate delete[].
    object->format = copy;
    object->isCompressed = isCompressedWaveFormat(object->GetAudioFormat()) ? TRUE : FALSE;
  }
  object->framesPerSecondOverride = framesPerSecondOverride;
  // This raises the count from 0 to 1, the one reference the caller receives.
  const HRESULT hr = object->QueryInterface(IID_IAudioMediaType, reinterpret_cast<void**>(ppOut));
  if (FAILED(hr)) {
    delete object;
    *ppOut = nullptr;
  }
  return hr;
}

AudioMediaType::~AudioMediaType() { delete[] format; }

HRESULT STDMETHODCALLTYPE AudioMediaType::QueryInterface(REFIID riid, void** ppvObject) {
  if (ppvObject == nullptr) return E_INVALIDARG;
  *ppvObject = nullptr;
  if (IsEqualIID(riid, IID_IAudioMediaType) || IsEqualIID(riid, IID_IUnknown)) {
    *ppvObject = static_cast<IAudioMediaType*>(this);
    AddRef();
    return S_OK;
  }
  return E_NOINTERFACE;
}

ULONG STDMETHODCALLTYPE AudioMediaType::AddRef() {
  return static_cast<ULONG>(InterlockedIncrement(&refCount));
}

ULONG STDMETHODCALLTYPE AudioMediaType::Release() {
  // The decremented value is kept in a local because the object may be gone by the time it is
  // returned.
  const LONG count = InterlockedDecrement(&refCount);
  if (count == 0) delete this;
  return static_cast<ULONG>(count);
}

HRESULT STDMETHODCALLTYPE AudioMediaType::IsCompressedFormat(BOOL* pfCompressed) {
  if (pfCompressed == nullptr) return E_INVALIDARG;
  *pfCompressed = isCompressed;
  return S_OK;
}

const WAVEFORMATEX* STDMETHODCALLTYPE AudioMediaType::GetAudioFormat() {
  return reinterpret_cast<const WAVEFORMATEX*>(format);
}

HRESULT STDMETHODCALLTYPE AudioMediaType::IsEqual(IAudioMediaType* pIAudioType, DWORD* pdwFlags) {
  constexpr DWORD kAllEqual = AUDIOMEDIATYPE_EQUAL_FORMAT_TYPES | AUDIOMEDIATYPE_EQUAL_FORMAT_DATA |
                              AUDIOMEDIATYPE_EQUAL_FORMAT_USER_DATA;
  if (pIAudioType == nullptr || pdwFlags == nullptr) return E_INVALIDARG;
  *pdwFlags = 0;
  if (pIAudioType == static_cast<IAudioMediaType*>(this)) {
    *pdwFlags = kAllEqual;
    return S_OK;
  }
  const WAVEFORMATEX* a = GetAudioFormat();
  const WAVEFORMATEX* b = pIAudioType->GetAudioFormat();
  // Two objects without a format are fully equal; if just one lacks it, the flags stay 0.
  if (b == nullptr) {
    if (a != nullptr) return S_FALSE;
    *pdwFlags = kAllEqual;
    return S_OK;
  }
  if (a == nullptr) return S_FALSE;

  const WAVEFORMATEX ownA = readWaveHeader(a);
  const WAVEFORMATEX ownB = readWaveHeader(b);
  // Wildcards: this side's zero fields clear the derived fields of B's copy;
  // then B's copy, as that left it, clears the fields of A's copy.
  WAVEFORMATEX copyA = ownA;
  WAVEFORMATEX copyB = ownB;
  applyWildcards(copyA, copyB);
  // The second pass must use B's copy after the first, so that A's own zeros come back to clear
  // A's derived fields. If A has rate 0 but a non-zero byte rate, B's rate is cleared first, and
  // that zero then clears A's byte rate.
  applyWildcards(copyB, copyA);
  if (copyA.wFormatTag == WAVE_FORMAT_PCM) copyA.cbSize = 0;
  if (copyB.wFormatTag == WAVE_FORMAT_PCM) copyB.cbSize = 0;

  if (copyA.wFormatTag != copyB.wFormatTag) return S_FALSE;
  // Tests the original tag, since a wildcard may have set the copy's tag to 0.
  if (ownA.wFormatTag == WAVE_FORMAT_EXTENSIBLE) {
    // B's subformat is read only when B holds one.
    if (!holdsExtension(ownA) || !holdsExtension(ownB)) return S_FALSE;
    if (readSubFormat(a) != readSubFormat(b)) return S_FALSE;
  }
  if (copyA.cbSize != copyB.cbSize) return S_FALSE;
  *pdwFlags |= AUDIOMEDIATYPE_EQUAL_FORMAT_TYPES;

  // Flags build up stage by stage, so S_FALSE can carry some of them: float formats differing only
  // in 44100 against 48000 Hz stop here with the types flag set.
  if (std::memcmp(&copyA, &copyB, sizeof copyA) != 0) return S_FALSE;
  *pdwFlags |= AUDIOMEDIATYPE_EQUAL_FORMAT_DATA;

  const UINT32 lengthA = waveFormatLength(ownA);
  const UINT32 lengthB = waveFormatLength(ownB);
  // Equal lengths are required before the comparison below, which reads lengthA bytes from both
  // formats. At length 18 it compares zero bytes and succeeds.
  if (lengthA != lengthB) return S_FALSE;
  const auto* extraA = reinterpret_cast<const BYTE*>(a) + kWaveFormatHeaderBytes;
  const auto* extraB = reinterpret_cast<const BYTE*>(b) + kWaveFormatHeaderBytes;
  if (std::memcmp(extraA, extraB, lengthA - kWaveFormatHeaderBytes) != 0) return S_FALSE;
  *pdwFlags |= AUDIOMEDIATYPE_EQUAL_FORMAT_USER_DATA;
  return S_OK;
}

HRESULT STDMETHODCALLTYPE AudioMediaType::GetUncompressedAudioFormat(
    UNCOMPRESSEDAUDIOFORMAT* pUncompressedAudioFormat) {
  if (pUncompressedAudioFormat == nullptr || format == nullptr) return E_POINTER;
  const WAVEFORMATEX* stored = GetAudioFormat();
  const WAVEFORMATEX header = readWaveHeader(stored);
  UNCOMPRESSEDAUDIOFORMAT& out = *pUncompressedAudioFormat;
  out.dwSamplesPerFrame = header.nChannels;
  out.dwBytesPerSampleContainer = header.wBitsPerSample / 8u;
  out.fFramesPerSecond = static_cast<FLOAT>(header.nSamplesPerSec);
  // An extensible format can have fewer valid bits than its container: 24 valid bits in a 32-bit
  // container give 4 container bytes and 24 valid bits. Other formats use the container width for
  // both.
  if (holdsExtension(header)) {
    out.guidFormatType = readSubFormat(stored);
    out.dwValidBitsPerSample = readValidBits(stored);
    out.dwChannelMask = readChannelMask(stored);
  } else {
    out.guidFormatType = subFormatForTag(header.wFormatTag);
    out.dwValidBitsPerSample = header.wBitsPerSample;
    out.dwChannelMask = 0;
  }
  // Applied last so that it wins over the header's rate; 0 means no override.
  if (framesPerSecondOverride != 0.0f) out.fFramesPerSecond = framesPerSecondOverride;
  return S_OK;
}

}  // namespace velcvx::apo
