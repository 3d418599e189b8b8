#include "pkg/kitty_placeholders/kitty_placeholders.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "pkg/utf8/utf8.h"

namespace kitty_placeholders {
namespace {

std::vector<char32_t> CodePoints(std::string_view s) {
  std::vector<char32_t> out;
  while (!s.empty()) {
    char32_t c = 0;
    const size_t n = utf8::Decode(s, c);
    out.push_back(c);
    s.remove_prefix(n);
  }
  return out;
}

TEST(KittyPlaceholdersTest, TheTableIsKittys) {
  // Entries of Kitty's rowcolumn-diacritics table at their places: the first ones, a
  // few across it, and the last.
  const std::span<const char32_t> t = Diacritics();
  ASSERT_EQ(t.size(), 297u);
  const std::pair<int, char32_t> known[] = {
      {0, 0x0305}, {1, 0x030D}, {2, 0x030E}, {3, 0x0310}, {4, 0x0312}, {5, 0x033D}, {9, 0x034A},
      {17, 0x0363}, {29, 0x036F}, {30, 0x0483}, {53, 0x05C4}, {54, 0x0610}, {100, 0x07EB},
      {150, 0x1B6B}, {198, 0x20D0}, {200, 0x20D4}, {250, 0xA8E0}, {282, 0xFE26}, {283, 0x10A0F}, {296, 0x1D244},
  };
  for (const auto& [n, mark] : known) {
    EXPECT_EQ(t[static_cast<size_t>(n)], mark) << n;
    EXPECT_EQ(NumberOf(mark), n) << n;
  }
  EXPECT_EQ(NumberOf(0x0300), std::nullopt);  // grave accent: fuses with letters, left out
  EXPECT_EQ(NumberOf(U'a'), std::nullopt);
  EXPECT_EQ(NumberOf(kPlaceholder), std::nullopt);
}

TEST(KittyPlaceholdersTest, CellsCarryRowAndColumn) {
  // Every cell of a 4 x 3 placement reads back as its own row and column.
  for (int row = 0; row < 3; ++row) {
    for (int col = 0; col < 4; ++col) {
      const std::vector<char32_t> cps = CodePoints(CellText(row, col));
      ASSERT_EQ(cps.size(), 3u);
      EXPECT_EQ(cps[0], kPlaceholder);
      EXPECT_EQ(NumberOf(cps[1]), row);
      EXPECT_EQ(NumberOf(cps[2]), col);
    }
  }
  EXPECT_EQ(CellText(0, 0), "\U0010EEEE\u0305\u0305");
  EXPECT_EQ(CellText(1, 0), "\U0010EEEE\u030D\u0305");
  EXPECT_EQ(CellText(0, 2), "\U0010EEEE\u0305\u030E");
  EXPECT_EQ(CellText(296, 296), "\U0010EEEE\U0001D244\U0001D244");
  EXPECT_EQ(CellText(297, 0), "");
  EXPECT_EQ(CellText(0, -1), "");
}

TEST(KittyPlaceholdersTest, TheIdIsTheForegroundColour) {
  EXPECT_EQ(ForegroundSgr(0x123456), "\x1b[38;2;18;52;86m");
  EXPECT_EQ(ForegroundSgr(1), "\x1b[38;2;0;0;1m");
  EXPECT_EQ(ForegroundSgr(kMaxId), "\x1b[38;2;255;255;255m");
  EXPECT_EQ(ColourOf(0xABCDEF), (Rgb{0xAB, 0xCD, 0xEF}));
}

TEST(KittyPlaceholdersTest, Commands) {
  EXPECT_EQ(TransmitCommands(7, 1, 1, "AAAAAA==", Route::kDirect), "\x1b_Ga=t,q=2,f=32,s=1,v=1,i=7;AAAAAA==\x1b\\");
  // Chunks of 4096 characters: m=1 on all but the last, which says m=0.
  const std::string payload = std::string(4096, 'A') + std::string(4096, 'B') + "CCCC";
  EXPECT_EQ(TransmitCommands(9, 64, 43, payload, Route::kDirect),
            "\x1b_Ga=t,q=2,f=32,s=64,v=43,i=9,m=1;" + std::string(4096, 'A') + "\x1b\\" +
                "\x1b_Gq=2,m=1;" + std::string(4096, 'B') + "\x1b\\" + "\x1b_Gq=2,m=0;CCCC\x1b\\");
  EXPECT_EQ(TransmitCommands(9, 32, 32, std::string(4096, 'A'), Route::kDirect),
            "\x1b_Ga=t,q=2,f=32,s=32,v=32,i=9;" + std::string(4096, 'A') + "\x1b\\");
  EXPECT_EQ(PlaceCommand(0x10203, 3, 2, Route::kDirect), "\x1b_Ga=p,U=1,q=2,i=66051,c=3,r=2\x1b\\");
  EXPECT_EQ(DeleteCommand(42, Route::kDirect), "\x1b_Ga=d,d=I,q=2,i=42\x1b\\");
  // Through tmux every command is wrapped on its own, its ESCs doubled.
  EXPECT_EQ(DeleteCommand(42, Route::kTmux), "\x1bPtmux;\x1b\x1b_Ga=d,d=I,q=2,i=42\x1b\x1b\\\x1b\\");
  EXPECT_EQ(TransmitCommands(9, 64, 43, payload, Route::kTmux),
            "\x1bPtmux;\x1b\x1b_Ga=t,q=2,f=32,s=64,v=43,i=9,m=1;" + std::string(4096, 'A') + "\x1b\x1b\\\x1b\\" +
                "\x1bPtmux;\x1b\x1b_Gq=2,m=1;" + std::string(4096, 'B') + "\x1b\x1b\\\x1b\\" +
                "\x1bPtmux;\x1b\x1b_Gq=2,m=0;CCCC\x1b\x1b\\\x1b\\");
}

TEST(KittyPlaceholdersTest, IdsAreUniqueAndApart) {
  // One program's ids never repeat (until all 2^24 - 1 are used) and are never 0.
  Ids ids(12345);
  std::set<uint32_t> seen;
  for (int i = 0; i < 100'000; ++i) {
    const uint32_t id = ids.Next();
    ASSERT_GE(id, 1u);
    ASSERT_LE(id, kMaxId);
    ASSERT_TRUE(seen.insert(id).second) << id;
  }
  // Two programs started one after the other (seeds one apart) start far apart.
  Ids a(1000), b(1001);
  const uint32_t first_a = a.Next(), first_b = b.Next();
  const uint32_t gap = first_a > first_b ? first_a - first_b : first_b - first_a;
  EXPECT_GT(gap, 100'000u);
  // Past the last id, round again from 1.
  for (uint64_t seed = 0; seed < 5000; ++seed) {
    Ids wrap(seed);
    uint32_t id = wrap.Next();
    if (id < kMaxId - 2) continue;
    while (id != kMaxId) id = wrap.Next();
    EXPECT_EQ(wrap.Next(), 1u);
    return;
  }
}

}  // namespace
}  // namespace kitty_placeholders
