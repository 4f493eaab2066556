// AudioMediaType: the module's IAudioMediaType, a reference-counted object
// that owns a validated byte copy of a wave format, describes it as an
// UNCOMPRESSEDAUDIOFORMAT and compares it with another media type.
//
// Immutable after creation except for the reference count, which changes
// with interlocked operations: usable from any thread.
#pragma once

#include "platform/apo_model.h"

namespace velcvx::apo {

// Builds a new AudioMediaType holding a copy of `format` (or no format when
// `format` is null) and stores it, with one reference, at *ppOut.
//   ppOut null                                        -> E_INVALIDARG;
//   *ppOut is set to null first;
//   `size` below 18, 18 + cbSize above `size`, or a format failing
//   isValidWaveFormat                                 -> E_INVALIDARG;
//   allocation failure                                -> E_OUTOFMEMORY.
// The copy is 18 bytes for PCM (its cbSize then reads 0), otherwise
// 18 + cbSize; no byte of `format` beyond that, nor beyond `size`, is read.
// A non-zero `framesPerSecondOverride` replaces the frame rate that
// GetUncompressedAudioFormat reports.
HRESULT createAudioMediaType(const WAVEFORMATEX* format, UINT32 size, IAudioMediaType** ppOut,
                             FLOAT framesPerSecondOverride) noexcept;

class AudioMediaType final : public IAudioMediaType {
 public:
  AudioMediaType(const AudioMediaType&) = delete;
  AudioMediaType& operator=(const AudioMediaType&) = delete;

  // IUnknown. A null out pointer: E_INVALIDARG. IAudioMediaType and IUnknown
  // give this object with one reference added; others E_NOINTERFACE.
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppvObject) override;
  ULONG STDMETHODCALLTYPE AddRef() override;
  ULONG STDMETHODCALLTYPE Release() override;

  // Whether the format is compressed: false for no format, tag 0, PCM, IEEE
  // float and an extensible PCM or IEEE float subformat; true otherwise.
  // Null argument: E_INVALIDARG.
  HRESULT STDMETHODCALLTYPE IsCompressedFormat(BOOL* pfCompressed) override;

  // Compares this object's format (A) with the other's (B), zero fields of
  // either header acting as wildcards, and reports in *pdwFlags how far they
  // agree: AUDIOMEDIATYPE_EQUAL_FORMAT_TYPES (tags, extensible subformat and
  // cbSize), _DATA (the 18-byte headers) and _USER_DATA (the bytes after the
  // header). S_OK when all three hold, S_FALSE otherwise; either argument
  // null: E_INVALIDARG.
  HRESULT STDMETHODCALLTYPE IsEqual(IAudioMediaType* pIAudioType, DWORD* pdwFlags) override;

  // The stored format itself (no copy, no reference; valid while this object
  // lives), or null.
  const WAVEFORMATEX* STDMETHODCALLTYPE GetAudioFormat() override;

  // Describes the format. Null argument or no format: E_POINTER.
  HRESULT STDMETHODCALLTYPE GetUncompressedAudioFormat(
      UNCOMPRESSEDAUDIOFORMAT* pUncompressedAudioFormat) override;

 private:
  friend HRESULT createAudioMediaType(const WAVEFORMATEX*, UINT32, IAudioMediaType**,
                                      FLOAT) noexcept;

  AudioMediaType() noexcept = default;
  // After the interface's slots; the last Release runs it.
  virtual ~AudioMediaType();

  LONG refCount = 0;
  BOOL isCompressed = FALSE;
  BYTE* format = nullptr;  // owned; 18 + cbSize bytes (18 for PCM)
  FLOAT framesPerSecondOverride = 0.0f;
};

}  // namespace velcvx::apo
