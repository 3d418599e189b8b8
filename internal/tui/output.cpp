/*
 * Routes raw bytes and picture drawing through the console's one terminal output object.
 */
#include "internal/tui/output.h"

#include <unistd.h>

namespace tui {

void writeStdout(console::Gui& g, std::string_view bytes) {
  (void)g.TerminalOutput().Write(STDOUT_FILENO, bytes);
}

// The options point into g and app, which must outlive them.
render_image::Options pictureOptions(console::Gui& g, App& app) {
  render_image::Options options;
  options.output = &g.TerminalOutput();
  options.cache = &app.pictures;
  options.pool = &app.workers;
  return options;
}

}  // namespace tui
