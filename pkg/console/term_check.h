// Whether the terminfo entry of a terminal type can drive a full-screen console.
// Kept apart so that the capability macros of <term.h> stay in one file.
#ifndef CHAT_PKG_CONSOLE_TERM_CHECK_H
#define CHAT_PKG_CONSOLE_TERM_CHECK_H

#include <string>

namespace console {

// Reads the entry of term for the terminal on fd without writing anything. Returns
// an empty string when it has cursor addressing, else the reason it cannot be used.
std::string CheckTerminalType(const char* term, int fd);

}  // namespace console

#endif
