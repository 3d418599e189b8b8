// The profile panel: a framed, titled, empty view that Tab shows and removes.
#ifndef CHAT_INTERNAL_TUI_PROFILE_H
#define CHAT_INTERNAL_TUI_PROFILE_H

#include "internal/tui/app.h"
#include "pkg/console/console.h"
#include "pkg/errors/errors.h"

namespace tui {

// The Tab handler: creates the panel for the size of the latest pass, or deletes it
// when shown. Ignores v and always returns no error.
errors::Error toggleProfileView(console::Gui& g, console::View* v, App& s);

}  // namespace tui

#endif
