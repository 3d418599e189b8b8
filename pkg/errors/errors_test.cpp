/*
 * Two errors made from equal text must differ while a copy matches its source, and wrapping must
 * join prefix and message with nothing added between.
 */
#include "pkg/errors/errors.h"

#include <gtest/gtest.h>

namespace {

TEST(Errors, IdentityNotText) {
  errors::Error absent;
  EXPECT_FALSE(absent);
  EXPECT_EQ(absent.Message(), "");

  auto a = errors::Error::New("quit");
  auto b = errors::Error::New("quit");
  auto copy = a;
  EXPECT_TRUE(a);
  EXPECT_TRUE(a.Is(copy));
  EXPECT_FALSE(a.Is(b));
  EXPECT_FALSE(a.Is(absent));
  EXPECT_EQ(errors::Wrap("error reading chat file: ", a).Message(), "error reading chat file: quit");
}

}  // namespace
