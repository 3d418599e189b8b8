/*
 * Turns a time_t into calendar fields, writes fields by a format, and parses RFC 3339 text. Utc
 * and Local produce Fields that Format can write. ParseRfc3339 keeps the fields as written beside
 * their offset, and At combines the two into a time_t.
 */
#include "pkg/time_text/time_text.h"

#include <cstdio>

namespace time_text {
namespace {

std::optional<Fields> fieldsOf(const std::tm* tm) {
  if (tm == nullptr) return std::nullopt;
  // std::tm counts years from 1900 and months from 0; At reverses both shifts.
  return Fields{tm->tm_year + 1900, tm->tm_mon + 1, tm->tm_mday, tm->tm_hour, tm->tm_min, tm->tm_sec};
}

// Parses n decimal digits at s[pos]; -1 when they are not all digits.
int digits(std::string_view s, size_t pos, size_t n) {
  // ParseRfc3339 calls this before it checks the length, so short text must give -1 here, not a
  // read past the end.
  if (pos + n > s.size()) return -1;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return -1;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

bool isLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int daysIn(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The index needs m in 1..12; the caller checks that first.
  return m == 2 && isLeap(y) ? 29 : kDays[m - 1];
}

}  // namespace

std::optional<Fields> Utc(std::time_t t) {
  std::tm tm{};
  return fieldsOf(::gmtime_r(&t, &tm));
}

std::optional<Fields> Local(std::time_t t) {
  std::tm tm{};
  return fieldsOf(::localtime_r(&t, &tm));
}

std::string Format(const Fields& f, std::string_view format) {
  std::string out;
  char buf[16];
  auto put = [&](const char* pattern, int v) {
    std::snprintf(buf, sizeof buf, pattern, v);
    out += buf;
  };
  for (size_t i = 0; i < format.size(); ++i) {
    // A '%' as the last byte has nothing to select and is copied.
    if (format[i] != '%' || i + 1 == format.size()) {
      out += format[i];
      continue;
    }
    const char c = format[++i];
    // Only 'Y' may follow "%-"; "%-m" falls to the default case and comes out unchanged.
    if (c == '-' && i + 1 < format.size() && format[i + 1] == 'Y') {
      ++i;
      put("%d", f.year);
      continue;
    }
    switch (c) {
      case 'Y': put("%04d", f.year); break;
      case 'm': put("%02d", f.month); break;
      case 'd': put("%02d", f.day); break;
      case 'H': put("%02d", f.hour); break;
      case 'M': put("%02d", f.minute); break;
      case 'S': put("%02d", f.second); break;
      case '%': out += '%'; break;
      default:
        out += '%';
        out += c;
    }
  }
  return out;
}

std::time_t Rfc3339::At() const {
  std::tm tm{};
  tm.tm_year = fields.year - 1900;
  tm.tm_mon = fields.month - 1;
  tm.tm_mday = fields.day;
  tm.tm_hour = fields.hour;
  tm.tm_min = fields.minute;
  tm.tm_sec = fields.second;
  // timegm reads the fields as UTC, so an offset east of it is subtracted: 00:30 at +01:00 becomes
  // 23:30 the day before.
  return ::timegm(&tm) - offset;
}

std::optional<Rfc3339> ParseRfc3339(std::string_view t) {
  Rfc3339 r;
  Fields& f = r.fields;
  f.year = digits(t, 0, 4);
  f.month = digits(t, 5, 2);
  f.day = digits(t, 8, 2);
  f.hour = digits(t, 11, 2);
  f.minute = digits(t, 14, 2);
  f.second = digits(t, 17, 2);
  // The length test comes first, so the indexing stays in range; a -1 from digits fails the range
  // tests. Second 60 is refused.
  const bool ok = t.size() >= 20 && t[4] == '-' && t[7] == '-' && t[10] == 'T' && t[13] == ':' && t[16] == ':' &&
                  f.year >= 0 && f.month >= 1 && f.month <= 12 && f.day >= 1 && f.hour >= 0 && f.hour <= 23 &&
                  f.minute >= 0 && f.minute <= 59 && f.second >= 0 && f.second <= 59;
  if (!ok || f.day > daysIn(f.year, f.month)) return std::nullopt;
  size_t pos = 19;
  // The fraction is checked but not kept: "59.5" reads as second 59.
  if (pos < t.size() && t[pos] == '.') {
    size_t end = pos + 1;
    while (end < t.size() && t[end] >= '0' && t[end] <= '9') ++end;
    if (end == pos + 1) return std::nullopt;
    pos = end;
  }
  const std::string_view zone = t.substr(pos);
  if (zone == "Z") return r;
  const int zh = digits(zone, 1, 2), zm = digits(zone, 4, 2);
  // The size is tested before the zone is indexed, since it may be empty here.
  if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || zone[3] != ':' || zh < 0 || zh > 23 || zm < 0 ||
      zm > 59)
    return std::nullopt;
  const long secs = (zh * 60L + zm) * 60L;
  // "-03:30" gives (3 * 60 + 30) * 60 = 12600, stored as -12600.
  r.offset = zone[0] == '-' ? -secs : secs;
  return r;
}

}  // namespace time_text
