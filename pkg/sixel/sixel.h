// Sixel pictures: an RGBA raster as the DEC sixel graphics sequence that terminals
// such as xterm, foot or mlterm draw at the cursor.
#ifndef CHAT_PKG_SIXEL_SIXEL_H
#define CHAT_PKG_SIXEL_SIXEL_H

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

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
// The same with register 0 the picture's colour nearest `first` (straight 8-bit RGB):
// tmux draws the pixels of a picture it stores that are left clear, and those of
// the cells it covers past its pixels, in register 0.
std::string Encode(const raster::RGBA& img, const std::array<uint8_t, 3>& first);

// An image that Encode made, cut to its first `rows` pixel rows, which must be whole
// bands (a multiple of 6): the bands below are dropped and the declared height
// changed, so a kept image is cut without encoding it again. Unchanged when it is
// no higher; empty when rows is 0 or less.
std::string KeepRows(std::string_view image, int rows);

}  // namespace sixel

#endif
