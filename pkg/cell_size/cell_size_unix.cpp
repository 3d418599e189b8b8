#include <sys/ioctl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>

#include "pkg/cell_size/cell_size.h"

namespace cell_size {
namespace {

// The system's text for an error number, in lower case.
std::string SystemReason(int errnum) {
  char buf[256];
  // GNU strerror_r returns a pointer to the text, which may or may not be buf.
  std::string text = strerror_r(errnum, buf, sizeof buf);
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

CellSize GetTerminalCellSizePixels() {
  struct winsize ws;
  std::memset(&ws, 0, sizeof ws);
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) != 0) {
    return {0, 0, errors::Error::New(SystemReason(errno))};
  }
  if (ws.ws_col == 0 || ws.ws_row == 0) {
    return {0, 0, errors::Error::New("terminal rows or columns is zero")};
  }
  return {ws.ws_xpixel / ws.ws_col, ws.ws_ypixel / ws.ws_row, {}};
}

}  // namespace cell_size
