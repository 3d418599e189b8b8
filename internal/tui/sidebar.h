// The contact sidebar "users": a window of the contacts around the selection, two
// rows per contact with its avatar, the selected name in reverse video.
#ifndef CHAT_INTERNAL_TUI_SIDEBAR_H
#define CHAT_INTERNAL_TUI_SIDEBAR_H

#include "pkg/console/console.h"
#include "internal/tui/app.h"
#include "pkg/errors/errors.h"

namespace tui {

// The window of contacts shown: h consecutive contacts from startI.
struct ContactWindow {
  int startI = 0;
  int h = 0;
};
// For n contacts on a screen maxY rows high with the selection at selected.
ContactWindow contactWindow(int n, int maxY, int selected);

// The render of the sidebar: rewrites it and places its avatars; with no contacts
// it shows "No Contacts". Loads nothing. The only error is "unknown view", before
// any output, when there is no sidebar.
errors::Error updateContactsView(console::Gui& g, App& app);

// Ctrl+J and Ctrl+K: move the selection (wrapping) and load its conversation; the
// next render draws the sidebar, then the chat panel. The error is "unknown view"
// when there is no sidebar.
errors::Error nextContact(console::Gui& g, console::View* v, App& app);
errors::Error prevContact(console::Gui& g, console::View* v, App& app);
// Alt+A: selects the next contact after the selected one, wrapping, that has an
// unread mark, as nextContact does; nothing without one.
errors::Error nextUnread(console::Gui& g, console::View* v, App& app);

}  // namespace tui

#endif
