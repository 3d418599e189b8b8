#include "internal/tui/sidebar.h"

#include <algorithm>
#include <string>
#include <vector>

#include "internal/store/paths.h"
#include "internal/tui/avatars.h"
#include "internal/tui/chat.h"
#include "internal/tui/geometry.h"
#include "pkg/line_break/line_break.h"
#include "pkg/unicode/unicode.h"

namespace tui {

namespace {
// The avatar's column: the cells the layout leaves blank before every name.
constexpr int kAvatarCells = 4;
}  // namespace

ContactWindow contactWindow(int n, int maxY, int selected) {
  ContactWindow w;
  w.h = maxY / 2 - 1;
  if (w.h > n) w.h = n;
  w.startI = std::min(n - w.h, selected - w.h / 2);
  if (w.startI < 0) w.startI = 0;
  return w;
}

errors::Error updateContactsView(console::Gui& g, App& app) {
  auto [v, err] = g.GetView("users");
  if (err) return err;
  v->Clear();
  clearAvatars(g, app, kSidebarAvatarColumn);

  // An empty contact list is a state of its own, not a failure.
  if (app.users.empty()) {
    v->Write("No Contacts\n");
    // The reason below it, broken into the sidebar's rows; a file name is text from
    // outside, shown on rows of its own, its controls as visible substitutes.
    const std::string reason = unicode::ShowControls(app.contactsError, unicode::Shown::kLine);
    if (!reason.empty()) {
      for (const line_break::Row& r : line_break::Wrap(reason, sidebarRect(g.Size().second).InnerWidth())) {
        v->Write(std::string_view(reason).substr(r.begin, r.end - r.begin));
        v->Write("\n");
      }
    }
    return {};
  }
  const int maxY = g.Size().second;
  const Rect area = sidebarRect(maxY);
  const ContactWindow w = contactWindow(static_cast<int>(app.users.size()), maxY, app.selectedUserIdx);
  // Contact k of the window stands on line 2k + 1, after the blank first line.
  v->Write("\n\n");
  std::vector<render_image::Request> avatars;
  for (int j = w.startI; j < w.startI + w.h; ++j) {
    const std::string& name = app.users[static_cast<size_t>(j)];
    // A directory name may hold any byte but "/": it shows on one row, its controls
    // as visible substitutes.
    const std::string shown = unicode::ShowControls(name, unicode::Shown::kLine);
    v->Leave(kAvatarCells);
    avatars.push_back({store::ContactAvatarPath(name), area.TextRow(2 * (j - w.startI) + 1),
                       area.TextColumn(), 30, 30, false});
    if (j == app.selectedUserIdx) {
      v->SetReverse(true);
      v->Write(shown);
      v->ResetColours();
      v->Write("\n");
    } else {
      // A conversation that got messages while not selected is marked with how many
      // until selected; the view cuts the mark at its edge as it cuts the name.
      const auto mark = app.unread.find(name);
      v->Write(shown + (mark != app.unread.end() ? " (" + std::to_string(mark->second) + ")\n" : "\n"));
    }
    v->Write("\n");
  }
  drawAvatars(g, app, avatars);
  return {};
}

namespace {

errors::Error redrawAfterMove(console::Gui& g, App& app) {
  // A newly selected conversation is shown from its end, and read.
  const std::string& name = app.users[static_cast<size_t>(app.selectedUserIdx)];
  app.scroll = ChatScroll{};
  app.unread.erase(name);
  (void)loadConversation(app, name);
  markRedraw(app, Panel::kContacts);
  redrawChat(app);
  return g.GetView("users").second;
}

}  // namespace

errors::Error nextContact(console::Gui& g, console::View* /*v*/, App& app) {
  if (app.users.empty()) return {};
  ++app.selectedUserIdx;
  if (app.selectedUserIdx == static_cast<int>(app.users.size())) app.selectedUserIdx = 0;
  return redrawAfterMove(g, app);
}

errors::Error nextUnread(console::Gui& g, console::View* /*v*/, App& app) {
  const int n = static_cast<int>(app.users.size());
  for (int step = 1; step <= n; ++step) {
    const int i = (app.selectedUserIdx + step) % n;
    if (app.unread.count(app.users[static_cast<size_t>(i)]) == 0) continue;
    app.selectedUserIdx = i;
    return redrawAfterMove(g, app);
  }
  return {};
}

errors::Error prevContact(console::Gui& g, console::View* /*v*/, App& app) {
  if (app.users.empty()) return {};
  if (app.selectedUserIdx == 0) {
    app.selectedUserIdx = static_cast<int>(app.users.size()) - 1;
  } else {
    --app.selectedUserIdx;
  }
  return redrawAfterMove(g, app);
}

}  // namespace tui
