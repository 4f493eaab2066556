// The format rule, the validity checks and the format query decision, with
// every caller's format held in guarded memory that ends where the format
// ends (18 + cbSize bytes), so that a read past it faults.
#include "apo/format_negotiation.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "apo/testing/apo_test_support.h"
#include "apo/audio_media_type.h"

namespace velcvx::apo {
namespace {

using testing::ComPtr;
using testing::extensibleFormat;
using testing::floatFormat;
using testing::FormatBytes;
using testing::GuardedBytes;
using testing::HostMediaType;
using testing::pcmFormat;

// Takes the bytes by value, so a format shared between cases is not altered. Only header fields
// change; the length of the vector stays.
FormatBytes withHeader(FormatBytes bytes, void (*change)(WAVEFORMATEX&)) {
  WAVEFORMATEX h = testing::header(bytes);
  change(h);
  testing::setHeader(bytes, h);
  return bytes;
}

// An extensible float format cut to `cbSize` extension bytes.
FormatBytes extensibleWithExtra(WORD cbSize) {
  FormatBytes bytes = extensibleFormat(KSDATAFORMAT_SUBTYPE_IEEE_FLOAT);
  // Values above 22 lengthen the format instead: 30 gives 18 + 30 = 48 bytes. The vector's length
  // follows cbSize, so the guard begins right where the announced bytes end.
  testing::setExtraSize(bytes, cbSize);
  return bytes;
}

FormatBytes defaultFormatBytes() {
  const auto* p = reinterpret_cast<const uint8_t*>(&defaultFormat);
  return FormatBytes(p, p + sizeof defaultFormat);
}

TEST(SubFormatBase, RecognisesTagCarryingSubformats) {
  EXPECT_TRUE(followsSubFormatBase(KSDATAFORMAT_SUBTYPE_PCM));
  EXPECT_TRUE(followsSubFormatBase(KSDATAFORMAT_SUBTYPE_IEEE_FLOAT));
  EXPECT_TRUE(followsSubFormatBase(subFormatForTag(0x0055)));
  GUID upper = KSDATAFORMAT_SUBTYPE_PCM;
  upper.Data1 = 0x00010001;  // bytes 2..3 are part of the pattern
  EXPECT_FALSE(followsSubFormatBase(upper));
  GUID tail = KSDATAFORMAT_SUBTYPE_PCM;
  // One changed byte at the very end of the GUID shows that the whole of it is compared, not just
  // the leading fields.
  tail.Data4[7] = 0x72;
  EXPECT_FALSE(followsSubFormatBase(tail));
  EXPECT_EQ(subFormatForTag(3), KSDATAFORMAT_SUBTYPE_IEEE_FLOAT);
}

TEST(EffectiveFormatTag, FollowsTagOrSubformat) {
  struct Case {
    const char* name;
    FormatBytes format;
    WORD expected;
  };
  GUID foreign = KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;
  // Data1 still holds 3, so an answer of 3 would mean that the tag was taken without checking the
  // rest of the pattern.
  foreign.Data2 = 0x1234;
  const std::vector<Case> cases = {
      {"PCM", pcmFormat(), 1},
      {"float", floatFormat(), 3},
      {"tag 0x55", testing::plainFormat(0x55, 2, 44100, 16), 0x55},
      {"extensible float", extensibleFormat(KSDATAFORMAT_SUBTYPE_IEEE_FLOAT), 3},
      {"extensible PCM", extensibleFormat(KSDATAFORMAT_SUBTYPE_PCM), 1},
      {"extensible tag 0x92", extensibleFormat(subFormatForTag(0x92)), 0x92},
      {"extensible, subformat off the pattern", extensibleFormat(foreign), 0},
      {"extensible cbSize 21", extensibleWithExtra(21), 0},
      {"extensible cbSize 0", extensibleWithExtra(0), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The subformat takes up bytes 24 to 39. With cbSize 21 the guarded format ends after 39
    // bytes, one short, and with cbSize 0 after 18; reading the subformat before checking cbSize
    // would fault in both cases.
    const GuardedBytes guarded(c.format);
    EXPECT_EQ(effectiveFormatTag(guarded.format()), c.expected);
  }
}

TEST(IsValidWaveFormat, AppliesTheChecksOfTheEffectiveTag) {
  struct Case {
    const char* name;
    FormatBytes format;
    bool valid;
  };
  // Replaces the byte rate alone, so it can disagree with nBlockAlign * nSamplesPerSec. For 48000
  // Hz stereo float the bounds are 384000 - 19200 = 364800 and 384000 + 19200 = 403200, both still
  // valid, and the cases one step outside them are not. For 16-bit PCM the product is 192000 and
  // the upper bound 201600, which 203520 exceeds.
  auto avg = [](FormatBytes f, DWORD value) {
    WAVEFORMATEX h = testing::header(f);
    h.nAvgBytesPerSec = value;
    testing::setHeader(f, h);
    return f;
  };
  // The alignment must equal channels times bytes per sample: 2 * 4 = 8 for stereo float, 2 * 2 =
  // 4 for 16-bit PCM. Tag 0x55 has no such condition, so 1 and 3 pass there, plain or in an
  // extension.
  auto align = [](FormatBytes f, WORD value) {
    WAVEFORMATEX h = testing::header(f);
    h.nBlockAlign = value;
    testing::setHeader(f, h);
    return f;
  };
  auto validBits = [](FormatBytes f, WORD value) {
    // The valid bits are the two bytes right behind the 18-byte header. 33 exceeds the 32-bit
    // container and is refused; 24 in 32 is allowed.
    std::memcpy(f.data() + 18, &value, sizeof value);
    return f;
  };
  // 48000 Hz stereo float: nBlockAlign * rate = 384000, 5 % of it 19200.
  const std::vector<Case> cases = {
      {"float stereo 32", floatFormat(), true},
      {"float stereo 64", floatFormat(48000, 2, 64), true},
      {"float 16 bits", floatFormat(48000, 2, 16), false},
      {"float no channels", floatFormat(48000, 0), false},
      {"float nBlockAlign 4", align(floatFormat(), 4), false},
      {"float rate 0, byte rate 0", avg(withHeader(floatFormat(), [](WAVEFORMATEX& h) {
                                          // With rate 0 the product and its tolerance are both 0,
                                          // so a byte rate of 0 is the only one that passes.
                                          h.nSamplesPerSec = 0;
                                        }),
                                        0),
       true},
      {"float byte rate +5 %", avg(floatFormat(), 403200), true},
      {"float byte rate +5 % + 1", avg(floatFormat(), 403201), false},
      {"float byte rate +6 %", avg(floatFormat(), 407040), false},
      {"float byte rate -5 %", avg(floatFormat(), 364800), true},
      {"float byte rate -5 % - 1", avg(floatFormat(), 364799), false},
      // nBlockAlign * nSamplesPerSec is 2^32 + 8: it must not wrap to 8.
      {"float byte rate of a wrapped product", avg(floatFormat(0x20000001u), 8), false},
      {"PCM 8", pcmFormat(44100, 2, 8), true},
      {"PCM 16", pcmFormat(), true},
      {"PCM 24", pcmFormat(96000, 2, 24), true},
      {"PCM 32", pcmFormat(48000, 6, 32), true},
      {"PCM 12", pcmFormat(48000, 2, 12), false},
      {"PCM no channels", pcmFormat(48000, 0), false},
      {"PCM 16 nBlockAlign 8", align(pcmFormat(), 8), false},
      {"PCM byte rate +6 %", avg(pcmFormat(), 203520), false},
      {"tag 0: no conditions", testing::plainFormat(0, 0, 0, 0), true},
      {"tag 0x55: no conditions", align(testing::plainFormat(0x55, 2, 44100, 0), 1), true},
      {"extensible float 32 of 32", extensibleFormat(KSDATAFORMAT_SUBTYPE_IEEE_FLOAT), true},
      {"extensible float, valid bits 33",
       validBits(extensibleFormat(KSDATAFORMAT_SUBTYPE_IEEE_FLOAT), 33), false},
      {"extensible PCM 24 in 32", extensibleFormat(KSDATAFORMAT_SUBTYPE_PCM, 48000, 2, 32, 24),
       true},
      {"extensible PCM nBlockAlign wrong",
       align(extensibleFormat(KSDATAFORMAT_SUBTYPE_PCM, 48000, 2, 16, 16), 8), false},
      {"extensible foreign tag, no conditions", align(extensibleFormat(subFormatForTag(0x55)), 3),
       true},
      {"extensible cbSize 21", extensibleWithExtra(21), false},
      {"extensible cbSize 0", extensibleWithExtra(0), false},
      {"extensible cbSize 22", extensibleWithExtra(22), true},
      {"extensible cbSize 30 (extra bytes)", extensibleWithExtra(30), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const GuardedBytes guarded(c.format);
    EXPECT_EQ(isValidWaveFormat(guarded.format()), c.valid);
  }
}

TEST(IsAcceptedFormat, StereoFloat32Only) {
  struct Case {
    const char* name;
    FormatBytes format;
    bool accepted;
  };
  // The acceptance rule does not look at alignment, so a format can be accepted here and still
  // fail the validity checks when it is copied; the negotiation table covers that with the same
  // nBlockAlign of 4.
  auto align = [](FormatBytes f, WORD value) {
    WAVEFORMATEX h = testing::header(f);
    h.nBlockAlign = value;
    testing::setHeader(f, h);
    return f;
  };
  const std::vector<Case> cases = {
      {"float 48000", floatFormat(48000), true},
      {"float 44100", floatFormat(44100), true},
      {"float 96000", floatFormat(96000), true},
      {"float 8000", floatFormat(8000), true},
      {"float nBlockAlign 4 (alignment is not looked at)", align(floatFormat(), 4), true},
      {"float mono", floatFormat(48000, 1), false},
      {"float 6 channels", floatFormat(48000, 6), false},
      {"float 64 bits", floatFormat(48000, 2, 64), false},
      {"PCM 16", pcmFormat(), false},
      {"PCM 32", pcmFormat(48000, 2, 32), false},
      {"tag 0", testing::plainFormat(0, 2, 48000, 32), false},
      {"tag 0x55", testing::plainFormat(0x55, 2, 48000, 32), false},
      {"extensible float", extensibleFormat(KSDATAFORMAT_SUBTYPE_IEEE_FLOAT), true},
      {"extensible float, valid bits 24, no mask",
       extensibleFormat(KSDATAFORMAT_SUBTYPE_IEEE_FLOAT, 44100, 2, 32, 24, 0), true},
      {"extensible PCM", extensibleFormat(KSDATAFORMAT_SUBTYPE_PCM), false},
      {"extensible float mono", extensibleFormat(KSDATAFORMAT_SUBTYPE_IEEE_FLOAT, 48000, 1), false},
      // Too short to hold a subformat: never read, never accepted.
      {"extensible cbSize 0", extensibleWithExtra(0), false},
      {"extensible cbSize 21", extensibleWithExtra(21), false},
      {"extensible cbSize 22", extensibleWithExtra(22), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A host's object, unlike one from createAudioMediaType, can hold formats that creation
    // refuses, such as cbSize 21 or a wrong alignment.
    HostMediaType mediaType(c.format);
    EXPECT_EQ(isAcceptedFormat(&mediaType), c.accepted);
    // isAcceptedFormat only borrows the media type and must leave its reference count as it was.
    EXPECT_EQ(mediaType.references(), 1);
  }
  EXPECT_FALSE(isAcceptedFormat(nullptr));
  HostMediaType noFormat;
  EXPECT_FALSE(isAcceptedFormat(&noFormat));
}

// The decision of IsInputFormatSupported and IsOutputFormatSupported.
TEST(NegotiateFormat, DecisionTable) {
  // An empty `answer` stands for two different results: with APOERR_FORMAT_NOT_SUPPORTED the out
  // pointer is not touched, with E_INVALIDARG it is set to null. The loop tells them apart by
  // `hr`.
  struct Case {
    const char* name;
    bool hasOpposite;
    FormatBytes opposite;  // empty with hasOpposite: a media type without a format
    FormatBytes requested;
    HRESULT hr;
    FormatBytes answer;  // empty: no media type returned
  };
  const FormatBytes float48 = floatFormat(48000);
  const FormatBytes extFloat44 = extensibleFormat(KSDATAFORMAT_SUBTYPE_IEEE_FLOAT, 44100);
  // This format and the next two pass the acceptance rule and fail only when createAudioMediaType
  // checks them before copying. That is why they give E_INVALIDARG instead of
  // APOERR_FORMAT_NOT_SUPPORTED.
  auto badAlign = [] {
    FormatBytes f = floatFormat();
    WAVEFORMATEX h = testing::header(f);
    h.nBlockAlign = 4;
    testing::setHeader(f, h);
    return f;
  };
  auto avgPlus6 = [] {
    FormatBytes f = floatFormat();
    WAVEFORMATEX h = testing::header(f);
    h.nAvgBytesPerSec = 407040;
    testing::setHeader(f, h);
    return f;
  };
  auto extValid33 = [] {
    FormatBytes f = extensibleFormat(KSDATAFORMAT_SUBTYPE_IEEE_FLOAT);
    const WORD bits = 33;
    std::memcpy(f.data() + 18, &bits, sizeof bits);
    return f;
  };
  // The order of the checks shows in the case with a PCM opposite and a mono request: both are
  // unacceptable, and the opposite is judged first, so the answer is S_FALSE with the default
  // format, not a refusal. An accepted opposite has no further influence: one at 48000 Hz does not
  // stop a 44100 Hz request.
  const std::vector<Case> cases = {
      {"float 48000, no opposite", false, {}, float48, S_OK, float48},
      {"float 96000, no opposite", false, {}, floatFormat(96000), S_OK, floatFormat(96000)},
      {"float 8000, no opposite", false, {}, floatFormat(8000), S_OK, floatFormat(8000)},
      {"extensible float 44100", false, {}, extFloat44, S_OK, extFloat44},
      {"accepted opposite", true, float48, extFloat44, S_OK, extFloat44},
      {"float nBlockAlign 4: copy refused", false, {}, badAlign(), E_INVALIDARG, {}},
      {"float byte rate +6 %: copy refused", false, {}, avgPlus6(), E_INVALIDARG, {}},
      {"extensible valid bits 33: copy refused", false, {}, extValid33(), E_INVALIDARG, {}},
      // 48 bytes do not fit the 40 the queries give the copy.
      {"extensible with 8 extra bytes", false, {}, extensibleWithExtra(30), E_INVALIDARG, {}},
      {"extensible PCM", false, {}, extensibleFormat(KSDATAFORMAT_SUBTYPE_PCM),
       APOERR_FORMAT_NOT_SUPPORTED, {}},
      {"float mono", false, {}, floatFormat(48000, 1), APOERR_FORMAT_NOT_SUPPORTED, {}},
      {"PCM 16", false, {}, pcmFormat(), APOERR_FORMAT_NOT_SUPPORTED, {}},
      {"extensible cbSize 0", false, {}, extensibleWithExtra(0), APOERR_FORMAT_NOT_SUPPORTED, {}},
      {"extensible cbSize 21", false, {}, extensibleWithExtra(21), APOERR_FORMAT_NOT_SUPPORTED, {}},
      {"extensible cbSize 22", false, {}, extensibleWithExtra(22), S_OK, extensibleWithExtra(22)},
      {"opposite PCM, requested accepted", true, pcmFormat(), float48, S_FALSE,
       defaultFormatBytes()},
      {"opposite PCM, requested mono", true, pcmFormat(), floatFormat(48000, 1), S_FALSE,
       defaultFormatBytes()},
      {"opposite without format", true, {}, float48, S_FALSE, defaultFormatBytes()},
      {"opposite extensible cbSize 21", true, extensibleWithExtra(21), float48, S_FALSE,
       defaultFormatBytes()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Stays empty for cases without an opposite, so get() passes null. That is a different input
    // from a media type whose GetAudioFormat returns null, which counts as not accepted.
    std::unique_ptr<HostMediaType> opposite;
    if (c.hasOpposite) {
      opposite = c.opposite.empty() ? std::make_unique<HostMediaType>()
                                    : std::make_unique<HostMediaType>(c.opposite);
    }
    HostMediaType requested(c.requested);
    // A non-null address that no successful call can return, since the answer has to be a new
    // object. It tells an out pointer left alone from one set to null or to a copy.
    IAudioMediaType* const sentinel = &requested;
    IAudioMediaType* answer = sentinel;
    EXPECT_EQ(negotiateFormat(opposite.get(), &requested, &answer), c.hr);
    if (c.hr == APOERR_FORMAT_NOT_SUPPORTED) {
      EXPECT_EQ(answer, sentinel) << "out must not be written";
    } else if (c.answer.empty()) {
      EXPECT_EQ(answer, nullptr);
    } else {
      ASSERT_NE(answer, nullptr);
      ASSERT_NE(answer, sentinel);
      // Takes over the reference negotiateFormat returned without adding one, as the count of 2
      // after AddRef below confirms, and releases it at the end of the case.
      ComPtr<IAudioMediaType> held(answer);
      EXPECT_EQ(testing::formatBytesOf(answer), c.answer);
      EXPECT_NE(answer->GetAudioFormat(), requested.GetAudioFormat()) << "a copy, not the original";
      EXPECT_EQ(held->AddRef(), 2u);
      EXPECT_EQ(held->Release(), 1u);
    }
    // The count must be back at 1: the answer is an independent copy and keeps no hold on the
    // requested media type.
    EXPECT_EQ(requested.references(), 1);
    if (opposite) {
      EXPECT_EQ(opposite->references(), 1);
    }
  }
}

TEST(NegotiateFormat, NullArguments) {
  HostMediaType requested(floatFormat());
  HostMediaType badOpposite(pcmFormat());
  IAudioMediaType* answer = nullptr;
  EXPECT_EQ(negotiateFormat(nullptr, &requested, nullptr), E_POINTER);
  EXPECT_EQ(negotiateFormat(nullptr, nullptr, &answer), E_POINTER);
  // The null requested format is reported even when the opposite would
  // otherwise produce a proposal.
  EXPECT_EQ(negotiateFormat(&badOpposite, nullptr, &answer), E_POINTER);
  // Neither of the two calls given `answer` may have put an object there.
  EXPECT_EQ(answer, nullptr);
}

TEST(DefaultFormat, IsExtensibleStereoFloatAt48k) {
  const FormatBytes bytes = defaultFormatBytes();
  ASSERT_EQ(bytes.size(), 40u);
  const WAVEFORMATEX h = testing::header(bytes);
  EXPECT_EQ(h.wFormatTag, 0xFFFE);
  EXPECT_EQ(h.nChannels, 2);
  EXPECT_EQ(h.nSamplesPerSec, 48000u);
  EXPECT_EQ(h.nAvgBytesPerSec, 384000u);
  EXPECT_EQ(h.nBlockAlign, 8);
  EXPECT_EQ(h.wBitsPerSample, 32);
  EXPECT_EQ(h.cbSize, 22);
  EXPECT_EQ(bytes, extensibleFormat(KSDATAFORMAT_SUBTYPE_IEEE_FLOAT, 48000, 2, 32, 32, 3));
  const GuardedBytes guarded(bytes);
  // negotiateFormat sends this constant through createAudioMediaType, which applies the same
  // checks; if it failed them, no proposal could be made. The byte rate matches exactly: 8 * 48000
  // = 384000.
  EXPECT_TRUE(isValidWaveFormat(guarded.format()));
}

}  // namespace
}  // namespace velcvx::apo
