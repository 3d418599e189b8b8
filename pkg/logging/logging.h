// The process-wide logger: one line per call on standard error, prefixed with the
// local date and time as "yyyy/mm/dd hh:mm:ss ".
#ifndef CHAT_PKG_LOGGING_LOGGING_H
#define CHAT_PKG_LOGGING_LOGGING_H

#include <string>
#include <string_view>

namespace logging {

// Writes the prefix, text and a line break in one write to standard error.
void Log(std::string_view text);

// The prefix for the given time (seconds since the epoch), in local time.
std::string Prefix(long long unix_seconds);

}  // namespace logging

#endif
