/*
 * Checks the profile panel's calculations on values built in place, without opening a console or
 * reading a conversation file. Avatar sizes, message facts and text are each compared with exact
 * results. The time test changes the process-wide TZ, so it restores the previous state before it
 * ends.
 */
#include "internal/tui/profile.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace {

TEST(Profile, AvatarCellsFollowThePanelsWidthUpTo12By6) {
  // Half rows round up: width 9 gives 5 rows. A low area limits the width instead: height 3 gives
  // 6 columns.
  struct Case {
    int width, height, cols, rows;
  } const cases[] = {
      {24, 18, 12, 6}, {12, 18, 12, 6}, {9, 18, 9, 5}, {8, 18, 8, 4}, {1, 18, 1, 1},
      {24, 3, 6, 3},   {24, 1, 2, 1},   {0, 18, 0, 0}, {24, 0, 0, 0},
  };
  for (const Case& c : cases) {
    const tui::ProfileAvatarCells got = tui::profileAvatarCells(c.width, c.height);
    EXPECT_EQ(got.cols, c.cols) << c.width << "x" << c.height;
    EXPECT_EQ(got.rows, c.rows) << c.width << "x" << c.height;
  }
}

TEST(Profile, FactsCountTheUsersMessagesAndKeepTheEnds) {
  store::ChatData data;
  data.Messages = {{"1", "Amy", "You", "x", "2024-01-01T00:00:00Z"},
                   {"2", "You", "amy", "y", "2024-01-02T00:00:00Z"},
                   {"3", "amy", "You", "z", "2024-01-03T10:00:00+02:00"}};
  const tui::ProfileFacts f = tui::profileFacts(data, "amy");
  EXPECT_EQ(f.messages, 3u);
  EXPECT_EQ(f.own, 1u);  // the contact's name matches case folded, as in the chat panel
  EXPECT_EQ(f.first, "2024-01-01T00:00:00Z");
  EXPECT_EQ(f.latest, "2024-01-03T10:00:00+02:00");
  EXPECT_EQ(tui::profileFacts({}, "amy").messages, 0u);
}

TEST(Profile, TimesInLocalTimeAndTheText) {
  const char* old = std::getenv("TZ");
  // Copied because setenv may invalidate the pointer from getenv; afterwards old only tells
  // whether TZ was set.
  const std::string kept = old ? old : "";
  ::setenv("TZ", "UTC-2", 1);
  ::tzset();
  // POSIX offsets count westward, so UTC-2 is two hours ahead of UTC: 23:59:59.5-03:30 is
  // 03:29:59.5 UTC, shown as 05:29 with the seconds dropped.
  struct Case {
    const char* in;
    const char* want;
  } const cases[] = {
      {"2024-11-05T18:42:07Z", "2024-11-05 20:42"},
      {"2024-11-06T23:30:00+01:00", "2024-11-07 00:30"},
      {"2024-12-31T23:59:59.5-03:30", "2025-01-01 05:29"},
      {"not a time", "0001-01-01 00:00"},
  };
  for (const Case& c : cases) EXPECT_EQ(tui::localTime(c.in), c.want) << c.in;

  tui::ProfileFacts f{2, 1, "2024-11-05T18:42:07Z", "2024-11-06T23:30:00+01:00"};
  // The literal is split because \x would otherwise take the b as another hex digit.
  EXPECT_EQ(tui::profileText("a\x1b" "b", f, 2048),
            "a\u241b" "b\n\nMessages: 2 (1 yours)\nFirst: 2024-11-05 20:42\nLatest: 2024-11-07 00:30\nFile: 2.0 KiB\n");
  // Without messages, the First and Latest lines are left out.
  EXPECT_EQ(tui::profileText("bob", {}, 1), "bob\n\nMessages: 0 (0 yours)\nFile: 1 byte\n");
  EXPECT_EQ(tui::profileText("bob", {}, std::nullopt), "bob\n\nMessages: 0 (0 yours)\nFile: none\n");
  if (old) ::setenv("TZ", kept.c_str(), 1); else ::unsetenv("TZ");
  ::tzset();
}

}  // namespace
