#include "pkg/logging/logging.h"

#include "pkg/sys/sys.h"

#include <unistd.h>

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
  // One write per line keeps lines whole. A failing log has nowhere left to be
  // reported, so its error is dropped.
  (void)sys::WriteAll(STDERR_FILENO, line);
}

}  // namespace logging
