// The host's side of IAudioMediaType: how a host (the audio engine, or ours
// that drives an APO on Linux and in tests) describes a stream format to the
// APO it drives, in format queries and connection descriptors. The APO's own
// media types are apo/audio_media_type.h; this one belongs to the caller.
//
// Two ways to hold the format: create() copies it into a heap object that
// deletes itself at its last Release; the constructor looks at bytes the
// caller keeps alive and unchanged (a test puts them in guarded memory so
// that an overread faults), and the caller owns that object. The reference
// count is atomic and otherwise the object does not change, so it may be
// handed to any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <vector>

#include "platform/apo_model.h"

namespace velcvx::platform {

class HostMediaType : public IAudioMediaType {
 public:
  // A new media type holding a copy of the format bytes (18 + cbSize of
  // them), with one reference for the caller; null for fewer than 18 bytes.
  static HostMediaType* create(const std::vector<BYTE>& format);

  // A media type over `size` bytes at `format`, or with no format (null):
  // GetAudioFormat returns null and the other questions fail with E_FAIL.
  // One reference, which only counts: the caller owns the object.
  HostMediaType(const BYTE* format, std::size_t size);
  virtual ~HostMediaType();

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
  explicit HostMediaType(const std::vector<BYTE>& format);

  std::atomic<ULONG> references_{1};
  std::vector<BYTE> copy_;       // the format, for create()'s objects
  const BYTE* bytes_ = nullptr;  // the format, 18 + cbSize bytes; null: none
  std::size_t size_ = 0;
  bool deletesItself_ = false;
};

}  // namespace velcvx::platform
