#include "internal/tui/sidebar.h"

#include <gtest/gtest.h>

namespace {

TEST(Sidebar, WindowAroundTheSelection) {
  struct Case {
    int n, maxY, selected, startI, h;
  } cases[] = {
      // Ten contacts at 12 rows: five shown.
      {10, 12, 0, 0, 5}, {10, 12, 3, 1, 5}, {10, 12, 7, 5, 5}, {10, 12, 8, 5, 5}, {10, 12, 9, 5, 5},
      // Thirty contacts at 24 rows: eleven shown; odd heights round down.
      {30, 24, 0, 0, 11}, {30, 24, 20, 15, 11}, {30, 24, 29, 19, 11}, {30, 25, 20, 15, 11},
      // Fewer contacts than fit: all from the first.
      {3, 24, 2, 0, 3},
      // No room at all.
      {5, 3, 2, 2, 0},
  };
  for (const auto& c : cases) {
    auto w = tui::contactWindow(c.n, c.maxY, c.selected);
    EXPECT_EQ(w.startI, c.startI) << c.n << " " << c.maxY << " " << c.selected;
    EXPECT_EQ(w.h, c.h) << c.n << " " << c.maxY << " " << c.selected;
  }
}

}  // namespace
