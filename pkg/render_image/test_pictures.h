// Tiny PNG and JPEG files made on the spot for the tests, the benchmarks and the
// fuzz corpus of the picture modules.
#ifndef CHAT_PKG_RENDER_IMAGE_TEST_PICTURES_H
#define CHAT_PKG_RENDER_IMAGE_TEST_PICTURES_H

#include <cstdint>
#include <string>
#include <vector>

namespace test_pictures {

// PNG colour types.
enum : uint8_t { kGrey = 0, kRGB = 2, kPalette = 3, kGreyAlpha = 4, kRGBA = 6 };

struct Png {
  uint32_t width = 0, height = 0;
  uint8_t color_type = kRGBA;
  uint8_t bit_depth = 8;
  bool interlaced = false;
  // Rows in the PNG's own layout (packed below 8 bits), 16-bit samples in host order.
  std::vector<uint8_t> samples;
  std::vector<uint8_t> palette;      // R, G, B per entry
  std::vector<uint8_t> palette_alpha;  // tRNS for palette pictures
  bool has_trns_colour = false;       // tRNS for grey and RGB pictures
  uint16_t trns_grey = 0, trns_red = 0, trns_green = 0, trns_blue = 0;
};

// The encoded file; empty if libspng refused it.
std::vector<uint8_t> EncodePng(const Png& png);

// An 8-bit RGBA PNG of the given straight pixels (4 bytes each).
std::vector<uint8_t> EncodeRgbaPng(uint32_t width, uint32_t height, const std::vector<uint8_t>& rgba);

// A baseline JPEG of RGB pixels (3 bytes each); subsamp is a TurboJPEG TJSAMP_*.
std::vector<uint8_t> EncodeJpeg(int width, int height, const std::vector<uint8_t>& rgb, int subsamp,
                                int quality);

// A smooth gradient with a little noise, as photographs and avatars look: 3 bytes
// per pixel, the same for the same seed.
std::vector<uint8_t> GradientRgb(int width, int height, uint32_t seed);

// A round avatar of n x n as an 8-bit RGBA PNG: a noisy gradient inside a
// soft-edged circle, transparent outside (the benchmarks' picture).
std::vector<uint8_t> AvatarPng(int n);

// A PNG of width x height whose samples are all zero (palette pictures get one black
// entry), interlaced with Adam7 or not. The image data is deflated as it is made,
// so a picture far larger than memory costs only its file. Empty on failure.
std::vector<uint8_t> ZeroPng(uint32_t width, uint32_t height, uint8_t color_type, uint8_t bit_depth, bool interlaced);

// The PNG form of the given chunk: length, type, data and CRC.
std::vector<uint8_t> PngChunk(const char type[4], const std::vector<uint8_t>& data);

// Writes bytes to path; false on failure.
bool WriteFile(const std::string& path, const std::vector<uint8_t>& bytes);

}  // namespace test_pictures

#endif
