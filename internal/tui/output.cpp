#include "internal/tui/output.h"

#include <unistd.h>

namespace tui {

void writeStdout(console::Gui& g, std::string_view bytes) {
  (void)g.TerminalOutput().Write(STDOUT_FILENO, bytes);
}

render_image::Options pictureOptions(console::Gui& g, App& s) {
  render_image::Options options;
  options.output = &g.TerminalOutput();
  options.cache = &s.pictures;
  options.pool = &s.workers;
  return options;
}

}  // namespace tui
