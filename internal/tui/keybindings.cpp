#include "internal/tui/keybindings.h"

#include "internal/tui/chat.h"
#include "internal/tui/profile.h"
#include "internal/tui/sidebar.h"

namespace tui {

errors::Error quit(console::Gui& /*g*/, console::View* /*v*/) { return console::ErrQuit(); }

errors::Error keybindings(console::Gui& g, Session& s) {
  struct Binding {
    const char* view;
    console::Key key;
    console::Handler handler;
  };
  const Binding table[] = {
      {"input", console::KeyEnter,
       [&s](console::Gui& gui, console::View* v) { return sendMessage(gui, v, s); }},
      {"", console::KeyCtrlJ,
       [&s](console::Gui& gui, console::View* v) { return nextContact(gui, v, s); }},
      {"", console::KeyCtrlK,
       [&s](console::Gui& gui, console::View* v) { return prevContact(gui, v, s); }},
      {"", console::KeyTab, toggleProfileView},
      {"", console::KeyPgup,
       [&s](console::Gui& gui, console::View* v) { return pageUp(gui, v, s); }},
      {"", console::KeyPgdn,
       [&s](console::Gui& gui, console::View* v) { return pageDown(gui, v, s); }},
      {"", console::KeyCtrlQ, quit},
  };
  for (const Binding& b : table) {
    if (auto err = g.SetKeybinding(b.view, b.key, 0, console::Modifier::None, b.handler)) {
      return err;
    }
  }
  return {};
}

}  // namespace tui
