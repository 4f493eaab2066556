// AudioMediaType: creation and its refusals, the interface, the compression
// rule, the uncompressed description and the equality rules. Callers'
// formats sit in guarded memory of exactly the bytes they hold.
#include "apo/audio_media_type.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "apo/testing/apo_test_support.h"
#include "apo/format_negotiation.h"

namespace velcvx::apo {
namespace {

using testing::ComPtr;
using testing::extensibleFormat;
using testing::floatFormat;
using testing::FormatBytes;
using testing::GuardedBytes;
using testing::HostMediaType;
using testing::pcmFormat;

// The sum of 2, 4 and 8. The equality table shows the bits going missing separately: a differing
// sample rate leaves 2, a differing channel mask leaves 6, and differing subformats leave 0.
constexpr DWORD kAllEqual = 14;

// A media type made by createAudioMediaType from guarded bytes; `size`
// defaults to the bytes' length.
ComPtr<IAudioMediaType> makeMediaType(const FormatBytes& bytes, FLOAT fpsOverride = 0.0f) {
  // The guarded bytes go away when this helper returns while the media type lives on, so the tests
  // built on it also depend on the object holding its own copy of the format.
  const GuardedBytes guarded(bytes);
  ComPtr<IAudioMediaType> out;
  const HRESULT hr =
      createAudioMediaType(guarded.format(), static_cast<UINT32>(bytes.size()), out.put(), fpsOverride);
  EXPECT_EQ(hr, S_OK);
  return out;
}

FormatBytes defaultFormatBytes() {
  const auto* p = reinterpret_cast<const uint8_t*>(&defaultFormat);
  return FormatBytes(p, p + sizeof defaultFormat);
}

// Works on its own copy of the bytes, so the caller's format stays as it was. Only the header is
// rewritten: a cbSize raised here announces bytes the vector does not hold, which the PCM cases
// rely on.
FormatBytes changed(FormatBytes bytes, void (*change)(WAVEFORMATEX&)) {
  WAVEFORMATEX h = testing::header(bytes);
  change(h);
  testing::setHeader(bytes, h);
  return bytes;
}

TEST(CreateAudioMediaType, RefusesWithoutReturningAnObject) {
  struct Case {
    const char* name;
    FormatBytes format;
    UINT32 size;
    HRESULT hr;
  };
  // Stereo 32-bit float at 48000 Hz has 8 * 48000 = 384000 bytes per second. The 5 % tolerance is
  // 19200, so 403200 is the last value let through and 407040 lies beyond it.
  FormatBytes avgPlus6 = changed(floatFormat(), [](WAVEFORMATEX& h) { h.nAvgBytesPerSec = 407040; });
  FormatBytes avgPlus5 = changed(floatFormat(), [](WAVEFORMATEX& h) { h.nAvgBytesPerSec = 403200; });
  FormatBytes ext21 = extensibleFormat(KSDATAFORMAT_SUBTYPE_IEEE_FLOAT);
  testing::setExtraSize(ext21, 21);
  // The case with size 40 for a plain float format holds only 18 guarded bytes: the length copied
  // must follow the header, since going by the larger size would run into the guard.
  const std::vector<Case> cases = {
      {"float 48000", floatFormat(), 18, S_OK},
      {"float, size larger than the format", floatFormat(), 40, S_OK},
      {"float byte rate +5 %", avgPlus5, 18, S_OK},
      {"float byte rate +6 %", avgPlus6, 18, E_INVALIDARG},
      {"float nBlockAlign 4", changed(floatFormat(), [](WAVEFORMATEX& h) { h.nBlockAlign = 4; }), 18,
       E_INVALIDARG},
      {"extensible, size one short", extensibleFormat(KSDATAFORMAT_SUBTYPE_IEEE_FLOAT), 39,
       E_INVALIDARG},
      {"extensible 32 of 32", extensibleFormat(KSDATAFORMAT_SUBTYPE_IEEE_FLOAT), 40, S_OK},
      {"extensible cbSize 21", ext21, 39, E_INVALIDARG},
      // Shorter than a header: nothing of it may be read (guarded at 10 bytes).
      {"10 bytes", FormatBytes(10, 0), 10, E_INVALIDARG},
      {"size 0", FormatBytes(18, 0), 0, E_INVALIDARG},
      {"PCM, size 17", pcmFormat(), 17, E_INVALIDARG},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const GuardedBytes guarded(c.format);
    // A refusal has to overwrite this marker with null; leaving it would hand the caller a pointer
    // to something that is no media type.
    IAudioMediaType* out = reinterpret_cast<IAudioMediaType*>(&out);  // any non-null value
    EXPECT_EQ(createAudioMediaType(guarded.format(), c.size, &out, 0.0f), c.hr);
    if (FAILED(c.hr)) {
      EXPECT_EQ(out, nullptr);
    } else {
      ASSERT_NE(out, nullptr);
      out->Release();
    }
  }
  EXPECT_EQ(createAudioMediaType(nullptr, 0, nullptr, 0.0f), E_INVALIDARG);
}

TEST(CreateAudioMediaType, PcmKeepsEighteenBytesAndReportsCbSizeZero) {
  // A PCM format saying cbSize 4 while only its 18 header bytes exist: the
  // four bytes are never read (the guard would fault).
  FormatBytes pcm = pcmFormat();
  WAVEFORMATEX h = testing::header(pcm);
  h.cbSize = 4;
  testing::setHeader(pcm, h);
  ASSERT_EQ(pcm.size(), 18u);
  const GuardedBytes guarded(pcm);
  ComPtr<IAudioMediaType> mediaType;
  // 22 is 18 + 4, just what the header announces, so the size gives no reason to refuse and only
  // the PCM rule keeps the copy to 18 bytes.
  ASSERT_EQ(createAudioMediaType(guarded.format(), 22, mediaType.put(), 0.0f), S_OK);
  const WAVEFORMATEX stored = testing::header(testing::formatBytesOf(mediaType.get()));
  // The stored cbSize must be 0 because the copy has nothing behind its header; a reader going by
  // 18 + cbSize would otherwise run 4 bytes past it.
  EXPECT_EQ(stored.cbSize, 0);
  EXPECT_EQ(stored.wFormatTag, WAVE_FORMAT_PCM);
  EXPECT_EQ(stored.nSamplesPerSec, 48000u);
  EXPECT_NE(mediaType->GetAudioFormat(), guarded.format());
}

TEST(CreateAudioMediaType, CopiesTheExtensionBytes) {
  FormatBytes ext = extensibleFormat(KSDATAFORMAT_SUBTYPE_IEEE_FLOAT, 44100, 2, 32, 32, 3);
  testing::setExtraSize(ext, 26);  // four bytes of further format data
  // With cbSize 26 the format is 44 bytes long. Marking the first and the last byte behind the
  // 40-byte structure makes the comparison fail for a copy that stops at 40 or loses its end.
  ext[40] = 0xA1;
  ext[43] = 0x5C;
  ComPtr<IAudioMediaType> mediaType = makeMediaType(ext);
  ASSERT_TRUE(mediaType);
  EXPECT_EQ(testing::formatBytesOf(mediaType.get()), ext);
}

TEST(CreateAudioMediaType, WithoutFormat) {
  ComPtr<IAudioMediaType> mediaType;
  ASSERT_EQ(createAudioMediaType(nullptr, 0, mediaType.put(), 0.0f), S_OK);
  EXPECT_EQ(mediaType->GetAudioFormat(), nullptr);
  BOOL compressed = TRUE;
  EXPECT_EQ(mediaType->IsCompressedFormat(&compressed), S_OK);
  EXPECT_EQ(compressed, FALSE);
  UNCOMPRESSEDAUDIOFORMAT u{};
  // The argument is valid here; E_POINTER reports the absent format, with the same code a null
  // argument gets.
  EXPECT_EQ(mediaType->GetUncompressedAudioFormat(&u), E_POINTER);
}

TEST(AudioMediaTypeInterface, QueryInterfaceAndReferences) {
  ComPtr<IAudioMediaType> mediaType = makeMediaType(floatFormat());
  ASSERT_TRUE(mediaType);
  void* p = &p;
  EXPECT_EQ(mediaType->QueryInterface(IID_IAudioMediaType, nullptr), E_INVALIDARG);
  EXPECT_EQ(mediaType->QueryInterface(IID_IAudioProcessingObject, &p), E_NOINTERFACE);
  EXPECT_EQ(p, nullptr);
  ASSERT_EQ(mediaType->QueryInterface(IID_IUnknown, &p), S_OK);
  EXPECT_EQ(p, static_cast<void*>(mediaType.get()));
  void* q = nullptr;
  ASSERT_EQ(mediaType->QueryInterface(IID_IAudioMediaType, &q), S_OK);
  EXPECT_EQ(q, p);
  // One from creation, two from the queries.
  EXPECT_EQ(mediaType->AddRef(), 4u);
  // These three calls give up the AddRef above and the two query results, which p and q hold as
  // raw pointers. The last reference stays with the ComPtr.
  EXPECT_EQ(mediaType->Release(), 3u);
  EXPECT_EQ(mediaType->Release(), 2u);
  EXPECT_EQ(mediaType->Release(), 1u);
  EXPECT_EQ(mediaType->IsCompressedFormat(nullptr), E_INVALIDARG);
  EXPECT_EQ(mediaType->GetUncompressedAudioFormat(nullptr), E_POINTER);
}

TEST(AudioMediaTypeInterface, SlotOrder) {
  // Slots after IUnknown: IsCompressedFormat, IsEqual, GetAudioFormat,
  // GetUncompressedAudioFormat. Called through the raw table.
  ComPtr<IAudioMediaType> mediaType = makeMediaType(floatFormat(44100));
  ASSERT_TRUE(mediaType);
  // The first pointer in the object is its method table. Slots 0 to 2 are QueryInterface, AddRef
  // and Release, which puts IsCompressedFormat at 3 and GetAudioFormat at 5. Callers of a COM
  // interface depend on these positions, so reordering the methods breaks them.
  void** table = *reinterpret_cast<void***>(mediaType.get());
  using GetFormat = const WAVEFORMATEX* (*)(IAudioMediaType*);
  using IsCompressed = HRESULT (*)(IAudioMediaType*, BOOL*);
  BOOL compressed = TRUE;
  EXPECT_EQ(reinterpret_cast<IsCompressed>(table[3])(mediaType.get(), &compressed), S_OK);
  EXPECT_EQ(compressed, FALSE);
  EXPECT_EQ(reinterpret_cast<GetFormat>(table[5])(mediaType.get()), mediaType->GetAudioFormat());
}

TEST(AudioMediaTypeInterface, CompressionRule) {
  struct Case {
    const char* name;
    FormatBytes format;
    BOOL compressed;
  };
  GUID offPattern = KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;
  // The pattern has 0x0010 in Data3, so this subformat carries no tag although its first field
  // still holds 3. It counts as compressed, whereas a plain tag of 0 does not: an effective tag of
  // 0 alone cannot decide the answer.
  offPattern.Data3 = 0x0011;
  const std::vector<Case> cases = {
      {"tag 0", testing::plainFormat(0, 2, 48000, 16), FALSE},
      {"PCM", pcmFormat(), FALSE},
      {"float", floatFormat(), FALSE},
      {"extensible PCM", extensibleFormat(KSDATAFORMAT_SUBTYPE_PCM, 48000, 2, 16, 16), FALSE},
      {"extensible float", extensibleFormat(KSDATAFORMAT_SUBTYPE_IEEE_FLOAT), FALSE},
      {"extensible tag 0x92", extensibleFormat(subFormatForTag(0x92)), TRUE},
      {"extensible off the pattern", extensibleFormat(offPattern), TRUE},
      {"tag 0x55", testing::plainFormat(0x55, 2, 44100, 0), TRUE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ComPtr<IAudioMediaType> mediaType = makeMediaType(c.format);
    ASSERT_TRUE(mediaType);
    // 2 is neither TRUE nor FALSE, so a result left unwritten fails whichever of the two is
    // expected.
    BOOL compressed = 2;
    EXPECT_EQ(mediaType->IsCompressedFormat(&compressed), S_OK);
    EXPECT_EQ(compressed, c.compressed);
  }
}

TEST(AudioMediaTypeInterface, UncompressedDescription) {
  struct Case {
    const char* name;
    FormatBytes format;
    FLOAT fpsOverride;
    GUID type;
    DWORD samplesPerFrame, container, validBits;
    FLOAT framesPerSecond;
    DWORD channelMask;
  };
  // Valid bits come from the extension where there is one: 24 in 32 gives a 4-byte container with
  // 24 valid bits, plain 24-bit PCM a 3-byte one. Plain formats report channel mask 0. Tag 0x55 is
  // compressed and still described, with its tag placed in the base pattern.
  const std::vector<Case> cases = {
      {"defaultFormat", defaultFormatBytes(), 0.0f, KSDATAFORMAT_SUBTYPE_IEEE_FLOAT, 2, 4, 32,
       48000.0f, 3},
      {"plain float 44100", floatFormat(44100), 0.0f, KSDATAFORMAT_SUBTYPE_IEEE_FLOAT, 2, 4, 32,
       44100.0f, 0},
      {"plain float 64", floatFormat(96000, 2, 64), 0.0f, KSDATAFORMAT_SUBTYPE_IEEE_FLOAT, 2, 8, 64,
       96000.0f, 0},
      {"PCM 24 mono", pcmFormat(22050, 1, 24), 0.0f, KSDATAFORMAT_SUBTYPE_PCM, 1, 3, 24, 22050.0f,
       0},
      {"extensible 24 in 32, six channels",
       extensibleFormat(KSDATAFORMAT_SUBTYPE_PCM, 48000, 6, 32, 24, 0x3F), 0.0f,
       KSDATAFORMAT_SUBTYPE_PCM, 6, 4, 24, 48000.0f, 0x3F},
      {"tag 0x55", testing::plainFormat(0x55, 2, 44100, 0), 0.0f, subFormatForTag(0x55), 2, 0, 0,
       44100.0f, 0},
      {"override", floatFormat(48000), 44100.5f, KSDATAFORMAT_SUBTYPE_IEEE_FLOAT, 2, 4, 32,
       44100.5f, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ComPtr<IAudioMediaType> mediaType = makeMediaType(c.format, c.fpsOverride);
    ASSERT_TRUE(mediaType);
    UNCOMPRESSEDAUDIOFORMAT u;
    // Filling the structure with 0xCD makes a field left unwritten stand out, above all those
    // expected to be 0.
    std::memset(&u, 0xCD, sizeof u);
    ASSERT_EQ(mediaType->GetUncompressedAudioFormat(&u), S_OK);
    EXPECT_EQ(u.guidFormatType, c.type);
    EXPECT_EQ(u.dwSamplesPerFrame, c.samplesPerFrame);
    EXPECT_EQ(u.dwBytesPerSampleContainer, c.container);
    EXPECT_EQ(u.dwValidBitsPerSample, c.validBits);
    EXPECT_EQ(u.fFramesPerSecond, c.framesPerSecond);
    EXPECT_EQ(u.dwChannelMask, c.channelMask);
  }
}

// IsEqual of this object's format (A) against another media type's (B).
// B may be a host's media type whose format ends where its bytes end.
TEST(AudioMediaTypeEquality, Table) {
  struct Case {
    const char* name;
    FormatBytes a;
    FormatBytes b;     // empty with bHasFormat false: B has no format
    // createAudioMediaType refuses some of the formats in the table, such as rate 0 with a byte
    // rate left at 384000 or cbSize 21, so those can only come in through a host object.
    bool bFromHost;    // B is a host media type (guarded) rather than ours
    HRESULT hr;
    DWORD flags;
  };
  const FormatBytes ext48 = extensibleFormat(KSDATAFORMAT_SUBTYPE_IEEE_FLOAT, 48000);
  auto ext48With = [&](void (*change)(WAVEFORMATEX&)) { return changed(ext48, change); };
  FormatBytes ext21 = ext48;
  testing::setExtraSize(ext21, 21);
  FormatBytes otherMask = extensibleFormat(KSDATAFORMAT_SUBTYPE_IEEE_FLOAT, 48000, 2, 32, 32, 0x4);
  FormatBytes ext24 = ext48;
  testing::setExtraSize(ext24, 24);
  // PCM whose header says cbSize 4 but which holds only its 18 bytes.
  FormatBytes pcmCb4 = changed(pcmFormat(), [](WAVEFORMATEX& h) { h.cbSize = 4; });
  // Tag 0 with the same numbers as pcmCb4 and the 4 bytes it announces.
  FormatBytes tag0Cb4 = changed(pcmFormat(), [](WAVEFORMATEX& h) { h.wFormatTag = 0; });
  testing::setExtraSize(tag0Cb4, 4);
  // The zero tag and channel count match B's tag 3 and 6 channels, and tag 0 has no validity
  // conditions, so creation accepts the zeros. That leaves the rate of 48000 to decide: against
  // 96000 only bit 2 remains, against 48000 the formats are equal.
  FormatBytes tag0NoChannels = changed(floatFormat(), [](WAVEFORMATEX& h) {
    h.wFormatTag = 0;
    h.nChannels = 0;
    h.nAvgBytesPerSec = 0;
    h.nBlockAlign = 0;
  });
  // The byte rate goes to 0 along with the rate: the tolerance check allows only 0 when the
  // product is 0, and this format must pass creation to serve as A.
  FormatBytes float48Wild = changed(floatFormat(48000), [](WAVEFORMATEX& h) {
    h.nSamplesPerSec = 0;
    h.nAvgBytesPerSec = 0;
  });

  const std::vector<Case> cases = {
      {"identical", ext48, ext48, false, S_OK, kAllEqual},
      {"identical, host", ext48, ext48, true, S_OK, kAllEqual},
      {"B rate and byte rate 0", ext48,
       ext48With([](WAVEFORMATEX& h) {
         h.nSamplesPerSec = 0;
         h.nAvgBytesPerSec = 0;
       }),
       true, S_OK, kAllEqual},
      {"B rate 0 only", ext48, ext48With([](WAVEFORMATEX& h) { h.nSamplesPerSec = 0; }), true,
       S_FALSE, 2},
      {"44100 against 48000", ext48,
       extensibleFormat(KSDATAFORMAT_SUBTYPE_IEEE_FLOAT, 44100), false, S_FALSE, 2},
      {"plain float against extensible", ext48, floatFormat(48000), false, S_FALSE, 0},
      {"other subformat", ext48, extensibleFormat(KSDATAFORMAT_SUBTYPE_PCM, 48000, 2, 32, 32),
       false, S_FALSE, 0},
      // B's subformat does not exist and is not read.
      {"B extensible with cbSize 21", ext48, ext21, true, S_FALSE, 0},
      {"B cbSize 24", ext48, ext24, true, S_FALSE, 0},
      {"channel mask differs", ext48, otherMask, false, S_FALSE, 6},
      {"A rate wildcard", float48Wild, floatFormat(44100), false, S_OK, kAllEqual},
      {"B rate wildcard", floatFormat(44100), float48Wild, false, S_OK, kAllEqual},
      {"A tag 0 and no channels", tag0NoChannels, floatFormat(96000, 6), true, S_FALSE, 2},
      {"A tag 0 and no channels, same rate", tag0NoChannels, floatFormat(48000, 6), true, S_OK,
       kAllEqual},
      // B's own cbSize is ignored for PCM: only its 18 bytes exist.
      {"PCM against PCM announcing 4 bytes", pcmFormat(), pcmCb4, true, S_OK, kAllEqual},
      // Equal headers once B's tag is a wildcard, but 22 bytes against 18.
      {"tag 0 with 4 bytes against PCM", tag0Cb4, pcmCb4, true, S_FALSE, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ComPtr<IAudioMediaType> a = makeMediaType(c.a);
    ASSERT_TRUE(a);
    // These two own B, and b only borrows it. They are declared outside the branches so that B is
    // still alive when IsEqual runs.
    ComPtr<IAudioMediaType> ours;
    std::unique_ptr<HostMediaType> host;
    IAudioMediaType* b = nullptr;
    if (c.bFromHost) {
      host = std::make_unique<HostMediaType>(c.b);
      b = host.get();
    } else {
      ours = makeMediaType(c.b);
      ASSERT_TRUE(ours);
      b = ours.get();
    }
    DWORD flags = 0xFFFFFFFFu;
    EXPECT_EQ(a->IsEqual(b, &flags), c.hr);
    EXPECT_EQ(flags, c.flags);
  }
}

TEST(AudioMediaTypeEquality, MissingFormatsAndArguments) {
  ComPtr<IAudioMediaType> withFormat = makeMediaType(floatFormat());
  ComPtr<IAudioMediaType> empty1;
  ComPtr<IAudioMediaType> empty2;
  ASSERT_EQ(createAudioMediaType(nullptr, 0, empty1.put(), 0.0f), S_OK);
  ASSERT_EQ(createAudioMediaType(nullptr, 0, empty2.put(), 0.0f), S_OK);
  HostMediaType hostEmpty;
  DWORD flags = 0xFFFFFFFFu;
  EXPECT_EQ(withFormat->IsEqual(withFormat.get(), &flags), S_OK);
  EXPECT_EQ(flags, kAllEqual);
  EXPECT_EQ(empty1->IsEqual(empty2.get(), &flags), S_OK);
  EXPECT_EQ(flags, kAllEqual);
  // One missing format makes the two unequal with no bit set, whichever side lacks it, while the
  // two missing formats above count as fully equal.
  EXPECT_EQ(withFormat->IsEqual(&hostEmpty, &flags), S_FALSE);
  EXPECT_EQ(flags, 0u);
  EXPECT_EQ(empty1->IsEqual(withFormat.get(), &flags), S_FALSE);
  EXPECT_EQ(flags, 0u);
  EXPECT_EQ(withFormat->IsEqual(nullptr, &flags), E_INVALIDARG);
  EXPECT_EQ(withFormat->IsEqual(empty1.get(), nullptr), E_INVALIDARG);
  // IsEqual must not keep a reference to the object it is given: hostEmpty lives on the stack and
  // ends with this test.
  EXPECT_EQ(hostEmpty.references(), 1);
}

}  // namespace
}  // namespace velcvx::apo
