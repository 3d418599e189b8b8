// The find prompt: Ctrl+F puts a prompt titled " Find: " over the input line (the
// draft stays underneath, as it was); each character typed searches the selected
// conversation from its newest message back, and the chat panel shows the current
// match, every match it shows marked. The prompt's title counts the matches.
#ifndef CHAT_INTERNAL_TUI_FIND_PROMPT_H
#define CHAT_INTERNAL_TUI_FIND_PROMPT_H

#include <string>

#include "internal/tui/app.h"
#include "pkg/console/console.h"
#include "pkg/errors/errors.h"

namespace tui {

// Opens the prompt, empty, and makes it the current view.
errors::Error openFind(console::Gui& g, console::View* v, App& app);
// To the next older / newer match; at the end the prompt says so and nothing moves.
errors::Error findOlder(console::Gui& g, console::View* v, App& app);
errors::Error findNewer(console::Gui& g, console::View* v, App& app);
// Ends the search: the prompt goes, the draft is back, the panel stays where it is.
errors::Error endFind(console::Gui& g, console::View* v, App& app);

// For each pass of the layout while the prompt is open, before the render: places it
// over the input line, searches when its text changed since the latest search (the
// render then shows the match), and sets its title.
errors::Error layoutFind(console::Gui& g, int maxX, int maxY, App& app);

// The prompt's title for the finder's state: " Find: " before a query, " Find: no
// match ", or " Find: 3 of 17 " (counted from the newest), with the end reached.
std::string findTitle(const App& app);

}  // namespace tui

#endif
