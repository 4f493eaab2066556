// The host's media type: the exact format bytes it offers the APO, and the
// answers the APO may ask of it.
#include "tools/host/host_media_type.h"

#include <gtest/gtest.h>

#include <cstring>

namespace velcvx::tools {
namespace {

// Copies no more than the vector holds: for an 18-byte plain format the fields past the header
// stay zero.
WAVEFORMATEXTENSIBLE asExtensible(const std::vector<BYTE>& bytes) {
  WAVEFORMATEXTENSIBLE f{};
  std::memcpy(&f, bytes.data(), std::min(bytes.size(), sizeof f));
  return f;
}

TEST(HostMediaType, OffersWellFormedStereoFloat) {
  struct Case {
    DWORD rate;
    bool extensible;
  };
  for (const Case& c : {Case{48000, true}, Case{44100, false}, Case{96000, true}}) {
    SCOPED_TRACE(std::to_string(c.rate) + (c.extensible ? " extensible" : " plain"));
    const std::vector<BYTE> bytes = floatStereoFormat(c.rate, c.extensible);
    ASSERT_EQ(bytes.size(), c.extensible ? 40u : 18u);
    const WAVEFORMATEXTENSIBLE f = asExtensible(bytes);
    EXPECT_EQ(f.Format.wFormatTag, c.extensible ? WAVE_FORMAT_EXTENSIBLE : WAVE_FORMAT_IEEE_FLOAT);
    EXPECT_EQ(f.Format.nChannels, 2);
    EXPECT_EQ(f.Format.nSamplesPerSec, c.rate);
    // Two channels of 4 bytes make 8 bytes a frame, so 48000 Hz gives 384000 bytes per second.
    EXPECT_EQ(f.Format.nAvgBytesPerSec, 8 * c.rate);
    EXPECT_EQ(f.Format.nBlockAlign, 8);
    EXPECT_EQ(f.Format.wBitsPerSample, 32);
    EXPECT_EQ(f.Format.cbSize, c.extensible ? 22 : 0);
    if (c.extensible) {
      EXPECT_EQ(f.Samples.wValidBitsPerSample, 32);
      // Front left (1) and front right (2) together.
      EXPECT_EQ(f.dwChannelMask, 3u);
      EXPECT_EQ(f.SubFormat, KSDATAFORMAT_SUBTYPE_IEEE_FLOAT);
    }

    HostMediaType* type = HostMediaType::create(bytes);
    ASSERT_NE(type, nullptr);
    EXPECT_EQ(std::memcmp(type->GetAudioFormat(), bytes.data(), bytes.size()), 0);
    UNCOMPRESSEDAUDIOFORMAT u{};
    ASSERT_EQ(type->GetUncompressedAudioFormat(&u), S_OK);
    EXPECT_EQ(u.guidFormatType, KSDATAFORMAT_SUBTYPE_IEEE_FLOAT);
    EXPECT_EQ(u.dwSamplesPerFrame, 2u);
    EXPECT_EQ(u.dwBytesPerSampleContainer, 4u);
    EXPECT_EQ(u.dwValidBitsPerSample, 32u);
    EXPECT_EQ(u.fFramesPerSecond, static_cast<float>(c.rate));
    // A plain format has no field for a channel mask, so the media type has to report 0 for it.
    EXPECT_EQ(u.dwChannelMask, c.extensible ? 3u : 0u);
    // Starts as TRUE so that a call which returns S_OK without writing its answer fails the check.
    BOOL compressed = TRUE;
    EXPECT_EQ(type->IsCompressedFormat(&compressed), S_OK);
    EXPECT_FALSE(compressed);
    // The creator's reference is the only one left: none of the calls above may keep another.
    EXPECT_EQ(type->Release(), 0u);
  }
}

TEST(HostMediaType, ComparesExactly) {
  HostMediaType* a = HostMediaType::create(floatStereoFormat(48000, true));
  HostMediaType* same = HostMediaType::create(floatStereoFormat(48000, true));
  HostMediaType* otherRate = HostMediaType::create(floatStereoFormat(44100, true));
  HostMediaType* plain = HostMediaType::create(floatStereoFormat(48000, false));
  std::vector<BYTE> maskBytes = floatStereoFormat(48000, true);
  // The mask is little-endian, so this changes its low byte from 3 to 4 and leaves every other
  // byte, and the size, equal.
  maskBytes[offsetof(WAVEFORMATEXTENSIBLE, dwChannelMask)] = 4;
  HostMediaType* otherMask = HostMediaType::create(maskBytes);

  struct Case {
    const char* name;
    IAudioMediaType* other;
    HRESULT result;
    DWORD flags;
  };
  // The flags add up: 2 for equal format types, 4 for equal format data, 8 for equal user data.
  // All three give 14. The mask lies in the bytes after the header, which count as user data, so
  // changing it leaves 2 + 4 = 6. The plain format differs in its tag already and gets 0.
  const Case cases[] = {
      {"itself", a, S_OK, 14},
      {"the same format", same, S_OK, 14},
      {"another rate", otherRate, S_FALSE, AUDIOMEDIATYPE_EQUAL_FORMAT_TYPES},
      {"another channel mask", otherMask, S_FALSE, 6},
      {"not extensible", plain, S_FALSE, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // 99 is none of the expected results, so IsEqual must write the flags even when they are 0.
    DWORD flags = 99;
    EXPECT_EQ(a->IsEqual(c.other, &flags), c.result);
    EXPECT_EQ(flags, c.flags);
  }
  EXPECT_EQ(a->IsEqual(nullptr, nullptr), E_POINTER);

  void* unknown = nullptr;
  ASSERT_EQ(a->QueryInterface(IID_IUnknown, &unknown), S_OK);
  EXPECT_EQ(unknown, static_cast<IAudioMediaType*>(a));
  // A successful QueryInterface adds a reference to the one from create; the Release below gives
  // it back.
  EXPECT_EQ(a->references(), 2u);
  a->Release();
  // Starts non-null to show that a refused QueryInterface clears the caller's pointer.
  void* none = &unknown;
  EXPECT_EQ(a->QueryInterface(IID_IAudioProcessingObject, &none), E_NOINTERFACE);
  EXPECT_EQ(none, nullptr);
  // Reaching 0 here shows that neither the comparisons nor the refused query left a reference
  // behind.
  for (HostMediaType* t : {a, same, otherRate, plain, otherMask}) EXPECT_EQ(t->Release(), 0u);
}

}  // namespace
}  // namespace velcvx::tools
