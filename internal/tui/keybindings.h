// The key table: one row per key (or pair of keys) the program documents; the
// bindings, the keys of --help and the KEYS section of the man page are all read
// from it.
#ifndef CHAT_INTERNAL_TUI_KEYBINDINGS_H
#define CHAT_INTERNAL_TUI_KEYBINDINGS_H

#include <span>
#include <string>
#include <string_view>

#include "internal/tui/app.h"
#include "pkg/console/console.h"
#include "pkg/errors/errors.h"

namespace tui {

// A key's action: what a binding runs, with the program's state (App).
using KeyAction = errors::Error (*)(console::Gui& g, console::View* v, App& app);

struct KeyBinding {
  const char* view = nullptr;  // nullptr: no binding; "": any view
  console::Key key = 0;
  KeyAction action = nullptr;
  // Acts also while the screen is too small (only quitting and suspending do).
  bool always = false;
  // A character with a modifier instead of a key (Alt+A: 'a' with Alt).
  char32_t ch = 0;
  console::Modifier mod = console::Modifier::None;
};

struct KeyRow {
  std::string_view keys;     // as --help names them: "Ctrl+J, Ctrl+K"
  std::string_view help;     // its --help line; empty: not listed there
  std::string_view manKeys;  // the man page's tag line: ".BR Ctrl+J \", \" Ctrl+K"
  std::string_view man;      // the man page's paragraph (roff)
  KeyBinding bindings[2];    // the console bindings it makes, in order
};

// The rows in the order the help and the man page list them.
std::span<const KeyRow> KeyTable();

// Registers every binding of the table, in its order. Returns the first
// registration error.
errors::Error keybindings(console::Gui& g, App& app);

// Returns the console's "quit" error, which ends the main loop.
errors::Error quit(console::Gui& g, console::View* v);

// The "Keys:" lines of --help, each ending in "\n".
std::string HelpKeys();
// The tagged paragraphs of the man page's KEYS section.
std::string ManKeys();

}  // namespace tui

#endif
