// An 8-bit RGBA raster with premultiplied alpha, shared by the picture decoding,
// scaling and transmission modules.
#ifndef CHAT_PKG_RASTER_RASTER_H
#define CHAT_PKG_RASTER_RASTER_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace raster {

// A rectangle from min (inclusive) to max (exclusive).
struct Rect {
  int min_x = 0, min_y = 0, max_x = 0, max_y = 0;
  int Dx() const { return max_x - min_x; }
  int Dy() const { return max_y - min_y; }
  bool operator==(const Rect&) const = default;
};

// Pixel (x, y) starts at byte (y - min_y) * stride + (x - min_x) * 4, holding R, G, B, A.
struct RGBA {
  Rect bounds;
  int stride = 0;
  std::vector<uint8_t> pix;

  // A zeroed raster for bounds r, stride 4 * width, no row gaps.
  static RGBA New(Rect r) {
    RGBA img;
    img.bounds = r;
    const int w = r.Dx() > 0 ? r.Dx() : 0;
    const int h = r.Dy() > 0 ? r.Dy() : 0;
    img.stride = 4 * w;
    img.pix.assign(static_cast<size_t>(w) * static_cast<size_t>(h) * 4, 0);
    return img;
  }

  size_t Offset(int x, int y) const {
    return static_cast<size_t>(y - bounds.min_y) * static_cast<size_t>(stride) +
           static_cast<size_t>(x - bounds.min_x) * 4;
  }
};

}  // namespace raster

#endif
