/*
 * Checks the UTF-16 helpers against fixed inputs: length, case folding and order, and conversion
 * to and from UTF-8. Valid text must survive the round trip, while malformed text must fail the
 * strict conversions and still give a replacement in the convenience ones.
 */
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
