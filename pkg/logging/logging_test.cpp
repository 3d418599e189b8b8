/*
 * Captures standard error around calls to the logger and compares what arrived with the expected
 * text. The date and time prefix is 20 characters long, so most checks cut it off with substr(20)
 * and do not depend on the clock. The hold state belongs to the whole process, so a test that
 * calls Hold must also call Release, or later lines would be kept instead of written.
 */
#include "pkg/logging/logging.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

TEST(Logging, PrefixIsLocalTime) {
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(logging::Prefix(1730832127), "2024/11/05 18:42:07 ");
  // Berlin is one hour ahead of UTC in November, so 18:42:07 becomes 19:42:07. The tzset call
  // makes the C library take up the changed TZ.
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

TEST(Logging, ControlCharactersAreEscapedAndTheLineBreakStays) {
  testing::internal::CaptureStderr();
  logging::Log("Error reading chat file: open ./users/\x1b[?1049l\x1b]0;x\x07\tname\n/messages.json");
  const std::string out = testing::internal::GetCapturedStderr();
  EXPECT_EQ(out.substr(20),
            "Error reading chat file: open ./users/\\x1b[?1049l\\x1b]0;x\\x07\\x09name\\x0a/messages.json\n");
}

std::vector<std::string> Texts(const std::string& out) {
  std::vector<std::string> texts;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) texts.push_back(line.substr(20));  // no prefix
  return texts;
}

TEST(Logging, HeldLinesComeOutAtReleaseAndOnlyTheLatestThousandAreKept) {
  testing::internal::CaptureStderr();
  logging::Hold();
  logging::Log("first");
  logging::Log("second");
  logging::Hold();  // holding already: nothing changes
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  testing::internal::CaptureStderr();
  logging::Release();
  logging::Log("at once");
  logging::Release();  // nothing held: nothing written
  EXPECT_EQ(Texts(testing::internal::GetCapturedStderr()),
            (std::vector<std::string>{"first", "second", "at once"}));

  logging::Hold();
  for (size_t i = 0; i < logging::kMaxHeld + 5; ++i) logging::Log("line " + std::to_string(i));
  testing::internal::CaptureStderr();
  logging::Release();
  const std::vector<std::string> texts = Texts(testing::internal::GetCapturedStderr());
  ASSERT_EQ(texts.size(), logging::kMaxHeld + 1);
  EXPECT_EQ(texts.front(), "Dropped 5 earlier log lines");
  EXPECT_EQ(texts[1], "line 5");
  EXPECT_EQ(texts.back(), "line " + std::to_string(logging::kMaxHeld + 4));

  // The count starts again with the next hold.
  logging::Hold();
  logging::Log("alone");
  testing::internal::CaptureStderr();
  logging::Release();
  EXPECT_EQ(Texts(testing::internal::GetCapturedStderr()), (std::vector<std::string>{"alone"}));
}

}  // namespace
