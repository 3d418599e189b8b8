// The avatars of the two panels, drawn as the session's graphics mode says: Kitty
// graphics commands on standard output, sixel pictures that the console lays over
// its cells, or nothing at all.
#ifndef CHAT_INTERNAL_TUI_AVATARS_H
#define CHAT_INTERNAL_TUI_AVATARS_H

#include <span>
#include <string>
#include <string_view>

#include "internal/tui/session.h"
#include "pkg/console/console.h"
#include "pkg/render_image/render_image.h"  // Request: one avatar of a redraw

namespace tui {

// The avatar file of the contact `name`, as both panels name it: one name for one
// file, so the picture cache keeps it once.
std::string contactAvatarPath(std::string_view name);

// Takes away every avatar placed at the 1-based terminal column before its panel is
// redrawn: the Kitty delete command for the column; the console's sixel pictures of
// that column, whose cells it then writes again; nothing without pictures.
void clearAvatars(console::Gui& g, Session& s, int column);
// Takes away every avatar on the screen, of both panels: the Kitty command that
// deletes every placement, or the console's sixel pictures.
void clearAllAvatars(console::Gui& g, Session& s);

// Draws the avatars of one redraw (sizes in pixels), each with its top-left corner
// at its 1-based row and column. Sixel pictures belong to their column, and one
// that would reach into the last row of the screen is cut above it.
void drawAvatars(console::Gui& g, Session& s, std::span<const render_image::Request> avatars);

// While it lives, the Kitty output of the panel redraws (a key that redraws both
// panels, a layout pass) is gathered, so the avatars missing from the cache are
// decoded together on the session's workers; it is all written, in the order the
// panels wrote it, when the batch goes. A batch made inside another joins it.
class AvatarBatch {
 public:
  AvatarBatch(console::Gui& g, Session& s);
  ~AvatarBatch();
  AvatarBatch(const AvatarBatch&) = delete;
  AvatarBatch& operator=(const AvatarBatch&) = delete;

 private:
  console::Gui& g_;
  Session& s_;
  bool outer_;
};

}  // namespace tui

#endif
