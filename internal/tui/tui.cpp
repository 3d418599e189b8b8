#include "internal/tui/tui.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <string>

#include "internal/notify/notify.h"
#include "internal/tui/chat.h"  // redrawChat
#include "internal/tui/keybindings.h"
#include "internal/tui/layout.h"
#include "internal/store/paths.h"
#include "internal/store/store.h"
#include "internal/tui/sidebar.h"
#include "internal/tui/app.h"
#include "pkg/console/console.h"
#include "pkg/logging/logging.h"
#include "pkg/sys/sys.h"
#include "pkg/term_graphics/term_graphics.h"
#include "pkg/term_output/term_output.h"

namespace tui {
namespace {

// The abnormal end; returns the exit status.
int abnormalEnd(const errors::Error& err, console::Gui* g) {
  logging::Log(err.Message());
  // The log line was written while the console held the terminal; the report below
  // is what remains on the restored screen.
  if (g != nullptr) g->Close();
  // As in the log line, a name or path in the text cannot reach the terminal raw.
  const std::string report = "fatal error: " + term_output::EscapeControls(err.Message()) + "\n";
  (void)sys::WriteAll(STDERR_FILENO, report);  // nowhere left to report its failure
  return kExitFailure;
}

// Replies to the graphics query come within one round trip; a terminal that has not
// answered by then answers nothing.
constexpr std::chrono::milliseconds kDetectionTimeout{300};
// How long replies that missed that wait are still looked for in the input.
constexpr std::chrono::seconds kLateRepliesFor{5};

// The graphics mode named by NATTER_GRAPHICS, if it names one. Any other value is
// reported and left aside, so the terminal is asked instead.
std::optional<term_graphics::Mode> graphicsFromEnvironment() {
  const char* name = std::getenv("NATTER_GRAPHICS");
  if (name == nullptr || *name == '\0') return std::nullopt;
  auto mode = term_graphics::ParseMode(name);
  if (!mode) logging::Log("Ignoring NATTER_GRAPHICS=" + std::string(name) + ": not kitty, sixel, none or placeholders");
  return mode;
}

// How arriving messages are told, by --notify, then NATTER_NOTIFY (any other value
// is reported and left aside), else a desktop notification where the terminal has a
// way for it.
notify::Choice notifyChoice(const Options& options) {
  if (auto chosen = notify::ParseChoice(options.notify)) return *chosen;
  const char* name = std::getenv("NATTER_NOTIFY");
  if (name == nullptr || *name == '\0') return notify::Choice::kDesktop;
  auto chosen = notify::ParseChoice(name);
  if (!chosen) logging::Log("Ignoring NATTER_NOTIFY=" + std::string(name) + ": not desktop, bell or none");
  return chosen.value_or(notify::Choice::kDesktop);
}

// Run's work; the console and the app are Run's, so that an exception thrown
// here still ends through the abnormal end with the console open.
int runConsole(const Options& options, std::unique_ptr<console::Gui>& g,
               std::unique_ptr<App>& app) {
  if (!options.dir.empty() && ::chdir(options.dir.c_str()) != 0)
    return abnormalEnd(sys::PathError("chdir", options.dir, errno), nullptr);
  // The app outlives the console (closed before it goes), every pass and handler.
  app = std::make_unique<App>();
  App& s = *app;
  if (errors::Error listing = store::LoadContacts(store::kServerDir, s.users)) s.contactsError = listing.Message();
  // --graphics, then NATTER_GRAPHICS; the command line has checked its name.
  std::optional<term_graphics::Mode> chosen = term_graphics::ParseMode(options.graphics);
  if (!chosen) chosen = graphicsFromEnvironment();
  if (chosen) s.graphics = *chosen;
  // Without a choice the terminal is asked, once, when the graphics go to the very
  // terminal the console reads; elsewhere the Kitty protocol stays, with no wait.
  // What the notifications go by: the environment, and the terminal's replies when
  // it is asked; without them a Kitty terminal is known by its terminal type.
  const term_graphics::Environment env = term_graphics::EnvironmentOfProcess();
  notify::Terminal terminal;
  terminal.tmux = term_graphics::MultiplexerOf(env) == term_graphics::Multiplexer::kTmux;
  terminal.kittyGraphics = env.term.starts_with("xterm-kitty");
  if (const char* vte = std::getenv("VTE_VERSION"); vte != nullptr) terminal.vteVersion = vte;
  console::StartupExchange detect = [&s, &env, &terminal](int tty) -> console::StartupResult {
    if (!term_graphics::SameTerminal(STDOUT_FILENO, tty)) return {};
    term_graphics::Detection d =
        term_graphics::Detect(STDOUT_FILENO, tty, kDetectionTimeout, env, term_graphics::TmuxFactsCommand(env));
    s.graphics = d.mode;
    s.background = d.background;
    terminal.kittyGraphics = d.kittyGraphics;
    terminal.version = d.version;
    terminal.passthrough = d.passthrough;
    console::StartupResult result{std::move(d.keys), nullptr};
    if (d.fencesLeft > 0) {
      // Replies that come after all are taken out of the keys for a while.
      auto late = std::make_shared<term_graphics::LateReplies>(
          term_graphics::LateReplies::Clock::now() + kLateRepliesFor, d.fencesLeft);
      result.filter = [late](std::string_view input) { return late->Feed(input); };
    }
    return result;
  };

  auto [opened, err] = console::Gui::Open(chosen ? console::StartupExchange{} : detect);
  if (err) return abnormalEnd(err, nullptr);
  // From here the console is closed on every way out: by ~Gui on return, explicitly
  // before an abnormal end.
  g = std::move(opened);
  s.notifier = notify::Notifier(notify::MethodFor(notifyChoice(options), terminal), terminal.tmux, "natter");
  g->SetManagerFunc([&s](console::Gui& gui) { return layout(gui, s); });
  if (auto bindErr = keybindings(*g, s)) return abnormalEnd(bindErr, g.get());
  // Without inotify the program runs on; conversations then change on screen only
  // when they are redrawn.
  if (auto liveErr = s.live.Start(*g, s, std::string(store::kServerDir)))
    logging::Log("Live updates are off: " + liveErr.Message());

  // Without the thread a long conversation is decoded whole before it shows, as any
  // other.
  if (auto loadErr = s.wholeLoads.Start(*g, [&s](console::Gui& gui, store::WholeLoad&& whole) {
        if (!completeLoad(s, std::move(whole))) return;
        redrawChat(s);
        renderEvent(gui, s);
      }))
    logging::Log("Long conversations are decoded before they show: " + loadErr.Message());

  errors::Error loopErr = g->MainLoop();
  if (loopErr && !loopErr.Is(console::ErrQuit())) return abnormalEnd(loopErr, g.get());
  g->Close();
  return 0;
}

}  // namespace

int Run(const Options& options) {
  // Standard output or error may be a pipe whose reader goes away (`chat | true`, a
  // closed log pipe): the write that finds it so fails with EPIPE, as that write's
  // error (pictures stop, log lines are dropped), instead of the signal ending the
  // program with the terminal still taken. Set before any thread starts.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, nullptr);
  std::unique_ptr<App> app;  // outlives the console
  std::unique_ptr<console::Gui> g;
  try {
    return runConsole(options, g, app);
  } catch (const std::bad_alloc&) {
    return abnormalEnd(errors::Error::New("out of memory"), g.get());
  } catch (const std::exception& e) {
    return abnormalEnd(errors::Error::New(e.what()), g.get());
  } catch (...) {
    return abnormalEnd(errors::Error::New("unknown exception"), g.get());
  }
}

}  // namespace tui
