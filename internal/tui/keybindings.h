// The key table.
#ifndef CHAT_INTERNAL_TUI_KEYBINDINGS_H
#define CHAT_INTERNAL_TUI_KEYBINDINGS_H

#include "pkg/console/console.h"
#include "internal/tui/session.h"
#include "pkg/errors/errors.h"

namespace tui {

// Registers, in this order: Enter in "input" sends; Ctrl+J, Ctrl+K move the
// selection; Tab toggles the profile panel; Ctrl+Q quits. Returns the first
// registration error.
errors::Error keybindings(console::Gui& g, Session& s);

// Returns the console's "quit" error, which ends the main loop.
errors::Error quit(console::Gui& g, console::View* v);

}  // namespace tui

#endif
