#include "pkg/logging/logging.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>

namespace {

TEST(Logging, PrefixIsLocalTime) {
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(logging::Prefix(1730832127), "2024/11/05 18:42:07 ");
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  EXPECT_EQ(logging::Prefix(1730832127), "2024/11/05 19:42:07 ");
  unsetenv("TZ");
  tzset();
}

TEST(Logging, OneLineOnStandardError) {
  testing::internal::CaptureStderr();
  logging::Log("Error reading chat file: boom");
  std::string out = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(std::regex_match(
      out, std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} Error reading chat file: boom\n)")))
      << out;
}

}  // namespace
