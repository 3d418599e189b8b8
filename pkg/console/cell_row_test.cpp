/*
 * Uses a plain vector of cells as the model: each edit is made to both the row and the vector, and
 * the two must then read the same. The comparisons go through At and WidthAt, so they check the
 * cells that come back and not which form holds them. The inputs are chosen to start in, or force
 * a change to, each of the storage forms.
 */
#include "pkg/console/cell_row.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace console {
namespace {

std::vector<Cell> CellsOf(const CellRow& row) {
  std::vector<Cell> out;
  for (int i = 0; i < row.Size(); ++i) out.push_back(row.At(i));
  return out;
}

TEST(CellRow, ReadsAsTheCellsPutInWhateverItsForm) {
  const Cell a{U'a'}, e{U'\u00e9'}, pad{0};
  const Cell red{U'r', 1, false}, rev{U'v', kDefaultColor, true};
  const Cell wide{U'\u4e00', kDefaultColor, false, 2}, half{U' ', kDefaultColor, false, 0};
  // The cluster value lies above U+10FFFF, the last code point, yet fits the 24 bits that the
  // four-byte form has for it.
  const Cell far{U'\u0410'}, cluster{0x110005};
  struct Case {
    const char* name;
    std::vector<std::vector<Cell>> inserts;  // each at the end, one after the other
  };
  const Case cases[] = {
      {"bytes", {{a, e, pad, a}}},
      {"a colour of its own from the first cell", {{red, red}, {red}}},
      {"a second colour", {{a, a}, {red}, {a}}},
      {"reverse after plain", {{a}, {rev}}},
      {"a wide cluster", {{a}, {wide, half}, {a}}},
      {"a code point past U+00FF", {{e}, {far}}},
      {"a code point past U+FFFF", {{e}, {far}, {Cell{U'\U0001D400'}}}},
      {"a cluster entry", {{cluster}, {a}}},
      {"a wide cluster in a colour, then plain text", {{Cell{U'\u4e00', 1, false, 2}, Cell{U' ', 1, false, 0}}, {a}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CellRow row;
    std::vector<Cell> want;
    for (const auto& cells : c.inserts) {
      row.Insert(row.Size(), cells);
      want.insert(want.end(), cells.begin(), cells.end());
    }
    EXPECT_EQ(CellsOf(row), want);
    for (int i = 0; i < row.Size(); ++i) EXPECT_EQ(row.WidthAt(i), want[static_cast<size_t>(i)].width);

    // Every edit gives what the same edit of the cells gives.
    CellRow edited = row;
    std::vector<Cell> cells = want;
    // No case starts with a reversed cell, so this insert brings every row to whole cells, if it
    // was not there already.
    edited.Insert(1, rev);
    cells.insert(cells.begin() + 1, rev);
    EXPECT_EQ(CellsOf(edited), cells);
    // Each case has at least two cells, so after the insert there are three or more and this range
    // exists.
    edited.Erase(0, 2);
    cells.erase(cells.begin(), cells.begin() + 2);
    EXPECT_EQ(CellsOf(edited), cells);
    edited.PadTo(edited.Size() + 2, pad);
    cells.insert(cells.end(), 2, pad);
    EXPECT_EQ(CellsOf(edited), cells);

    // Splits a copy, as row itself is needed whole for the later Append.
    CellRow rest = row;
    const CellRow tail = rest.Split(1);
    EXPECT_EQ(CellsOf(rest), std::vector<Cell>(want.begin(), want.begin() + 1));
    EXPECT_EQ(CellsOf(tail), std::vector<Cell>(want.begin() + 1, want.end()));
    rest.Append(tail);
    EXPECT_EQ(CellsOf(rest), want);
    // Starting at cell 1 makes Append skip bytes by the other row's unit, not by a count of cells.
    rest.Append(row, 1);
    std::vector<Cell> twice = want;
    twice.insert(twice.end(), want.begin() + 1, want.end());
    EXPECT_EQ(CellsOf(rest), twice);
  }
}

// Rows of each form joined to rows of each other form read as the cells of both.
TEST(CellRow, RowsOfDifferentFormsJoin) {
  const std::vector<std::vector<Cell>> rows = {
      {Cell{U'a'}, Cell{U'b'}},                                           // bytes
      {Cell{U'\u0410'}, Cell{U'b'}},                                      // two bytes
      {Cell{U'\u0410'}, Cell{U'\u4e00', kDefaultColor, false, 2}, Cell{U' ', kDefaultColor, false, 0}},  // code points
      {Cell{U'r', 1, false}, Cell{U'\u0411', 2, true}},                   // whole cells
      {Cell{U's', 3, false}},                                             // bytes in another colour
  };
  // Takes all 25 ordered pairs, a row with its own kind included. The first and last rows are both
  // stored as bytes but differ in colour, so joining them must widen to whole cells.
  for (size_t i = 0; i < rows.size(); ++i) {
    for (size_t j = 0; j < rows.size(); ++j) {
      SCOPED_TRACE(std::to_string(i) + " + " + std::to_string(j));
      CellRow row, other;
      row.Insert(0, rows[i]);
      other.Insert(0, rows[j]);
      std::vector<Cell> want = rows[i];
      row.Append(other);
      want.insert(want.end(), rows[j].begin(), rows[j].end());
      EXPECT_EQ(CellsOf(row), want);
      // Inserts the same cells once more, now into the middle of a row that Append may already
      // have widened.
      row.Insert(1, rows[j]);
      want.insert(want.begin() + 1, rows[j].begin(), rows[j].end());
      EXPECT_EQ(CellsOf(row), want);
    }
  }
}

TEST(CellRow, AnEmptiedRowTakesNewColoursAsBytes) {
  CellRow row;
  row.Insert(0, Cell{U'\u4e00', kDefaultColor, false, 2});
  // Emptying the row drops the four-byte form that the wide cell needed.
  row.Truncate(0);
  EXPECT_TRUE(row.Empty());
  const Cell red{U'r', 1, false};
  // The padding is the first content of an empty row, so the row takes its colour instead of
  // keeping the earlier default.
  row.PadTo(3, red);
  EXPECT_EQ(CellsOf(row), std::vector<Cell>(3, red));
  row.Append(CellRow{});
  EXPECT_EQ(row.Size(), 3);
}

}  // namespace
}  // namespace console
