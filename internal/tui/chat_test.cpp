#include "internal/tui/chat.h"

#include <gtest/gtest.h>

#include "internal/tui/colors.h"

namespace {

TEST(Chat, FormatTime) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"2024-11-05T18:42:07Z", "2024-11-05 18:42"},
      {"2024-11-05T18:42:07+02:00", "2024-11-05 18:42"},  // shown in its own offset
      {"2024-11-05T18:42:07.999-05:30", "2024-11-05 18:42"},
      {"2024-02-29T00:00:00Z", "2024-02-29 00:00"},
      {"yesterday", "0001-01-01 00:00"},
      {"", "0001-01-01 00:00"},
      {"2024-11-05 18:42:07Z", "0001-01-01 00:00"},
      {"2024-11-05T18:42:07", "0001-01-01 00:00"},
      {"2024-13-05T18:42:07Z", "0001-01-01 00:00"},
      {"2023-02-29T18:42:07Z", "0001-01-01 00:00"},
      {"2024-11-05T24:00:00Z", "0001-01-01 00:00"},
      {"2024-11-05T18:42:07.Z", "0001-01-01 00:00"},
      {"2024-11-05T18:42:07+0200", "0001-01-01 00:00"},
      {"2024-11-05T18:42:07Zjunk", "0001-01-01 00:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(tui::formatTime(c.in), c.out) << c.in;
}

TEST(Chat, AvatarSizeFollowsCellShape) {
  struct Case {
    int wpx, hpx, w, h;
  } cases[] = {{10, 20, 0, 40}, {10, 10, 29, 0}, {9, 9, 27, 0}, {0, 0, 0, 0}, {20, 10, 58, 0}};
  for (const auto& c : cases) {
    auto s = tui::avatarSize(c.wpx, c.hpx);
    EXPECT_EQ(s.w, c.w) << c.wpx << "x" << c.hpx;
    EXPECT_EQ(s.h, c.h) << c.wpx << "x" << c.hpx;
  }
}

TEST(Colors, PaletteCodes) {
  EXPECT_EQ(tui::Colors.Text(tui::Colors.Base02), "\x1b[33m");
  EXPECT_EQ(tui::Colors.Text(tui::Colors.Base05), "\x1b[36m");
  EXPECT_EQ(tui::Colors.Base09.Text(), "\x1b[310m");
  EXPECT_EQ(tui::Colors.Base15.code, 316);
  EXPECT_EQ(tui::Colors.Reset, "\x1b[0m");
}

}  // namespace
