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

tui::MessageRows Rows(const std::vector<int>& rows) {
  return [rows](int i) { return rows.at(static_cast<size_t>(i)); };
}

TEST(ChatPlace, TheWindowFillsThePanelWithTheFewestMessages) {
  using W = tui::ChatWindow;
  struct Case {
    const char* name;
    std::vector<int> rows;
    int h;
    tui::ChatScroll at;
    W want;
  } cases[] = {
      // Three messages of three rows and the last empty row fill ten rows.
      {"end of a long one", std::vector<int>(8, 3), 10, {}, W{5, 8, true, 0}},
      {"all fit", {3, 3}, 10, {}, W{0, 2, true, 0}},
      // Skipped messages take no row, so the window reaches further back.
      {"skipped ones", {3, 0, 0, 3, 3}, 10, {}, W{0, 5, true, 0}},
      {"none shown: all laid out", {0, 0, 0}, 10, {}, W{0, 3, true, 0}},
      {"a tall message alone", {1, 30}, 10, {}, W{1, 2, true, 0}},
      {"scrolled back", std::vector<int>(40, 3), 18, {false, 23, 1}, W{23, 30, false, 1}},
  };
  for (const Case& c : cases) {
    const int n = static_cast<int>(c.rows.size());
    EXPECT_EQ(tui::chatWindow(c.at, n, c.h, Rows(c.rows)), c.want) << c.name;
  }
}

TEST(ChatPlace, PagesBackAndForthByTheHeightLessOneRow) {
  using S = tui::ChatScroll;
  const S end{};
  // Forty three-row messages in an 18-row panel: 121 rows, the last 18 shown.
  const std::vector<int> forty(40, 3);
  const auto rows = Rows(forty);
  const S back1 = tui::scrollBack(end, 40, 18, rows);
  EXPECT_EQ(back1, (S{false, 28, 2}));  // first row shown: 103 - 17 = 86 = 28 x 3 + 2
  const S back2 = tui::scrollBack(back1, 40, 18, rows);
  EXPECT_EQ(back2, (S{false, 23, 0}));  // 69
  EXPECT_EQ(tui::scrollForward(back2, 40, 18, rows), back1);
  EXPECT_EQ(tui::scrollForward(back1, 40, 18, rows), end);  // reaching the end follows it
  EXPECT_EQ(tui::scrollForward(end, 40, 18, rows), end);    // PgDn at the end
  S at = end;
  for (int i = 0; i < 10; ++i) at = tui::scrollBack(at, 40, 18, rows);
  EXPECT_EQ(at, (S{false, 0, 0}));
  EXPECT_EQ(tui::scrollBack(at, 40, 18, rows), at);  // PgUp at the start

  // All of it fits: nothing to scroll.
  EXPECT_EQ(tui::scrollBack(end, 3, 18, rows), end);
  // Skipped messages before the first shown one: that one is the start.
  const std::vector<int> skipped = {0, 0, 3, 3, 3, 3, 3, 3, 3, 3};
  at = end;
  for (int i = 0; i < 10; ++i) at = tui::scrollBack(at, 10, 6, Rows(skipped));
  EXPECT_EQ(at, (S{false, 2, 0}));
  // A one-row panel still moves a row at a time: from the last empty row (120) to
  // the one above it.
  EXPECT_EQ(tui::scrollBack(end, 40, 1, rows), (S{false, 39, 2}));
  EXPECT_EQ(tui::scrollBack(S{false, 39, 2}, 40, 1, rows), (S{false, 39, 1}));
}

TEST(ChatPlace, AScrolledPlaceIsKeptWhileItLiesInsideTheText) {
  using S = tui::ChatScroll;
  const std::vector<int> forty(40, 3), more(45, 3);
  // Text arriving at the end keeps the place.
  EXPECT_EQ(tui::normalScroll({false, 28, 2}, 45, 18, Rows(more)), (S{false, 28, 2}));
  // A row number past its message moves on to the next ones.
  EXPECT_EQ(tui::normalScroll({false, 28, 7}, 40, 18, Rows(forty)), (S{false, 30, 1}));
  // A conversation that shrank below the place, or whose rest now fits: the end.
  EXPECT_EQ(tui::normalScroll({false, 50, 0}, 40, 18, Rows(forty)), S{});
  EXPECT_EQ(tui::normalScroll({false, 35, 0}, 40, 18, Rows(forty)), S{});
  EXPECT_EQ(tui::normalScroll({false, 34, 0}, 40, 18, Rows(forty)), (S{false, 34, 0}));  // 19 rows
}

TEST(Colors, PaletteColours) {
  EXPECT_EQ(tui::Colors.Base02.fg, 3);  // yellow
  EXPECT_EQ(tui::Colors.Base05.fg, 6);  // cyan
  EXPECT_EQ(tui::Colors.Base08.fg, console::kDefaultColor);
}

}  // namespace
