/*
 * Checks encoding against fixed pairs, decoding against a table of good and bad texts, and the two
 * against each other on pseudo-random bytes. Each text of the decode table goes through both
 * Decode and DecodeTo, which must agree on the bytes and on the error's wording. One buffer serves
 * all the DecodeTo calls, so its earlier content matters to the test.
 */
#include "pkg/base64/base64.h"

#include <gtest/gtest.h>

#include <random>

namespace {

TEST(Base64, EncodeKnownValues) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},           {"f", "Zg=="},      {"fo", "Zm8="},
      {"foo", "Zm9v"},    {"hello\n", "aGVsbG8K"}, {"\n", "Cg=="},
      {std::string("\xff\x00\xfe", 3), "/wD+"},
  };
  for (const auto& c : cases) EXPECT_EQ(base64::Encode(c.in), c.out) << c.in;
}

TEST(Base64, DecodeTable) {
  struct Case {
    std::string in;
    std::string out;
    std::string error;  // empty: success
  } cases[] = {
      {"aGVsbG8K", "hello\n", ""},
      {"aGVs\nbG8K\r\n", "hello\n", ""},  // line breaks are skipped anywhere
      {"Zg==", "f", ""},
      {"Zm8=", "fo", ""},
      {"Zh==", "f", ""},  // unused bits are not checked
      {"", "", ""},
      {"\n", "", ""},
      {"Zg=\n=", "f", ""},
      {"not base64!", "", "illegal base64 data at input byte 3"},
      {"Zg", "", "illegal base64 data at input byte 0"},  // padding is required
      {"Zm9vY", "", "illegal base64 data at input byte 4"},
      {"Z===", "", "illegal base64 data at input byte 1"},
      {"Zg=", "", "illegal base64 data at input byte 3"},
      {"Zg=a", "", "illegal base64 data at input byte 2"},
      {"Zg==Zg==", "", "illegal base64 data at input byte 4"},
      {"=", "", "illegal base64 data at input byte 0"},
  };
  // DecodeTo replaces what its buffer held, here the text of the case before.
  std::string reused = "left over from before";
  for (const auto& c : cases) {
    auto [bytes, err] = base64::Decode(c.in);
    EXPECT_EQ(err.Message(), c.error) << c.in;
    EXPECT_EQ(base64::DecodeTo(c.in, reused).Message(), c.error) << c.in;
    if (c.error.empty()) {
      EXPECT_EQ(bytes, c.out) << c.in;
      EXPECT_EQ(reused, c.out) << c.in;
    }
    // Adds this input to the buffer, so that a DecodeTo that kept old bytes would fail a later
    // case that succeeds.
    reused += c.in;
  }
}

TEST(Base64, RoundTripsEveryLength) {
  std::mt19937 rng(7);
  // Lengths 0 to 199 cover every remainder modulo 3, and so endings with no, one or two "="; n = 4
  // must give (4 + 2) / 3 * 4 = 8 characters.
  for (size_t n = 0; n < 200; ++n) {
    std::string data(n, '\0');
    for (auto& ch : data) ch = static_cast<char>(rng());
    auto text = base64::Encode(data);
    ASSERT_EQ(text.size(), base64::EncodedLen(n));
    auto [back, err] = base64::Decode(text);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(back, data);
  }
}

}  // namespace
