// Straight-alpha samples to 8-bit premultiplied RGBA, shared by the whole-picture
// conversion and the row-by-row PNG decode so both give the same bytes.
#ifndef CHAT_PKG_RENDER_IMAGE_PREMULTIPLY_H
#define CHAT_PKG_RENDER_IMAGE_PREMULTIPLY_H

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace render_image::premultiply {

inline uint8_t Premultiply8(uint32_t c, uint32_t a) {
  return static_cast<uint8_t>((c * a * 257 / 255) >> 8);
}

// Premultiplies n straight 8-bit pixels from src into dst (which may be src).
inline void Pixels8(const uint8_t* src, uint8_t* dst, size_t n) {
  for (size_t i = 0; i < n; ++i, src += 4, dst += 4) {
    const uint32_t a = src[3];
    if (a == 255) {
      if (dst != src) std::memcpy(dst, src, 4);
    } else if (a == 0) {
      std::memset(dst, 0, 4);
    } else {
      dst[0] = Premultiply8(src[0], a);
      dst[1] = Premultiply8(src[1], a);
      dst[2] = Premultiply8(src[2], a);
      dst[3] = static_cast<uint8_t>(a);
    }
  }
}

// Premultiplies n straight 16-bit pixels from src into 8-bit dst. dst may be src:
// pixel i is written at 4 * i after its 8 bytes at 8 * i were read.
inline void Pixels16(const uint8_t* src, uint8_t* dst, size_t n) {
  for (size_t i = 0; i < n; ++i, src += 8, dst += 4) {
    uint16_t s[4];
    std::memcpy(s, src, 8);
    const uint32_t a = s[3];
    dst[0] = static_cast<uint8_t>((s[0] * a / 65535) >> 8);
    dst[1] = static_cast<uint8_t>((s[1] * a / 65535) >> 8);
    dst[2] = static_cast<uint8_t>((s[2] * a / 65535) >> 8);
    dst[3] = static_cast<uint8_t>(a >> 8);
  }
}

}  // namespace render_image::premultiply

#endif
