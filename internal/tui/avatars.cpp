#include "internal/tui/avatars.h"

#include <memory>
#include <string>

#include "internal/tui/geometry.h"
#include "internal/tui/output.h"
#include "pkg/cell_size/cell_size.h"
#include "pkg/clean_image/clean_image.h"
#include "pkg/sixel/sixel.h"

namespace tui {
namespace {

using picture_cache::Encoding;
using picture_cache::Payload;

void drawSixels(console::Gui& g, Session& s, std::span<const render_image::Request> avatars) {
  const render_image::Options options = pictureOptions(g, s);
  const auto payloads = render_image::MakePayloads(avatars, options, Encoding::kSixel);
  // The cells a picture covers follow from the cell size; without one, the size
  // that scaling assumes.
  cell_size::CellSize cell = options.probe();
  if (cell.err || cell.widthPx <= 0 || cell.heightPx <= 0) cell = {8, 16, {}};
  const int screenRows = g.Size().second;
  std::string errorLines;
  for (size_t i = 0; i < avatars.size(); ++i) {
    const render_image::Request& r = avatars[i];
    std::shared_ptr<const Payload> pic = payloads[i];
    if (pic->kind == Payload::Kind::kError) errorLines += pic->bytes;
    if (pic->kind != Payload::Kind::kPicture) continue;
    // A picture stays above the last row: a terminal moves the cursor to the row
    // below a sixel image (xterm does), and below the last row it scrolls. Whole bands
    // of six pixel rows, for terminals that draw the last band whole.
    const int maxHeight = (screenRows - r.row) * cell.heightPx / 6 * 6;
    if (pic->height > maxHeight) {
      if (maxHeight <= 0) continue;
      Payload cut = *pic;
      cut.bytes = sixel::KeepRows(pic->bytes, maxHeight);
      cut.height = maxHeight;
      pic = std::make_shared<const Payload>(std::move(cut));
    }
    console::Picture placed;
    placed.x = r.col - 1;
    placed.y = r.row - 1;
    placed.width = (pic->width + cell.widthPx - 1) / cell.widthPx;
    placed.height = (pic->height + cell.heightPx - 1) / cell.heightPx;
    placed.group = r.col;
    render_image::AppendPlaced(placed.bytes, *pic, r.row, r.col);
    g.PlacePicture(std::move(placed));
  }
  if (!errorLines.empty()) {
    writeStdout(g, errorLines);
    // They went onto the terminal where the cursor was: the console repaints it.
    g.RepaintAll();
  }
}

}  // namespace

std::string contactAvatarPath(std::string_view name) {
  std::string path = "./configs/servers/default/users/";
  path += name;
  path += "/icon.png";
  return path;
}

void clearAvatars(console::Gui& g, Session& s, int column) {
  switch (s.graphics) {
    case term_graphics::Mode::kKitty:
      if (s.pendingAvatars.open) {
        s.pendingAvatars.items.push_back({clean_image::KittyImageCleaner{}.DeleteByColumn(column, false), -1});
      } else {
        writeStdout(g, clean_image::KittyImageCleaner{}.DeleteByColumn(column, false));
      }
      // Picture errors are printed onto the terminal; have the console repaint it whole.
      g.RepaintAll();
      return;
    case term_graphics::Mode::kSixel:
      g.RemovePictures(column);
      return;
    case term_graphics::Mode::kNone:
      return;
  }
}

void clearAllAvatars(console::Gui& g, Session& s) {
  switch (s.graphics) {
    case term_graphics::Mode::kKitty:
      writeStdout(g, clean_image::KittyImageCleaner{}.DeleteAll(false));
      return;
    case term_graphics::Mode::kSixel:
      g.RemovePictures(kSidebarAvatarColumn);
      g.RemovePictures(kChatAvatarColumn);
      return;
    case term_graphics::Mode::kNone:
      return;
  }
}

void drawAvatars(console::Gui& g, Session& s, std::span<const render_image::Request> avatars) {
  switch (s.graphics) {
    case term_graphics::Mode::kKitty:
      if (s.pendingAvatars.open) {
        for (const render_image::Request& r : avatars) {
          s.pendingAvatars.items.push_back({{}, static_cast<int>(s.pendingAvatars.requests.size())});
          s.pendingAvatars.requests.push_back(r);
        }
      } else {
        render_image::RenderImages(avatars, pictureOptions(g, s));
      }
      return;
    case term_graphics::Mode::kSixel:
      drawSixels(g, s, avatars);
      return;
    case term_graphics::Mode::kNone:
      return;
  }
}

AvatarBatch::AvatarBatch(console::Gui& g, Session& s) : g_(g), s_(s), outer_(!s.pendingAvatars.open) {
  s_.pendingAvatars.open = true;
}

AvatarBatch::~AvatarBatch() {
  if (!outer_) return;
  PendingAvatars pending = std::move(s_.pendingAvatars);
  s_.pendingAvatars = {};
  const auto payloads = render_image::MakePayloads(pending.requests, pictureOptions(g_, s_), Encoding::kKitty);
  std::string out;
  for (const PendingAvatars::Item& item : pending.items) {
    if (item.request < 0) {
      out += item.bytes;
      continue;
    }
    const render_image::Request& r = pending.requests[static_cast<size_t>(item.request)];
    render_image::AppendPlaced(out, *payloads[static_cast<size_t>(item.request)], r.row, r.col);
  }
  if (!out.empty()) writeStdout(g_, out);
}

}  // namespace tui
