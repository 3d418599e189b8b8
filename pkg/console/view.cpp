#include "pkg/console/view.h"

#include <algorithm>
#include <optional>
#include <tuple>

#include "pkg/utf8/utf8.h"
#include "pkg/unicode/unicode.h"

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

int Len(const CellRow& cells) { return cells.Size(); }

// The first cell of the cluster that covers cell i.
int LeadAt(const CellRow& cells, int i) {
  while (i > 0 && cells.WidthAt(i) == 0) --i;
  return i;
}

// The first cell of the cluster just before cell i (0 when i is 0).
int ClusterBefore(const CellRow& cells, int i) { return i > 0 ? LeadAt(cells, i - 1) : 0; }

// What shows of a cluster that does not fit whole: a blank in its colours.
Cell Blank(const Cell& like) { return Cell{U' ', like.fg, like.reverse}; }

// The bytes of the UTF-8 form of c as utf8::Append writes it (a NUL: the blank
// that stands for a padding cell).
size_t Utf8Size(char32_t c) {
  if (!utf8::IsScalar(c)) c = utf8::kReplacementChar;
  return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
}

// A cell the editor pads a line with up to the cursor; it reads as a blank.
constexpr Cell kPad{0, kDefaultColor, false};

}  // namespace

View::View(std::string name, int x0, int y0, int x1, int y1, ClusterTable* clusters)
    : name_(std::move(name)), clusters_(clusters) {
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

// Measures code points into the cells of a line, cluster by cluster. A cluster goes
// into the line once it is complete, so each code point costs the same however long
// its cluster grows. The line's last cluster is taken up again first, since what
// comes may extend it.
class View::Measurer {
 public:
  Measurer(View& view, Line& line) : view_(view), line_(line) {
    Changed(line_);
    CellRow& cells = line_.cells;
    if (cells.Empty()) return;
    const int lead = LeadAt(cells, Len(cells) - 1);
    const Cell last = cells.At(lead);
    cells.Truncate(lead);
    view_.clusters_->AppendText(last.ch, cluster_);
    fg_ = last.fg;
    reverse_ = last.reverse;
    for (const char32_t c : cluster_) breaker_.Next(c);
  }
  ~Measurer() { Finish(); }
  Measurer(const Measurer&) = delete;
  Measurer& operator=(const Measurer&) = delete;

  // Adds a code point; returns the cell at which the cluster that holds it starts.
  int Add(Unit u) {
    if (breaker_.Next(u.cp) && !cluster_.empty()) Finish();
    if (cluster_.empty()) {
      fg_ = u.fg;
      reverse_ = u.reverse;
    }
    cluster_ += u.cp;
    return Len(line_.cells);
  }

  void Finish() {
    if (cluster_.empty()) return;
    if (cluster_.size() == 1 && cluster_[0] < 0x300) {
      line_.cells.PushBack(Cell{cluster_[0], fg_, reverse_});  // plain text
    } else {
      view_.PushCluster(line_, cluster_, fg_, reverse_);
    }
    cluster_.clear();
  }

 private:
  View& view_;
  Line& line_;
  std::u32string cluster_;
  int8_t fg_ = kDefaultColor;
  bool reverse_ = false;
  unicode::GraphemeBreaker breaker_;
};

void View::Write(std::string_view text) {
  Touch(LineCount() - 1);  // text goes on from the last line
  std::optional<Measurer> m;  // on the last line
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '\x1b') {
      if (size_t n = ApplyColours(text.substr(i))) {
        i += n;
        continue;
      }
    }
    char32_t cp;
    size_t n = utf8::Decode(text.substr(i), cp);
    if (n == 0) n = text.size() - i;  // cut inside a character: one replacement
    i += n;
    if (cp == U'\n') {
      m.reset();
      lines_.emplace_back();
    } else if (cp == U'\r') {
      m.reset();
      if (lines_.empty()) {
        lines_.emplace_back();
      } else {
        lines_.back() = Line{};
      }
    } else {
      if (lines_.empty()) lines_.emplace_back();
      if (!m) m.emplace(*this, lines_.back());
      m->Add(Unit{cp, fg_, reverse_});
    }
  }
}

void View::Leave(int cells) {
  if (cells <= 0) return;
  if (lines_.empty()) lines_.emplace_back();
  Touch(LineCount() - 1);
  Line& line = lines_.back();
  Changed(line);
  // Code point 0: a cell no text fills, drawn and read back as a blank.
  line.cells.PadTo(line.cells.Size() + cells, Cell{0, fg_, reverse_});
}

void View::PushCluster(Line& line, std::u32string_view cluster, int8_t fg, bool reverse) {
  const auto width = static_cast<uint8_t>(unicode::ClusterWidth(cluster));
  line.cells.PushBack(Cell{clusters_->Intern(cluster), fg, reverse, width});
  if (width == 2) {
    line.cells.PushBack(Cell{U' ', fg, reverse, 0});
    line.wide = true;
  }
}

int View::Remeasure(Line& line, int from, int cursor) {
  Changed(line);
  CellRow& cells = line.cells;
  std::vector<Unit> units;
  std::u32string text;
  size_t before = 0;  // code points before the cursor
  for (int i = from; i < Len(cells); ++i) {
    if (i == cursor) before = units.size();
    const Cell c = cells.At(i);
    if (c.width == 0) continue;
    text.clear();
    clusters_->AppendText(c.ch, text);
    for (const char32_t cp : text) units.push_back(Unit{cp, c.fg, c.reverse});
  }
  if (cursor >= Len(cells)) before = units.size();
  cells.Truncate(from);
  int lead = from;
  {
    Measurer m(*this, line);
    for (size_t k = 0; k < units.size(); ++k) {
      const int start = m.Add(units[k]);
      if (k + 1 == before) lead = start;
    }
  }
  if (before == 0) return from;
  // After the cluster that holds the last code point before the cursor; later code
  // points may have joined it.
  return lead + std::max<int>(1, cells.WidthAt(lead));
}

void View::Clear() {
  // The room goes too: a draft as large as a paste leaves none of it behind.
  std::vector<Line>().swap(lines_);
  std::vector<int>().swap(rowsBefore_);
  startsLine_ = -1;
}

std::string View::Buffer() const {
  // Sized exactly first: a text as large as a paste, grown by doubling, would be
  // there twice for a moment.
  size_t bytes = 0;
  std::u32string cluster;
  for (const Line& line : lines_) {
    for (int i = 0; i < line.cells.Size(); ++i) {
      const Cell c = line.cells.At(i);
      if (c.width == 0) continue;
      if (c.ch < kClusterBase) {
        bytes += Utf8Size(c.ch);
        continue;
      }
      cluster.clear();
      clusters_->AppendText(c.ch, cluster);
      for (const char32_t cp : cluster) bytes += Utf8Size(cp);
    }
    ++bytes;  // the line's "\n"
  }
  std::string out;
  out.reserve(bytes);
  for (const Line& line : lines_) {
    for (int i = 0; i < line.cells.Size(); ++i) {
      const Cell c = line.cells.At(i);
      if (c.width == 0) continue;  // the right half of a wide cluster
      if (c.ch == 0) {
        out += ' ';
      } else {
        clusters_->AppendUtf8Text(c.ch, out);
      }
    }
    out += '\n';
  }
  return out;
}

int View::LineCount() const { return static_cast<int>(lines_.size()); }

int View::LineCells(int line) const {
  if (line < 0 || line >= LineCount()) return 0;
  return Len(lines_[static_cast<size_t>(line)].cells);
}

// --- geometry of the text ---

namespace {

// The start cells of the rows of `cells` wrapped at width w after the last of
// `starts` (a row's start), added to them.
void AddRowStarts(const CellRow& cells, int w, std::vector<int>& starts) {
  int col = 0;
  for (int i = starts.back(); i < Len(cells); ++i) {
    const int cw = cells.WidthAt(i);
    if (cw == 0) continue;
    // A cluster that does not fit goes whole to the next row.
    if (col > 0 && col + cw > w) {
      starts.push_back(i);
      col = 0;
    }
    col += cw;
  }
}

}  // namespace

void View::RowStarts(const Line& line, int w, std::vector<int>& starts) const {
  starts.assign(1, 0);
  AddRowStarts(line.cells, w, starts);
}

int View::RowsAt(const Line& line, int width) const {
  if (!wrap || width <= 0 || line.cells.Empty()) return 1;
  if (!line.wide) return (Len(line.cells) + width - 1) / width;
  if (line.rowsWidth != width) {
    RowStarts(line, width, starts_);
    line.rows = static_cast<int>(starts_.size());
    line.rowsWidth = width;
  }
  return line.rows;
}

int View::RowOfLine(int line, int areaWidth, int areaHeight) const {
  const int total = RowsBefore(LineCount(), areaWidth);
  int row = line < 0 ? line : RowsBefore(std::min(line, LineCount()), areaWidth);
  if (line >= LineCount()) row = total + (line - LineCount());
  // As Draw moves the origin.
  const int origin = autoscroll && total > areaHeight ? total - areaHeight : oy_;
  return row - origin;
}

std::vector<int> View::WrappedRows(std::string_view text, int width, int left) {
  ClusterTable clusters;
  View scratch("", 0, 0, std::max(width, 0) + 1, 2, &clusters);
  scratch.wrap = true;
  scratch.Leave(left);
  scratch.Write(text);
  std::vector<int> rows;
  rows.reserve(scratch.lines_.size());
  for (const Line& line : scratch.lines_) rows.push_back(scratch.RowsOf(line));
  return rows;
}

void View::Touch(int line) const {
  const size_t keep = static_cast<size_t>(std::max(line, 0)) + 1;
  if (rowsBefore_.size() > keep) rowsBefore_.resize(keep);
  if (startsLine_ >= line) startsLine_ = -1;
}

void View::TouchCells(int line, int cell) const {
  const size_t keep = static_cast<size_t>(std::max(line, 0)) + 1;
  if (rowsBefore_.size() > keep) rowsBefore_.resize(keep);
  if (startsLine_ > line) {
    startsLine_ = -1;
  } else if (startsLine_ == line) {
    // A row start depends only on the cells up to it.
    while (startsKept_.size() > 1 && startsKept_.back() >= cell) startsKept_.pop_back();
  }
}

const std::vector<int>& View::StartsOf(int index, int w) const {
  if (startsLine_ != index || startsWidth_ != w || startsKept_.empty()) {
    startsLine_ = index;
    startsWidth_ = w;
    startsKept_.assign(1, 0);
  }
  AddRowStarts(lines_[static_cast<size_t>(index)].cells, w, startsKept_);
  return startsKept_;
}

int View::RowsOfLine(int index, int width) const {
  const Line& line = lines_[static_cast<size_t>(index)];
  if (!wrap || width <= 0 || line.cells.Empty() || !line.wide) return RowsAt(line, width);
  return static_cast<int>(StartsOf(index, width).size());
}

int View::RowsBefore(int line, int width) const {
  if (!wrap || width <= 0) return line;
  if (rowsBeforeWidth_ != width || rowsBefore_.empty()) {
    rowsBefore_.assign(1, 0);
    rowsBeforeWidth_ = width;
  }
  while (rowsBefore_.size() <= static_cast<size_t>(line)) {
    const size_t i = rowsBefore_.size() - 1;
    rowsBefore_.push_back(rowsBefore_.back() + RowsOfLine(static_cast<int>(i), width));
  }
  return rowsBefore_[static_cast<size_t>(line)];
}

std::pair<int, int> View::LineAtRow(int row) const {
  const int total = RowsBefore(LineCount(), InnerWidth());
  if (row >= total) return {LineCount(), total};
  // Every line takes a row at least, so the entries grow strictly.
  const auto end = rowsBefore_.begin() + LineCount() + 1;
  const auto at = std::upper_bound(rowsBefore_.begin(), end, std::max(row, 0)) - 1;
  return {static_cast<int>(at - rowsBefore_.begin()), *at};
}

int View::TotalRows() const {
  if (!Wrapping()) return LineCount();
  return RowsBefore(LineCount(), InnerWidth());
}

std::pair<int, int> View::TextToVisual(int line, int cell) const {
  if (!Wrapping()) return {cell, line};
  const int w = InnerWidth();
  const int known = std::min(line, LineCount());
  const int row = RowsBefore(known, w) + line - known;
  if (line >= LineCount() || !lines_[static_cast<size_t>(line)].wide) return {cell % w, row + cell / w};
  const std::vector<int>& starts = StartsOf(line, w);
  const int r = static_cast<int>(std::upper_bound(starts.begin(), starts.end(), cell) - starts.begin()) - 1;
  const int off = cell - starts[static_cast<size_t>(r)];
  // Past the end of the last row the cells go on in rows as wide as the area.
  if (r + 1 == static_cast<int>(starts.size())) return {off % w, row + r + off / w};
  return {off, row + r};
}

std::pair<int, int> View::VisualToText(int vx, int vy) const {
  // The cursor stands on the first cell of a cluster.
  auto onLead = [&](int line, int cell) {
    if (line < LineCount()) {
      const CellRow& cells = lines_[static_cast<size_t>(line)].cells;
      if (cell < Len(cells)) cell = LeadAt(cells, cell);
    }
    return std::pair{line, cell};
  };
  if (!Wrapping()) return onLead(vy, vx);
  const int w = InnerWidth();
  const auto [i, row] = LineAtRow(vy);
  if (i >= LineCount()) return {LineCount() + (vy - row), vx};
  const Line& line = lines_[static_cast<size_t>(i)];
  if (!line.wide) return {i, (vy - row) * w + vx};
  const std::vector<int>& starts = StartsOf(i, w);
  const auto r = static_cast<size_t>(vy - row);
  int cell = starts[r] + vx;
  if (r + 1 < starts.size()) cell = std::min(cell, starts[r + 1] - 1);
  return onLead(i, cell);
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
  Touch(LineCount());
  while (LineCount() <= line) lines_.emplace_back();
  return lines_[static_cast<size_t>(line)];
}

void View::TypeChar(char32_t ch) { TypeRun(std::u32string_view(&ch, 1)); }

void View::TypeRun(std::u32string_view run) {
  if (run.empty()) return;
  Line& line = EnsureLine(line_);
  CellRow& cells = line.cells;
  // Measured again below: the clusters from the one before the cursor's, and the
  // one before that, which the measure takes up again.
  TouchCells(line_, ClusterBefore(cells, ClusterBefore(cells, std::min(cell_, Len(cells)))));
  Changed(line);
  if (Len(cells) < cell_) cells.PadTo(cell_, kPad);
  if (overwrite_ && cell_ < Len(cells)) {
    // As many clusters are replaced as the run holds; one that extends the cluster
    // before the cursor replaces nothing.
    unicode::GraphemeBreaker breaker;
    int clusters = 0;
    for (const char32_t c : run) clusters += breaker.Next(c) ? 1 : 0;
    if (cell_ > 0) {
      scratch_.clear();
      clusters_->AppendText(cells.At(LeadAt(cells, cell_ - 1)).ch, scratch_);
      if (unicode::ExtendsCluster(scratch_, run.front())) --clusters;
    }
    int end = cell_;
    for (; clusters > 0 && end < Len(cells); --clusters) end += std::max<int>(1, cells.WidthAt(end));
    cells.Erase(cell_, std::min(end, Len(cells)));
  }
  // Plain text between plain neighbours: nothing can combine.
  const bool plainBefore = cell_ == 0 || (cells.At(cell_ - 1).ch < 0x300 && cells.WidthAt(cell_ - 1) == 1);
  const bool plainAfter = cell_ == Len(cells) || cells.At(cell_).ch < 0x300;
  if (run.size() == 1 && run[0] < 0x300 && plainBefore && plainAfter) {
    cells.Insert(cell_, Cell{run[0], fg_, reverse_});
    ++cell_;
    return;
  }
  // The code points go in as they are, and the cells from the cluster before them
  // to the end of the line are measured again.
  std::vector<Cell> raw;
  raw.reserve(run.size());
  for (const char32_t c : run) raw.push_back(Cell{c, fg_, reverse_});
  cells.Insert(cell_, raw);
  cell_ = Remeasure(line, ClusterBefore(cells, cell_), cell_ + static_cast<int>(raw.size()));
}

void View::InsertText(std::string_view text) {
  std::u32string run;  // the characters up to the next line break
  while (!text.empty()) {
    char32_t cp;
    size_t n = utf8::Decode(text, cp);
    if (n == 0) n = text.size();  // cut inside a character: one replacement
    text.remove_prefix(n);
    if (cp == U'\n') {
      TypeRun(run);
      run.clear();
      BreakLine();
    } else {
      run += cp;
    }
  }
  TypeRun(run);
  ScrollToCursor();
}

void View::Backspace() {
  if (line_ >= LineCount()) {  // beyond the text: only move
    MoveLeft();
    return;
  }
  Touch(line_ - 1);  // a line break taken out joins this line to the one before
  Line& line = lines_[static_cast<size_t>(line_)];
  Changed(line);
  CellRow& cells = line.cells;
  if (cell_ > Len(cells)) {
    --cell_;
  } else if (cell_ > 0) {
    const int start = LeadAt(cells, cell_ - 1);
    cells.Erase(start, cell_);
    cell_ = Remeasure(line, ClusterBefore(cells, start), start);
  } else if (line_ > 0) {
    Line& prev = lines_[static_cast<size_t>(line_ - 1)];
    Changed(prev);
    const int join = Len(prev.cells);
    prev.cells.Append(cells);
    prev.wide = prev.wide || line.wide;
    lines_.erase(lines_.begin() + line_);
    --line_;
    cell_ = Remeasure(prev, ClusterBefore(prev.cells, join), join);
  }
}

void View::DeleteForward() {
  if (line_ >= LineCount()) return;
  Touch(line_);
  Line& line = lines_[static_cast<size_t>(line_)];
  Changed(line);
  CellRow& cells = line.cells;
  if (cell_ < Len(cells)) {
    const int n = std::max<int>(1, cells.WidthAt(cell_));
    cells.Erase(cell_, std::min(cell_ + n, Len(cells)));
    cell_ = Remeasure(line, ClusterBefore(cells, cell_), cell_);
  } else if (line_ + 1 < LineCount()) {
    cells.PadTo(cell_, kPad);
    const Line& next = lines_[static_cast<size_t>(line_ + 1)];
    cells.Append(next.cells);
    line.wide = line.wide || next.wide;
    lines_.erase(lines_.begin() + line_ + 1);
    cell_ = Remeasure(line, ClusterBefore(cells, cell_), cell_);
  }
}

void View::BreakLine() {
  Line& line = EnsureLine(line_);
  Touch(line_);
  Changed(line);
  // The cursor stands between two clusters, and a cluster boundary stays one when
  // the text is split there.
  Line rest{line.cells.Split(std::min(cell_, Len(line.cells))), line.wide};
  line.cells.ShrinkToFit();  // a line typed or pasted ends here, mostly to stay as it is
  lines_.insert(lines_.begin() + line_ + 1, std::move(rest));
  ++line_;
  cell_ = 0;
}

void View::MoveLeft() {
  if (cell_ > 0) {
    if (cell_ <= LineCells(line_)) {
      cell_ = LeadAt(lines_[static_cast<size_t>(line_)].cells, cell_ - 1);
    } else {
      --cell_;  // beyond the end of the line every cell is one blank
    }
  } else if (line_ > 0) {
    --line_;
    cell_ = LineCells(line_);
  }
}

void View::MoveRight() {
  if (cell_ < LineCells(line_)) {
    cell_ += std::max<int>(1, lines_[static_cast<size_t>(line_)].cells.WidthAt(cell_));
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

View::Pos View::TextCursor() const {
  if (LineCount() == 0) return {};
  if (line_ >= LineCount()) return {LineCount() - 1, LineCells(LineCount() - 1)};
  return {line_, std::min(cell_, LineCells(line_))};
}

bool View::StepBack(Pos& p, char32_t& lead) const {
  if (p.cell > 0) {
    const CellRow& cells = lines_[static_cast<size_t>(p.line)].cells;
    p.cell = LeadAt(cells, p.cell - 1);
    lead = clusters_->Lead(cells.At(p.cell).ch);
    return true;
  }
  if (p.line == 0) return false;
  --p.line;
  p.cell = LineCells(p.line);
  lead = U'\n';
  return true;
}

bool View::StepForward(Pos& p, char32_t& lead) const {
  if (p.cell < LineCells(p.line)) {
    const Cell c = lines_[static_cast<size_t>(p.line)].cells.At(p.cell);
    lead = clusters_->Lead(c.ch);
    p.cell += std::max<int>(1, c.width);
    return true;
  }
  if (p.line + 1 >= LineCount()) return false;
  ++p.line;
  p.cell = 0;
  lead = U'\n';
  return true;
}

namespace {

// A padding cell (NUL) reads as a blank.
bool IsBlankLead(char32_t lead) { return lead == 0 || unicode::IsWhiteSpace(lead); }

}  // namespace

View::Pos View::WordEdge(Pos p, Step step) const {
  using unicode::WordClass, unicode::WordClassOf;
  char32_t lead = 0;
  Pos q = p;
  while ((this->*step)(q, lead) && WordClassOf(lead) == WordClass::kOther) p = q;
  if (q == p) return p;  // the start (end) of the text
  if (WordClassOf(lead) == WordClass::kIdeograph) return q;
  do {
    p = q;
  } while ((this->*step)(q, lead) && WordClassOf(lead) == WordClass::kWord);
  return p;
}

View::Pos View::BlankBefore(Pos p) const {
  char32_t lead = 0;
  Pos q = p;
  while (StepBack(q, lead) && IsBlankLead(lead)) p = q;
  if (q == p) return p;
  do {
    p = q;
  } while (StepBack(q, lead) && !IsBlankLead(lead));
  return p;
}

void View::MoveTo(Pos p) {
  line_ = p.line;
  cell_ = p.cell;
}

void View::DeleteBackTo(Pos from) {
  const Pos to = TextCursor();
  if (LineCount() == 0 || from == to) {
    MoveTo(to);
    return;
  }
  Touch(from.line);
  Line& line = lines_[static_cast<size_t>(from.line)];
  Changed(line);
  CellRow& cells = line.cells;
  if (from.line == to.line) {
    cells.Erase(from.cell, to.cell);
  } else {
    const Line& last = lines_[static_cast<size_t>(to.line)];
    cells.Truncate(from.cell);
    cells.Append(last.cells, to.cell);
    line.wide = line.wide || last.wide;
    lines_.erase(lines_.begin() + from.line + 1, lines_.begin() + to.line + 1);
  }
  line_ = from.line;
  cell_ = Remeasure(line, ClusterBefore(cells, from.cell), from.cell);
}

void View::DeleteToLineStart() {
  if (line_ < LineCount()) DeleteBackTo(Pos{line_, 0});
  cell_ = 0;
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
    if (ev.key == KeyEnter && ev.ch == 0) {
      BreakLine();
    } else if ((ev.key == KeyBackspace || ev.key == KeyBackspace2) && ev.ch == 0) {
      DeleteBackTo(WordStartBefore(TextCursor()));
    } else if (ev.key == 0 && (ev.ch == U'b' || ev.ch == U'B')) {
      MoveTo(WordStartBefore(TextCursor()));
    } else if (ev.key == 0 && (ev.ch == U'f' || ev.ch == U'F')) {
      MoveTo(WordEndAfter(TextCursor()));
    }
  } else if (ev.key == 0) {
    if (ev.ch >= 0x20 && !(ev.ch >= 0x7F && ev.ch < 0xA0) && utf8::IsScalar(ev.ch)) TypeChar(ev.ch);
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
      case KeyHome:
      case KeyCtrlA: cell_ = 0; break;
      case KeyEnd:
      case KeyCtrlE: cell_ = LineCells(line_); break;
      case KeyCtrlArrowLeft: MoveTo(WordStartBefore(TextCursor())); break;
      case KeyCtrlArrowRight: MoveTo(WordEndAfter(TextCursor())); break;
      case KeyCtrlW: DeleteBackTo(BlankBefore(TextCursor())); break;
      case KeyCtrlU: DeleteToLineStart(); break;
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

  // A wide cluster of an earlier view that this one covers half of goes whole.
  for (int y = std::max(y0_, 0); y <= std::min(y1_, screen.Height() - 1); ++y) {
    if (screen.Contains(x0_ - 1, y) && screen.At(x0_ - 1, y).width == 2) {
      screen.Set(x0_ - 1, y, Blank(screen.At(x0_ - 1, y)));
    }
    if (screen.Contains(x1_ + 1, y) && screen.At(x1_ + 1, y).width == 0) {
      screen.Set(x1_ + 1, y, Blank(screen.At(x1_ + 1, y)));
    }
  }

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

  // Title, cut before a cluster would pass column x1 - 2.
  if (title != title_measured_) {
    title_measured_ = title;
    title_cells_ = Line{};
    std::string_view t = title;
    Measurer m(*this, title_cells_);
    while (!t.empty()) {
      char32_t cp;
      size_t n = utf8::Decode(t, cp);
      if (n == 0) n = t.size();
      t.remove_prefix(n);
      m.Add(Unit{cp, kDefaultColor, false});
    }
  }
  {
    int x = x0_ + 2;
    const CellRow& cells = title_cells_.cells;
    for (int i = 0; i < cells.Size();) {
      const int cw = std::max<int>(1, cells.WidthAt(i));
      if (x + cw - 1 > x1_ - 2) break;
      for (int k = 0; k < cw && i < cells.Size(); ++k, ++i, ++x) {
        Cell c = cells.At(i);
        c.ch = Shown(c.ch);
        c.fg = titleFg;
        screen.Set(x, y0_, c);
      }
    }
  }

  // Text area: blanked, then filled from the origin.
  if (left > right) return {};
  for (int y = top; y <= bottom; ++y) {
    Cell* row = screen.Row(y);
    std::fill(row + left, row + right + 1, Cell{});
  }
  if (w <= 0) return {};
  // Line cells [from, to), at most w of them, on text row `row`, clipped to the screen.
  auto put = [&](const Line& line, int from, int to, int row) {
    const int y = y0_ + 1 + row;
    if (y < top || y > bottom) return;
    // Screen column of line cell i: x0_ + 1 + i - from, kept within [left, right].
    const int shift = x0_ + 1 - from;
    const int begin = std::max(from, left - shift);
    const int end = std::min({Len(line.cells), to, from + w, right - shift + 1});
    if (begin >= end) return;
    Cell* out = screen.Row(y);
    const CellRow& in = line.cells;
    for (int i = begin; i < end; ++i) {
      Cell c = in.At(i);
      c.ch = Shown(c.ch);
      out[i + shift] = c;
    }
    // Never half a cluster: a wide one cut at either end leaves a blank.
    if (line.wide) {
      if (in.WidthAt(begin) == 0) out[begin + shift] = Blank(in.At(begin));
      if (in.WidthAt(end - 1) == 2) out[end - 1 + shift] = Blank(in.At(end - 1));
    }
  };
  if (Wrapping()) {
    if (autoscroll) {
      const int total = TotalRows();
      if (total > h) oy_ = total - h;
    }
    // Find the line holding row oy_, then fill h rows from there.
    const auto [at, row] = LineAtRow(oy_);
    auto li = static_cast<size_t>(at);
    int first = oy_ - row;  // row within line li
    for (int r = 0; r < h && li < lines_.size(); ++li, first = 0) {
      const Line& line = lines_[li];
      const int n = RowsOfLine(static_cast<int>(li), w);
      if (!line.wide) {
        for (int k = first; k < n && r < h; ++k, ++r) put(line, k * w, k * w + w, r);
        continue;
      }
      const std::vector<int>& starts = StartsOf(static_cast<int>(li), w);
      for (int k = first; k < n && r < h; ++k, ++r) {
        const auto next = static_cast<size_t>(k + 1);
        put(line, starts[next - 1], next < starts.size() ? starts[next] : Len(line.cells), r);
      }
    }
  } else {
    if (autoscroll && LineCount() > h) oy_ = LineCount() - h;
    for (int r = 0; r < h; ++r) {
      const int li = oy_ + r;
      if (li >= LineCount()) break;
      put(lines_[static_cast<size_t>(li)], ox_, ox_ + w, r);
    }
  }
  return {};
}

}  // namespace console
