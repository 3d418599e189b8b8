#include "pkg/render_image/render_image.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <functional>
#include <unordered_map>
#include <vector>

#include "pkg/base64/base64.h"
#include "pkg/render_image/premultiply.h"
#include "pkg/resize_image/resize_image.h"
#include "pkg/sixel/sixel.h"
#include "pkg/sys/sys.h"
#include "pkg/term_output/term_output.h"

namespace render_image {
namespace {

// Largest payload of one graphics command, in base64 characters.
constexpr size_t kChunkSize = 4096;

size_t PixelCount(const Image& img) {
  if (img.width <= 0 || img.height <= 0) return 0;
  const size_t n = static_cast<size_t>(img.width) * static_cast<size_t>(img.height);
  const size_t bytes_per_pixel = img.model == ColorModel::kNRGBA16 ? 8 : 4;
  // A picture whose bytes do not cover its bounds leaves the rest transparent.
  return std::min(n, img.pix.size() / bytes_per_pixel);
}

void AppendInt(std::string& out, int v) {
  char buf[16];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

// Writes data whole to the options' descriptor under the terminal's output lock (a
// lock of the call's own when none is given); a failing write drops the rest.
// Text that the caller left in the C library's buffer for standard output goes
// first, so the terminal sees everything in the order it was written.
void Send(const Options& options, std::string_view data) {
  term_output::Output own;
  term_output::Output& out = options.output != nullptr ? *options.output : own;
  auto hold = out.Hold();
  if (options.fd == STDOUT_FILENO) std::fflush(stdout);
  (void)out.WriteHeld(options.fd, data);
}

}  // namespace

raster::RGBA ConvertToRGBA(const Image& img) {
  raster::RGBA out = raster::RGBA::New(img.Bounds());
  const size_t n = PixelCount(img);
  switch (img.model) {
    case ColorModel::kRGBA8:
      std::memcpy(out.pix.data(), img.pix.data(), n * 4);
      break;
    case ColorModel::kNRGBA8:
      premultiply::Pixels8(img.pix.data(), out.pix.data(), n);
      break;
    case ColorModel::kNRGBA16:
      premultiply::Pixels16(img.pix.data(), out.pix.data(), n);
      break;
  }
  return out;
}

raster::RGBA ConvertToRGBA(Image&& img) {
  const size_t full = img.width > 0 && img.height > 0
                          ? static_cast<size_t>(img.width) * static_cast<size_t>(img.height)
                          : 0;
  const size_t n = PixelCount(img);
  if (n != full) return ConvertToRGBA(static_cast<const Image&>(img));
  switch (img.model) {
    case ColorModel::kRGBA8:
      break;
    case ColorModel::kNRGBA8:
      premultiply::Pixels8(img.pix.data(), img.pix.data(), n);
      break;
    case ColorModel::kNRGBA16:
      premultiply::Pixels16(img.pix.data(), img.pix.data(), n);
      break;
  }
  raster::RGBA out;
  out.bounds = img.Bounds();
  out.stride = 4 * (img.width > 0 ? img.width : 0);
  out.pix = std::move(img.pix);
  out.pix.resize(n * 4);
  img = Image{};
  return out;
}

std::string EncodeImageToBase64RGBA(const raster::RGBA& rgba) { return base64::Encode(rgba.pix); }

namespace {

using picture_cache::Payload;

// The size in pixels that RenderImage scales to: cells go through the probe, one
// call for the width and one for the height.
std::pair<int, int> PixelSize(int width_, int height_, bool units, const cell_size::Probe& probe) {
  if (!units) return {width_, height_};
  return resize_image::CellsToPixels(width_, height_, probe);
}

// The graphics commands of a scaled raster: its pixels in base64, at most
// kChunkSize characters a command, the size keys on the first.
std::string GraphicsCommands(const raster::RGBA& scaled) {
  const std::string encoded = EncodeImageToBase64RGBA(scaled);
  const int width = scaled.bounds.Dx();
  const int height = scaled.bounds.Dy();
  const size_t chunks = (encoded.size() + kChunkSize - 1) / kChunkSize;
  std::string out;
  out.reserve(encoded.size() + chunks * 16 + 48);
  for (size_t pos = 0; pos < encoded.size();) {
    const bool first = pos == 0;
    const size_t chunk_len = std::min(kChunkSize, encoded.size() - pos);
    const bool more = pos + chunk_len < encoded.size();
    out += "\x1b_G";
    if (first) {
      out += "q=2,a=T,f=32,s=";
      AppendInt(out, width);
      out += ",v=";
      AppendInt(out, height);
      // The comma only introduces a following key: a lone command goes straight
      // on to ";", as the terminal reads any character after a comma as a key.
      if (more) out += ',';
    }
    if (more) out += "m=1";
    out += ';';
    out.append(encoded, pos, chunk_len);
    out += "\x1b\\";
    pos += chunk_len;
  }
  return out;
}

Payload ErrorPayload(std::string_view message) {
  Payload payload;
  payload.kind = Payload::Kind::kError;
  // A name in the path, or the decoder's text, may hold control characters.
  payload.bytes = "Error loading image: " + term_output::EscapeControls(message) + "\n";
  return payload;
}

}  // namespace

Payload MakePayload(const std::string& path, int width, int height, picture_cache::Encoding encoding,
                    worker_pool::Budget* memory) {
  Payload payload;
  ScaledResult scaled = LoadScaled(path, width, height, memory);
  if (scaled.err) return ErrorPayload(scaled.err.Message());
  if (!scaled.image) return payload;
  const raster::RGBA& img = *scaled.image;
  // The encoded picture is the largest buffer of a draw; running out of memory for it
  // is this picture's error, as it is while decoding.
  try {
    if (encoding == picture_cache::Encoding::kSixel) {
      payload.bytes = sixel::Encode(img);
      // A picture without pixels draws nothing at all.
      if (payload.bytes.empty()) return payload;
    } else if (encoding == picture_cache::Encoding::kBase64Pixels) {
      payload.bytes = EncodeImageToBase64RGBA(img);
    } else {
      payload.bytes = GraphicsCommands(img);
    }
  } catch (const std::bad_alloc&) {
    return ErrorPayload("image too large");
  } catch (const std::length_error&) {
    return ErrorPayload("image too large");
  }
  payload.kind = Payload::Kind::kPicture;
  payload.width = img.bounds.Dx();
  payload.height = img.bounds.Dy();
  return payload;
}

void AppendPlaced(std::string& out, const Payload& payload, int row, int col) {
  switch (payload.kind) {
    case Payload::Kind::kNothing:
      return;
    case Payload::Kind::kError:
      out += payload.bytes;
      return;
    case Payload::Kind::kPicture:
      out += "\x1b[s\x1b[";
      AppendInt(out, row);
      out += ';';
      AppendInt(out, col);
      out += 'H';
      out += payload.bytes;
      out += "\x1b[u";
      return;
  }
}

std::vector<std::shared_ptr<const Payload>> MakePayloads(std::span<const Request> requests, const Options& options,
                                                         picture_cache::Encoding encoding) {
  // One slot per picture the redraw needs; requests for the same key share one.
  struct Slot {
    picture_cache::Key key;
    picture_cache::Snapshot seen;
    std::shared_ptr<const Payload> payload;
    bool hit = false;
    bool failed = false;  // out of memory on the way: drawn as an error, never kept
  };
  std::vector<Slot> slots;
  std::vector<size_t> slotOf(requests.size());
  std::unordered_map<picture_cache::Key, size_t, picture_cache::KeyHash> byKey;
  std::vector<std::function<void()>> misses;
  for (size_t i = 0; i < requests.size(); ++i) {
    const Request& r = requests[i];
    const auto [width, height] = PixelSize(r.width, r.height, r.units, options.probe);
    picture_cache::Key key{r.path, width, height, encoding};
    if (const auto it = byKey.find(key); it != byKey.end()) {
      slotOf[i] = it->second;
      continue;
    }
    Slot slot{std::move(key), {}, nullptr, false, false};
    if (options.cache != nullptr) {
      slot.seen = picture_cache::StatFile(r.path);
      slot.payload = options.cache->Find(slot.key, slot.seen);
      slot.hit = slot.payload != nullptr;
    }
    slotOf[i] = slots.size();
    byKey.emplace(slot.key, slots.size());
    slots.push_back(std::move(slot));
  }
  // Decoding, scaling and encoding touch nothing but their own slot; the pool's
  // budget bounds the pictures decoded whole at once.
  worker_pool::Budget* memory = options.pool != nullptr ? &options.pool->Memory() : nullptr;
  for (Slot& slot : slots) {
    if (slot.payload) continue;
    misses.push_back([&slot, memory] {
      // Nothing may be thrown out of a worker; a slot left empty is filled below.
      try {
        slot.payload = std::make_shared<const Payload>(
            MakePayload(slot.key.path, slot.key.width, slot.key.height, slot.key.encoding, memory));
      } catch (const std::exception&) {
        slot.payload = nullptr;
      }
    });
  }
  if (options.pool != nullptr && misses.size() > 1) {
    options.pool->RunAll(misses);
  } else {
    for (const auto& task : misses) task();
  }
  for (Slot& slot : slots) {
    if (slot.payload) continue;
    slot.payload = std::make_shared<const Payload>(ErrorPayload("out of memory"));
    slot.failed = true;
  }
  if (options.cache != nullptr) {
    for (const Slot& slot : slots) {
      // A file that is gone or not regular drops what was kept for it.
      if (!slot.hit && !slot.failed) options.cache->Store(slot.key, slot.seen, slot.payload);
    }
  }
  std::vector<std::shared_ptr<const Payload>> out(requests.size());
  for (size_t i = 0; i < requests.size(); ++i) out[i] = slots[slotOf[i]].payload;
  return out;
}

void RenderImages(std::span<const Request> requests, const Options& options) {
  const auto payloads = MakePayloads(requests, options, picture_cache::Encoding::kKitty);
  std::string out;
  for (size_t i = 0; i < requests.size(); ++i) AppendPlaced(out, *payloads[i], requests[i].row, requests[i].col);
  if (!out.empty()) Send(options, out);
}

void RenderImage(const std::string& filepath, int row, int col, int width_, int height_,
                 bool units, const Options& options) {
  const Request request{filepath, row, col, width_, height_, units};
  RenderImages({&request, 1}, options);
}

}  // namespace render_image
