#include "internal/tui/layout.h"

#include "internal/tui/chat.h"
#include "internal/tui/sidebar.h"

namespace tui {

int prevWidth = 0;
int prevHeight = 0;

namespace {

// Creates or gets a view; on first creation runs setUp on it. Errors other than
// the first-creation sign are returned unchanged.
template <typename SetUp>
errors::Error placeView(console::Gui& g, const char* name, int x0, int y0, int x1, int y1,
                        SetUp setUp) {
  auto [v, err] = g.SetView(name, x0, y0, x1, y1);
  if (!err) return {};
  if (!err.Is(console::ErrUnknownView())) return err;
  return setUp(v);
}

}  // namespace

errors::Error layout(console::Gui& g, Session& s) {
  auto [maxX, maxY] = g.Size();
  if (maxX != prevWidth || maxY != prevHeight) {
    prevWidth = maxX;
    prevHeight = maxY;
    if (auto [chat, err] = g.GetView("chat"); !err) updateChatView(g, chat, s);
    if (auto [sidebar, err] = g.GetView("users"); !err) (void)updateContactsView(g, s);
  }
  if (auto err = layoutSidebar(g, maxY, s)) {
    // Refresh the sidebar once more before the program ends with the error; with no
    // sidebar yet this only returns "unknown view".
    (void)updateContactsView(g, s);
    return err;
  }
  if (auto err = layoutChat(g, maxX, maxY, s)) return err;
  if (auto err = layoutInput(g, maxX, maxY)) return err;
  return {};
}

errors::Error layoutSidebar(console::Gui& g, int maxY, Session& s) {
  return placeView(g, "users", 0, 0, 20, maxY - 1, [&](console::View* v) {
    v->title = " Users ";
    // With no contacts this returns an error; the program goes on.
    (void)updateContactsView(g, s);
    return errors::Error{};
  });
}

errors::Error layoutChat(console::Gui& g, int maxX, int maxY, Session& s) {
  return placeView(g, "chat", 21, 0, maxX - 1, maxY - 5, [&](console::View* v) {
    v->title = " Chat ";
    v->wrap = true;
    v->autoscroll = true;
    updateChatView(g, v, s);
    return errors::Error{};
  });
}

errors::Error layoutInput(console::Gui& g, int maxX, int maxY) {
  return placeView(g, "input", 21, maxY - 4, maxX - 1, maxY - 1, [&](console::View* v) {
    v->title = " Type your message: ";
    v->editable = true;
    v->wrap = true;
    auto [current, err] = g.SetCurrentView("input");
    if (err.Is(console::ErrUnknownView())) return err;
    return errors::Error{};
  });
}

int profileX0(int maxX) { return maxX - maxX / 6 >= 21 ? maxX - maxX / 3 : 50; }

errors::Error layoutProfile(console::Gui& g, int maxX, int maxY) {
  return placeView(g, "profile", profileX0(maxX), 0, maxX - 1, maxY - 5, [](console::View* v) {
    v->title = " Profile ";
    v->wrap = true;
    return errors::Error{};
  });
}

}  // namespace tui
