/*
 * Reads the window size from standard output and divides pixels by cells, turning a failed call
 * into an error.
 */
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "pkg/cell_size/cell_size.h"
#include "pkg/sys/sys.h"

namespace cell_size {

CellSize GetTerminalCellSizePixels() {
  struct winsize ws;
  std::memset(&ws, 0, sizeof ws);
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) != 0) {
    return {0, 0, errors::Error::New(sys::Reason(errno))};
  }
  // Has to come before the divisions below, whose divisors these are.
  if (ws.ws_col == 0 || ws.ws_row == 0) {
    return {0, 0, errors::Error::New("terminal rows or columns is zero")};
  }
  return {ws.ws_xpixel / ws.ws_col, ws.ws_ypixel / ws.ws_row, {}};
}

}  // namespace cell_size
