#include "internal/tui/keybindings.h"

#include "internal/tui/chat.h"
#include "internal/tui/profile.h"
#include "internal/tui/sidebar.h"

namespace tui {

errors::Error quit(console::Gui& /*g*/, console::View* /*v*/) { return console::ErrQuit(); }

errors::Error keybindings(console::Gui& g) {
  struct Binding {
    const char* view;
    console::Key key;
    console::Handler handler;
  };
  const Binding table[] = {
      {"input", console::KeyEnter, sendMessage},
      {"", console::KeyCtrlJ, nextContact},
      {"", console::KeyCtrlK, prevContact},
      {"", console::KeyTab, toggleProfileView},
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
