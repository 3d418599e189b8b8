/*
 * Sends removals and placements of avatars straight to the console, or queues them in
 * app.pendingAvatars while a batch is open. The outermost AvatarBatch replays that queue in its
 * destructor, after making the payloads of all queued placements in one call.
 */
#include "internal/tui/avatars.h"

#include <memory>
#include <string>

#include "internal/tui/output.h"

namespace tui {
namespace {

// The console draws the pictures with the backend of the app's graphics mode.
console::Gui& withPictures(console::Gui& g, const App& app) {
  g.UsePictures(app.graphics, app.background);
  return g;
}

// Hands the avatars of one redraw to the console, made as the backend encodes them.
void placeAvatars(console::Gui& g, App& app, std::span<const render_image::Request> avatars) {
  if (avatars.empty() || !g.DrawsPictures()) return;
  const auto payloads = render_image::MakePayloads(avatars, pictureOptions(g, app), g.PictureEncoding());
  for (size_t i = 0; i < avatars.size(); ++i) {
    const render_image::Request& r = avatars[i];
    // The column is passed twice, as the position and as the group that clearAvatars later removes
    // by.
    g.PlacePicture({r.row, r.col, r.col, payloads[i]});
  }
}

}  // namespace

void clearAvatars(console::Gui& g, App& app, int column) {
  if (app.pendingAvatars.open) {
    app.pendingAvatars.items.push_back({PendingAvatars::Item::kRemove, column});
  } else {
    withPictures(g, app).RemovePictures(column);
  }
}

void clearAllAvatars(console::Gui& g, App& app) {
  if (app.pendingAvatars.open) {
    app.pendingAvatars.items.push_back({PendingAvatars::Item::kRemoveAll, 0});
  } else {
    withPictures(g, app).RemoveAllPictures();
  }
}

void drawAvatars(console::Gui& g, App& app, std::span<const render_image::Request> avatars) {
  if (!app.pendingAvatars.open) {
    placeAvatars(withPictures(g, app), app, avatars);
    return;
  }
  for (const render_image::Request& r : avatars) {
    // The index is the size before the push below, so the two lines keep this order: with two
    // requests held, the next gets index 2 and becomes requests[2].
    app.pendingAvatars.items.push_back({PendingAvatars::Item::kPlace, static_cast<int>(app.pendingAvatars.requests.size())});
    app.pendingAvatars.requests.push_back(r);
  }
}

// outer_ is set before the body opens the queue, so a nested batch finds it open and leaves the
// replay to the outer one.
AvatarBatch::AvatarBatch(console::Gui& g, App& app) : g_(g), app_(app), outer_(!app.pendingAvatars.open) {
  app_.pendingAvatars.open = true;
}

AvatarBatch::~AvatarBatch() {
  if (!outer_) return;
  PendingAvatars pending = std::move(app_.pendingAvatars);
  // Moving a bool only copies it, so open would stay true without this reset, and later calls
  // would queue avatars with no batch left to replay them.
  app_.pendingAvatars = {};
  console::Gui& g = withPictures(g_, app_);
  std::vector<std::shared_ptr<const picture_cache::Payload>> payloads;
  // Payloads stay empty when the console draws no pictures; the replay then skips placements but
  // still carries out removals.
  if (!pending.requests.empty() && g.DrawsPictures())
    payloads = render_image::MakePayloads(pending.requests, pictureOptions(g, app_), g.PictureEncoding());
  // Order matters: a column's removal replayed after its placements would take the new avatars
  // away.
  for (const PendingAvatars::Item& item : pending.items) {
    switch (item.kind) {
      case PendingAvatars::Item::kRemove: g.RemovePictures(item.value); break;
      case PendingAvatars::Item::kRemoveAll: g.RemoveAllPictures(); break;
      case PendingAvatars::Item::kPlace:
        if (payloads.empty()) break;
        const render_image::Request& r = pending.requests[static_cast<size_t>(item.value)];
        g.PlacePicture({r.row, r.col, r.col, payloads[static_cast<size_t>(item.value)]});
        break;
    }
  }
}

}  // namespace tui
