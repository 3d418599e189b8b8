#include "pkg/console/pictures.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <utility>
#include <vector>

#include "pkg/base64/base64.h"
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

// Sixel images gathered into one picture a group (the avatar column of a panel):
// the group's pictures composited at their cells into one raster over the default
// background, laid over the cells from the group's first row. For tmux, which keeps
// only its newest few sixel images and drops the others at its next redraw of the
// pane; one picture a panel keeps them all. Every pixel of the strip is drawn: tmux
// redraws a stored picture with its clear pixels in the picture's first colour and
// without the bands of six rows where nothing is drawn. The payloads are the
// pictures' pixels; the strip is encoded once at the end of the pass that changed
// its group, and not again while the same pictures stay at the same cells.
class SixelStripPictures final : public PictureBackend {
 public:
  explicit SixelStripPictures(term_graphics::Rgb background) : background_(background) {}
  bool Draws() const override { return true; }
  picture_cache::Encoding Encoding() const override { return picture_cache::Encoding::kBase64Pixels; }
  void Place(PictureSink& sink, const Placement& p) override {
    if (!IsPicture(sink, *p.payload)) return;
    Group& g = groups_[p.group];
    g.items.push_back({p.payload, p.row, p.col});
    g.changed = true;
  }
  void Remove(PictureSink& sink, int group) override {
    sink.RemoveOverlays(group);
    auto it = groups_.find(group);
    if (it == groups_.end()) return;
    it->second.items.clear();
    it->second.changed = false;
  }
  void RemoveAll(PictureSink& sink) override {
    sink.RemoveAllOverlays();
    for (auto& [id, g] : groups_) {
      g.items.clear();
      g.changed = false;
    }
  }
  void Finish(PictureSink& sink) override {
    for (auto& [id, g] : groups_) {
      if (!g.changed) continue;
      g.changed = false;
      sink.RemoveOverlays(id);
      if (g.items.empty()) continue;
      const cell_size::CellSize cell = CellSize();
      int top = g.items[0].row, left = g.items[0].col;
      for (const Item& it : g.items) top = std::min(top, it.row), left = std::min(left, it.col);
      // Above the last row (as SixelPictures).
      const int maxHeight = (sink.ScreenHeight() - top) * cell.heightPx;
      if (maxHeight <= 0) continue;
      if (!(g.items == g.drawnItems && cell.widthPx == g.drawnCell.widthPx && cell.heightPx == g.drawnCell.heightPx &&
            maxHeight == g.drawnMaxHeight)) {
        g.strip = Composite(g.items, top, left, cell, maxHeight, background_);
        g.drawnItems = g.items;
        g.drawnCell = cell;
        g.drawnMaxHeight = maxHeight;
      }
      if (g.strip.kind != Payload::Kind::kPicture) continue;
      Picture placed;
      placed.x = left - 1;
      placed.y = top - 1;
      placed.width = (g.strip.width + cell.widthPx - 1) / cell.widthPx;
      placed.height = (g.strip.height + cell.heightPx - 1) / cell.heightPx;
      placed.group = id;
      render_image::AppendPlaced(placed.bytes, g.strip, top, left);
      sink.Overlay(std::move(placed));
    }
  }

 private:
  struct Item {
    std::shared_ptr<const Payload> payload;
    int row = 0, col = 0;
    bool operator==(const Item&) const = default;
  };
  struct Group {
    std::vector<Item> items;  // as placed since the group was last taken away
    bool changed = false;     // placed since the latest Finish
    // The strip made last, and what it was made of.
    std::vector<Item> drawnItems;
    cell_size::CellSize drawnCell{};
    int drawnMaxHeight = 0;
    Payload strip;
  };

  // The items' pixels, each with its top-left corner at its cell, over the background
  // in one raster of whole cells wide, at most maxHeight rows from (top, left),
  // encoded as sixel with the background in register 0; a later item is drawn over
  // an earlier one where they overlap. Its height is whole bands of six rows that end
  // in its last cell row: tmux counts a picture's rows in whole bands, and one band
  // past its last cell would make it a cell higher; it draws the rows of that cell
  // past the picture's in register 0.
  static Payload Composite(const std::vector<Item>& items, int top, int left, const cell_size::CellSize& cell,
                           int maxHeight, term_graphics::Rgb bg) {
    int width = 0, height = 0;
    for (const Item& it : items) {
      width = std::max(width, (it.col - left) * cell.widthPx + it.payload->width);
      height = std::max(height, (it.row - top) * cell.heightPx + it.payload->height);
    }
    width = (width + cell.widthPx - 1) / cell.widthPx * cell.widthPx;
    int rows = (height + cell.heightPx - 1) / cell.heightPx;
    while (rows * cell.heightPx / 6 * 6 < height) ++rows;
    height = std::min(rows * cell.heightPx, maxHeight) / 6 * 6;
    Payload out;
    if (width <= 0 || height <= 0) return out;
    raster::RGBA img = raster::RGBA::New({0, 0, width, height});
    const uint8_t fill[4] = {bg.r, bg.g, bg.b, 255};
    for (size_t i = 0; i < img.pix.size(); i += 4) std::memcpy(img.pix.data() + i, fill, 4);
    for (const Item& it : items) {
      auto [pix, err] = base64::Decode(it.payload->bytes);
      const int w = it.payload->width, h = it.payload->height;
      if (err || pix.size() != static_cast<size_t>(w) * static_cast<size_t>(h) * 4) continue;  // not a raster of ours
      const int x0 = (it.col - left) * cell.widthPx, y0 = (it.row - top) * cell.heightPx;
      for (int y = 0; y < h && y0 + y < height; ++y) {
        const auto* from = reinterpret_cast<const uint8_t*>(pix.data()) + static_cast<size_t>(y) * static_cast<size_t>(w) * 4;
        uint8_t* to = img.pix.data() + img.Offset(x0, y0 + y);
        for (int x = 0; x < w; ++x, from += 4, to += 4) {
          // Premultiplied over the opaque background.
          const unsigned a = from[3];
          for (int ch = 0; ch < 3; ++ch)
            to[ch] = static_cast<uint8_t>(std::min(255u, from[ch] + (to[ch] * (255 - a) + 127) / 255));
        }
      }
    }
    out.bytes = sixel::Encode(img, {bg.r, bg.g, bg.b});
    if (out.bytes.empty()) return out;
    out.kind = Payload::Kind::kPicture;
    out.width = width;
    out.height = height;
    return out;
  }

  term_graphics::Rgb background_;
  std::map<int, Group> groups_;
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
    const uint32_t id = Sent(sink, pic, cols, rows, cell);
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
  uint32_t Sent(PictureSink& sink, const std::shared_ptr<const Payload>& pic, int cols, int rows,
                const cell_size::CellSize& cell) {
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
    const Padded padded = PadToCells(*pic, cols * cell.widthPx, rows * cell.heightPx);
    sink.ToStdout(kitty_placeholders::TransmitCommands(id, padded.width, padded.height, padded.bytes, route_) +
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

  // The terminal fits a picture into its placement's cells, scaled up or down to
  // their size: sent as it is, a picture smaller than its cells would be drawn
  // larger than in the other modes, over the text beside and below it. Clear pixels
  // right and below it make it the size of its cells (or keep its own size where it
  // is larger), so it is drawn at its own size from the top-left cell.
  struct Padded {
    int width = 0, height = 0;
    std::string bytes;  // base64 RGBA
  };
  static Padded PadToCells(const Payload& pic, int cellsWidth, int cellsHeight) {
    const int w = pic.width, h = pic.height;
    Padded out{std::max(w, cellsWidth), std::max(h, cellsHeight), {}};
    auto [pix, err] = base64::Decode(pic.bytes);
    if (err || pix.size() != static_cast<size_t>(w) * static_cast<size_t>(h) * 4 || (out.width == w && out.height == h))
      return {w, h, pic.bytes};
    std::string padded(static_cast<size_t>(out.width) * static_cast<size_t>(out.height) * 4, '\0');
    for (int y = 0; y < h; ++y)
      std::memcpy(padded.data() + static_cast<size_t>(y) * static_cast<size_t>(out.width) * 4,
                  pix.data() + static_cast<size_t>(y) * static_cast<size_t>(w) * 4, static_cast<size_t>(w) * 4);
    out.bytes = base64::Encode(padded);
    return out;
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

std::unique_ptr<PictureBackend> MakeSixelStripPictures(term_graphics::Rgb background) {
  return std::make_unique<SixelStripPictures>(background);
}

std::unique_ptr<PictureBackend> MakePictureBackend(term_graphics::Mode mode, std::optional<term_graphics::Rgb> background) {
  switch (mode) {
    case term_graphics::Mode::kKitty: return std::make_unique<KittyPictures>();
    case term_graphics::Mode::kSixel:
      // tmux keeps only its newest few sixel images: there each group is one, where
      // the background to fill it with is known.
      if (background &&
          term_graphics::MultiplexerOf(term_graphics::EnvironmentOfProcess()) == term_graphics::Multiplexer::kTmux)
        return MakeSixelStripPictures(*background);
      return std::make_unique<SixelPictures>();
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
