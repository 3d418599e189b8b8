#include "pkg/console/cell_row.h"

#include <algorithm>

namespace console {

namespace {

size_t Bytes(int cells) { return static_cast<size_t>(cells) * sizeof(Cell); }

}  // namespace

void CellRow::Widen() {
  std::string cells(Bytes(Size()), '\0');
  for (int i = 0; i < Size(); ++i) {
    const Cell c = At(i);
    std::memcpy(cells.data() + Bytes(i), &c, sizeof(Cell));
  }
  data_ = std::move(cells);
  full_ = true;
}

void CellRow::Insert(int at, std::span<const Cell> cells) {
  if (cells.empty()) return;
  if (!full_) {
    if (data_.empty()) {
      fg_ = cells.front().fg;
      reverse_ = cells.front().reverse;
    }
    if (std::all_of(cells.begin(), cells.end(), [&](const Cell& c) { return Fits(c); })) {
      data_.insert(static_cast<size_t>(at), cells.size(), '\0');
      char* out = data_.data() + at;
      for (const Cell& c : cells) *out++ = static_cast<char>(c.ch);
      return;
    }
    Widen();
  }
  data_.insert(Bytes(at), reinterpret_cast<const char*>(cells.data()), cells.size_bytes());
}

void CellRow::Erase(int from, int to) {
  if (from >= to) return;
  if (full_) {
    data_.erase(Bytes(from), Bytes(to - from));
  } else {
    data_.erase(static_cast<size_t>(from), static_cast<size_t>(to - from));
  }
  if (data_.empty()) full_ = false;  // an empty row takes any cells as bytes again
}

void CellRow::PadTo(int n, const Cell& pad) {
  const int missing = n - Size();
  if (missing <= 0) return;
  if (!full_) {
    if (data_.empty()) {
      fg_ = pad.fg;
      reverse_ = pad.reverse;
    }
    if (Fits(pad)) {
      data_.append(static_cast<size_t>(missing), static_cast<char>(pad.ch));
      return;
    }
    Widen();
  }
  for (int i = 0; i < missing; ++i) data_.append(reinterpret_cast<const char*>(&pad), sizeof(Cell));
}

void CellRow::Append(const CellRow& other, int from) {
  const int n = other.Size() - from;
  if (n <= 0) return;
  if (!other.full_ && !full_ && (data_.empty() || (other.fg_ == fg_ && other.reverse_ == reverse_))) {
    if (data_.empty()) {
      fg_ = other.fg_;
      reverse_ = other.reverse_;
    }
    data_.append(other.data_, static_cast<size_t>(from));
    return;
  }
  if (!full_) Widen();
  if (other.full_) {
    data_.append(other.data_, Bytes(from));
    return;
  }
  for (int i = from; i < other.Size(); ++i) {
    const Cell c = other.At(i);
    data_.append(reinterpret_cast<const char*>(&c), sizeof(Cell));
  }
}

CellRow CellRow::Split(int at) {
  CellRow rest;
  rest.Append(*this, at);
  Truncate(at);
  return rest;
}

}  // namespace console
