/*
 * Compares whole command strings, escape bytes included, first for the builder alone and then for
 * the two methods that use it. A null map and an empty one must give the same bare command.
 */
#include "pkg/clean_image/clean_image.h"

#include <gtest/gtest.h>

namespace {

TEST(BuildCommand, PairsAfterThePrefix) {
  const std::map<std::string, std::string> none;
  const std::map<std::string, std::string> one = {{"d", "a"}};
  const std::map<std::string, std::string> odd = {{"k", "v=w,;"}};  // copied verbatim
  EXPECT_EQ(clean_image::buildCommand(nullptr), "\x1b_Ga=d\x1b\\");
  EXPECT_EQ(clean_image::buildCommand(&none), "\x1b_Ga=d\x1b\\");
  EXPECT_EQ(clean_image::buildCommand(&one), "\x1b_Ga=d,d=a\x1b\\");
  EXPECT_EQ(clean_image::buildCommand(&odd), "\x1b_Ga=d,k=v=w,;\x1b\\");
}

// Accepts the two keys in either order, so the test does not depend on how the builder sorts them.
// Zero and negative columns are passed on as plain numbers.
TEST(DeleteByColumn, ColumnAndFreeFlagInEitherOrder) {
  struct Case {
    int column;
    bool free_data;
    std::string x, d;
  } cases[] = {
      {2, false, "x=2", "d=x"},   {2, true, "x=2", "d=X"},   {23, false, "x=23", "d=x"},
      {23, true, "x=23", "d=X"},  {0, false, "x=0", "d=x"},  {0, true, "x=0", "d=X"},
      {-1, false, "x=-1", "d=x"}, {-1, true, "x=-1", "d=X"},
  };
  const clean_image::KittyImageCleaner cleaner;
  for (const auto& c : cases) {
    const std::string got = cleaner.DeleteByColumn(c.column, c.free_data);
    const std::string a = "\x1b_Ga=d," + c.x + "," + c.d + "\x1b\\";
    const std::string b = "\x1b_Ga=d," + c.d + "," + c.x + "\x1b\\";
    // Leaves out the leading escape byte, so that a failure message does not open a graphics
    // command on the terminal showing it.
    EXPECT_TRUE(got == a || got == b) << c.column << " " << c.free_data << ": " << got.substr(1);
  }
}

TEST(DeleteAll, EveryPlacementOnTheScreen) {
  const clean_image::KittyImageCleaner cleaner;
  EXPECT_EQ(cleaner.DeleteAll(false), "\x1b_Ga=d,d=a\x1b\\");
  EXPECT_EQ(cleaner.DeleteAll(true), "\x1b_Ga=d,d=A\x1b\\");
}

}  // namespace
