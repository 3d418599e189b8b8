// The process-wide logger: one line per call on standard error, prefixed with the
// local date and time as "yyyy/mm/dd hh:mm:ss ".
#ifndef CHAT_PKG_LOGGING_LOGGING_H
#define CHAT_PKG_LOGGING_LOGGING_H

#include <cstddef>
#include <string>
#include <string_view>

namespace logging {

// Writes the prefix, text and a line break in one write to standard error. Control
// characters in the text (from names, paths, file contents) are written as visible
// escapes such as "\x1b" (term_output::EscapeControls); the line break that ends the
// line is the logger's own. Safe to call from any thread.
void Log(std::string_view text);

// The prefix for the given time (seconds since the epoch), in local time.
std::string Prefix(long long unix_seconds);

// The most lines Hold keeps.
inline constexpr size_t kMaxHeld = 1000;

// From Hold until Release, lines are kept instead of written: the latest kMaxHeld,
// with a count of the older ones dropped. For the time the console has the terminal
// that standard error also goes to, where a line would land in the middle of the
// screen.
void Hold();
// Writes what was kept, after a line "Dropped N earlier log lines" when lines were
// dropped, and writes every later line at once again. Does nothing when not holding.
void Release();

}  // namespace logging

#endif
