// Test-only helpers for the APO tests: wave formats built as exact byte
// strings, a guarded allocation that ends where a format ends, and the media
// type a host hands to the object.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/apo_model.h"
#include "platform/host_media_type.h"
#include "platform/testing/os_test_support.h"

namespace velcvx::apo::testing {

// A wave format as the bytes a caller passes: exactly 18 + cbSize bytes.
using FormatBytes = std::vector<uint8_t>;

// Plain WAVEFORMATEX with the given tag; nBlockAlign and nAvgBytesPerSec
// follow from channels, bits and rate unless overridden afterwards.
FormatBytes plainFormat(WORD tag, WORD channels, DWORD rate, WORD bits);
inline FormatBytes floatFormat(DWORD rate = 48000, WORD channels = 2, WORD bits = 32) {
  return plainFormat(WAVE_FORMAT_IEEE_FLOAT, channels, rate, bits);
}
inline FormatBytes pcmFormat(DWORD rate = 48000, WORD channels = 2, WORD bits = 16) {
  return plainFormat(WAVE_FORMAT_PCM, channels, rate, bits);
}

// WAVEFORMATEXTENSIBLE (40 bytes, cbSize 22).
FormatBytes extensibleFormat(const GUID& subFormat, DWORD rate = 48000, WORD channels = 2,
                             WORD bits = 32, WORD validBits = 32, DWORD channelMask = 3);

// Field access on format bytes (the structures are packed; these copy).
WAVEFORMATEX header(const FormatBytes& bytes);
void setHeader(FormatBytes& bytes, const WAVEFORMATEX& header);
// Sets cbSize and resizes the bytes to 18 + cbSize (new bytes are zero).
void setExtraSize(FormatBytes& bytes, WORD cbSize);

// Bytes that end exactly at an inaccessible page: reading one byte past the
// end faults, in every build (AddressSanitizer or not). Movable, not
// copyable.
class GuardedBytes {
 public:
  explicit GuardedBytes(const std::vector<uint8_t>& bytes);
  GuardedBytes(GuardedBytes&& other) noexcept;
  GuardedBytes& operator=(GuardedBytes&&) = delete;
  GuardedBytes(const GuardedBytes&) = delete;
  GuardedBytes& operator=(const GuardedBytes&) = delete;
  ~GuardedBytes();

  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  const WAVEFORMATEX* format() const { return reinterpret_cast<const WAVEFORMATEX*>(data_); }

 private:
  std::unique_ptr<velcvx::platform::os_test::GuardedPages> pages_;
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

// The IAudioMediaType a host passes in (the platform's host media type):
// its format sits in guarded memory of exactly the format's length (or there
// is no format), and it counts its references so tests can see that the
// object does not keep or leak them. Starts with one reference, owned by the
// test.
class GuardedFormat {
 protected:
  explicit GuardedFormat(const FormatBytes& bytes) : bytes_(std::make_unique<GuardedBytes>(bytes)) {}
  GuardedFormat() = default;
  const BYTE* formatData() const { return bytes_ == nullptr ? nullptr : bytes_->data(); }
  size_t formatSize() const { return bytes_ == nullptr ? 0 : bytes_->size(); }

 private:
  std::unique_ptr<GuardedBytes> bytes_;
};

class HostMediaType final : private GuardedFormat, public velcvx::platform::HostMediaType {
 public:
  explicit HostMediaType(const FormatBytes& bytes)
      : GuardedFormat(bytes), platform::HostMediaType(formatData(), formatSize()) {}
  HostMediaType() : platform::HostMediaType(nullptr, 0) {}  // no format: GetAudioFormat returns null

  LONG references() const { return static_cast<LONG>(platform::HostMediaType::references()); }
};

// Owns one reference to a COM interface and releases it.
template <class T>
class ComPtr {
 public:
  ComPtr() = default;
  explicit ComPtr(T* p) : p_(p) {}  // adopts the reference
  ComPtr(const ComPtr&) = delete;
  ComPtr& operator=(const ComPtr&) = delete;
  ComPtr(ComPtr&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  ComPtr& operator=(ComPtr&& o) noexcept {
    if (this != &o) {
      reset();
      p_ = o.p_;
      o.p_ = nullptr;
    }
    return *this;
  }
  ~ComPtr() { reset(); }

  void reset() {
    if (p_ != nullptr) p_->Release();
    p_ = nullptr;
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // For out parameters: releases what is held and hands out the slot.
  T** put() {
    reset();
    return &p_;
  }
  void** putVoid() { return reinterpret_cast<void**>(put()); }
  T* detach() {
    T* p = p_;
    p_ = nullptr;
    return p;
  }

 private:
  T* p_ = nullptr;
};

// The bytes of a media type's format: 18 for PCM, else 18 + cbSize.
FormatBytes formatBytesOf(IAudioMediaType* mediaType);

}  // namespace velcvx::apo::testing
