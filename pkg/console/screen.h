// The screen buffer of the console: one cell per column and row, each with its
// grapheme cluster, the cells that cluster takes, foreground colour and reverse flag.
#ifndef CHAT_PKG_CONSOLE_SCREEN_H
#define CHAT_PKG_CONSOLE_SCREEN_H

#include <algorithm>
#include <cstdint>
#include <vector>

namespace console {

// Foreground colours 0..7 (black, red, green, yellow, blue, magenta, cyan, white);
// kDefaultColor is the terminal's own foreground.
inline constexpr int8_t kDefaultColor = -1;

// A cluster two cells wide is a cell of width 2 followed by one of width 0 with the
// same colours; the terminal draws the cluster over both.
struct Cell {
  char32_t ch = U' ';  // a code point, or a ClusterTable entry (clusters.h)
  int8_t fg = kDefaultColor;
  bool reverse = false;
  uint8_t width = 1;  // 1 or 2; 0 for the right half of a wide cluster
  uint8_t spare = 0;  // no padding: rows of cells compare as bytes
  bool operator==(const Cell&) const = default;
};
static_assert(sizeof(Cell) == 8);

class Screen {
 public:
  Screen() = default;
  Screen(int width, int height) { Resize(width, height); }

  int Width() const { return width_; }
  int Height() const { return height_; }

  // Sets the size; every cell becomes a blank in the default colours.
  void Resize(int width, int height) {
    width_ = width < 0 ? 0 : width;
    height_ = height < 0 ? 0 : height;
    cells_.assign(static_cast<size_t>(width_) * static_cast<size_t>(height_), Cell{});
  }
  // Every cell becomes a blank in the default colours.
  void Blank() { std::fill(cells_.begin(), cells_.end(), Cell{}); }

  bool Contains(int x, int y) const { return x >= 0 && y >= 0 && x < width_ && y < height_; }
  // Writes one cell; cells outside the screen are left out.
  void Set(int x, int y, const Cell& c) {
    if (Contains(x, y)) cells_[Index(x, y)] = c;
  }
  // The cell at (x, y), which must lie on the screen.
  const Cell& At(int x, int y) const { return cells_[Index(x, y)]; }
  // The cells of row y, which must lie on the screen.
  Cell* Row(int y) { return cells_.data() + Index(0, y); }
  const Cell* Row(int y) const { return cells_.data() + Index(0, y); }

 private:
  size_t Index(int x, int y) const {
    return static_cast<size_t>(y) * static_cast<size_t>(width_) + static_cast<size_t>(x);
  }
  int width_ = 0;
  int height_ = 0;
  std::vector<Cell> cells_;
};

}  // namespace console

#endif
