/*
 * Edits a row that is stored as fixed-size units of 1, 2, 4 or 8 bytes. Insert, PadTo and Append
 * first find the unit that the new cells need, widen the stored cells to it, then write the new
 * ones in that same form. The unit never shrinks while cells remain.
 */
#include "pkg/console/cell_row.h"

#include <algorithm>

namespace console {

void CellRow::StartWith(const Cell& c) {
  fg_ = c.fg;
  reverse_ = c.reverse;
  unit_ = 1;
}

// Compares with the row's colours, so an empty row needs StartWith first. In matching colours
// U+0410 takes 2 bytes, and 4 if it is two cells wide.
uint8_t CellRow::UnitFor(const Cell& c) const {
  if (c.fg != fg_ || c.reverse != reverse_ || c.spare != 0 || c.ch > kChMask) return sizeof(Cell);
  if (c.width != 1) return 4;
  return c.ch < 0x100 ? 1 : c.ch < 0x10000 ? 2 : 4;
}

void CellRow::Put(char* out, const Cell& c, uint8_t unit) const {
  if (unit == 1) {
    *out = static_cast<char>(c.ch);
  } else if (unit == 2) {
    const auto u = static_cast<uint16_t>(c.ch);
    std::memcpy(out, &u, sizeof u);
  } else if (unit == 4) {
    const uint32_t u = c.ch | static_cast<uint32_t>(c.width) << kWidthShift;
    std::memcpy(out, &u, sizeof u);
  } else {
    std::memcpy(out, &c, sizeof c);
  }
}

void CellRow::Widen(uint8_t unit) {
  if (unit <= unit_) return;
  std::string wider(static_cast<size_t>(Size()) * unit, '\0');
  // At still decodes with the old unit_, so data_ and unit_ may change only after this loop.
  for (int i = 0; i < Size(); ++i) Put(wider.data() + static_cast<size_t>(i) * unit, At(i), unit);
  data_ = std::move(wider);
  unit_ = unit;
}

char* CellRow::Open(int at, size_t n, uint8_t unit) {
  Widen(unit);
  // Computed after Widen, which may have changed unit_ and with it every offset.
  const size_t pos = static_cast<size_t>(at) * unit_;
  data_.insert(pos, n * unit_, '\0');
  return data_.data() + pos;
}

void CellRow::Insert(int at, std::span<const Cell> cells) {
  if (cells.empty()) return;
  if (data_.empty()) StartWith(cells.front());
  uint8_t unit = unit_;
  for (const Cell& c : cells) unit = std::max(unit, UnitFor(c));
  char* out = Open(at, cells.size(), unit);
  for (const Cell& c : cells) {
    Put(out, c, unit_);
    out += unit_;
  }
}

void CellRow::Erase(int from, int to) {
  if (from >= to) return;
  data_.erase(static_cast<size_t>(from) * unit_, static_cast<size_t>(to - from) * unit_);
  if (data_.empty()) unit_ = 1;  // an emptied row takes any cells as bytes again
}

void CellRow::PadTo(int n, const Cell& pad) {
  const int missing = n - Size();
  if (missing <= 0) return;
  if (data_.empty()) StartWith(pad);
  const int at = Size();
  char* out = Open(at, static_cast<size_t>(missing), std::max(unit_, UnitFor(pad)));
  for (int i = 0; i < missing; ++i, out += unit_) Put(out, pad, unit_);
}

void CellRow::Append(const CellRow& other, int from) {
  const int n = other.Size() - from;
  if (n <= 0) return;
  if (data_.empty()) {
    fg_ = other.fg_;
    reverse_ = other.reverse_;
    unit_ = other.unit_;
    data_.assign(other.data_, static_cast<size_t>(from) * unit_);
    return;
  }
  const bool sameColours = other.fg_ == fg_ && other.reverse_ == reverse_;
  // The narrower forms hold one set of colours for the whole row, so differing colours force whole
  // cells even when both rows are bytes.
  Widen(sameColours ? other.unit_ : sizeof(Cell));
  if (other.unit_ == unit_) {  // the same form, and below whole cells the same colours
    data_.append(other.data_, static_cast<size_t>(from) * unit_);
    return;
  }
  char* out = Open(Size(), static_cast<size_t>(n), unit_);
  for (int i = from; i < other.Size(); ++i, out += unit_) Put(out, other.At(i), unit_);
}

CellRow CellRow::Split(int at) {
  CellRow rest;
  // Copies the tail before Truncate drops it.
  rest.Append(*this, at);
  Truncate(at);
  return rest;
}

}  // namespace console
