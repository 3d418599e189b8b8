/*
 * Checks the UTF-8 helpers against hand-written valid and malformed byte sequences, then by
 * encoding characters and decoding them back.
 */
#include "pkg/utf8/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Utf8, ValidLengthOfEachKindOfSequence) {
  struct Case {
    std::string bytes;
    size_t length;
  };
  // The zeros come from different exits of Decode: 80 and C0 fail the lead byte ranges, while F4
  // 90 80 80 decodes fully to 0x110000 and fails only the final range check.
  const Case cases[] = {
      {"a", 1},
      {"\xC3\xA9", 2},                  // é
      {"\xE2\x82\xAC", 3},              // €
      {"\xF0\x9F\x98\x80", 4},          // 😀
      {"\xEF\xBF\xBD", 3},              // U+FFFD itself is a character
      {"\x80", 0},                      // stray continuation byte
      {"\xC0\x80", 0},                  // overlong
      {"\xE0\x80\x80", 0},              // overlong
      {"\xED\xA0\x80", 0},              // surrogate
      {"\xF4\x90\x80\x80", 0},          // beyond U+10FFFF
      {"\xE2\x82", 0},                  // cut short
      {"\xE2\x41\x41", 0},              // not continued
  };
  for (const Case& c : cases) EXPECT_EQ(utf8::ValidLength(c.bytes), c.length) << testing::PrintToString(c.bytes);
}

TEST(Utf8, LeadLengthAndRoundTrip) {
  EXPECT_EQ(utf8::LeadLength('a'), 1u);
  // A continuation byte counts as 1 here, though ValidLength gives 0 for it.
  EXPECT_EQ(utf8::LeadLength(0x80), 1u);
  EXPECT_EQ(utf8::LeadLength(0xC3), 2u);
  EXPECT_EQ(utf8::LeadLength(0xE2), 3u);
  EXPECT_EQ(utf8::LeadLength(0xF0), 4u);
  for (char32_t c : {U'a', U'\u00E9', U'\u20AC', U'\U0001F600', U'\U0010FFFF'}) {
    std::string s;
    utf8::Append(s, c);
    char32_t back = 0;
    EXPECT_EQ(utf8::Decode(s, back), s.size());
    EXPECT_EQ(back, c);
    EXPECT_EQ(utf8::LeadLength(static_cast<unsigned char>(s[0])), s.size());
  }
  std::string bad;
  // A surrogate is no scalar value, so Append encodes U+FFFD instead: 0xE0|0xF, 0x80|0x3F,
  // 0x80|0x3D.
  utf8::Append(bad, 0xD800);
  EXPECT_EQ(bad, "\xEF\xBF\xBD");
}

}  // namespace
