// A console view: a framed, titled text area with the text model, colour
// interpretation and the default line editor.
#ifndef CHAT_PKG_CONSOLE_VIEW_H
#define CHAT_PKG_CONSOLE_VIEW_H

#include <string>
#include <utility>
#include <string_view>
#include <vector>

#include "pkg/console/cell_row.h"
#include "pkg/console/clusters.h"
#include "pkg/console/keys.h"
#include "pkg/console/screen.h"
#include "pkg/errors/errors.h"

namespace console {

class View {
 public:
  const std::string& Name() const;

  // Frame corners, 0-based cells.
  int X0() const;
  int Y0() const;
  int X1() const;
  int Y1() const;
  // Text area: (X1 - X0 - 1) x (Y1 - Y0 - 1).
  int InnerWidth() const;
  int InnerHeight() const;

  // Settings, read at every draw and key dispatch.
  std::string title;
  int8_t titleFg = kDefaultColor;  // the title's colour
  bool wrap = false;
  bool autoscroll = false;
  bool editable = false;

  // The text model: UTF-8, "\n" starts a line, "\r" empties the last one, colour
  // sequences (ESC [ params m; 0, 7, 30-37) take no cell; the other characters form
  // grapheme clusters, each measured once here and taking one or two cells (a
  // control character one blank cell, an invalid byte one U+FFFD). Never fails.
  void Write(std::string_view text);
  // Leaves the next `cells` cells of the last line to the layout (a column kept for a
  // picture): blank, in the current colours, with no text; the text written after
  // them starts a cluster of its own, as after a control character.
  void Leave(int cells);
  // The colours of the text written from now on, as attributes of its cells: the
  // foreground (kDefaultColor or 0..7), the other colour kept; reverse video; and
  // both back to the defaults. What the colour sequences 30-37, 7 and 27, and 0 do,
  // without a sequence.
  void SetForeground(int8_t fg) { fg_ = fg; }
  void SetReverse(bool on) { reverse_ = on; }
  void ResetColours() {
    fg_ = kDefaultColor;
    reverse_ = false;
  }
  // Empties the text and returns the reading position to the start. Colours stay.
  void Clear();
  // Every line followed by "\n"; cells never written read as blanks; no lines: "".
  std::string Buffer() const;
  // The rows each line of text would take in a wrapping view whose text area is
  // width cells wide (the text model and wrapping of Write and Draw), without a view;
  // with `left` cells left (Leave) before the text.
  static std::vector<int> WrappedRows(std::string_view text, int width, int left = 0);

  // Number of lines of the text model and the cells of one line (0-based).
  int LineCount() const;
  int LineCells(int line) const;
  // The row of a text area areaWidth x areaHeight cells on which the next draw
  // shows the start of line `line`, counting wrapping and, with auto-scroll on, the
  // scroll to the end: negative above the area, areaHeight or more below it. The
  // area is given because the view's corners may still change before that draw.
  int RowOfLine(int line, int areaWidth, int areaHeight) const;

  // Cursor within the text area; refused (error) when the area has no cell.
  errors::Error SetCursor(int x, int y);
  // Scroll position: first line and column shown.
  errors::Error SetOrigin(int x, int y);

  // The default line editor (editable views only receive keys). It moves over,
  // inserts and deletes whole grapheme clusters; the cursor stands on cells. Besides
  // typing, Backspace, Delete, Insert, the arrows and Alt+Enter (a line break) it
  // knows readline's keys: Home, End, Ctrl+A and Ctrl+E go to the start and end of
  // the cursor's line; Ctrl+Left and Alt+B to the start of the word before the
  // cursor, Ctrl+Right and Alt+F to the end of the word after it (words are letters
  // and digits, each CJK ideograph one word, line breaks lie between words);
  // Alt+Backspace deletes back to the start of the word, Ctrl+W back to the blank
  // before it, Ctrl+U from the start of the cursor's line.
  void Edit(const KeyEvent& ev);
  // Inserts UTF-8 text at the cursor as typing it would (overwrite mode included),
  // each "\n" breaking the line; the cursor ends after it. Other characters are
  // taken as they are, control characters included.
  void InsertText(std::string_view text);
  // Puts the editor's cursor after the last character of the text, scrolling it
  // into the text area.
  void MoveCursorToEnd();

  // Overwrite mode of the editor (Insert switches it).
  bool Overwrite() const { return overwrite_; }
  // The editor's cursor as a text position: line and cell within that line.
  int CursorLine() const { return line_; }
  int CursorCell() const { return cell_; }
  // The cursor and the origin as cells of the text area and scroll position.
  std::pair<int, int> Cursor() const;
  std::pair<int, int> Origin() const { return {ox_, oy_}; }

 private:
  friend class Gui;
  struct Line {
    CellRow cells;
    bool wide = false;  // may hold a two-cell cluster: its rows are found by scanning
    // The rows of a wide line at width rowsWidth (0: not known); every change of
    // the cells goes through Changed, which forgets them.
    mutable int rowsWidth = 0;
    mutable int rows = 1;
  };
  static void Changed(Line& line) { line.rowsWidth = 0; }
  // Lines from `line` on changed, or lines were put in or taken out there: the rows
  // before the lines after it are no longer known.
  void Touch(int line) const;
  // Only cells from `cell` on of line `line` changed (no line came or went).
  void TouchCells(int line, int cell) const;
  // The rows of the lines before `line` (0 <= line <= LineCount()) at width `width`
  // in a wrapping view; kept from call to call, so that a draft of many lines that
  // grows at its end costs each line's rows once.
  int RowsBefore(int line, int width) const;
  // The line that holds unscrolled row `row` of a wrapping view, and that line's
  // first row; LineCount() and the rows of all lines when the text ends before it.
  std::pair<int, int> LineAtRow(int row) const;
  // A code point with the colours it was written in.
  struct Unit {
    char32_t cp;
    int8_t fg;
    bool reverse;
  };

  View(std::string name, int x0, int y0, int x1, int y1, ClusterTable* clusters);
  void SetCorners(int x0, int y0, int x1, int y1);
  // Draws frame (box-drawing lines U+2500, U+2502 and corners U+250C, U+2510,
  // U+2514, U+2518), title and text area onto the screen; the only failure is a
  // view with wrap on and a text area 0 cells wide.
  errors::Error Draw(Screen& screen);

  // Applies one colour sequence at the start of s; returns its length, or 0 when s
  // does not start with one.
  size_t ApplyColours(std::string_view s);
  bool Wrapping() const { return wrap && InnerWidth() > 0; }
  class Measurer;  // code points into the cells of a line, cluster by cluster
  void PushCluster(Line& line, std::u32string_view cluster, int8_t fg, bool reverse);
  // Measures the cells of `line` again from `from` (a cluster start) to its end,
  // after an edit there joined or split clusters; returns where `cursor` stands now
  // (the cells after it keep their count).
  int Remeasure(Line& line, int from, int cursor);
  // Start cells of the rows of a line wrapped at width w (starts[0] == 0).
  void RowStarts(const Line& line, int w, std::vector<int>& starts) const;
  int RowsOf(const Line& line) const { return RowsAt(line, InnerWidth()); }
  // Rows that line takes in a text area width cells wide: a wide cluster that does
  // not fit at the end of a row starts the next one.
  int RowsAt(const Line& line, int width) const;
  // RowsAt of line `index`, a wide one from StartsOf.
  int RowsOfLine(int index, int width) const;
  // RowStarts of line `index` at width w. The starts of the line asked for last are
  // kept and only those at or after a changed cell found again, so a long line of
  // wide characters that grows at its end is not laid out whole at every change.
  // Valid until the next call.
  const std::vector<int>& StartsOf(int index, int w) const;
  int TotalRows() const;
  // Text position <-> unscrolled row and column of the text area.
  std::pair<int, int> TextToVisual(int line, int cell) const;
  std::pair<int, int> VisualToText(int vx, int vy) const;
  Line& EnsureLine(int line);
  void TypeChar(char32_t ch);
  // Types characters (no line break among them) at the cursor, measured once.
  void TypeRun(std::u32string_view run);
  void Backspace();
  void DeleteForward();
  void BreakLine();
  void MoveLeft();
  void MoveRight();
  void MoveVertical(int dy);
  // A text position of the editor.
  struct Pos {
    int line = 0, cell = 0;
    bool operator==(const Pos&) const = default;
  };
  // The cursor brought within the text: beyond it every cell is a blank.
  Pos TextCursor() const;
  // Steps over the cluster before (after) p, giving the code point it starts with,
  // or '\n' for the line break between two lines; false at the start (end) of the text.
  bool StepBack(Pos& p, char32_t& lead) const;
  bool StepForward(Pos& p, char32_t& lead) const;
  // Over the non-word clusters, then over one word: back (StepBack) to its start or
  // forward (StepForward) to its end.
  using Step = bool (View::*)(Pos&, char32_t&) const;
  Pos WordEdge(Pos p, Step step) const;
  Pos WordStartBefore(Pos p) const { return WordEdge(p, &View::StepBack); }
  Pos WordEndAfter(Pos p) const { return WordEdge(p, &View::StepForward); }
  Pos BlankBefore(Pos p) const;
  void MoveTo(Pos p);
  // Deletes the text from `from` to the cursor (within the text), line breaks included.
  void DeleteBackTo(Pos from);
  void DeleteToLineStart();
  void ScrollToCursor();

  std::string name_;
  int x0_ = 0, y0_ = 0, x1_ = 0, y1_ = 0;
  ClusterTable* clusters_;  // the console's, which outlives its views
  std::vector<Line> lines_;
  std::u32string scratch_;             // the code points of one cluster, for the editor
  mutable std::vector<int> starts_;    // rows of one line being laid out
  // rowsBefore_[i]: the rows of lines [0, i) at width rowsBeforeWidth_; the entries
  // kept are those that no change since has touched (Touch).
  mutable std::vector<int> rowsBefore_;
  mutable int rowsBeforeWidth_ = 0;
  // StartsOf's line (-1: none), its width, and the starts kept.
  mutable int startsLine_ = -1;
  mutable int startsWidth_ = 0;
  mutable std::vector<int> startsKept_;
  std::string title_measured_;         // the title that title_cells_ holds
  Line title_cells_;
  int8_t fg_ = kDefaultColor;
  bool reverse_ = false;
  int line_ = 0, cell_ = 0;  // editor cursor (text position)
  int ox_ = 0, oy_ = 0;      // origin: first column and row shown
  bool overwrite_ = false;
};

}  // namespace console

#endif
