#include "internal/tui/tui.h"

#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>

#include "internal/tui/keybindings.h"
#include "internal/tui/layout.h"
#include "internal/tui/messages.h"
#include "internal/tui/session.h"
#include "pkg/console/console.h"
#include "pkg/logging/logging.h"
#include "pkg/sys/sys.h"

namespace tui {
namespace {

constexpr int kExitFailure = 2;

// The abnormal end; returns the exit status.
int abnormalEnd(const errors::Error& err, console::Gui* g) {
  logging::Log(err.Message());
  // The log line was written while the console held the terminal; the report below
  // is what remains on the restored screen.
  if (g != nullptr) g->Close();
  const std::string report = "fatal error: " + err.Message() + "\n";
  (void)sys::WriteAll(STDERR_FILENO, report);  // nowhere left to report its failure
  return kExitFailure;
}

}  // namespace

int Run(const Options& options) {
  if (!options.dir.empty() && ::chdir(options.dir.c_str()) != 0)
    return abnormalEnd(sys::PathError("chdir", options.dir, errno), nullptr);
  LoadContacts("configs/servers/default");

  auto [g, err] = console::Gui::Open(console::OutputMode::Normal);
  if (err) return abnormalEnd(err, nullptr);
  // From here the console is closed on every way out: by ~Gui on return, explicitly
  // before an abnormal end.
  // The session outlives every pass and handler: the console is closed before it goes.
  Session session;
  g->SetManagerFunc([&session](console::Gui& gui) { return layout(gui, session); });
  if (auto bindErr = keybindings(*g, session)) return abnormalEnd(bindErr, g.get());

  errors::Error loopErr = g->MainLoop();
  if (loopErr && !loopErr.Is(console::ErrQuit())) return abnormalEnd(loopErr, g.get());
  g->Close();
  return 0;
}

}  // namespace tui
