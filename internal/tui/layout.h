// The screen layout: the sidebar "users", the chat panel "chat", the input line
// "input" and the profile panel "profile", placed from the screen size each pass.
#ifndef CHAT_INTERNAL_TUI_LAYOUT_H
#define CHAT_INTERNAL_TUI_LAYOUT_H

#include "pkg/console/console.h"
#include "internal/tui/app.h"
#include "pkg/errors/errors.h"

namespace tui {

// Screen size seen by the previous pass; only layout writes them.

// The console's only layout callback: redraws both panels when the size changed
// since the previous pass, then places the three permanent views (creating and
// filling them in the first pass). A screen smaller than kMinWidth x kMinHeight
// shows only "Terminal too small", with every picture deleted, and changes no view.
errors::Error layout(console::Gui& g, App& s);

errors::Error layoutSidebar(console::Gui& g, int maxY, App& s);
errors::Error layoutChat(console::Gui& g, int maxX, int maxY, App& s);
errors::Error layoutInput(console::Gui& g, int maxX, int maxY);
errors::Error layoutProfile(console::Gui& g, int maxX, int maxY);

// The profile panel's left frame column for a screen maxX wide.
int profileX0(int maxX);

}  // namespace tui

#endif
