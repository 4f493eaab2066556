// The host's media type in its two ways of holding a format, and without
// one.
#include "platform/host_media_type.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace velcvx::platform {
namespace {

// 16-bit PCM stereo at 44100 Hz: the plain 18-byte header.
std::vector<BYTE> pcmStereo() {
  // The derived fields agree: 2 channels of 2 bytes make a block of 4, and 44100 blocks a second
  // make 176400 bytes. cbSize stays 0, so the 18 bytes are the whole format.
  WAVEFORMATEX f{};
  f.wFormatTag = WAVE_FORMAT_PCM;
  f.nChannels = 2;
  f.nSamplesPerSec = 44100;
  f.nBlockAlign = 4;
  f.nAvgBytesPerSec = 44100 * 4;
  f.wBitsPerSample = 16;
  std::vector<BYTE> bytes(sizeof f);
  std::memcpy(bytes.data(), &f, sizeof f);
  return bytes;
}

TEST(HostMediaTypeTest, AViewShowsTheCallersBytesAndIsNotDeletedByRelease) {
  const std::vector<BYTE> bytes = pcmStereo();
  {
    HostMediaType view(bytes.data(), bytes.size());
    EXPECT_EQ(reinterpret_cast<const BYTE*>(view.GetAudioFormat()), bytes.data());  // no copy
    EXPECT_EQ(view.AddRef(), 2u);
    EXPECT_EQ(view.Release(), 1u);
    EXPECT_EQ(view.Release(), 0u);  // only counts: the object is the caller's
    EXPECT_EQ(view.references(), 0u);
    UNCOMPRESSEDAUDIOFORMAT u{};
    ASSERT_EQ(view.GetUncompressedAudioFormat(&u), S_OK);  // still usable
    EXPECT_EQ(u.dwSamplesPerFrame, 2u);
    EXPECT_EQ(u.dwBytesPerSampleContainer, 2u);
    EXPECT_EQ(u.fFramesPerSecond, 44100.0f);
  }

  HostMediaType* copy = HostMediaType::create(bytes);
  ASSERT_NE(copy, nullptr);
  // A different address with equal content: the object has its own copy.
  EXPECT_NE(reinterpret_cast<const BYTE*>(copy->GetAudioFormat()), bytes.data());
  EXPECT_EQ(std::memcmp(copy->GetAudioFormat(), bytes.data(), bytes.size()), 0);
  HostMediaType view(bytes.data(), bytes.size());
  DWORD flags = 0;
  // Asked both ways round, since each object reads its own bytes directly and the other's through
  // GetAudioFormat. S_OK requires all three levels of equality.
  EXPECT_EQ(copy->IsEqual(&view, &flags), S_OK);
  EXPECT_EQ(view.IsEqual(copy, &flags), S_OK);
  EXPECT_EQ(copy->Release(), 0u);  // deletes itself (AddressSanitizer sees a leak otherwise)
  // One byte short of the header.
  EXPECT_EQ(HostMediaType::create(std::vector<BYTE>(17)), nullptr);
}

TEST(HostMediaTypeTest, WithoutAFormatOnlyGetAudioFormatAnswers) {
  // The size is deliberately 18: a null pointer has to win over it.
  HostMediaType none(nullptr, 18);
  EXPECT_EQ(none.GetAudioFormat(), nullptr);
  BOOL compressed = TRUE;
  EXPECT_EQ(none.IsCompressedFormat(&compressed), E_FAIL);
  UNCOMPRESSEDAUDIOFORMAT u{};
  EXPECT_EQ(none.GetUncompressedAudioFormat(&u), E_FAIL);
  const std::vector<BYTE> bytes = pcmStereo();
  HostMediaType some(bytes.data(), bytes.size());
  // Preset so that the 0 below shows IsEqual clears the flags before it fails.
  DWORD flags = 7;
  EXPECT_EQ(none.IsEqual(&some, &flags), E_FAIL);
  EXPECT_EQ(flags, 0u);
  // A missing format in the argument is a difference, not an error; in the object asked it is
  // E_FAIL.
  EXPECT_EQ(some.IsEqual(&none, &flags), S_FALSE);
  EXPECT_EQ(flags, 0u);
  // Null arguments are checked before the missing format, hence not E_FAIL.
  EXPECT_EQ(none.IsEqual(nullptr, &flags), E_POINTER);
}

}  // namespace
}  // namespace velcvx::platform
