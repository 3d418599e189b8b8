// Arbitrary bytes through the picture path: decoding by leading bytes, the
// premultiplied conversion and scaling to the avatar sizes, and the row-by-row
// decode, which must give the same bytes (or the same error) as the whole one.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <utility>

#include "pkg/render_image/render_image.h"
#include "pkg/resize_image/resize_image.h"

namespace {

constexpr std::pair<int, int> kTargets[] = {{30, 30}, {0, 40}, {7, 0}};

void CheckScaled(std::span<const uint8_t> data, const errors::Error& err, const raster::RGBA* rgba) {
  for (const auto& [w, h] : kTargets) {
    const render_image::ScaledResult got = render_image::DecodeScaled(data, w, h);
    if (err) {
      if (!got.err || got.err.Message() != err.Message()) std::abort();
      continue;
    }
    if (got.err) std::abort();
    const auto want = resize_image::Resize(*rgba, w, h);
    // Every avatar size of a decoded picture scales, to whole rows of pixels.
    if (!want.image) std::abort();
    const raster::RGBA& out = *want.image;
    if (out.pix.size() != static_cast<size_t>(out.bounds.Dx()) * static_cast<size_t>(out.bounds.Dy()) * 4) {
      std::abort();
    }
    (void)render_image::EncodeImageToBase64RGBA(out);
    if (!got.image || got.image->bounds != out.bounds || got.image->pix != out.pix) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto [img, err] = render_image::DecodeImage(std::span(data, size));
  if (!img) {
    if (!err) std::abort();  // neither a picture nor an error
    CheckScaled(std::span(data, size), err, nullptr);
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
  CheckScaled(std::span(data, size), {}, &rgba);

  return 0;
}
