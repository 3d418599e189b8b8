// The terminal's character cell size in pixels, asked of the terminal behind
// standard output.
#ifndef CHAT_PKG_CELL_SIZE_CELL_SIZE_H
#define CHAT_PKG_CELL_SIZE_CELL_SIZE_H

#include <functional>

#include "pkg/errors/errors.h"

namespace cell_size {

// The answer of one probe: pixels per cell horizontally and vertically, both 0
// when err is present.
struct CellSize {
  int widthPx = 0;
  int heightPx = 0;
  errors::Error err;
};

// One fresh window-size query (TIOCGWINSZ) on standard output's descriptor.
// Errors: the system's reason in lower case ("inappropriate ioctl for device"
// when standard output is not a terminal), or "terminal rows or columns is zero".
// A terminal that reports no pixel size gives 0 x 0 and no error.
CellSize GetTerminalCellSizePixels();

// Something that answers like GetTerminalCellSizePixels; callers that convert
// cells to pixels take one so that tests can stand in for the terminal.
using Probe = std::function<CellSize()>;

}  // namespace cell_size

#endif
