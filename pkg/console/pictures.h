// Pictures as part of the console's frame. The UI says which picture goes to which
// cell and which group of pictures goes away; a backend for the terminal's graphics
// protocol turns that into bytes, which the console writes with the update of the
// same pass. Adding a protocol is adding one backend here.
#ifndef CHAT_PKG_CONSOLE_PICTURES_H
#define CHAT_PKG_CONSOLE_PICTURES_H

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/picture_cache/picture_cache.h"  // Payload, Encoding: what a picture is sent as
#include "pkg/term_graphics/term_graphics.h"  // Mode: which backend

namespace console {

// A picture drawn over cells of the screen that the terminal shows instead of their
// text (a sixel image). The console writes its bytes after the cells of every update
// that wrote any cell it covers, and writes those cells again once it is taken away,
// so no picture stays where the screen has text or nothing.
struct Picture {
  int x = 0, y = 0;           // its top-left cell, 0-based
  int width = 0, height = 0;  // the cells it covers
  int group = 0;              // what RemovePictures takes away together
  std::string bytes;          // what draws it, leaving the cursor where it was
};

// One picture of a frame, as the UI places it.
struct Placement {
  int row = 0, col = 0;  // its top-left corner, a 1-based terminal cell
  int group = 0;         // what a removal takes away together
  // The picture, or the error line printed in its place, or nothing.
  std::shared_ptr<const picture_cache::Payload> payload;
};

// What a backend writes through: the console's update of the current pass.
class PictureSink {
 public:
  virtual ~PictureSink() = default;
  // Bytes for standard output, written in order before the cells of the update.
  virtual void ToStdout(std::string_view bytes) = 0;
  // A picture laid over the cells (Picture), and the taking away of a group of them.
  virtual void Overlay(Picture picture) = 0;
  virtual void RemoveOverlays(int group) = 0;
  virtual void RemoveAllOverlays() = 0;
  // Every cell is sent again with the update: something else wrote onto the terminal.
  virtual void RepaintAll() = 0;
  // Screen height in cells as the current pass sees it.
  virtual int ScreenHeight() const = 0;
};

// One graphics protocol. Every call is made on the main loop's thread, in the order
// of the UI's calls; the bytes go out at the next update.
class PictureBackend {
 public:
  virtual ~PictureBackend() = default;
  // Whether this terminal draws pictures at all; when not, nothing is loaded for one.
  virtual bool Draws() const = 0;
  // How payloads are encoded for this protocol.
  virtual picture_cache::Encoding Encoding() const = 0;
  virtual void Place(PictureSink& sink, const Placement& placement) = 0;
  // Takes away every picture of a group (those placed at one 1-based column).
  virtual void Remove(PictureSink& sink, int group) = 0;
  // Takes away every picture on the screen.
  virtual void RemoveAll(PictureSink& sink) = 0;
  // Called once a pass, after the UI's calls and before the cells go out: a backend
  // that draws a group's pictures together lays them over the cells here.
  virtual void Finish(PictureSink& /*sink*/) {}
  // The bytes for standard output that take every picture away at once, outside
  // any update: what a stop writes as it gives the terminal back. Pictures laid
  // over the cells need none; they go with the screen.
  virtual std::string StopBytes() const { return {}; }
};

// The backend of a graphics mode: Kitty graphics commands on standard output, sixel
// images laid over the cells, or nothing. Sixel inside tmux, with the terminal's
// default background known: MakeSixelStripPictures.
std::unique_ptr<PictureBackend> MakePictureBackend(term_graphics::Mode mode,
                                                   std::optional<term_graphics::Rgb> background = std::nullopt);

// The sixel backend inside tmux, which keeps only its newest few sixel images: each
// group's pictures as one sixel image, composited at their cells over the default
// background, which fills every pixel between and around them (tmux draws the pixels
// a picture leaves clear in its first colour, and leaves out bands of six rows that
// have none drawn, which would move the pictures below them up). Its payloads are
// the pictures' pixels (picture_cache::Encoding::kBase64Pixels).
std::unique_ptr<PictureBackend> MakeSixelStripPictures(term_graphics::Rgb background);

}  // namespace console

#endif
