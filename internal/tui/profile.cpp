#include "internal/tui/profile.h"

#include "internal/tui/layout.h"

namespace tui {

errors::Error toggleProfileView(console::Gui& g, console::View* /*v*/, App& s) {
  if (auto [profile, err] = g.GetView("profile"); !err) {
    (void)g.DeleteView("profile");
    return {};
  }
  // At widths up to 24 the panel has no valid rectangle; Tab then changes nothing.
  (void)layoutProfile(g, s.prevWidth, s.prevHeight);
  return {};
}

}  // namespace tui
