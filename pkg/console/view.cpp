#include "pkg/console/view.h"

#include <algorithm>
#include <tuple>

#include "pkg/console/utf8.h"

namespace console {

namespace {

constexpr char32_t kHorizontal = U'\u2500';
constexpr char32_t kVertical = U'\u2502';
constexpr char32_t kTopLeft = U'\u250C';
constexpr char32_t kTopRight = U'\u2510';
constexpr char32_t kBottomLeft = U'\u2514';
constexpr char32_t kBottomRight = U'\u2518';

// Control characters (and the NUL of never-written cells) show as one blank.
char32_t Shown(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c < 0xA0)) return U' ';
  return c;
}

int Len(const std::vector<Cell>& line) { return static_cast<int>(line.size()); }

}  // namespace

View::View(std::string name, int x0, int y0, int x1, int y1) : name_(std::move(name)) {
  SetCorners(x0, y0, x1, y1);
}

void View::SetCorners(int x0, int y0, int x1, int y1) {
  x0_ = x0;
  y0_ = y0;
  x1_ = x1;
  y1_ = y1;
}

const std::string& View::Name() const { return name_; }
int View::X0() const { return x0_; }
int View::Y0() const { return y0_; }
int View::X1() const { return x1_; }
int View::Y1() const { return y1_; }
int View::InnerWidth() const { return std::max(0, x1_ - x0_ - 1); }
int View::InnerHeight() const { return std::max(0, y1_ - y0_ - 1); }

// --- text model ---

size_t View::ApplyColours(std::string_view s) {
  if (s.size() < 3 || s[0] != '\x1b' || s[1] != '[') return 0;
  size_t end = 2;
  while (end < s.size() && ((s[end] >= '0' && s[end] <= '9') || s[end] == ';')) ++end;
  if (end >= s.size() || s[end] != 'm') return 0;
  // Parameters in order; an empty one counts as 0.
  size_t i = 2;
  while (true) {
    int value = 0;
    while (i < end && s[i] != ';') {
      value = std::min(value * 10 + (s[i] - '0'), 100000);
      ++i;
    }
    if (value == 0) {
      fg_ = kDefaultColor;
      reverse_ = false;
    } else if (value == 7) {
      reverse_ = true;
    } else if (value == 27) {
      reverse_ = false;
    } else if (value >= 30 && value <= 37) {
      fg_ = static_cast<int8_t>(value - 30);
    } else if (value == 39) {
      fg_ = kDefaultColor;
    }
    if (i >= end) break;
    ++i;  // the ';'
  }
  return end + 1;
}

void View::Write(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '\x1b') {
      if (size_t n = ApplyColours(text.substr(i))) {
        i += n;
        continue;
      }
    }
    char32_t cp;
    size_t n = DecodeUtf8(text.substr(i), cp);
    if (n == 0) n = text.size() - i;  // cut inside a character: one replacement
    i += n;
    if (cp == U'\n') {
      lines_.emplace_back();
    } else if (cp == U'\r') {
      if (lines_.empty()) {
        lines_.emplace_back();
      } else {
        lines_.back().clear();
      }
    } else {
      if (lines_.empty()) lines_.emplace_back();
      lines_.back().push_back(Cell{cp, fg_, reverse_});
    }
  }
}

void View::Clear() { lines_.clear(); }

std::string View::Buffer() const {
  std::string out;
  size_t bytes = 0;
  for (const Line& line : lines_) bytes += line.size() + 1;
  out.reserve(bytes);
  for (const Line& line : lines_) {
    for (const Cell& c : line) AppendUtf8(out, c.ch == 0 ? U' ' : c.ch);
    out += '\n';
  }
  return out;
}

int View::LineCount() const { return static_cast<int>(lines_.size()); }

int View::LineCells(int line) const {
  if (line < 0 || line >= LineCount()) return 0;
  return Len(lines_[static_cast<size_t>(line)]);
}

// --- geometry of the text ---

int View::RowsAt(const Line& line, int width) const {
  if (!wrap || width <= 0 || line.empty()) return 1;
  return (Len(line) + width - 1) / width;
}

int View::RowOfLine(int line, int areaWidth, int areaHeight) const {
  int row = line < 0 ? line : 0;
  int total = 0;
  for (int i = 0; i < LineCount(); ++i) {
    if (i == line) row = total;
    total += RowsAt(lines_[static_cast<size_t>(i)], areaWidth);
  }
  if (line >= LineCount()) row = total + (line - LineCount());
  // As Draw moves the origin.
  const int origin = autoscroll && total > areaHeight ? total - areaHeight : oy_;
  return row - origin;
}

std::vector<int> View::WrappedRows(std::string_view text, int width) {
  View scratch("", 0, 0, std::max(width, 0) + 1, 2);
  scratch.wrap = true;
  scratch.Write(text);
  std::vector<int> rows;
  rows.reserve(scratch.lines_.size());
  for (const Line& line : scratch.lines_) rows.push_back(scratch.RowsOf(line));
  return rows;
}

int View::TotalRows() const {
  if (!Wrapping()) return LineCount();
  int rows = 0;
  for (const Line& line : lines_) rows += RowsOf(line);
  return rows;
}

std::pair<int, int> View::TextToVisual(int line, int cell) const {
  if (!Wrapping()) return {cell, line};
  const int w = InnerWidth();
  int row = 0;
  const int known = std::min(line, LineCount());
  for (int i = 0; i < known; ++i) row += RowsOf(lines_[static_cast<size_t>(i)]);
  row += line - known;
  return {cell % w, row + cell / w};
}

std::pair<int, int> View::VisualToText(int vx, int vy) const {
  if (!Wrapping()) return {vy, vx};
  const int w = InnerWidth();
  int row = 0;
  for (int i = 0; i < LineCount(); ++i) {
    const int n = RowsOf(lines_[static_cast<size_t>(i)]);
    if (vy < row + n) return {i, (vy - row) * w + vx};
    row += n;
  }
  return {LineCount() + (vy - row), vx};
}

std::pair<int, int> View::Cursor() const {
  auto [vx, vy] = TextToVisual(line_, cell_);
  return {Wrapping() ? vx : vx - ox_, vy - oy_};
}

errors::Error View::SetCursor(int x, int y) {
  if (InnerWidth() <= 0 || InnerHeight() <= 0 || x < 0 || y < 0 || x >= InnerWidth() ||
      y >= InnerHeight()) {
    return errors::Error::New("invalid point");
  }
  auto [line, cell] = VisualToText(Wrapping() ? x : x + ox_, y + oy_);
  line_ = line;
  cell_ = cell;
  return {};
}

errors::Error View::SetOrigin(int x, int y) {
  if (x < 0 || y < 0) return errors::Error::New("invalid point");
  // The cursor keeps its cell of the text area, so it now points into other text.
  const auto [cx, cy] = Cursor();
  ox_ = x;
  oy_ = y;
  if (cx >= 0 && cy >= 0) std::tie(line_, cell_) = VisualToText(Wrapping() ? cx : cx + ox_, cy + oy_);
  return {};
}

// --- the default line editor ---

View::Line& View::EnsureLine(int line) {
  while (LineCount() <= line) lines_.emplace_back();
  return lines_[static_cast<size_t>(line)];
}

void View::TypeChar(char32_t ch) {
  Line& line = EnsureLine(line_);
  if (Len(line) < cell_) line.resize(static_cast<size_t>(cell_), Cell{0, kDefaultColor, false});
  const Cell c{ch, fg_, reverse_};
  if (overwrite_ && cell_ < Len(line)) {
    line[static_cast<size_t>(cell_)] = c;
  } else {
    line.insert(line.begin() + cell_, c);
  }
  ++cell_;
}

void View::Backspace() {
  if (line_ >= LineCount()) {  // beyond the text: only move
    MoveLeft();
    return;
  }
  Line& line = lines_[static_cast<size_t>(line_)];
  if (cell_ > Len(line)) {
    --cell_;
  } else if (cell_ > 0) {
    line.erase(line.begin() + (cell_ - 1));
    --cell_;
  } else if (line_ > 0) {
    Line& prev = lines_[static_cast<size_t>(line_ - 1)];
    cell_ = Len(prev);
    prev.insert(prev.end(), line.begin(), line.end());
    lines_.erase(lines_.begin() + line_);
    --line_;
  }
}

void View::DeleteForward() {
  if (line_ >= LineCount()) return;
  Line& line = lines_[static_cast<size_t>(line_)];
  if (cell_ < Len(line)) {
    line.erase(line.begin() + cell_);
  } else if (line_ + 1 < LineCount()) {
    line.resize(static_cast<size_t>(cell_), Cell{0, kDefaultColor, false});
    Line& next = lines_[static_cast<size_t>(line_ + 1)];
    line.insert(line.end(), next.begin(), next.end());
    lines_.erase(lines_.begin() + line_ + 1);
  }
}

void View::BreakLine() {
  Line& line = EnsureLine(line_);
  const auto cut = line.begin() + std::min(cell_, Len(line));
  Line rest(cut, line.end());
  line.erase(cut, line.end());
  lines_.insert(lines_.begin() + line_ + 1, std::move(rest));
  ++line_;
  cell_ = 0;
}

void View::MoveLeft() {
  if (cell_ > 0) {
    --cell_;
  } else if (line_ > 0) {
    --line_;
    cell_ = LineCells(line_);
  }
}

void View::MoveRight() {
  if (cell_ < LineCells(line_)) {
    ++cell_;
  } else if (line_ + 1 < LineCount()) {
    ++line_;
    cell_ = 0;
  }
}

void View::MoveVertical(int dy) {
  auto [vx, vy] = TextToVisual(line_, cell_);
  const int target = vy + dy;
  if (target < 0 || target >= TotalRows()) return;
  auto [line, cell] = VisualToText(vx, target);
  line_ = line;
  cell_ = std::min(cell, LineCells(line));
}

void View::MoveCursorToEnd() {
  line_ = LineCount() > 0 ? LineCount() - 1 : 0;
  cell_ = LineCells(line_);
  ScrollToCursor();
}

void View::ScrollToCursor() {
  auto [vx, vy] = TextToVisual(line_, cell_);
  const int h = InnerHeight();
  if (h > 0) {
    if (vy - oy_ >= h) oy_ = vy - h + 1;
    if (vy < oy_) oy_ = vy;
  }
  const int w = InnerWidth();
  if (!Wrapping() && w > 0) {
    if (vx - ox_ >= w) ox_ = vx - w + 1;
    if (vx < ox_) ox_ = vx;
  }
}

void View::Edit(const KeyEvent& ev) {
  if (ev.mod == Modifier::Alt) {
    if (ev.key == KeyEnter && ev.ch == 0) BreakLine();
  } else if (ev.key == 0) {
    if (ev.ch >= 0x20 && !(ev.ch >= 0x7F && ev.ch < 0xA0) && IsScalar(ev.ch)) TypeChar(ev.ch);
  } else if (ev.ch == 0) {
    switch (ev.key) {
      case KeySpace: TypeChar(U' '); break;
      case KeyBackspace:
      case KeyBackspace2: Backspace(); break;
      case KeyDelete: DeleteForward(); break;
      case KeyInsert: overwrite_ = !overwrite_; break;
      case KeyArrowLeft: MoveLeft(); break;
      case KeyArrowRight: MoveRight(); break;
      case KeyArrowUp: MoveVertical(-1); break;
      case KeyArrowDown: MoveVertical(1); break;
      default: return;
    }
  }
  ScrollToCursor();
}

// --- drawing ---

errors::Error View::Draw(Screen& screen) {
  const int w = InnerWidth();
  const int h = InnerHeight();
  if (wrap && w == 0) return errors::Error::New("X size of the view cannot be 0");

  // Frame.
  const int left = std::max(x0_ + 1, 0), right = std::min(x1_ - 1, screen.Width() - 1);
  const int top = std::max(y0_ + 1, 0), bottom = std::min(y1_ - 1, screen.Height() - 1);
  for (int x = left; x <= right; ++x) {
    screen.Set(x, y0_, Cell{kHorizontal});
    screen.Set(x, y1_, Cell{kHorizontal});
  }
  for (int y = top; y <= bottom; ++y) {
    screen.Set(x0_, y, Cell{kVertical});
    screen.Set(x1_, y, Cell{kVertical});
  }
  screen.Set(x0_, y0_, Cell{kTopLeft});
  screen.Set(x1_, y0_, Cell{kTopRight});
  screen.Set(x0_, y1_, Cell{kBottomLeft});
  screen.Set(x1_, y1_, Cell{kBottomRight});

  // Title, cut before it would pass column x1 - 2.
  {
    int x = x0_ + 2;
    std::string_view t = title;
    while (!t.empty() && x <= x1_ - 2) {
      char32_t cp;
      size_t n = DecodeUtf8(t, cp);
      if (n == 0) n = t.size();
      t.remove_prefix(n);
      screen.Set(x++, y0_, Cell{Shown(cp)});
    }
  }

  // Text area: blanked, then filled from the origin.
  if (left > right) return {};
  for (int y = top; y <= bottom; ++y) {
    Cell* row = screen.Row(y);
    std::fill(row + left, row + right + 1, Cell{});
  }
  if (w <= 0) return {};
  // Line cells [from, from + w) on text row `row`, clipped to the screen.
  auto put = [&](const Line& line, int from, int row) {
    const int y = y0_ + 1 + row;
    if (y < top || y > bottom) return;
    // Screen column of line cell i: x0_ + 1 + i - from, kept within [left, right].
    const int shift = x0_ + 1 - from;
    const int begin = std::max(from, left - shift);
    const int end = std::min({Len(line), from + w, right - shift + 1});
    Cell* out = screen.Row(y);
    for (int i = begin; i < end; ++i) {
      Cell c = line[static_cast<size_t>(i)];
      c.ch = Shown(c.ch);
      out[i + shift] = c;
    }
  };
  if (Wrapping()) {
    if (autoscroll) {
      const int total = TotalRows();
      if (total > h) oy_ = total - h;
    }
    // Find the line holding row oy_, then fill h rows from there.
    int row = 0;
    size_t li = 0;
    for (; li < lines_.size(); ++li) {
      const int n = RowsOf(lines_[li]);
      if (oy_ < row + n) break;
      row += n;
    }
    int first = oy_ - row;  // row within line li
    for (int r = 0; r < h && li < lines_.size(); ++li, first = 0) {
      const int n = RowsOf(lines_[li]);
      for (int k = first; k < n && r < h; ++k, ++r) put(lines_[li], k * w, r);
    }
  } else {
    if (autoscroll && LineCount() > h) oy_ = LineCount() - h;
    for (int r = 0; r < h; ++r) {
      const int li = oy_ + r;
      if (li >= LineCount()) break;
      put(lines_[static_cast<size_t>(li)], ox_, r);
    }
  }
  return {};
}

}  // namespace console
