#include "pkg/console/pictures.h"

#include <utility>

#include "pkg/cell_size/cell_size.h"
#include "pkg/clean_image/clean_image.h"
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

// Sixel images laid over the cells they cover, drawn after the cells of the update.
class SixelPictures final : public PictureBackend {
 public:
  bool Draws() const override { return true; }
  picture_cache::Encoding Encoding() const override { return picture_cache::Encoding::kSixel; }
  void Place(PictureSink& sink, const Placement& p) override {
    std::shared_ptr<const Payload> pic = p.payload;
    if (pic->kind == Payload::Kind::kError) {
      sink.ToStdout(pic->bytes);
      // It went onto the terminal where the cursor was: the console repaints it.
      sink.RepaintAll();
      return;
    }
    if (pic->kind != Payload::Kind::kPicture) return;
    // The cells a picture covers follow from the cell size; without one, the size
    // that scaling assumes.
    cell_size::CellSize cell = cell_size::GetTerminalCellSizePixels();
    if (cell.err || cell.widthPx <= 0 || cell.heightPx <= 0) cell = {8, 16, {}};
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
    case term_graphics::Mode::kPlaceholders: return std::make_unique<NoPictures>();
  }
  return std::make_unique<NoPictures>();
}

}  // namespace console
