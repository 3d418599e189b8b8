// The colour table of the chat panel's headers.
#ifndef CHAT_INTERNAL_TUI_COLORS_H
#define CHAT_INTERNAL_TUI_COLORS_H

#include <string>

namespace tui {

// A foreground colour code of the SGR control sequence.
struct Color {
  int code = 0;
  // "\x1b[%dm" filled with code.
  std::string Text() const;
};

struct Palette {
  Color Base00, Base01, Base02, Base03, Base04, Base05, Base06, Base07;
  Color Base08, Base09, Base10, Base11, Base12, Base13, Base14, Base15;
  std::string Reset;
  // The colour's own Text; the palette adds nothing.
  std::string Text(const Color& c) const { return c.Text(); }
};

// Base02 (33, yellow) heads the user's own messages, Base05 (36, cyan) a contact's.
// After 39 the codes run on as 310 to 316; only Base02, Base05 and Reset are shown.
inline const Palette Colors{
    {31},  {32},  {33},  {34},  {35},  {36},  {37},  {38},
    {39},  {310}, {311}, {312}, {313}, {314}, {315}, {316},
    "\x1b[0m",
};

}  // namespace tui

#endif
