#include "pkg/line_break/line_break.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

struct Case {
  const char* name;
  std::string line;
  int width, indent;
  std::vector<std::string> rows;
};

// Every row's text, checking on the way that the rows lie in order and within
// their cells.
std::vector<std::string> Rows(const Case& c) {
  std::vector<std::string> out;
  size_t at = 0;
  const auto rows = line_break::Wrap(c.line, c.width, c.indent);
  for (size_t i = 0; i < rows.size(); ++i) {
    const line_break::Row& r = rows[i];
    EXPECT_LE(at, r.begin) << c.name << " row " << i;
    EXPECT_LE(r.begin, r.end) << c.name << " row " << i;
    at = r.end;
    out.push_back(c.line.substr(r.begin, r.end - r.begin));
  }
  EXPECT_LE(at, c.line.size()) << c.name;
  return out;
}

TEST(Wrap, Cases) {
  const std::string url = "https://example.com/some/where/over/the/rainbow";
  const Case cases[] = {
      {"empty", "", 10, 0, {""}},
      {"fits", "hello world", 20, 0, {"hello world"}},
      {"exactly the width", "hello world", 11, 0, {"hello world"}},
      {"one cell short", "hello world", 10, 0, {"hello", "world"}},
      {"greedy fill", "the quick brown fox jumps over", 10, 0, {"the quick", "brown fox", "jumps over"}},
      {"blanks at a break belong to no row", "a    b", 3, 0, {"a", "b"}},
      {"trailing blanks are kept while they fit", "ab  ", 4, 0, {"ab  "}},
      {"trailing blanks that do not fit go", "abcd   ", 4, 0, {"abcd"}},
      {"a word longer than the row is cut at its end", "abcdefghij", 4, 0, {"abcd", "efgh", "ij"}},
      {"a long word starts its own row first", "ab abcdefghij", 4, 0, {"ab", "abcd", "efgh", "ij"}},
      {"leading blanks stay with the word", "   abcdefg", 5, 0, {"   ab", "cdefg"}},
      {"a hyphen is a break opportunity", "well-known", 6, 0, {"well-", "known"}},
      {"a long URL", "see " + url, 20, 0,
       {"see https://", "example.com/some/", "where/over/the/", "rainbow"}},
      {"a long URL without slashes is cut", "see https://" + std::string(30, 'x') + ".example", 20, 0,
       {"see https://", std::string(20, 'x'), std::string(10, 'x') + ".example"}},
      {"CJK between characters", "\u4F60\u597D\u4E16\u754C\u4F60\u597D", 5, 0,
       {"\u4F60\u597D", "\u4E16\u754C", "\u4F60\u597D"}},
      {"no line starts with a closing mark", "\u4F60\u597D\u3002\u4E16\u754C", 4, 0,
       {"\u4F60", "\u597D\u3002", "\u4E16\u754C"}},
      {"mixed scripts", "hello \u4E16\u754C world", 8, 0, {"hello \u4E16", "\u754C world"}},
      {"combined clusters stay whole", "e\u0301e\u0301e\u0301e\u0301e\u0301", 2, 0,
       {"e\u0301e\u0301", "e\u0301e\u0301", "e\u0301"}},
      {"a joined emoji stays whole", "ab\U0001F468\u200D\U0001F469\u200D\U0001F467cd", 3, 0,
       {"ab", "\U0001F468\u200D\U0001F469\u200D\U0001F467", "cd"}},
      {"flags break between pairs, also where a row starts",
       "\U0001F1EB\U0001F1F7\U0001F1E9\U0001F1EA a \U0001F1EF\U0001F1F5", 2, 0,
       {"\U0001F1EB\U0001F1F7", "\U0001F1E9\U0001F1EA", "a", "\U0001F1EF\U0001F1F5"}},
      {"a noncharacter", "\uFFFF\uFFFF", 1, 0, {"\uFFFF", "\uFFFF"}},
      {"a cluster wider than the row takes one of its own", "\u4F60\u597Da", 1, 0, {"\u4F60", "\u597D", "a"}},
      {"hanging indent: further rows are narrower", "aaa bbb ccc ddd", 8, 4, {"aaa bbb", "ccc", "ddd"}},
      {"an indent as wide as the row leaves one cell", "ab cd", 3, 5, {"ab", "c", "d"}},
      {"a forced break inside ends a row", "ab\u2028cd", 10, 0, {"ab", "cd"}},
      {"invalid bytes take a cell each", "a\xff\xfe" "b c", 3, 0, {"a\xff\xfe", "b c"}},
  };
  for (const Case& c : cases) EXPECT_EQ(Rows(c), c.rows) << c.name;
}

TEST(Wrap, CellsOfEachRow) {
  // Two ideographs (6 bytes, 4 cells), a blank, "ab" with a mark on the b and "c"
  // (5 bytes, 3 cells), a blank and "de"; the rows after the first are 4 cells wide.
  const auto rows = line_break::Wrap("\u4F60\u597D ab\u0301c de", 6, 2);
  const std::vector<line_break::Row> want = {{0, 6, 4}, {7, 12, 3}, {13, 15, 2}};
  EXPECT_EQ(rows, want);
}

}  // namespace

// A line of more than a million characters is worked out in pieces; its rows are
// those of the same greedy fill as any line: ten words of "word " in 52 cells.
TEST(Wrap, AVeryLongLineBreaksAsAShortOneDoes) {
  std::string line;
  constexpr int kWords = 400'000;
  for (int i = 0; i < kWords; ++i) line += i == 0 ? "word" : " word";
  const std::vector<line_break::Row> rows = line_break::Wrap(line, 52);
  ASSERT_EQ(rows.size(), static_cast<size_t>(kWords / 10));
  for (size_t r = 0; r < rows.size(); ++r) {
    ASSERT_EQ(rows[r].begin, 50 * r) << "row " << r;
    ASSERT_EQ(rows[r].end, 50 * r + 49) << "row " << r;
    ASSERT_EQ(rows[r].cells, 49) << "row " << r;
  }
  // The same words cut short of the pieces' size break the same way.
  const std::string shorter = line.substr(0, 50 * 1000 - 1);
  const std::vector<line_break::Row> some = line_break::Wrap(shorter, 52);
  ASSERT_EQ(some.size(), 1000u);
  EXPECT_TRUE(std::equal(some.begin(), some.end(), rows.begin()));
}

// The pieces of a long line start where a word does, in Latin, Greek or Cyrillic,
// or between two ideographs. A line that ends just before, at or just after where a
// piece starts breaks as the whole line does; here the words of a kind are alike,
// so every full row of 52 cells is too. The first kind starts every word with a
// cluster of two code points ("e" and a combining acute).
TEST(Wrap, AVeryLongLineBreaksAsAShortOneDoesAcrossItsPieces) {
  struct Kind {
    std::string word, first;  // the word and its first cluster, each a cell a character
    size_t points, cells;     // the word's code points and cells
  };
  const Kind kinds[] = {
      {"e\u0301ord", "e\u0301", 5, 4}, {"\u0441\u043B\u043E\u0432\u043E", "\u0441", 5, 5},
      {"\u03BB\u03AD\u03BE\u03B7", "\u03BB", 4, 4}};
  constexpr int kWidth = 52;
  constexpr size_t kPiece = size_t{1} << 16;  // code points, at the least, before a piece ends
  for (const Kind& kind : kinds) {
    const size_t perRow = (kWidth + 1) / (kind.cells + 1);  // words
    const size_t stride = perRow * (kind.word.size() + 1), rowBytes = stride - 1;
    const int rowCells = static_cast<int>(perRow * (kind.cells + 1) - 1);
    // Rows of the first n words of the line and then `tail` of `tailCells` cells.
    auto check = [&](const std::string& line, size_t n, const std::string& tail, int tailCells) {
      const std::string text = line.substr(0, n * (kind.word.size() + 1) - 1) + tail;
      const std::vector<line_break::Row> rows = line_break::Wrap(text, kWidth);
      const size_t full = n / perRow, rest = n % perRow;
      ASSERT_EQ(rows.size(), full + (rest > 0 ? 1 : 0)) << kind.word << " " << text.size();
      for (size_t r = 0; r < full; ++r) {
        ASSERT_EQ(rows[r], (line_break::Row{stride * r, stride * r + rowBytes, rowCells}))
            << kind.word << " row " << r << " of " << text.size();
      }
      if (rest > 0) {
        const int cells = static_cast<int>(rest * (kind.cells + 1) - 1) + tailCells;
        EXPECT_EQ(rows.back(), (line_break::Row{stride * full, text.size(), cells})) << kind.word << " " << text.size();
      }
    };
    constexpr size_t kWords = 60'000;
    std::string line;
    for (size_t i = 0; i < kWords; ++i) line += i == 0 ? kind.word : " " + kind.word;
    line += ' ';
    check(line, kWords, "", 0);
    const size_t starts = (kPiece + kind.points) / (kind.points + 1);  // the word a piece starts at
    for (size_t n = starts - 1; n <= starts + 1; ++n) {
      ASSERT_NE(n % perRow, 0u);
      check(line, n, "", 0);
      check(line, n, " ", 1);
      check(line, n, " " + kind.first, 2);
    }
  }
  // Ideographs, 26 a row, cut before, at and after where a piece starts.
  std::string ideographs;
  for (size_t i = 0; i < 3 * kPiece; ++i) ideographs += i % 2 == 0 ? "\u4F60" : "\u597D";
  for (size_t n : {kPiece - 1, kPiece, kPiece + 1, 3 * kPiece}) {
    const std::vector<line_break::Row> rows = line_break::Wrap(std::string_view(ideographs).substr(0, 3 * n), kWidth);
    ASSERT_EQ(rows.size(), (n + 25) / 26) << n;
    for (size_t r = 0; r < rows.size(); ++r) {
      const size_t end = std::min(78 * r + 78, 3 * n);
      ASSERT_EQ(rows[r], (line_break::Row{78 * r, end, static_cast<int>(2 * (end - 78 * r) / 3)})) << "row " << r << " of " << n;
    }
  }
}
