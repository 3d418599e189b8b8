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
  // While the screen is too small nothing shows what a key would change (a message
  // sent, a contact selected), so only Ctrl+Q acts.
  auto whenShown = [&s](console::Handler h) -> console::Handler {
    return [&s, h = std::move(h)](console::Gui& gui, console::View* v) {
      return s.tooSmall ? errors::Error{} : h(gui, v);
    };
  };
  const Binding table[] = {
      {"input", console::KeyEnter,
       whenShown([&s](console::Gui& gui, console::View* v) { return sendMessage(gui, v, s); })},
      {"", console::KeyCtrlJ,
       whenShown([&s](console::Gui& gui, console::View* v) { return nextContact(gui, v, s); })},
      {"", console::KeyCtrlK,
       whenShown([&s](console::Gui& gui, console::View* v) { return prevContact(gui, v, s); })},
      {"", console::KeyTab, whenShown(toggleProfileView)},
      {"", console::KeyPgup,
       whenShown([&s](console::Gui& gui, console::View* v) { return pageUp(gui, v, s); })},
      {"", console::KeyPgdn,
       whenShown([&s](console::Gui& gui, console::View* v) { return pageDown(gui, v, s); })},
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
