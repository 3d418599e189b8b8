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

errors::Error step(App& s, bool older) {
  if (!s.find.open) return {};
  find::Finder& f = s.find.finder;
  if (f.Count() == 0) return {};
  if (!(older ? f.Older() : f.Newer())) {
    s.find.end = older ? "no older match" : "no newer match";
    return {};
  }
  revealFindMatch(s);
  return {};
}

}  // namespace

errors::Error openFind(console::Gui& g, console::View* /*v*/, App& s) {
  if (s.find.open) return {};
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
  s.find.open = true;
  s.find.end.clear();
  s.find.finder.SetQuery("");
  s.find.typed.clear();
  s.find.contact = s.users.empty() ? std::string() : s.users[static_cast<size_t>(s.selectedUserIdx)];
  v->title = findTitle(s);
  (void)g.SetCurrentView(kFindView);  // the view was just placed: found
  return {};
}

errors::Error findOlder(console::Gui& /*g*/, console::View* /*v*/, App& s) { return step(s, true); }
errors::Error findNewer(console::Gui& /*g*/, console::View* /*v*/, App& s) { return step(s, false); }

errors::Error endFind(console::Gui& g, console::View* /*v*/, App& s) {
  if (!s.find.open) return {};
  s.find.open = false;
  s.find.end.clear();
  // The index stays for the next search; the query and its matches go.
  s.find.finder.SetQuery("");
  (void)g.DeleteView(kFindView);
  if (auto [current, err] = g.SetCurrentView("input"); err && !err.Is(console::ErrUnknownView())) return err;
  redrawChat(s);  // the marks go; s.scroll, where the search left it, stays
  return {};
}

errors::Error layoutFind(console::Gui& g, int maxX, int maxY, App& s) {
  if (!s.find.open) return {};
  const Rect r = inputRect(maxX, maxY);
  auto [v, err] = g.SetView(kFindView, r.x0, r.y0, r.x1, r.y1);
  if (err) return err;  // the prompt was made when it opened
  const std::string query = promptText(*v);
  const std::string selected = s.users.empty() ? std::string() : s.users[static_cast<size_t>(s.selectedUserIdx)];
  // Another contact selected during a search: the search starts again there, from
  // its newest match.
  const bool moved = selected != s.find.contact;
  s.find.contact = selected;
  if (moved || query != s.find.typed) {
    s.find.typed = query;
    s.find.end.clear();
    const bool had = s.find.finder.Count() > 0;
    syncFinder(s);
    s.find.finder.SetQuery(query);
    // No match moves nothing; the marks of the query before go.
    if (s.find.finder.Count() > 0) {
      revealFindMatch(s);
    } else if (had || moved) {
      redrawChat(s);
    }
  }
  v->title = findTitle(s);
  return {};
}

std::string findTitle(const App& s) {
  const find::Finder& f = s.find.finder;
  if (f.Query().empty()) return " Find: ";
  if (f.Count() == 0) return " Find: no match ";
  std::string t = " Find: " + std::to_string(f.Position()) + " of " + std::to_string(f.Count());
  if (!s.find.end.empty()) t += ", " + s.find.end;
  return t + " ";
}

}  // namespace tui
