#include "pkg/console/pictures.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

#include "pkg/cell_size/cell_size.h"
#include "pkg/clean_image/clean_image.h"
#include "pkg/kitty_placeholders/kitty_placeholders.h"
#include "pkg/render_image/render_image.h"  // AppendPlaced: a payload at its cell
#include "pkg/sixel/sixel.h"

namespace console {
namespace {

using picture_cache::Payload;

// Kitty graphics commands on standard output, in the order the UI gave them: each
// removal the delete command for its column, each picture its transmission placed
// by saving the cursor, moving it and restoring it, an error line as it is.
class KittyPictures final : public PictureBackend {
 public:
  bool Draws() const override { return true; }
  picture_cache::Encoding Encoding() const override { return picture_cache::Encoding::kKitty; }
  void Place(PictureSink& sink, const Placement& p) override {
    std::string out;
    render_image::AppendPlaced(out, *p.payload, p.row, p.col);
    if (!out.empty()) sink.ToStdout(out);
  }
  void Remove(PictureSink& sink, int group) override {
    sink.ToStdout(clean_image::KittyImageCleaner{}.DeleteByColumn(group, false));
    // What follows goes onto the terminal's text: the error lines of pictures, and
    // on a terminal without the protocol the commands themselves. The cells of the
    // update are all sent again over it.
    sink.RepaintAll();
  }
  void RemoveAll(PictureSink& sink) override { sink.ToStdout(StopBytes()); }
  std::string StopBytes() const override { return clean_image::KittyImageCleaner{}.DeleteAll(false); }
};

// Whether a payload laid over the cells is a picture; an error line is written where
// the cursor is, and the console repaints over it.
bool IsPicture(PictureSink& sink, const Payload& pic) {
  if (pic.kind == Payload::Kind::kError) {
    sink.ToStdout(pic.bytes);
    sink.RepaintAll();
  }
  return pic.kind == Payload::Kind::kPicture;
}

// The cells a picture covers follow from the cell size; without one, the size that
// scaling assumes.
cell_size::CellSize CellSize() {
  cell_size::CellSize cell = cell_size::GetTerminalCellSizePixels();
  if (cell.err || cell.widthPx <= 0 || cell.heightPx <= 0) cell = {8, 16, {}};
  return cell;
}

// Sixel images laid over the cells they cover, drawn after the cells of the update.
class SixelPictures final : public PictureBackend {
 public:
  bool Draws() const override { return true; }
  picture_cache::Encoding Encoding() const override { return picture_cache::Encoding::kSixel; }
  void Place(PictureSink& sink, const Placement& p) override {
    std::shared_ptr<const Payload> pic = p.payload;
    if (!IsPicture(sink, *pic)) return;
    const cell_size::CellSize cell = CellSize();
    // A picture stays above the last row: a terminal moves the cursor to the row
    // below a sixel image (xterm does), and below the last row it scrolls. Whole bands
    // of six pixel rows, for terminals that draw the last band whole.
    const int maxHeight = (sink.ScreenHeight() - p.row) * cell.heightPx / 6 * 6;
    if (pic->height > maxHeight) {
      if (maxHeight <= 0) return;
      Payload cut = *pic;
      cut.bytes = sixel::KeepRows(pic->bytes, maxHeight);
      cut.height = maxHeight;
      pic = std::make_shared<const Payload>(std::move(cut));
    }
    Picture placed;
    placed.x = p.col - 1;
    placed.y = p.row - 1;
    placed.width = (pic->width + cell.widthPx - 1) / cell.widthPx;
    placed.height = (pic->height + cell.heightPx - 1) / cell.heightPx;
    placed.group = p.group;
    render_image::AppendPlaced(placed.bytes, *pic, p.row, p.col);
    sink.Overlay(std::move(placed));
  }
  void Remove(PictureSink& sink, int group) override { sink.RemoveOverlays(group); }
  void RemoveAll(PictureSink& sink) override { sink.RemoveAllOverlays(); }
};

// Kitty's Unicode placeholders (through tmux's passthrough inside tmux): each picture
// is sent once with an id of its own and a virtual placement of its size in cells;
// where it is placed, cells of U+10EEEE in the id's colour stand for it. Those cells
// are laid over the console's like a sixel image, so they are written again whenever
// the console writes the cells under them, and the console's cells come back when
// they are taken away; tmux keeps, moves and clears them as the text they are. A
// picture already sent (the same payload from the picture cache) sends no pixels.
class PlaceholderPictures final : public PictureBackend {
 public:
  PlaceholderPictures(uint64_t seed, kitty_placeholders::Route route) : ids_(seed), route_(route) {}
  bool Draws() const override { return true; }
  picture_cache::Encoding Encoding() const override { return picture_cache::Encoding::kBase64Pixels; }
  void Place(PictureSink& sink, const Placement& p) override {
    const std::shared_ptr<const Payload>& pic = p.payload;
    if (!IsPicture(sink, *pic)) return;
    const cell_size::CellSize cell = CellSize();
    const int rows = (pic->height + cell.heightPx - 1) / cell.heightPx;
    // No wider than a square of its rows: the cells stand in for the text they cover,
    // and a wider picture is fitted into them (the terminal keeps its aspect ratio)
    // rather than spread over the text beside the avatar.
    const int cols = std::min((pic->width + cell.widthPx - 1) / cell.widthPx,
                              (rows * cell.heightPx + cell.widthPx - 1) / cell.widthPx);
    const uint32_t id = Sent(sink, pic, cols, rows);
    // Rows below the screen are left out; the cells kept still show their part.
    const int shown = std::min(rows, sink.ScreenHeight() - p.row + 1);
    if (shown <= 0 || cols <= 0) return;
    Picture placed;
    placed.x = p.col - 1;
    placed.y = p.row - 1;
    placed.width = cols;
    placed.height = shown;
    placed.group = p.group;
    placed.bytes = "\x1b[s" + kitty_placeholders::ForegroundSgr(id);
    for (int r = 0; r < shown; ++r) {
      placed.bytes += "\x1b[" + std::to_string(p.row + r) + ";" + std::to_string(p.col) + "H";
      for (int c = 0; c < cols; ++c) placed.bytes += kitty_placeholders::CellText(r, c);
    }
    placed.bytes += "\x1b[39m\x1b[u";
    sink.Overlay(std::move(placed));
  }
  void Remove(PictureSink& sink, int group) override { sink.RemoveOverlays(group); }
  void RemoveAll(PictureSink& sink) override { sink.RemoveAllOverlays(); }

 private:
  // The id of a payload sent before, or the id it is sent with now. The payloads kept
  // are those of the latest redraws; the pictures of older ones (a file changed since,
  // a contact gone) are deleted from the terminal, data and all.
  uint32_t Sent(PictureSink& sink, const std::shared_ptr<const Payload>& pic, int cols, int rows) {
    for (Entry& e : sent_) {
      // The same picture read again (a file too recently changed to be trusted
      // unread) is not sent again either.
      if (e.payload == pic || (e.payload->width == pic->width && e.payload->height == pic->height &&
                               e.payload->bytes == pic->bytes)) {
        e.payload = pic;
        e.used = ++clock_;
        return e.id;
      }
    }
    const uint32_t id = ids_.Next();
    sink.ToStdout(kitty_placeholders::TransmitCommands(id, pic->width, pic->height, pic->bytes, route_) +
                  kitty_placeholders::PlaceCommand(id, cols, rows, route_));
    if (sent_.size() >= kKept) {
      auto oldest = std::min_element(sent_.begin(), sent_.end(),
                                     [](const Entry& a, const Entry& b) { return a.used < b.used; });
      sink.ToStdout(kitty_placeholders::DeleteCommand(oldest->id, route_));
      sent_.erase(oldest);
    }
    sent_.push_back({pic, id, ++clock_});
    return id;
  }

  static constexpr size_t kKept = 256;
  struct Entry {
    std::shared_ptr<const Payload> payload;
    uint32_t id = 0;
    uint64_t used = 0;
  };
  kitty_placeholders::Ids ids_;
  kitty_placeholders::Route route_;
  std::vector<Entry> sent_;
  uint64_t clock_ = 0;
};

// A terminal that draws no pictures: none is loaded, nothing is written.
class NoPictures final : public PictureBackend {
 public:
  bool Draws() const override { return false; }
  picture_cache::Encoding Encoding() const override { return picture_cache::Encoding::kKitty; }
  void Place(PictureSink& /*sink*/, const Placement& /*p*/) override {}
  void Remove(PictureSink& /*sink*/, int /*group*/) override {}
  void RemoveAll(PictureSink& /*sink*/) override {}
};

}  // namespace

std::unique_ptr<PictureBackend> MakePictureBackend(term_graphics::Mode mode) {
  switch (mode) {
    case term_graphics::Mode::kKitty: return std::make_unique<KittyPictures>();
    case term_graphics::Mode::kSixel: return std::make_unique<SixelPictures>();
    case term_graphics::Mode::kNone: return std::make_unique<NoPictures>();
    case term_graphics::Mode::kPlaceholders: {
      // Ids apart from those of another program in the same terminal (another pane).
      const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
      const uint64_t seed = static_cast<uint64_t>(::getpid()) << 32 ^ static_cast<uint64_t>(now);
      // Through tmux's passthrough inside tmux; straight to a terminal outside it.
      const bool inTmux =
          term_graphics::MultiplexerOf(term_graphics::EnvironmentOfProcess()) == term_graphics::Multiplexer::kTmux;
      return std::make_unique<PlaceholderPictures>(
          seed, inTmux ? kitty_placeholders::Route::kTmux : kitty_placeholders::Route::kDirect);
    }
  }
  return std::make_unique<NoPictures>();
}

}  // namespace console
