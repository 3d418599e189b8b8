// The program: reads the contacts, opens the console and runs its main loop.
#ifndef CHAT_INTERNAL_TUI_TUI_H
#define CHAT_INTERNAL_TUI_TUI_H

namespace tui {

// Returns after the user quits with Ctrl+Q. Any failure ends the process with exit
// status 2: one log line, the console closed if it was opened, the text once more
// on standard error.
void Run();

}  // namespace tui

#endif
