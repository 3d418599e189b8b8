#include "pkg/unicode/unicode.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(ToLower, MapsLettersAndKeepsEverythingElse) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", ""},
      {"Kestrel", "kestrel"},
      {"BOB-42_x.Y", "bob-42_x.y"},
      {"ÀÉÎÕÜ", "àéîõü"},            // Latin-1 capitals, two bytes each
      {"ΣΑΣ", "σασ"},                // simple mapping: no final-sigma context
      {"ДЖОН", "джон"},
      {"\u212A", "k"},               // Kelvin sign, three bytes to one
      {"\u0130", "i"},               // dotted capital I: simple mapping is plain i
      {"ẞ", "ß"},                    // capital sharp s
      {"ß", "ß"},                    // no full mapping to "ss"
      {"日本", "日本"},
      {"A\xff" "B\xc3", "a\xff" "b\xc3"},     // invalid bytes copied as they are
      {"\xed\xa0\x80Z", "\xed\xa0\x80z"},     // an encoded surrogate is not a letter
  };
  for (const Case& c : cases) EXPECT_EQ(unicode::ToLower(c.in), c.want) << c.in;
}

TEST(EqualFold, SimpleCaseFolding) {
  struct Case {
    std::string a, b;
    bool want;
  };
  const Case cases[] = {
      {"", "", true},
      {"id", "ID", true},
      {"Messages", "mESSAGES", true},
      {"id", "idx", false},
      {"id", "i", false},
      {"k", "\u212A", true},         // Kelvin sign folds to k
      {"s", "\u017F", true},         // long s folds to s
      {"σ", "ς", true},              // final sigma
      {"Σ", "ς", true},
      {"ß", "ss", false},            // simple folding only
      {"ß", "ẞ", true},
      {"i", "\u0130", false},        // dotted capital I has no simple folding
      {"I", "\u0131", false},
      {"é", "É", true},
      {"é", "e", false},
      {"\xff", "\xff", true},
      {"\xff", "\xfe", false},
      {"\xff", "\xef\xbf\xbd", false},
      {"a\xc3", "A\xc3", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(unicode::EqualFold(c.a, c.b), c.want) << c.a << " vs " << c.b;
    EXPECT_EQ(unicode::EqualFold(c.b, c.a), c.want) << c.b << " vs " << c.a;
  }
}

}  // namespace
