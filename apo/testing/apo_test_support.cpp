/*
 * Builds wave formats as byte vectors, lets tests edit the header inside them, and copies bytes to
 * the very end of guarded pages. Headers go in and out through memcpy, so a vector needs no
 * alignment for the structure, and a changed copy takes effect only once setHeader writes it back.
 * A media type's format can also be turned back into bytes.
 */
#include "apo/testing/apo_test_support.h"

#include <cstring>
#include <new>
#include <stdexcept>

namespace velcvx::apo::testing {

FormatBytes plainFormat(WORD tag, WORD channels, DWORD rate, WORD bits) {
  WAVEFORMATEX f{};
  f.wFormatTag = tag;
  f.nChannels = channels;
  f.nSamplesPerSec = rate;
  // One frame's size, from which the byte rate follows: 2 channels of 16 bits give 4 bytes, and at
  // 48000 Hz 192000 bytes a second.
  f.nBlockAlign = static_cast<WORD>(channels * bits / 8);
  f.nAvgBytesPerSec = rate * f.nBlockAlign;
  f.wBitsPerSample = bits;
  f.cbSize = 0;
  FormatBytes bytes(sizeof f);
  std::memcpy(bytes.data(), &f, sizeof f);
  return bytes;
}

FormatBytes extensibleFormat(const GUID& subFormat, DWORD rate, WORD channels, WORD bits,
                             WORD validBits, DWORD channelMask) {
  WAVEFORMATEXTENSIBLE f{};
  f.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
  f.Format.nChannels = channels;
  f.Format.nSamplesPerSec = rate;
  f.Format.nBlockAlign = static_cast<WORD>(channels * bits / 8);
  f.Format.nAvgBytesPerSec = rate * f.Format.nBlockAlign;
  f.Format.wBitsPerSample = bits;
  f.Format.cbSize = 22;
  f.Samples.wValidBitsPerSample = validBits;
  f.dwChannelMask = channelMask;
  f.SubFormat = subFormat;
  FormatBytes bytes(sizeof f);
  std::memcpy(bytes.data(), &f, sizeof f);
  return bytes;
}

WAVEFORMATEX header(const FormatBytes& bytes) {
  if (bytes.size() < sizeof(WAVEFORMATEX)) throw std::logic_error("format shorter than 18 bytes");
  WAVEFORMATEX h;
  std::memcpy(&h, bytes.data(), sizeof h);
  return h;
}

void setHeader(FormatBytes& bytes, const WAVEFORMATEX& h) {
  if (bytes.size() < sizeof h) bytes.resize(sizeof h);
  std::memcpy(bytes.data(), &h, sizeof h);
}

void setExtraSize(FormatBytes& bytes, WORD cbSize) {
  // Throws for fewer than 18 bytes. The resize below also cuts: going from cbSize 22 to 0 shortens
  // 40 bytes to 18.
  WAVEFORMATEX h = header(bytes);
  h.cbSize = cbSize;
  bytes.resize(sizeof h + cbSize, 0);
  setHeader(bytes, h);
}

GuardedBytes::GuardedBytes(const std::vector<uint8_t>& bytes)
    : pages_(std::make_unique<velcvx::platform::os_test::GuardedPages>(bytes.size())),
      size_(bytes.size()) {
  if (pages_->end() == nullptr) throw std::bad_alloc();
  // Counts back from the end of the pages, so the last byte copied is the last one before end().
  // With no bytes, data_ is end() itself and not null.
  auto* start = pages_->end() - bytes.size();
  if (!bytes.empty()) std::memcpy(start, bytes.data(), bytes.size());
  data_ = start;
}

GuardedBytes::GuardedBytes(GuardedBytes&& other) noexcept
    : pages_(std::move(other.pages_)), data_(other.data_), size_(other.size_) {
  other.data_ = nullptr;
}

GuardedBytes::~GuardedBytes() = default;

FormatBytes formatBytesOf(IAudioMediaType* mediaType) {
  const WAVEFORMATEX* f = mediaType->GetAudioFormat();
  if (f == nullptr) return {};
  WAVEFORMATEX h;
  std::memcpy(&h, f, sizeof h);
  const size_t length = h.wFormatTag == WAVE_FORMAT_PCM ? sizeof h : sizeof h + h.cbSize;
  FormatBytes bytes(length);
  std::memcpy(bytes.data(), f, length);
  return bytes;
}

}  // namespace velcvx::apo::testing
