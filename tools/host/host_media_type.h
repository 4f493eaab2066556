// The host's own IAudioMediaType: how this host describes a stream format to
// the APO it drives, in format queries and connection descriptors, as the
// audio engine does with its media types.
//
// Immutable after creation except for the reference count (atomic), so it
// may be handed to any thread.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "platform/apo_model.h"

namespace velcvx::tools {

// Interleaved stereo 32-bit float at `sampleRate`: a WAVEFORMATEXTENSIBLE
// with the IEEE float subformat, front left and right, or (extensible false)
// the plain WAVEFORMATEX with the IEEE float tag. The bytes are the format
// exactly: 40 or 18 of them.
std::vector<BYTE> floatStereoFormat(DWORD sampleRate, bool extensible);

// A short description for messages: "48000 Hz, 2 ch, 32-bit float
// (extensible)"; "(none)" for null.
std::string describeFormat(const WAVEFORMATEX* format);

class HostMediaType final : public IAudioMediaType {
 public:
  // A new media type holding a copy of the format bytes (18 + cbSize of
  // them), with one reference for the caller; null for fewer than 18 bytes.
  static HostMediaType* create(const std::vector<BYTE>& format);

  HostMediaType(const HostMediaType&) = delete;
  HostMediaType& operator=(const HostMediaType&) = delete;

  // IUnknown and IAudioMediaType give this object; null out pointer:
  // E_POINTER.
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppvObject) override;
  ULONG STDMETHODCALLTYPE AddRef() override;
  ULONG STDMETHODCALLTYPE Release() override;

  // Uncompressed for PCM and IEEE float, plain or as extensible subformat.
  HRESULT STDMETHODCALLTYPE IsCompressedFormat(BOOL* pfCompressed) override;
  // Exact comparison, without wildcards: TYPES when the tags (and for
  // extensible formats the subformats) agree, DATA when the 18-byte headers
  // are equal too, USER_DATA when the bytes after them are also equal. S_OK
  // when all three hold, S_FALSE otherwise; null arguments: E_POINTER.
  HRESULT STDMETHODCALLTYPE IsEqual(IAudioMediaType* pIAudioType, DWORD* pdwFlags) override;
  const WAVEFORMATEX* STDMETHODCALLTYPE GetAudioFormat() override;
  HRESULT STDMETHODCALLTYPE GetUncompressedAudioFormat(
      UNCOMPRESSEDAUDIOFORMAT* pUncompressedAudioFormat) override;

  // The current reference count (for tests: the APO must give back every
  // reference it takes).
  ULONG references() const { return references_.load(); }

 private:
  explicit HostMediaType(const std::vector<BYTE>& format) : bytes_(format) {}
  ~HostMediaType() = default;

  std::atomic<ULONG> references_{1};
  std::vector<BYTE> bytes_;
};

}  // namespace velcvx::tools
