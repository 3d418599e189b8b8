// Writes that bypass the console and go straight to the terminal on standard output.
#ifndef CHAT_INTERNAL_TUI_OUTPUT_H
#define CHAT_INTERNAL_TUI_OUTPUT_H

#include <string_view>

namespace tui {

// Writes every byte to standard output at once (sys::WriteAll). Failures are dropped: the pictures are an addition to the text screen, and the
// terminal's own errors are suppressed too.
void writeStdout(std::string_view bytes);

}  // namespace tui

#endif
