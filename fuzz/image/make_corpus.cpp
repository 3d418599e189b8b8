// Writes the seed corpus of image_fuzzer: a few tiny PNG and JPEG files of every
// colour type. Usage: image_make_corpus DIR
#include <turbojpeg.h>

#include <cstdio>
#include <string>

#include "pkg/render_image/test_pictures.h"

namespace tp = test_pictures;

// Each picture is built in memory, encoded and handed to a shared helper that writes it under the
// given directory and folds the outcome into one flag. The exit status is 2 for a wrong argument
// count, 1 if any picture failed and 0 otherwise.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: image_make_corpus DIR\n");
    return 2;
  }
  const std::string dir = argv[1];
  bool ok = true;
  auto put = [&](const char* name, const std::vector<uint8_t>& bytes) {
    // The old value of ok comes last, so an earlier failure sticks but does not keep later files
    // from being written.
    ok = !bytes.empty() && tp::WriteFile(dir + "/" + name, bytes) && ok;
  };
  const auto rgb = tp::GradientRgb(9, 7, 1);
  std::vector<uint8_t> rgba;
  for (size_t i = 0; i < rgb.size(); i += 3) {
    // Alpha grows by 12 a pixel and wraps at 256: pixel 21 gets 252, pixel 22 gets 264 - 256 = 8.
    rgba.insert(rgba.end(), {rgb[i], rgb[i + 1], rgb[i + 2], static_cast<uint8_t>(i * 4)});
  }
  put("rgba8.png", tp::EncodeRgbaPng(9, 7, rgba));

  tp::Png rgba16;
  rgba16.width = 3;
  rgba16.height = 2;
  rgba16.bit_depth = 16;
  // 3 x 2 pixels of 4 channels make 24 samples; the largest, 23 * 2731 = 62813, still fits 16
  // bits.
  for (int i = 0; i < 24; ++i) {
    const uint16_t v = static_cast<uint16_t>(i * 2731);
    rgba16.samples.push_back(static_cast<uint8_t>(v));
    rgba16.samples.push_back(static_cast<uint8_t>(v >> 8));
  }
  put("rgba16.png", tp::EncodePng(rgba16));

  tp::Png palette;
  palette.width = 4;
  palette.height = 4;
  palette.color_type = tp::kPalette;
  palette.bit_depth = 4;
  // Two 4-bit indices a byte, so two bytes a row; 0x01 holds indices 0 and 1.
  palette.samples = {0x01, 0x23, 0x12, 0x30, 0x33, 0x22, 0x11, 0x00};
  palette.palette = {255, 0, 0, 0, 255, 0, 0, 0, 255, 9, 9, 9};
  // Shorter than the palette: PNG treats entries 2 and 3 as opaque.
  palette.palette_alpha = {0, 128};
  put("palette_trns.png", tp::EncodePng(palette));

  tp::Png grey;
  grey.width = 5;
  grey.height = 3;
  grey.color_type = tp::kGrey;
  grey.samples = {0, 50, 100, 150, 200, 1, 2, 3, 4, 5, 255, 254, 253, 252, 251};
  grey.has_trns_colour = true;
  // Matches the third sample of the first row only, so one pixel is transparent.
  grey.trns_grey = 100;
  grey.interlaced = true;
  put("grey_trns_interlaced.png", tp::EncodePng(grey));

  tp::Png grey_alpha;
  grey_alpha.width = 2;
  grey_alpha.height = 2;
  grey_alpha.color_type = tp::kGreyAlpha;
  grey_alpha.samples = {10, 0, 20, 100, 30, 200, 40, 255};
  put("grey_alpha.png", tp::EncodePng(grey_alpha));

  // At 17 pixels wide, one column spills past the first 16-pixel block of 4:2:0.
  put("420.jpg", tp::EncodeJpeg(17, 11, tp::GradientRgb(17, 11, 2), TJSAMP_420, 75));
  put("444.jpg", tp::EncodeJpeg(8, 8, tp::GradientRgb(8, 8, 3), TJSAMP_444, 95));
  put("grey.jpg", tp::EncodeJpeg(16, 3, tp::GradientRgb(16, 3, 4), TJSAMP_GRAY, 60));
  if (!ok) std::fprintf(stderr, "image_make_corpus: could not write every file\n");
  return ok ? 0 : 1;
}
