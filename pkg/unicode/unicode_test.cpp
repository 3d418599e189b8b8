#include "pkg/unicode/unicode.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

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

TEST(ShowControls, ControlsBecomeVisibleSubstitutes) {
  struct Case {
    std::string in;
    unicode::Shown shown;
    std::string want;
  };
  const Case cases[] = {
      {"plain text, é and 漢字", unicode::Shown::kBody, "plain text, é and 漢字"},
      {"harmless\rYOU WERE HACKED", unicode::Shown::kBody, "harmless␍YOU WERE HACKED"},
      {"\x1b[33mYou (2024-01-01 00:00):", unicode::Shown::kBody, "␛[33mYou (2024-01-01 00:00):"},
      {"two\nlines\tand a tab", unicode::Shown::kBody, "two\nlines\tand a tab"},
      {"two\nlines\tand a tab", unicode::Shown::kLine, "two␊lines␉and a tab"},
      {"bob\x1b[0m", unicode::Shown::kLine, "bob␛[0m"},
      {std::string("nul\0bell\a", 9), unicode::Shown::kLine, "nul␀bell␇"},
      {"del\x7f", unicode::Shown::kBody, "del␡"},
      // C1 controls as characters; a lone byte 0x9b is not UTF-8 and stays a byte,
      // which the console shows as U+FFFD.
      {"csi\u009b31m", unicode::Shown::kBody, "csi\ufffd31m"},
      {"raw\x9b", unicode::Shown::kBody, "raw\x9b"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(unicode::ShowControls(c.in, c.shown), c.want) << c.in;
    // Handed over, the text shows the same, whether or not it is taken as it is.
    EXPECT_EQ(unicode::ShowControls(std::string(c.in), c.shown), c.want) << c.in;
  }
}

TEST(ShowControls, ABodyHandedOverWithNothingToShowIsTakenAsItIs) {
  std::string body(1 << 16, 'w');
  body += "\n\t\xff é";
  const char* const held = body.data();
  const std::string shown = unicode::ShowControls(std::move(body), unicode::Shown::kBody);
  EXPECT_EQ(shown.data(), held);
  EXPECT_EQ(shown.size(), size_t{1 << 16} + 6);
  // A control past the start is shown: a new text, the same up to it.
  std::string late(1 << 16, 'w');
  late += '\r';
  const std::string lateShown = unicode::ShowControls(std::move(late), unicode::Shown::kBody);
  EXPECT_EQ(lateShown, std::string(1 << 16, 'w') + "␍");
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

// Splits a text into clusters with ExtendsCluster, as the console does.
std::vector<std::u32string> Clusters(std::u32string_view text) {
  std::vector<std::u32string> out;
  for (const char32_t c : text) {
    if (out.empty() || !unicode::ExtendsCluster(out.back(), c)) out.emplace_back();
    out.back() += c;
  }
  return out;
}

TEST(GraphemeClusters, SegmentsAndWidths) {
  struct Case {
    std::u32string text;
    std::vector<int> widths;  // of each cluster, in order
  };
  const Case cases[] = {
      {U"ab", {1, 1}},
      {U"\u00E9e\u0301", {1, 1}},                  // precomposed, then e + combining acute
      {U"\u4F60\u597D", {2, 2}},
      {U"\U0001F44D\U0001F3FD", {2}},               // skin tone stays with its emoji
      {U"\u2764\uFE0F\u2764", {2, 1}},             // the presentation selector makes it wide
      {U"\U0001F468\u200D\U0001F469\u200D\U0001F467", {2}},
      {U"\U0001F1EB\U0001F1F7\U0001F1E9\U0001F1EA", {2, 2}},  // two flags
      {U"\U0001F1EB", {1}},                          // a lone regional indicator
      {U"\u00A7\u00B7", {1, 1}},                    // East Asian ambiguous: narrow
      {U"\r\n", {1}},
      {U"\t\u0301", {1, 1}},                        // nothing joins a control
      {U"\u0915\u093F", {1}},                       // a spacing vowel sign joins its letter
  };
  for (const Case& c : cases) {
    std::vector<int> widths;
    for (const auto& cluster : Clusters(c.text)) widths.push_back(unicode::ClusterWidth(cluster));
    EXPECT_EQ(widths, c.widths) << ::testing::PrintToString(std::vector<char32_t>(c.text.begin(), c.text.end()));
  }
  EXPECT_FALSE(unicode::ExtendsCluster(U"", U'\u0301'));
}

TEST(GraphemeClusters, WhatALeadNeedsToBeDrawn) {
  EXPECT_EQ(unicode::LeadOf(U'a'), unicode::Lead::kPrintable);
  EXPECT_EQ(unicode::LeadOf(U'\u4F60'), unicode::Lead::kPrintable);
  EXPECT_EQ(unicode::LeadOf(U'\t'), unicode::Lead::kControl);
  EXPECT_EQ(unicode::LeadOf(U'\u0085'), unicode::Lead::kControl);
  EXPECT_EQ(unicode::LeadOf(U'\u200B'), unicode::Lead::kControl);   // zero width space
  EXPECT_EQ(unicode::LeadOf(U'\u202E'), unicode::Lead::kControl);   // right-to-left override
  EXPECT_EQ(unicode::LeadOf(U'\u0301'), unicode::Lead::kZeroWidth);
  EXPECT_EQ(unicode::LeadOf(U'\u200D'), unicode::Lead::kZeroWidth);
  EXPECT_EQ(unicode::LeadOf(U'\U000E0001'), unicode::Lead::kControl);  // language tag
  EXPECT_EQ(unicode::LeadOf(U'\u0378'), unicode::Lead::kUnassigned);
  EXPECT_EQ(unicode::LeadOf(U'\uFFFF'), unicode::Lead::kUnassigned);
}

}  // namespace

namespace {

TEST(Words, ClassesOfLeadingCodePoints) {
  using unicode::WordClass;
  struct Case {
    char32_t c;
    WordClass want;
  };
  const Case cases[] = {
      {U'a', WordClass::kWord},       {U'Z', WordClass::kWord},        {U'7', WordClass::kWord},
      {U'_', WordClass::kOther},      {U'-', WordClass::kOther},       {U' ', WordClass::kOther},
      {U'\u00E9', WordClass::kWord},  {U'\u0416', WordClass::kWord},   {U'\u0661', WordClass::kWord},  // Arabic-Indic one
      {U'\u0928', WordClass::kWord},  {U'\u3042', WordClass::kWord},   {U'\uAC00', WordClass::kWord},  // Devanagari, kana, Hangul
      {U'\u4F60', WordClass::kIdeograph}, {U'\u3007', WordClass::kIdeograph}, {U'\U00020000', WordClass::kIdeograph},
      {U'\u3001', WordClass::kOther}, {U'\uFF0C', WordClass::kOther},  {U'\U0001F600', WordClass::kOther},
      {U'\u0301', WordClass::kOther}, {U'\u00BD', WordClass::kOther},  {0x110000, WordClass::kOther},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(unicode::WordClassOf(c.c), c.want) << std::hex << static_cast<uint32_t>(c.c);
  }
}

TEST(Words, BlankTextIsWhiteSpaceOnly) {
  const std::pair<std::string, bool> cases[] = {
      {"", true},
      {" \t\n\r\v\f", true},
      {"\u00A0\u1680\u2003\u2028\u2029\u202F\u205F\u3000\u0085", true},
      {" x ", false},
      {"\u200B", false},  // zero width space has no White_Space property
      {"\xff", false},
      {" .", false},
  };
  for (const auto& [text, blank] : cases) EXPECT_EQ(unicode::IsBlank(text), blank) << text;
}

}  // namespace
