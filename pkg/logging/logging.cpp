#include "pkg/logging/logging.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

namespace logging {

std::string Prefix(long long unix_seconds) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm local{};
  localtime_r(&t, &local);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d ", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  return buf;
}

void Log(std::string_view text) {
  std::string line = Prefix(static_cast<long long>(std::time(nullptr)));
  line.append(text);
  line.push_back('\n');
  // One write per line keeps lines whole; short writes and EINTR are retried.
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // Nowhere left to report a failing log.
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace logging
