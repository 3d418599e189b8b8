/*
 * Checks Format and ParseRfc3339 against tables of cases, then follows one parsed time through At
 * and Utc. Parsed fields are compared as text written by Format, so a change in Format can fail
 * the parsing test too. Local is not called.
 */
#include "pkg/time_text/time_text.h"

#include <gtest/gtest.h>

namespace {

TEST(TimeText, FormatWritesTheFieldsItNames) {
  const time_text::Fields f{2024, 1, 2, 3, 4, 5};
  // A three-digit year tells "%Y" (0500) from "%-Y" (500).
  const time_text::Fields early{500, 12, 31, 23, 59, 59};
  struct Case {
    time_text::Fields fields;
    const char* format;
    const char* want;
  } const cases[] = {
      {f, "%Y-%m-%dT%H:%M:%SZ", "2024-01-02T03:04:05Z"},
      {f, "%Y/%m/%d %H:%M:%S ", "2024/01/02 03:04:05 "},
      {early, "%Y-%m-%d %H:%M", "0500-12-31 23:59"},
      {early, "%-Y-%m-%d", "500-12-31"},
      {f, "100%% at %q", "100% at %q"},
      {f, "%", "%"},
      {f, "", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(time_text::Format(c.fields, c.format), c.want) << c.format;
}

TEST(TimeText, Rfc3339ReadsTheFieldsAndTheOffset) {
  struct Case {
    const char* text;
    bool valid;
    const char* fields;  // as "%Y-%m-%d %H:%M:%S"
    long offset;
  } const cases[] = {
      {"2024-01-02T03:04:05Z", true, "2024-01-02 03:04:05", 0},
      {"2024-12-31T23:59:59.5-03:30", true, "2024-12-31 23:59:59", -(3 * 3600 + 30 * 60)},
      {"2024-02-29T00:00:00+01:00", true, "2024-02-29 00:00:00", 3600},
      {"2023-02-29T00:00:00Z", false, "", 0},
      {"2024-01-02T24:00:00Z", false, "", 0},
      {"2024-01-02T03:04:05.Z", false, "", 0},
      {"2024-01-02T03:04:05", false, "", 0},
      {"2024-01-02T03:04:05+1:00", false, "", 0},
      {"2024-01-02 03:04:05Z", false, "", 0},
      {"", false, "", 0},
  };
  for (const Case& c : cases) {
    const auto got = time_text::ParseRfc3339(c.text);
    // ASSERT_EQ leaves the test at the first row whose validity differs; later rows are then not
    // run.
    ASSERT_EQ(got.has_value(), c.valid) << c.text;
    // Rejected rows have no fields to compare.
    if (!got) continue;
    EXPECT_EQ(time_text::Format(got->fields, "%Y-%m-%d %H:%M:%S"), c.fields) << c.text;
    EXPECT_EQ(got->offset, c.offset) << c.text;
  }
  // The moment named, in UTC.
  const auto t = time_text::ParseRfc3339("2024-11-06T00:30:00+01:00");
  // The offset carries the time back over midnight: 00:30 less 3600 seconds is 23:30 on the 5th,
  // while adding it would give 01:30 on the 6th.
  ASSERT_TRUE(t);
  const auto utc = time_text::Utc(t->At());
  ASSERT_TRUE(utc);
  EXPECT_EQ(time_text::Format(*utc, "%Y-%m-%dT%H:%M:%SZ"), "2024-11-05T23:30:00Z");
}

}  // namespace
