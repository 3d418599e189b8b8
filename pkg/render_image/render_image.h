// Draws PNG and JPEG pictures at a terminal cell with the Kitty graphics protocol,
// written straight to standard output.
#ifndef CHAT_PKG_RENDER_IMAGE_RENDER_IMAGE_H
#define CHAT_PKG_RENDER_IMAGE_RENDER_IMAGE_H

#include <unistd.h>

#include <cstdint>
#include <optional>
#include <span>
#include <memory>
#include <string>
#include <vector>

#include "pkg/cell_size/cell_size.h"
#include "pkg/errors/errors.h"
#include "pkg/picture_cache/picture_cache.h"
#include "pkg/raster/raster.h"
#include "pkg/term_output/term_output.h"
#include "pkg/worker_pool/worker_pool.h"

namespace render_image {

// How a decoded picture holds its samples.
enum class ColorModel {
  kRGBA8,    // 8-bit R, G, B, A, premultiplied; JPEG pictures, alpha 255 throughout
  kNRGBA8,   // 8-bit R, G, B, A with straight alpha; PNG of up to 8 bits per sample
  kNRGBA16,  // 16-bit host-endian R, G, B, A with straight alpha; 16-bit PNG
};

// A decoded picture: bounds (0, 0) to (width, height), rows from top to bottom
// without gaps, 4 samples per pixel of 1 or 2 bytes each.
struct Image {
  ColorModel model = ColorModel::kRGBA8;
  int width = 0;
  int height = 0;
  std::vector<uint8_t> pix;

  raster::Rect Bounds() const { return {0, 0, width, height}; }
};

struct LoadResult {
  std::optional<Image> image;
  errors::Error err;
};

// Pictures whose header claims more than this many pixels on a side, or more than
// kMaxPixels in all, are refused with "image too large" before decoding.
constexpr int kMaxSide = 16384;
constexpr int64_t kMaxPixels = 64'000'000;

// Decodes PNG or JPEG content, recognised from its leading bytes only. Errors:
// "image: unknown format", "image too large", or the decoder's own message.
LoadResult DecodeImage(std::span<const uint8_t> data);

// A picture scaled for drawing. Without err, an absent image means no size could
// be settled (nothing is drawn).
struct ScaledResult {
  std::optional<raster::RGBA> image;
  errors::Error err;
};

// The content decoded (DecodeImage's errors) and scaled to width x height pixels:
// byte for byte what ConvertToRGBA and resize_image::Resize make of the whole
// decoded picture. A PNG is decoded row by row, never whole, and only the pixels
// that the scaling samples are converted. A JPEG is decoded whole: with memory, its
// decoded bytes are taken from that budget first (waiting while others hold it).
ScaledResult DecodeScaled(std::span<const uint8_t> data, int width, int height,
                          worker_pool::Budget* memory = nullptr);

// Reads the file, then DecodeScaled. An open failure reads "open PATH: reason", the
// system's reason in lower case ("no such file or directory").
ScaledResult LoadScaled(const std::string& filePath, int width, int height, worker_pool::Budget* memory = nullptr);

// The picture as an 8-bit premultiplied RGBA raster with the picture's bounds:
// 8-bit straight colours become (c * a * 257 / 255) >> 8, 16-bit ones
// (c * a / 65535) >> 8 with alpha a >> 8. The rvalue form reuses the picture's
// bytes.
raster::RGBA ConvertToRGBA(const Image& img);
raster::RGBA ConvertToRGBA(Image&& img);

// The base64 text of the raster's whole pixel byte array.
std::string EncodeImageToBase64RGBA(const raster::RGBA& rgba);

// Where RenderImage writes, how it asks for the cell size, and what it may keep.
// output: the terminal's output lock (the console's), held for each write; none: a
// lock of the call's own, which orders nothing.
struct Options {
  int fd = STDOUT_FILENO;
  cell_size::Probe probe = cell_size::GetTerminalCellSizePixels;
  term_output::Output* output = nullptr;
  // Finished transmissions reused while their files are unchanged; none: every
  // draw reads, decodes, scales and encodes its file anew. The bytes written are
  // the same either way.
  picture_cache::Cache* cache = nullptr;
  // Workers for the pictures of one RenderImages call that are not cached; none:
  // they are made one after the other on the calling thread.
  worker_pool::Pool* pool = nullptr;
};

// Loads filepath, scales it to width_ x height_ (pixels, or cells when units is
// true; 0 or less follows the aspect ratio) and transmits it with its top-left
// corner at the 1-based terminal row and column, restoring the cursor after. A
// load failure writes "Error loading image: <error>\n" instead, the error's control
// characters escaped (term_output::EscapeControls). Everything is
// written, in one write where the descriptor takes it, before the call returns.
void RenderImage(const std::string& filepath, int row, int col, int width_, int height_,
                 bool units, const Options& options = {});

// One picture of a redraw: RenderImage's arguments.
struct Request {
  std::string path;
  int row = 0, col = 0;
  int width = 0, height = 0;
  bool units = false;
};

// Draws every request as RenderImage would, in order, and writes all of it at
// once: a file with a cached transmission and the same identity as when it was
// read is stat'ed once and neither opened nor decoded; the others are made on the
// pool's workers, each distinct file and size once. Only the calling thread uses
// the cache and writes.
void RenderImages(std::span<const Request> requests, const Options& options = {});

// What drawing path at width x height pixels writes, less the placement: the
// picture's graphics commands (Kitty) or sixel image, the error line, or nothing (a
// sixel image without pixels is nothing).
picture_cache::Payload MakePayload(const std::string& path, int width, int height,
                                   picture_cache::Encoding encoding = picture_cache::Encoding::kKitty,
                                   worker_pool::Budget* memory = nullptr);

// The payloads of every request, made as RenderImages makes them (the cache, the
// pool, each distinct file and size once), one for each request in order; writes
// nothing.
std::vector<std::shared_ptr<const picture_cache::Payload>> MakePayloads(std::span<const Request> requests,
                                                                        const Options& options,
                                                                        picture_cache::Encoding encoding);

// Appends what a draw of payload at the 1-based row and column writes.
void AppendPlaced(std::string& out, const picture_cache::Payload& payload, int row, int col);

}  // namespace render_image

#endif
