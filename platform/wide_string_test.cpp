#include "platform/wide_string.h"

#include <gtest/gtest.h>

namespace {

using namespace velcvx::platform;

TEST(WideString, Length) {
  EXPECT_EQ(wideLength(nullptr), 0u);
  EXPECT_EQ(wideLength(WSTR("")), 0u);
  EXPECT_EQ(wideLength(WSTR("Clarivox")), 8u);
}

TEST(WideString, CompareNoCase) {
  struct Case {
    WStringView a, b;
    int sign;
  };
  const Case cases[] = {
      {WSTR("Software"), WSTR("SOFTWARE"), 0},
      {WSTR("abc"), WSTR("ABD"), -1},
      {WSTR("ab"), WSTR("abc"), -1},
      {WSTR("b"), WSTR("A"), 1},
      {WSTR("\u00C4nderung"), WSTR("\u00E4NDERUNG"), 0},  // Latin-1 letters fold
      {WSTR("\u00D7"), WSTR("\u00F7"), -1},                // multiplication sign does not fold
      {WSTR("[x"), WSTR("{x"), -1},               // punctuation by value
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(toUtf8(c.a) + " vs " + toUtf8(c.b));
    const int r = wideCompareNoCase(c.a, c.b);
    // Only the sign of the result is promised, so it is reduced to -1, 0 or 1 first.
    EXPECT_EQ((r > 0) - (r < 0), c.sign);
    EXPECT_EQ(wideEqualNoCase(c.a, c.b), c.sign == 0);
  }
  EXPECT_NE(wideCompare(WSTR("Software"), WSTR("SOFTWARE")), 0);
  EXPECT_EQ(wideToLowerCase(WSTR("CLSID\\{AB}")), WString(WSTR("clsid\\{ab}")));
}

// Letter pairs from the Unicode character database (UnicodeData.txt's simple
// case mappings), one or two from each alphabet the folding covers.
TEST(WideString, CaseFoldingFollowsTheUnicodePairs) {
  struct Pair {
    uint32_t lower, upper;
  };
  const Pair pairs[] = {
      {0x0061, 0x0041}, {0x007A, 0x005A},  // a z
      {0x00E9, 0x00C9}, {0x00FE, 0x00DE},  // é þ
      {0x00FF, 0x0178},                    // ÿ
      {0x0101, 0x0100}, {0x0142, 0x0141},  // ā ł
      {0x0177, 0x0176}, {0x017A, 0x0179},  // ŷ ź
      {0x03B1, 0x0391}, {0x03C3, 0x03A3},  // α σ
      {0x0436, 0x0416}, {0x0451, 0x0401},  // ж ё
  };
  for (const Pair& p : pairs) {
    SCOPED_TRACE(p.upper);
    const WString lower(1, static_cast<WCHAR>(p.lower));
    const WString upper(1, static_cast<WCHAR>(p.upper));
    EXPECT_TRUE(wideEqualNoCase(lower, upper));
    EXPECT_EQ(wideToLowerCase(upper), lower);
    EXPECT_EQ(wideToLowerCase(lower), lower);
  }
  // Not letters, or letters without a pair: each stands for itself.
  for (const uint32_t alone : {0x005Fu, 0x00D7u, 0x00F7u, 0x0131u, 0x0138u, 0x017Fu, 0x2126u}) {
    SCOPED_TRACE(alone);
    const WString unit(1, static_cast<WCHAR>(alone));
    EXPECT_EQ(wideToLowerCase(unit), unit);
    EXPECT_EQ(foldUnit(alone), alone);
  }
  // Final sigma folds with sigma, and lower-cases to itself.
  EXPECT_TRUE(wideEqualNoCase(WString(1, static_cast<WCHAR>(0x03C2)), WString(1, static_cast<WCHAR>(0x03C3))));
}

// Folding and lower-casing are one rule seen from two sides: over every
// unit, the lower-case form folds where the unit folds, and a folded unit is
// its own fold.
TEST(WideString, FoldingAndLowerCaseAgreeOverEveryUnit) {
  int disagreements = 0;
  for (uint32_t unit = 0; unit <= 0xFFFFu; ++unit) {
    const uint32_t folded = foldUnit(unit);
    if (foldUnit(lowerUnit(unit)) != folded || foldUnit(folded) != folded ||
        foldUnit(lowerUnit(folded)) != folded) {
      if (++disagreements <= 5) ADD_FAILURE() << "unit " << unit;
    }
  }
  EXPECT_EQ(disagreements, 0);
}

TEST(WideString, Utf8RoundTrip) {
  const std::string samples[] = {"", "plain", "\xC3\xA4\xC3\xB6\xC3\xBC", "\xE2\x82\xAC 5",
                                 "\xF0\x9F\x8E\xB5 music"};
  for (const std::string& s : samples) {
    SCOPED_TRACE(s);
    WString w;
    ASSERT_TRUE(utf8ToWide(s, w));
    std::string back;
    ASSERT_TRUE(wideToUtf8(w, back));
    EXPECT_EQ(back, s);
  }
  WString w;
  // U+1F3B5 needs a surrogate pair: less 0x10000 it is 0xF3B5, whose top ten bits (0x3C) give
  // 0xD83C and low ten (0x3B5) give 0xDFB5.
  ASSERT_TRUE(utf8ToWide("\xF0\x9F\x8E\xB5", w));
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(static_cast<unsigned>(w[0]), 0xD83Cu);
  EXPECT_EQ(static_cast<unsigned>(w[1]), 0xDFB5u);
}

TEST(WideString, MalformedInputFails) {
  // In order: a lone continuation byte, a cut-off sequence, an overlong '/', an encoded surrogate,
  // U+110000, and good text before a bad byte.
  const std::string badUtf8[] = {"\x80", "\xC3", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80",
                                 "ok\xFF"};
  for (const std::string& s : badUtf8) {
    SCOPED_TRACE(s.size());
    // Filled beforehand, so the empty check proves that a failure clears old content.
    WString w = WSTR("keep?");
    EXPECT_FALSE(utf8ToWide(s, w));
    EXPECT_TRUE(w.empty());
  }
  const WString badUtf16[] = {WString(1, static_cast<WCHAR>(0xD800)),
                              WString(1, static_cast<WCHAR>(0xDC00)),
                              WString{static_cast<WCHAR>(0xD800), u'a'}};
  for (const WString& s : badUtf16) {
    std::string out = "keep";
    EXPECT_FALSE(wideToUtf8(s, out));
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(toUtf8(s).find('?'), 0u);
  }
  EXPECT_EQ(toWide("a\xFF"), (WString{u'a', static_cast<WCHAR>(0xFFFD)}));
}

}  // namespace
