// The screen layout: the sidebar "users", the chat panel "chat", the input line
// "input" and the profile panel "profile", placed from the screen size each pass.
#ifndef CHAT_INTERNAL_TUI_LAYOUT_H
#define CHAT_INTERNAL_TUI_LAYOUT_H

#include "pkg/console/console.h"
#include "internal/tui/app.h"
#include "pkg/errors/errors.h"

namespace tui {

// Events change the App and ask for panels to be drawn (app.redraw); only the render
// draws, from the App and the picture cache: after each event what it asked for,
// and in each pass's layout what the pass asked for and the profile panel. The
// console sends the frame, cells and pictures, once per pass.

// The console's only layout callback. The pass's own events first: a new size since
// the previous pass (or the terminal taken back) has both panels drawn anew; the
// three permanent views are placed (created and filled in the first pass); the find
// prompt searches its new text. Then the render. A screen smaller than kMinWidth x
// kMinHeight shows only "Terminal too small", with every picture deleted, and
// changes no view.
errors::Error layout(console::Gui& g, App& app);

// The render of what the events since the latest render asked for (app.redraw): the
// panels in the order asked, their avatars in that order; a profile panel gone takes
// its avatar away first. Reads the App, loads nothing; run after every event.
void renderEvent(console::Gui& g, App& app);

errors::Error layoutSidebar(console::Gui& g, int maxY, App& app);
errors::Error layoutChat(console::Gui& g, int maxX, int maxY, App& app);
errors::Error layoutInput(console::Gui& g, int maxX, int maxY);
errors::Error layoutProfile(console::Gui& g, int maxX, int maxY);

// The profile panel's left frame column for a screen maxX wide.
int profileX0(int maxX);

}  // namespace tui

#endif
