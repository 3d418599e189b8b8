#include "pkg/term_output/term_output.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "pkg/sys/sys.h"

namespace term_output {
namespace {

// A pipe whose reader has gone: the write that finds it so reports the broken pipe,
// and the descriptor is not written again, even once something reads there anew
// (a descriptor number reused); other descriptors are written as before.
TEST(Output, ADescriptorWhoseReaderHasGoneIsWrittenNoMore) {
  signal(SIGPIPE, SIG_IGN);
  int gone[2], open[2];
  ASSERT_EQ(pipe(gone), 0);
  ASSERT_EQ(pipe(open), 0);
  close(gone[0]);
  Output out;
  EXPECT_TRUE(out.Write(gone[1], "avatar").Is(sys::ErrBrokenPipe()));
  {
    auto hold = out.Hold();
    EXPECT_TRUE(out.WriteHeld(gone[1], "avatar").Is(sys::ErrBrokenPipe()));
  }
  // The same number now leads to a reader: still not written.
  ASSERT_EQ(dup2(open[1], gone[1]), gone[1]);
  EXPECT_TRUE(out.Write(gone[1], "late").Is(sys::ErrBrokenPipe()));
  EXPECT_FALSE(out.Write(open[1], "text"));
  close(gone[1]);
  close(open[1]);
  char buf[16];
  EXPECT_EQ(read(open[0], buf, sizeof buf), 4);  // "text" alone, nothing of "late"
  close(open[0]);
}

TEST(EscapeControls, ControlCharactersBecomeVisibleAndTheRestStaysByteForByte) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"", ""},
      {"open ./users/plain/icon.png: no such file", "open ./users/plain/icon.png: no such file"},
      {"caf\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x90\xa6 \\x1b", "caf\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x90\xa6 \\x1b"},
      {"a\x1b[?1049lb", "a\\x1b[?1049lb"},
      {"\x1b]0;title\x07", "\\x1b]0;title\\x07"},
      {"\x1b]52;c;aGk=\x1b\\", "\\x1b]52;c;aGk=\\x1b\\"},
      {std::string("nul\0tab\tlf\ncr\rdel\x7f", 18), "nul\\x00tab\\x09lf\\x0acr\\x0ddel\\x7f"},
      // C1 as UTF-8 characters, and as lone bytes outside any character
      {"\xc2\x9b" "2J \xc2\x80 \xc2\x9f \xc2\xa0", "\\u009b2J \\u0080 \\u009f \xc2\xa0"},
      {"\x9b" "2J \x80", "\\x9b2J \\x80"},
      // other bytes that are no UTF-8 pass unchanged; a cut character's C1-range
      // byte stands alone
      {"\xff\xfe \xc3 \xe2\x9c", "\xff\xfe \xc3 \xe2\\x9c"},
  };
  for (const Case& c : cases) EXPECT_EQ(EscapeControls(c.in), c.out) << c.in;
}

TEST(Output, AWriteWaitsForTheHolderAndNothingLandsInsideItsRun) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  Output out;
  std::atomic<bool> written{false};
  std::thread other;
  {
    auto hold = out.Hold();
    ASSERT_FALSE(sys::WriteAll(fds[1], "\x1b_Ga=T;AAAA"));
    other = std::thread([&] {
      (void)out.Write(fds[1], "\x1b[?1049l");
      written = true;
    });
    // The other writer cannot get in, and a restore that may not wait gives up.
    std::thread([&] { EXPECT_FALSE(out.HoldFor(std::chrono::milliseconds(10)).owns_lock()); }).join();
    EXPECT_FALSE(written);
    ASSERT_FALSE(sys::WriteAll(fds[1], "\x1b\\"));
  }
  other.join();
  EXPECT_TRUE(written);
  close(fds[1]);
  std::string got;
  char buf[256];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  EXPECT_EQ(got, "\x1b_Ga=T;AAAA\x1b\\\x1b[?1049l");
}

}  // namespace
}  // namespace term_output
