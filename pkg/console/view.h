// A console view: a framed, titled text area with the text model, colour
// interpretation and the default line editor.
#ifndef CHAT_PKG_CONSOLE_VIEW_H
#define CHAT_PKG_CONSOLE_VIEW_H

#include <string>
#include <string_view>

#include "pkg/console/keys.h"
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
  bool wrap = false;
  bool autoscroll = false;
  bool editable = false;

  // The text model: UTF-8, "\n" starts a line, "\r" empties the last one, colour
  // sequences (ESC [ params m; 0, 7, 30-37) take no cell, every other character one
  // cell. Never fails.
  void Write(std::string_view text);
  // Empties the text and returns the reading position to the start. Colours stay.
  void Clear();
  // Every line followed by "\n"; cells never written read as blanks; no lines: "".
  std::string Buffer() const;
  // Number of lines of the text model and the cells of one line (0-based).
  int LineCount() const;
  int LineCells(int line) const;

  // Cursor within the text area; refused (error) when the area has no cell.
  errors::Error SetCursor(int x, int y);
  // Scroll position: first line and column shown.
  errors::Error SetOrigin(int x, int y);

  // The default line editor (editable views only receive keys).
  void Edit(const KeyEvent& ev);

  // ... private state and the drawing helpers are the console's own.
};

}  // namespace console

#endif
