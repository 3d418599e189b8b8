/*
 * Runs the size probe against pseudo-terminals whose window size the test sets itself, and against
 * a regular file and a closed descriptor. As the probe looks only at standard output,
 * ProbeWithStdout swaps that descriptor for the length of one call. The tests therefore alter
 * state of the whole process and must restore it before they check results.
 */
#include "pkg/cell_size/cell_size.h"

#include <fcntl.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>

namespace {

// Runs probe with descriptor fd standing in for standard output, and puts the
// real standard output back before anything can be reported.
cell_size::CellSize ProbeWithStdout(int fd) {
  // Text still buffered for the real standard output has to leave before the swap, or a later
  // flush could send it to the substitute.
  std::fflush(stdout);
  const int saved = dup(STDOUT_FILENO);
  EXPECT_GE(saved, 0);
  if (fd >= 0) {
    EXPECT_EQ(dup2(fd, STDOUT_FILENO), STDOUT_FILENO);
  } else {
    // A negative fd stands for no standard output at all, on which the probe's ioctl fails with
    // EBADF.
    close(STDOUT_FILENO);
  }
  cell_size::CellSize got = cell_size::GetTerminalCellSizePixels();
  dup2(saved, STDOUT_FILENO);
  close(saved);
  return got;
}

// Owns both ends of a pseudo-terminal until the end of the scope; the size set on the slave is
// what the probe reads back.
struct Pty {
  int master = -1, slave = -1;
  Pty() { EXPECT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0); }
  ~Pty() {
    close(master);
    close(slave);
  }
};

TEST(GetTerminalCellSizePixels, DividesThePixelSizeByTheCellCount) {
  struct Case {
    unsigned short cols, rows, xpixels, ypixels;
    int width, height;
    std::string error;
  } cases[] = {
      {80, 24, 800, 480, 10, 20, ""},
      {80, 24, 1000, 500, 12, 20, ""},  // 12.5 and 20.83 truncate
      {80, 24, 0, 0, 0, 0, ""},         // no pixel size reported is no error
      {80, 24, 0, 480, 0, 20, ""},
      {65535, 1, 65535, 65535, 1, 65535, ""},
      {0, 24, 800, 480, 0, 0, "terminal rows or columns is zero"},
      {80, 0, 800, 480, 0, 0, "terminal rows or columns is zero"},
      {0, 0, 0, 0, 0, 0, "terminal rows or columns is zero"},
  };
  for (const auto& c : cases) {
    Pty pty;
    // The structure takes rows before columns, the reverse of the table's order.
    struct winsize ws = {c.rows, c.cols, c.xpixels, c.ypixels};
    ASSERT_EQ(ioctl(pty.slave, TIOCSWINSZ, &ws), 0);
    auto got = ProbeWithStdout(pty.slave);
    EXPECT_EQ(got.widthPx, c.width) << c.cols << "x" << c.rows;
    EXPECT_EQ(got.heightPx, c.height) << c.cols << "x" << c.rows;
    EXPECT_EQ(got.err.Message(), c.error) << c.cols << "x" << c.rows;
  }
}

TEST(GetTerminalCellSizePixels, ReadsStandardOutputNotTheOtherDescriptors) {
  // Standard input is a terminal with a size, standard output a regular file:
  // the probe must fail.
  Pty pty;
  struct winsize ws = {24, 80, 800, 480};
  ASSERT_EQ(ioctl(pty.slave, TIOCSWINSZ, &ws), 0);
  const int saved_in = dup(STDIN_FILENO);
  ASSERT_EQ(dup2(pty.slave, STDIN_FILENO), STDIN_FILENO);
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  auto got = ProbeWithStdout(fileno(file));
  // Standard input is put back before the expectations, so a failing one leaves the process as it
  // was.
  dup2(saved_in, STDIN_FILENO);
  close(saved_in);
  std::fclose(file);
  EXPECT_EQ(got.err.Message(), "inappropriate ioctl for device");
  EXPECT_EQ(got.widthPx, 0);
  EXPECT_EQ(got.heightPx, 0);
}

TEST(GetTerminalCellSizePixels, ClosedStandardOutput) {
  auto got = ProbeWithStdout(-1);
  EXPECT_EQ(got.err.Message(), "bad file descriptor");
  EXPECT_EQ(got.widthPx, 0);
  EXPECT_EQ(got.heightPx, 0);
}

TEST(GetTerminalCellSizePixels, SeesEveryChangeOfSize) {
  Pty pty;
  struct winsize ws = {24, 80, 800, 480};
  ASSERT_EQ(ioctl(pty.slave, TIOCSWINSZ, &ws), 0);
  auto first = ProbeWithStdout(pty.slave);
  // Same cells, twice the pixels: 1600 / 80 = 20 and 960 / 24 = 40, so an answer remembered from
  // the first call would fail.
  ws = {24, 80, 1600, 960};
  ASSERT_EQ(ioctl(pty.slave, TIOCSWINSZ, &ws), 0);
  auto second = ProbeWithStdout(pty.slave);
  EXPECT_EQ(first.widthPx, 10);
  EXPECT_EQ(second.widthPx, 20);
  EXPECT_EQ(second.heightPx, 40);
}

}  // namespace
