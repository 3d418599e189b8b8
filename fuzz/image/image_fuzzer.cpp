// Arbitrary bytes through the picture path: decoding by leading bytes, the
// premultiplied conversion and scaling to the avatar sizes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "pkg/render_image/render_image.h"
#include "pkg/resize_image/resize_image.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto [img, err] = render_image::DecodeImage(std::span(data, size));
  if (!img) {
    if (!err) std::abort();  // neither a picture nor an error
    return 0;
  }
  const size_t bytes_per_pixel = img->model == render_image::ColorModel::kNRGBA16 ? 8 : 4;
  if (img->width <= 0 || img->height <= 0 ||
      img->pix.size() != static_cast<size_t>(img->width) * static_cast<size_t>(img->height) * bytes_per_pixel) {
    std::abort();
  }
  // Both forms of the conversion must agree; the copying one only on small
  // pictures, to keep each run quick.
  raster::RGBA copied;
  const bool small = img->pix.size() <= (size_t{1} << 20);
  if (small) copied = render_image::ConvertToRGBA(*img);
  const raster::RGBA rgba = render_image::ConvertToRGBA(std::move(*img));
  if (small && copied.pix != rgba.pix) std::abort();

  for (auto [w, h] : {std::pair{30, 30}, std::pair{0, 40}, std::pair{7, 0}}) {
    auto scaled = resize_image::Resize(rgba, w, h);
    if (!scaled.image) std::abort();
    const raster::RGBA& out = *scaled.image;
    if (out.pix.size() != static_cast<size_t>(out.bounds.Dx()) * static_cast<size_t>(out.bounds.Dy()) * 4) {
      std::abort();
    }
    (void)render_image::EncodeImageToBase64RGBA(out);
  }
  return 0;
}
