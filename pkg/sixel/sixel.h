// Sixel pictures: an RGBA raster as the DEC sixel graphics sequence that terminals
// such as xterm, foot or mlterm draw at the cursor.
#ifndef CHAT_PKG_SIXEL_SIXEL_H
#define CHAT_PKG_SIXEL_SIXEL_H

#include <string>

#include "pkg/raster/raster.h"  // RGBA: the picture to encode

namespace sixel {

// Colour registers one picture uses at most.
inline constexpr int kMaxColors = 256;

// The raster (premultiplied, bounds from (0, 0)) as one sixel sequence, ESC P to
// ESC \, with square pixels and the raster's size declared. Pixels with alpha under
// 128 are left out, so the terminal keeps what was there (P2 = 1); the others are
// drawn in their straight colour, reduced to at most kMaxColors colours by median
// cut when the picture has more. A raster with no pixel gives the empty string.
std::string Encode(const raster::RGBA& img);

}  // namespace sixel

#endif
