// The terminal backend over ncursesw, on the controlling terminal device.
#ifndef CHAT_PKG_CONSOLE_TTY_BACKEND_H
#define CHAT_PKG_CONSOLE_TTY_BACKEND_H

#include <cstdio>
#include <memory>
#include <utility>

#include "pkg/console/backend.h"
#include "pkg/errors/errors.h"
#include "pkg/term_output/term_output.h"

namespace console {

// Opens /dev/tty (never standard input or output) and takes it over: alternate
// screen, cursor hidden until an update places it, raw key input without echo, signal or flow-control keys or
// carriage-return translation; text in UTF-8 whatever the locale. Keys and resizes
// are read in the main loop's wait (WaitEvent). SIGTERM, SIGHUP, SIGINT and SIGQUIT
// give the terminal back before the process ends, and SIGTSTP before it stops, even
// while the main thread is busy: a thread of the backend's own waits on those.
// Every write to the terminal (updates, restore) holds output's lock; the restore
// on a signal waits up to a second for a writer that holds it. No controlling
// terminal, or a TERM that cannot be driven: an error, and nothing was written to
// the terminal.
// startup, when given, runs once the input is raw and before any key is read.
std::pair<std::unique_ptr<Backend>, errors::Error> OpenTerminal(
    std::shared_ptr<term_output::Output> output, const StartupExchange& startup = {});

// For benchmarks: the same curses drawing into a stream (such as /dev/null) for a
// terminal of that type and size, without input: WaitEvent reports an error.
std::pair<std::unique_ptr<Backend>, errors::Error> OpenCursesOnStream(FILE* out, const char* term,
                                                                      int width, int height);

}  // namespace console

#endif
