// The program: reads the contacts, opens the console and runs its main loop.
#ifndef CHAT_INTERNAL_TUI_TUI_H
#define CHAT_INTERNAL_TUI_TUI_H

#include "internal/tui/command_line.h"  // Options

namespace tui {

// Runs in options.dir when one is given (failing to get there is an error), until the user quits with Ctrl+Q and returns the process's exit status:
// 0 then; 2 after any failure, which leaves one log line, the console closed if it
// was opened, and the text once more on standard error.
int Run(const Options& options);

}  // namespace tui

#endif
