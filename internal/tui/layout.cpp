#include "internal/tui/layout.h"

#include <algorithm>
#include <string>

#include "internal/tui/avatars.h"
#include "internal/tui/chat.h"
#include "internal/tui/find_prompt.h"
#include "internal/tui/colors.h"
#include "internal/tui/geometry.h"
#include "internal/tui/profile.h"
#include "internal/tui/sidebar.h"
#include "pkg/line_break/line_break.h"

namespace tui {

namespace {

// Creates or gets a view; on first creation runs setUp on it. Errors other than
// the first-creation sign are returned unchanged.
template <typename SetUp>
errors::Error placeView(console::Gui& g, const char* name, const Rect& r, SetUp setUp) {
  auto [v, err] = g.SetView(name, r.x0, r.y0, r.x1, r.y1);
  if (!err) return {};
  if (!err.Is(console::ErrUnknownView())) return err;
  return setUp(v);
}

}  // namespace

namespace {
constexpr std::string_view kInputTitle = " Type your message: ";

// " reason " for a title of at most `cells` cells; a reason too long for them is cut
// between words with "…".
std::string errorTitle(std::string_view reason, int cells) {
  const bool fits = line_break::Wrap(reason, std::max(1, cells - 2)).size() == 1;
  const std::string_view shown = fits ? reason : reason.substr(0, line_break::Wrap(reason, std::max(1, cells - 3))[0].end);
  std::string title(" ");
  title.append(shown);
  title.append(fits ? " " : "\u2026 ");
  return title;
}
}  // namespace

void renderEvent(console::Gui& g, App& app) {
  // The avatars of every panel drawn are decoded together.
  AvatarBatch batch(g, app);
  removeGoneProfileAvatar(g, app);
  for (Panel panel : app.redraw.panels) {
    if (panel == Panel::kContacts) {
      (void)updateContactsView(g, app);  // without a sidebar there is nothing to draw
    } else if (console::View* chat = chatView(g)) {
      updateChatView(g, chat, app);
    }
  }
  app.redraw = {};
}

errors::Error layout(console::Gui& g, App& app) {
  // The avatars of every panel the pass draws are decoded together.
  AvatarBatch batch(g, app);
  auto [maxX, maxY] = g.Size();
  if (maxX < kMinWidth || maxY < kMinHeight) {
    // Nothing is placed or redrawn and no view changes, so the panels come back as
    // they were; the pictures go, since no text stands beside them now.
    if (!app.tooSmall || maxX != app.prevWidth || maxY != app.prevHeight) {
      clearAllAvatars(g, app);
    }
    app.tooSmall = true;
    app.profile.drawn.clear();
    app.redraw = {};
    // The next pass that fits sees a new size and redraws both panels, avatars
    // included.
    app.prevWidth = maxX;
    app.prevHeight = maxY;
    g.ShowOnly("Terminal too small");
    return {};
  }
  app.tooSmall = false;
  // The events of the pass itself: a new size, or the terminal taken back, has every
  // panel drawn anew, pictures included.
  if (maxX != app.prevWidth || maxY != app.prevHeight || g.TakenBack()) {
    app.prevWidth = maxX;
    app.prevHeight = maxY;
    app.profile.drawn.clear();
    const bool sidebar = g.GetView("users").first != nullptr;
    if (sidebar) loadSelected(app);
    if (chatView(g) != nullptr) redrawChat(app);
    if (sidebar) markRedraw(app, Panel::kContacts);
  }
  if (auto err = layoutSidebar(g, maxY, app)) {
    // Refresh the sidebar once more before the program ends with the error; with no
    // sidebar yet this only returns "unknown view".
    (void)updateContactsView(g, app);
    return err;
  }
  if (auto err = layoutChat(g, maxX, maxY, app)) return err;
  if (auto err = layoutInput(g, maxX, maxY)) return err;
  if (auto [input, err] = g.GetView("input"); !err) {
    input->title = app.inputNotice.empty() ? std::string(kInputTitle) : app.inputNotice;
    input->titleFg = console::kDefaultColor;
    if (!app.sendError.empty()) {
      input->title = errorTitle(app.sendError, inputRect(maxX, maxY).InnerWidth() - 2);
      input->titleFg = Colors.Base00.fg;  // red
    }
  }
  auto err = layoutFind(g, maxX, maxY, app);
  lookAtProfileFile(g, app);
  renderEvent(g, app);
  updateProfileView(g, app);
  return err;
}

errors::Error layoutSidebar(console::Gui& g, int maxY, App& app) {
  return placeView(g, "users", sidebarRect(maxY), [&](console::View* v) {
    v->title = " Users ";
    loadSelected(app);
    markRedraw(app, Panel::kContacts);
    return errors::Error{};
  });
}

errors::Error layoutChat(console::Gui& g, int maxX, int maxY, App& app) {
  return placeView(g, "chat", chatRect(maxX, maxY), [&](console::View* v) {
    v->title = " Chat ";
    v->wrap = true;
    v->autoscroll = true;
    redrawChat(app);
    return errors::Error{};
  });
}

errors::Error layoutInput(console::Gui& g, int maxX, int maxY) {
  return placeView(g, "input", inputRect(maxX, maxY), [&](console::View* v) {
    v->title = std::string(kInputTitle);
    v->editable = true;
    v->wrap = true;
    auto [current, err] = g.SetCurrentView("input");
    if (err.Is(console::ErrUnknownView())) return err;
    return errors::Error{};
  });
}

int profileX0(int maxX) { return maxX - maxX / 6 >= kPanelLeft ? maxX - maxX / 3 : 50; }

errors::Error layoutProfile(console::Gui& g, int maxX, int maxY) {
  // Over the right part of the chat panel, sharing its top, right and bottom frame.
  Rect r = chatRect(maxX, maxY);
  r.x0 = profileX0(maxX);
  return placeView(g, "profile", r, [](console::View* v) {
    v->title = " Profile ";
    v->wrap = true;
    return errors::Error{};
  });
}

}  // namespace tui
