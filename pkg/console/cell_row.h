// The cells of one line of a view's text, stored compactly.
#ifndef CHAT_PKG_CONSOLE_CELL_ROW_H
#define CHAT_PKG_CONSOLE_CELL_ROW_H

#include <cstdint>
#include <cstring>
#include <span>
#include <string>

#include "pkg/console/screen.h"  // Cell

namespace console {

// A row keeps its cells in the smallest of four forms that holds them all: while
// every cell is a code point below U+0100, one cell wide, and all share one set of
// colours (what typed and pasted text almost always is), a byte a cell; while they
// share the colours and are code points below U+10000 one cell wide, two bytes; while
// they share the colours, four bytes a cell (the code point or cluster and the
// width); otherwise the eight bytes of whole cells. A row grows into a larger form when a
// cell needs it and starts again from the smallest when emptied. Whatever the form,
// it reads back as the cells put in, so a draft costs about its size in UTF-8, never
// eight times it.
class CellRow {
 public:
  int Size() const { return static_cast<int>(data_.size() / unit_); }
  bool Empty() const { return data_.empty(); }
  // Cell i, 0 <= i < Size().
  Cell At(int i) const {
    const char* p = data_.data() + static_cast<size_t>(i) * unit_;
    if (unit_ == 1) return Cell{static_cast<unsigned char>(*p), fg_, reverse_};
    if (unit_ == 2) {
      uint16_t u;
      std::memcpy(&u, p, sizeof u);
      return Cell{u, fg_, reverse_};
    }
    if (unit_ == 4) {
      uint32_t u;
      std::memcpy(&u, p, sizeof u);
      return Cell{u & kChMask, fg_, reverse_, static_cast<uint8_t>(u >> kWidthShift)};
    }
    Cell c;
    std::memcpy(&c, p, sizeof c);
    return c;
  }
  int WidthAt(int i) const { return unit_ <= 2 ? 1 : At(i).width; }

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
  static constexpr int kWidthShift = 24;
  static constexpr uint32_t kChMask = (1u << kWidthShift) - 1;

  // Starts an empty row in the colours of c, as bytes.
  void StartWith(const Cell& c);
  // The bytes a cell of the form that holds c next to this row's cells takes.
  uint8_t UnitFor(const Cell& c) const;
  // Writes c at out in the form of `unit` bytes a cell.
  void Put(char* out, const Cell& c, uint8_t unit) const;
  // Turns the row into the form of `unit` bytes a cell.
  void Widen(uint8_t unit);
  // Makes room for n cells before cell `at`, in a form that holds `unit`, and
  // returns where the first goes.
  char* Open(int at, size_t n, uint8_t unit);

  // Cell i is the unit_ bytes at i * unit_: a code point (1 or 2), a code point or
  // cluster with its width at kWidthShift (4), in the colours fg_ and reverse_; or
  // a whole cell (8).
  std::string data_;
  int8_t fg_ = kDefaultColor;
  bool reverse_ = false;
  uint8_t unit_ = 1;
};

}  // namespace console

#endif
