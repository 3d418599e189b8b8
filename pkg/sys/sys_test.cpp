/*
 * Checks the error texts, path splitting, whole-buffer writes and descriptor ownership against
 * real system calls. The write test needs a thread draining the pipe while WriteAll runs, and the
 * ownership test asks the kernel whether a descriptor number is still open.
 */
#include "pkg/sys/sys.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace {

// F_GETFD changes nothing and fails on a closed number. The answer holds only while nothing else
// has been given the same number.
bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(SysTest, ReasonsStartInLowerCaseAndKeepTheirOtherLetters) {
  EXPECT_EQ(sys::Reason(ENOENT), "no such file or directory");
  EXPECT_EQ(sys::Reason(EACCES), "permission denied");
  // Only the first letter changes: names inside the text keep their capitals.
  EXPECT_EQ(sys::Reason(ENOCSI), "no CSI structure available");
  EXPECT_EQ(sys::SystemError("cannot open the terminal", ENXIO).Message(),
            "cannot open the terminal: no such device or address");
  EXPECT_EQ(sys::PathError("open", "configs/icon.png", ENOENT).Message(),
            "open configs/icon.png: no such file or directory");
}

// A non-blocking pipe takes a little at a time, so the write is short, then full
// (EAGAIN), until the reader drains it; every byte arrives once and in order.
TEST(SysTest, PathsSplitAtTheirLastSlash) {
  // The last case has a trailing slash: the base is then empty and the directory is what precedes
  // that slash.
  struct Case {
    std::string_view path, dir, base;
  } cases[] = {{"configs/servers/default/users/amy/messages.json", "configs/servers/default/users/amy",
                "messages.json"},
               {"messages.json", ".", "messages.json"},
               {"/messages.json", "/", "messages.json"},
               {"a/b/", "a/b", ""}};
  for (const Case& c : cases) {
    EXPECT_EQ(sys::DirName(c.path), c.dir) << c.path;
    EXPECT_EQ(sys::BaseName(c.path), c.base) << c.path;
  }
}

TEST(SysTest, WriteAllDeliversEveryByteThroughShortWritesAndAFullPipe) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  sys::Fd in(p[0]), out(p[1]);
  // Only the writing end is non-blocking; the reader may still sleep in read.
  ASSERT_EQ(::fcntl(out.Get(), F_SETFL, O_NONBLOCK), 0);
  std::string data(1 << 20, '\0');
  // i * 7 repeats every 256 bytes, so i / 4096 is added to make each 4 KiB block differ and a lost
  // or swapped block show.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 4096);

  std::string got;
  std::thread reader([&] {
    char buf[1000];
    for (;;) {
      const ssize_t n = ::read(in.Get(), buf, sizeof buf);
      if (n <= 0) return;
      got.append(buf, static_cast<size_t>(n));
    }
  });
  const errors::Error err = sys::WriteAll(out.Get(), data);
  // The reader stops at end of file, which comes only once the writing end is closed; joining
  // first would hang.
  out.Close();
  reader.join();
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(got.size(), data.size());
  // A plain comparison keeps a failure from printing a megabyte of data.
  EXPECT_TRUE(got == data);
}

TEST(SysTest, WriteAllReportsTheReasonOfAFailure) {
  // Opened for reading only, so the descriptor is valid but a write to it fails with EBADF.
  sys::Fd ro(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(ro);
  const errors::Error err = sys::WriteAll(ro.Get(), "x");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "bad file descriptor");
  EXPECT_FALSE(sys::WriteAll(ro.Get(), ""));  // nothing to write is no failure
}

TEST(SysTest, FdClosesOnceWhenItsOwnerGoes) {
  int raw = -1;
  {
    sys::Fd a(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    raw = a.Get();
    ASSERT_TRUE(IsOpen(raw));
    sys::Fd b(std::move(a));
    // The move leaves a empty, so of the three owners only c closes the descriptor at the end of
    // the block.
    EXPECT_FALSE(a);
    EXPECT_EQ(b.Get(), raw);
    sys::Fd c;
    c = std::move(b);
    EXPECT_TRUE(IsOpen(raw));
  }
  EXPECT_FALSE(IsOpen(raw));

  sys::Fd d(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  // After Release, d and whatever is moved from it hold nothing, so the test must close kept
  // itself.
  const int kept = d.Release();
  { sys::Fd gone(std::move(d)); }
  EXPECT_TRUE(IsOpen(kept));
  ::close(kept);

  sys::Fd e(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  const int closed = e.Get();
  EXPECT_EQ(e.Close(), 0);
  EXPECT_FALSE(IsOpen(closed));
  EXPECT_EQ(e.Close(), 0);  // a second close closes nothing
}

}  // namespace
