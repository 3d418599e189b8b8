// Line breaking for display: one line of text broken into rows of a column of
// cells, at the break opportunities of Unicode line breaking (UAX #14, by
// libunibreak), each grapheme cluster taking the cells a terminal gives it.
#ifndef CHAT_PKG_LINE_BREAK_LINE_BREAK_H
#define CHAT_PKG_LINE_BREAK_LINE_BREAK_H

#include <cstddef>
#include <functional>
#include <string_view>
#include <vector>

namespace line_break {

// One row: the bytes [begin, end) of the line that it shows, and the cells they take.
struct Row {
  size_t begin = 0, end = 0;
  int cells = 0;
  bool operator==(const Row&) const = default;
};

// Breaks one line of UTF-8 text (a forced break inside it, such as a line feed or
// U+2028, ends a row; the break itself is shown by neither) into rows of
// a column `width` cells wide whose rows after the first start `indent` cells in:
// the first row has `width` cells, every further one width - indent (at least one).
//
// The rows are filled greedily: a word that does not fit the rest of a row starts
// the next one, and a word wider than a whole row is cut where the row ends. Blanks
// at a break belong to neither row. Between CJK ideographs every place is a break
// opportunity. A grapheme cluster is never cut, and a cluster wider than a whole
// row takes a row of its own. A byte that is not UTF-8 takes one cell, as U+FFFD.
//
// The rows cover the line in order; the empty line gives one empty row.
std::vector<Row> Wrap(std::string_view line, int width, int indent = 0);

// The same rows handed to `row` one at a time, in order, as they are made: nothing
// holds all of a long line's rows at once.
void Wrap(std::string_view line, int width, int indent, const std::function<void(const Row&)>& row);

}  // namespace line_break

#endif
