// The avatars of the two panels, handed to the console as pictures of its frame;
// the console's backend for the app's graphics mode draws them (pictures.h).
#ifndef CHAT_INTERNAL_TUI_AVATARS_H
#define CHAT_INTERNAL_TUI_AVATARS_H

#include <span>
#include <string>
#include <string_view>

#include "internal/tui/app.h"
#include "pkg/console/console.h"
#include "pkg/render_image/render_image.h"  // Request: one avatar of a redraw

namespace tui {

// The avatar file of the contact `name`, as both panels name it: one name for one
// file, so the picture cache keeps it once.

// Takes away every avatar placed at the 1-based terminal column before its panel is
// redrawn (the column is the pictures' group).
void clearAvatars(console::Gui& g, App& app, int column);
// Takes away every avatar on the screen, of both panels.
void clearAllAvatars(console::Gui& g, App& app);

// Places the avatars of one redraw (sizes in pixels), each with its top-left corner
// at its 1-based row and column, in the group of its column. Nothing is loaded when
// the terminal draws no pictures.
void drawAvatars(console::Gui& g, App& app, std::span<const render_image::Request> avatars);

// While it lives, the avatars of the render's panel redraws (after an event, or in a
// layout pass) are gathered, so those missing from the cache are decoded together
// on the app's workers; they go to the console, in the order the panels gave
// them, when the batch goes. A batch made inside another joins it.
class AvatarBatch {
 public:
  AvatarBatch(console::Gui& g, App& app);
  ~AvatarBatch();
  AvatarBatch(const AvatarBatch&) = delete;
  AvatarBatch& operator=(const AvatarBatch&) = delete;

 private:
  console::Gui& g_;
  App& app_;
  bool outer_;
};

}  // namespace tui

#endif
