// The cells of one line of a view's text, stored compactly.
#ifndef CHAT_PKG_CONSOLE_CELL_ROW_H
#define CHAT_PKG_CONSOLE_CELL_ROW_H

#include <cstring>
#include <span>
#include <string>

#include "pkg/console/screen.h"  // Cell

namespace console {

// While every cell is a code point below U+0100, one cell wide, and all share one
// set of colours (what typed and pasted text almost always is), a cell takes one
// byte; the first cell that is anything else turns the row into whole cells, until
// it is emptied. Either way the row reads as the same cells, so a draft of plain
// text costs about its size and not eight times it.
class CellRow {
 public:
  int Size() const { return static_cast<int>(full_ ? data_.size() / sizeof(Cell) : data_.size()); }
  bool Empty() const { return data_.empty(); }
  // Cell i, 0 <= i < Size().
  Cell At(int i) const {
    if (!full_) return Cell{static_cast<unsigned char>(data_[static_cast<size_t>(i)]), fg_, reverse_};
    Cell c;
    std::memcpy(&c, data_.data() + static_cast<size_t>(i) * sizeof(Cell), sizeof(Cell));
    return c;
  }
  int WidthAt(int i) const { return full_ ? At(i).width : 1; }

  // Puts cells before cell `at` (0 <= at <= Size()).
  void Insert(int at, std::span<const Cell> cells);
  void Insert(int at, const Cell& c) { Insert(at, std::span<const Cell>(&c, 1)); }
  void PushBack(const Cell& c) { Insert(Size(), c); }
  // Takes cells [from, to) out.
  void Erase(int from, int to);
  // Keeps the first n cells (n <= Size()).
  void Truncate(int n) { Erase(n, Size()); }
  // Adds `pad` at the end up to n cells.
  void PadTo(int n, const Cell& pad);
  // Adds the cells of other from cell `from` on at the end.
  void Append(const CellRow& other, int from = 0);
  // Keeps the cells before `at` and returns the others as a row of their own.
  CellRow Split(int at);
  // Gives back the room that growing left unused.
  void ShrinkToFit() { data_.shrink_to_fit(); }

 private:
  // Whether c can join a byte row (the colours of an empty row are still free).
  bool Fits(const Cell& c) const {
    return c.ch < 0x100 && c.width == 1 && c.spare == 0 && (data_.empty() || (c.fg == fg_ && c.reverse == reverse_));
  }
  void Widen();

  // A byte a cell, in the colours fg_ and reverse_; or, when full_, the bytes of
  // whole cells one after the other.
  std::string data_;
  int8_t fg_ = kDefaultColor;
  bool reverse_ = false;
  bool full_ = false;
};

}  // namespace console

#endif
