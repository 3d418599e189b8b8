// Writes that bypass the console and go straight to the terminal on standard output.
#ifndef CHAT_INTERNAL_TUI_OUTPUT_H
#define CHAT_INTERNAL_TUI_OUTPUT_H

#include <string_view>

#include "internal/tui/app.h"
#include "pkg/console/console.h"
#include "pkg/render_image/render_image.h"

namespace tui {

// Writes every byte to standard output at once, under the console's terminal output
// lock, retrying short writes and EINTR. Failures are dropped: the pictures are an
// addition to the text screen, and the terminal's own errors are suppressed too.
void writeStdout(console::Gui& g, std::string_view bytes);

// RenderImage's options for drawing onto the console's terminal: standard output,
// through the console's output lock, reusing the app's finished transmissions.
render_image::Options pictureOptions(console::Gui& g, App& app);

}  // namespace tui

#endif
