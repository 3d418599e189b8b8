// The colour table of the chat panel's headers.
#ifndef CHAT_INTERNAL_TUI_COLORS_H
#define CHAT_INTERNAL_TUI_COLORS_H

#include <cstdint>

#include "pkg/console/screen.h"  // kDefaultColor and the colour numbers of cells

namespace tui {

// A foreground colour of the console's cells.
struct Color {
  int8_t fg = console::kDefaultColor;
};

// The terminal's eight colours, red to white, then its own foreground.
struct Palette {
  Color Base00, Base01, Base02, Base03, Base04, Base05, Base06, Base08;
};

// Base02 (yellow) heads the user's own messages, Base05 (cyan) a contact's.
inline constexpr Palette Colors{{1}, {2}, {3}, {4}, {5}, {6}, {7}, {console::kDefaultColor}};

}  // namespace tui

#endif
