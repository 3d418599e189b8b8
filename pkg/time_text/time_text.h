// Times as text: the calendar fields of a moment, in UTC or the local time zone,
// written by a format; and RFC 3339 times read back into their fields.
#ifndef CHAT_PKG_TIME_TEXT_TIME_TEXT_H
#define CHAT_PKG_TIME_TEXT_TIME_TEXT_H

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace time_text {

// A calendar time: month 1-12, day 1-31.
struct Fields {
  int year = 0, month = 0, day = 0;
  int hour = 0, minute = 0, second = 0;
};

// The fields of a zeroed std::tm: what a time the C library cannot convert reads as.
inline constexpr Fields kZeroTm{1900, 1, 0, 0, 0, 0};

// The fields of t in UTC, or in the local time zone; none where the C library
// cannot say.
std::optional<Fields> Utc(std::time_t t);
std::optional<Fields> Local(std::time_t t);

// The fields written by format: "%Y" the year in at least four digits, "%-Y" the year
// in as many as it takes, "%m", "%d", "%H", "%M", "%S" two digits each, "%%" one
// percent sign; every other byte as it is.
std::string Format(const Fields& f, std::string_view format);

// An RFC 3339 time (yyyy-mm-ddThh:mm:ss[.fraction](Z|+hh:mm|-hh:mm)) as written.
struct Rfc3339 {
  Fields fields;       // in the offset it was written with
  long offset = 0;     // seconds east of UTC
  std::time_t At() const;  // the moment it names
};
// None when text is not an RFC 3339 time with valid fields.
std::optional<Rfc3339> ParseRfc3339(std::string_view text);

}  // namespace time_text

#endif
