#include "internal/tui/find_prompt.h"

#include "internal/tui/chat.h"
#include "internal/tui/geometry.h"

namespace tui {
namespace {

constexpr const char* kFindView = "find";

// The prompt's text as a query: its lines, without the final line feed the view's
// buffer gives every line.
std::string promptText(const console::View& v) {
  std::string text = v.Buffer();
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

errors::Error step(App& app, bool older) {
  if (!app.find.open) return {};
  find::Finder& f = app.find.finder;
  if (f.Count() == 0) return {};
  if (!(older ? f.Older() : f.Newer())) {
    app.find.end = older ? "no older match" : "no newer match";
    return {};
  }
  revealFindMatch(app);
  return {};
}

}  // namespace

errors::Error openFind(console::Gui& g, console::View* /*v*/, App& app) {
  if (app.find.open) return {};
  const auto [maxX, maxY] = g.Size();
  const Rect r = inputRect(maxX, maxY);
  auto [v, err] = g.SetView(kFindView, r.x0, r.y0, r.x1, r.y1);
  // Where the input line has no room for it the prompt does not open; the program
  // goes on as before.
  if (v == nullptr || (err && !err.Is(console::ErrUnknownView()))) return {};
  v->Clear();
  (void)v->SetCursor(0, 0);  // refused when the view has no inner cell
  (void)v->SetOrigin(0, 0);
  v->editable = true;
  v->wrap = true;
  app.find.open = true;
  app.find.end.clear();
  app.find.finder.SetQuery("");
  app.find.typed.clear();
  app.find.contact = app.users.empty() ? std::string() : app.users[static_cast<size_t>(app.selectedUserIdx)];
  v->title = findTitle(app);
  (void)g.SetCurrentView(kFindView);  // the view was just placed: found
  return {};
}

errors::Error findOlder(console::Gui& /*g*/, console::View* /*v*/, App& app) { return step(app, true); }
errors::Error findNewer(console::Gui& /*g*/, console::View* /*v*/, App& app) { return step(app, false); }

errors::Error endFind(console::Gui& g, console::View* /*v*/, App& app) {
  if (!app.find.open) return {};
  app.find.open = false;
  app.find.end.clear();
  // The index stays for the next search; the query and its matches go.
  app.find.finder.SetQuery("");
  (void)g.DeleteView(kFindView);
  if (auto [current, err] = g.SetCurrentView("input"); err && !err.Is(console::ErrUnknownView())) return err;
  redrawChat(app);  // the marks go; app.scroll, where the search left it, stays
  return {};
}

errors::Error layoutFind(console::Gui& g, int maxX, int maxY, App& app) {
  if (!app.find.open) return {};
  const Rect r = inputRect(maxX, maxY);
  auto [v, err] = g.SetView(kFindView, r.x0, r.y0, r.x1, r.y1);
  if (err) return err;  // the prompt was made when it opened
  const std::string query = promptText(*v);
  const std::string selected = app.users.empty() ? std::string() : app.users[static_cast<size_t>(app.selectedUserIdx)];
  // Another contact selected during a search: the search starts again there, from
  // its newest match.
  const bool moved = selected != app.find.contact;
  app.find.contact = selected;
  if (moved || query != app.find.typed) {
    app.find.typed = query;
    app.find.end.clear();
    const bool had = app.find.finder.Count() > 0;
    syncFinder(app);
    app.find.finder.SetQuery(query);
    // No match moves nothing; the marks of the query before go.
    if (app.find.finder.Count() > 0) {
      revealFindMatch(app);
    } else if (had || moved) {
      redrawChat(app);
    }
  }
  v->title = findTitle(app);
  return {};
}

std::string findTitle(const App& app) {
  const find::Finder& f = app.find.finder;
  if (f.Query().empty()) return " Find: ";
  if (f.Count() == 0) return " Find: no match ";
  std::string t = " Find: " + std::to_string(f.Position()) + " of " + std::to_string(f.Count());
  if (!app.find.end.empty()) t += ", " + app.find.end;
  return t + " ";
}

}  // namespace tui
