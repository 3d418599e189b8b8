// Reading and decoding picture files: PNG with libspng, JPEG with TurboJPEG.
#include <fcntl.h>
#include <spng.h>
#include <sys/stat.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <new>
#include <stdexcept>

#include "pkg/render_image/premultiply.h"
#include "pkg/render_image/render_image.h"
#include "pkg/resize_image/resize_image.h"
#include "pkg/sys/sys.h"

namespace render_image {
namespace {

constexpr uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
constexpr uint8_t kJpegSignature[2] = {0xff, 0xd8};

// No picture within the size limits needs a file this large.
constexpr size_t kMaxFileSize = size_t{1} << 30;

// Ancillary chunks (text, profiles) are refused past these sizes, so a small
// file cannot make the decoder hold much more than the picture itself.
constexpr size_t kPngChunkLimit = size_t{16} << 20;
constexpr size_t kPngChunkCacheLimit = size_t{64} << 20;

bool HasPrefix(std::span<const uint8_t> data, std::span<const uint8_t> prefix) {
  return data.size() >= prefix.size() && std::memcmp(data.data(), prefix.data(), prefix.size()) == 0;
}

bool TooLarge(uint64_t width, uint64_t height) {
  return width > kMaxSide || height > kMaxSide ||
         width * height > static_cast<uint64_t>(kMaxPixels);
}

LoadResult Fail(std::string message) { return {std::nullopt, errors::Error::New(std::move(message))}; }

struct SpngFree {
  void operator()(spng_ctx* ctx) const { spng_ctx_free(ctx); }
};

LoadResult DecodePng(std::span<const uint8_t> data) {
  std::unique_ptr<spng_ctx, SpngFree> ctx(spng_ctx_new(0));
  if (!ctx) return Fail(spng_strerror(SPNG_EMEM));
  spng_set_chunk_limits(ctx.get(), kPngChunkLimit, kPngChunkCacheLimit);
  if (int rc = spng_set_png_buffer(ctx.get(), data.data(), data.size()); rc != 0) {
    return Fail(spng_strerror(rc));
  }
  struct spng_ihdr ihdr;
  if (int rc = spng_get_ihdr(ctx.get(), &ihdr); rc != 0) return Fail(spng_strerror(rc));
  if (TooLarge(ihdr.width, ihdr.height)) return Fail("image too large");

  // Up to 8 bits per sample (palette, grey, grey+alpha, RGB, RGBA) the picture
  // keeps 8-bit straight colours; 16-bit pictures keep all 16 bits.
  const bool deep = ihdr.bit_depth == 16;
  const int fmt = deep ? SPNG_FMT_RGBA16 : SPNG_FMT_RGBA8;
  size_t size = 0;
  if (int rc = spng_decoded_image_size(ctx.get(), fmt, &size); rc != 0) return Fail(spng_strerror(rc));
  Image img;
  img.model = deep ? ColorModel::kNRGBA16 : ColorModel::kNRGBA8;
  img.width = static_cast<int>(ihdr.width);
  img.height = static_cast<int>(ihdr.height);
  img.pix.resize(size);
  // Transparency (tRNS) is applied; no gamma or colour-profile correction.
  if (int rc = spng_decode_image(ctx.get(), img.pix.data(), size, fmt, SPNG_DECODE_TRNS); rc != 0) {
    return Fail(spng_strerror(rc));
  }
  return {std::move(img), {}};
}

struct TjDestroy {
  void operator()(void* handle) const { tjDestroy(handle); }
};

LoadResult DecodeJpeg(std::span<const uint8_t> data) {
  std::unique_ptr<void, TjDestroy> tj(tjInitDecompress());
  if (!tj) return Fail(tjGetErrorStr2(nullptr));
  int width = 0, height = 0, subsamp = 0, colorspace = 0;
  if (tjDecompressHeader3(tj.get(), data.data(), static_cast<unsigned long>(data.size()), &width,
                          &height, &subsamp, &colorspace) != 0) {
    return Fail(tjGetErrorStr2(tj.get()));
  }
  if (width <= 0 || height <= 0) return Fail("image: invalid JPEG dimensions");
  if (TooLarge(static_cast<uint64_t>(width), static_cast<uint64_t>(height))) {
    return Fail("image too large");
  }
  Image img;
  img.model = ColorModel::kRGBA8;
  img.width = width;
  img.height = height;
  img.pix.resize(static_cast<size_t>(width) * static_cast<size_t>(height) * 4);
  // Plain chroma upsampling (sample replication), the accurate integer IDCT, and
  // a bound on progressive scans so a crafted file cannot spin for long. Damage
  // the library would only warn about (a truncated file, which it would pad with
  // grey) refuses the picture at once. The library fills an opaque alpha.
  const int flags = TJFLAG_FASTUPSAMPLE | TJFLAG_LIMITSCANS | TJFLAG_STOPONWARNING;
  if (tjDecompress2(tj.get(), data.data(), static_cast<unsigned long>(data.size()), img.pix.data(),
                    width, 0, height, TJPF_RGBA, flags) != 0) {
    return Fail(tjGetErrorStr2(tj.get()));
  }
  return {std::move(img), {}};
}


// Nearest-neighbour sampling reads a few pixels of a few rows. A non-interlaced PNG
// is decoded row by row in its own sample format (every row must still be inflated
// and unfiltered, as each depends on the one above), and only the pixels sampled
// from the rows sampled are converted to premultiplied RGBA: the same bytes as the
// library's conversion of the whole picture (to 8-bit RGBA up to 8 bits per sample,
// 16-bit RGBA for 16) followed by ConvertToRGBA and Resize.
class PngSampler {
 public:
  PngSampler(const spng_ihdr& ihdr, spng_ctx* ctx) : type_(ihdr.color_type), depth_(ihdr.bit_depth) {
    for (auto& entry : palette_) entry[0] = entry[1] = entry[2] = 0, entry[3] = 255;
    struct spng_plte plte;
    if (spng_get_plte(ctx, &plte) == 0) {
      // Indexes past the palette read as opaque black, as the library reads them.
      for (uint32_t i = 0; i < plte.n_entries && i < 256; ++i) {
        palette_[i][0] = plte.entries[i].red;
        palette_[i][1] = plte.entries[i].green;
        palette_[i][2] = plte.entries[i].blue;
      }
    }
    struct spng_trns trns;
    if (spng_get_trns(ctx, &trns) == 0) {
      if (type_ == SPNG_COLOR_TYPE_INDEXED) {
        for (uint32_t i = 0; i < trns.n_type3_entries && i < 256; ++i) palette_[i][3] = trns.type3_alpha[i];
      } else {
        has_key_ = true;
        key_[0] = type_ == SPNG_COLOR_TYPE_GRAYSCALE ? trns.gray : trns.red;
        key_[1] = trns.green;
        key_[2] = trns.blue;
      }
    }
  }

  // The premultiplied pixel x of a row in the file's own layout (16-bit samples in
  // host order).
  void Pixel(const uint8_t* row, int x, uint8_t* out) const {
    if (depth_ == 16) {
      uint16_t s[4];
      switch (type_) {
        case SPNG_COLOR_TYPE_GRAYSCALE:
          s[0] = s[1] = s[2] = Sample16(row, x);
          s[3] = has_key_ && s[0] == key_[0] ? 0 : 65535;
          break;
        case SPNG_COLOR_TYPE_TRUECOLOR:
          for (int c = 0; c < 3; ++c) s[c] = Sample16(row, 3 * x + c);
          s[3] = has_key_ && s[0] == key_[0] && s[1] == key_[1] && s[2] == key_[2] ? 0 : 65535;
          break;
        case SPNG_COLOR_TYPE_GRAYSCALE_ALPHA:
          s[0] = s[1] = s[2] = Sample16(row, 2 * x);
          s[3] = Sample16(row, 2 * x + 1);
          break;
        default:  // truecolour with alpha
          for (int c = 0; c < 4; ++c) s[c] = Sample16(row, 4 * x + c);
          break;
      }
      premultiply::Pixels16(reinterpret_cast<const uint8_t*>(s), out, 1);
      return;
    }
    uint8_t p[4];
    switch (type_) {
      case SPNG_COLOR_TYPE_GRAYSCALE: {
        const uint32_t v = Packed(row, x);
        // 1, 2 and 4 bits widen by repeating their bits: times 255, 85 and 17.
        p[0] = p[1] = p[2] = static_cast<uint8_t>(v * (255u / ((1u << depth_) - 1)));
        p[3] = has_key_ && v == key_[0] ? 0 : 255;
        break;
      }
      case SPNG_COLOR_TYPE_INDEXED:
        std::memcpy(p, palette_[Packed(row, x)], 4);
        break;
      case SPNG_COLOR_TYPE_TRUECOLOR:
        std::memcpy(p, row + 3 * static_cast<size_t>(x), 3);
        p[3] = has_key_ && p[0] == key_[0] && p[1] == key_[1] && p[2] == key_[2] ? 0 : 255;
        break;
      case SPNG_COLOR_TYPE_GRAYSCALE_ALPHA:
        p[0] = p[1] = p[2] = row[2 * static_cast<size_t>(x)];
        p[3] = row[2 * static_cast<size_t>(x) + 1];
        break;
      default:  // truecolour with alpha
        std::memcpy(p, row + 4 * static_cast<size_t>(x), 4);
        break;
    }
    premultiply::Pixels8(p, out, 1);
  }

 private:
  static uint16_t Sample16(const uint8_t* row, int i) {
    uint16_t v;
    std::memcpy(&v, row + 2 * static_cast<size_t>(i), 2);
    return v;
  }
  // Sample x of a row packed at depth_ bits, the first in the high bits of a byte.
  uint32_t Packed(const uint8_t* row, int x) const {
    if (depth_ == 8) return row[x];
    const size_t bit = static_cast<size_t>(x) * depth_;
    const unsigned shift = 8 - depth_ - static_cast<unsigned>(bit % 8);
    return (row[bit / 8] >> shift) & ((1u << depth_) - 1);
  }

  uint8_t type_;
  uint8_t depth_;
  uint8_t palette_[256][4];
  bool has_key_ = false;
  uint16_t key_[3] = {};
};

ScaledResult FailScaled(std::string message) { return {std::nullopt, errors::Error::New(std::move(message))}; }

// The row-by-row decode of a PNG, or none where the whole decode must be made
// instead (interlaced pictures, sizes Resize declines).
std::optional<ScaledResult> DecodePngScaled(std::span<const uint8_t> data, int width, int height) {
  std::unique_ptr<spng_ctx, SpngFree> ctx(spng_ctx_new(0));
  if (!ctx) return FailScaled(spng_strerror(SPNG_EMEM));
  spng_set_chunk_limits(ctx.get(), kPngChunkLimit, kPngChunkCacheLimit);
  if (int rc = spng_set_png_buffer(ctx.get(), data.data(), data.size()); rc != 0) {
    return FailScaled(spng_strerror(rc));
  }
  struct spng_ihdr ihdr;
  if (int rc = spng_get_ihdr(ctx.get(), &ihdr); rc != 0) return FailScaled(spng_strerror(rc));
  if (TooLarge(ihdr.width, ihdr.height)) return FailScaled("image too large");
  if (ihdr.interlace_method != 0) return std::nullopt;
  std::optional<resize_image::Plan> plan =
      resize_image::PlanResize(static_cast<int>(ihdr.width), static_cast<int>(ihdr.height), width, height);
  if (!plan) return std::nullopt;

  // The same calls as the whole decode up to the first row, so a damaged file
  // gives the same error.
  const int whole_fmt = ihdr.bit_depth == 16 ? SPNG_FMT_RGBA16 : SPNG_FMT_RGBA8;
  size_t size = 0;
  if (int rc = spng_decoded_image_size(ctx.get(), whole_fmt, &size); rc != 0) return FailScaled(spng_strerror(rc));
  size_t own_size = 0;
  if (int rc = spng_decoded_image_size(ctx.get(), SPNG_FMT_PNG, &own_size); rc != 0) {
    return FailScaled(spng_strerror(rc));
  }
  if (int rc = spng_decode_image(ctx.get(), nullptr, 0, SPNG_FMT_PNG, SPNG_DECODE_PROGRESSIVE); rc != 0) {
    return FailScaled(spng_strerror(rc));
  }
  const PngSampler sampler(ihdr, ctx.get());
  std::vector<uint8_t> row(own_size / ihdr.height);
  raster::RGBA out = raster::RGBA::New({0, 0, plan->width, plan->height});
  size_t next_y = 0;  // the next result row to fill; its source rows only grow
  for (;;) {
    struct spng_row_info info;
    if (int rc = spng_get_row_info(ctx.get(), &info); rc != 0) return FailScaled(spng_strerror(rc));
    const int rc = spng_decode_row(ctx.get(), row.data(), row.size());
    if (rc != 0 && rc != SPNG_EOI) return FailScaled(spng_strerror(rc));
    const int src_y = static_cast<int>(info.row_num);
    while (next_y < plan->src_y.size() && plan->src_y[next_y] == src_y) {
      uint8_t* dst = out.pix.data() + next_y * static_cast<size_t>(out.stride);
      if (next_y > 0 && plan->src_y[next_y - 1] == src_y) {
        std::memcpy(dst, dst - out.stride, static_cast<size_t>(out.stride));
      } else {
        for (const int sx : plan->src_x) {
          sampler.Pixel(row.data(), sx, dst);
          dst += 4;
        }
      }
      ++next_y;
    }
    if (rc == SPNG_EOI) break;
  }
  return ScaledResult{std::move(out), {}};
}

}  // namespace

LoadResult DecodeImage(std::span<const uint8_t> data) {
  try {
    if (HasPrefix(data, kPngSignature)) return DecodePng(data);
    if (HasPrefix(data, kJpegSignature)) return DecodeJpeg(data);
    return Fail("image: unknown format");
  } catch (const std::bad_alloc&) {
    return Fail("image too large");
  } catch (const std::length_error&) {
    return Fail("image too large");
  }
}

namespace {

// Reads the whole picture file at filePath into data. The file is opened without
// blocking (a FIFO would block in open(2) for good) and anything but a regular file,
// after following links, is refused: "open PATH: not a regular file".
errors::Error ReadPictureFile(const std::string& filePath, std::vector<uint8_t>& data) {
  struct stat st;
  // Judged before opening too: a socket cannot be opened, and opening some devices
  // does something.
  if (stat(filePath.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    return errors::Error::New("open " + filePath + ": not a regular file");
  }
  // Closed on every way out; the result of the close is ignored.
  sys::Fd file(open(filePath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!file) return sys::PathError("open", filePath, errno);
  if (fstat(file.Get(), &st) != 0) return sys::PathError("stat", filePath, errno);
  if (!S_ISREG(st.st_mode)) return errors::Error::New("open " + filePath + ": not a regular file");
  try {
    const size_t expected = st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0;
    // Room for one byte more than the size seen: the read that finds the end
    // of the file then needs no regrowth.
    if (expected > kMaxFileSize) return errors::Error::New("image too large");
    data.resize(expected + 1);
    size_t got = 0;
    for (;;) {
      if (got == data.size()) {
        if (got > kMaxFileSize) return errors::Error::New("image too large");
        data.resize(data.size() * 2);
      }
      const ssize_t n = read(file.Get(), data.data() + got, data.size() - got);
      if (n < 0) {
        if (errno == EINTR) continue;
        return sys::PathError("read", filePath, errno);
      }
      if (n == 0) break;
      got += static_cast<size_t>(n);
    }
    data.resize(got);
  } catch (const std::bad_alloc&) {
    return errors::Error::New("image too large");
  } catch (const std::length_error&) {
    return errors::Error::New("image too large");
  }
  return {};
}

}  // namespace

ScaledResult DecodeScaled(std::span<const uint8_t> data, int width, int height) {
  try {
    if (HasPrefix(data, kPngSignature) && (width > 0 || height > 0)) {
      if (std::optional<ScaledResult> r = DecodePngScaled(data, width, height)) return std::move(*r);
    }
    LoadResult loaded = DecodeImage(data);
    if (loaded.err) return {std::nullopt, std::move(loaded.err)};
    const raster::RGBA rgba = ConvertToRGBA(std::move(*loaded.image));
    loaded.image.reset();
    return {resize_image::Resize(rgba, width, height).image, {}};
  } catch (const std::bad_alloc&) {
    return FailScaled("image too large");
  } catch (const std::length_error&) {
    return FailScaled("image too large");
  }
}

ScaledResult LoadScaled(const std::string& filePath, int width, int height) {
  std::vector<uint8_t> data;
  if (auto err = ReadPictureFile(filePath, data)) return {std::nullopt, std::move(err)};
  return DecodeScaled(data, width, height);
}

LoadResult LoadImage(const std::string& filePath) {
  std::vector<uint8_t> data;
  if (auto err = ReadPictureFile(filePath, data)) return {std::nullopt, std::move(err)};
  return DecodeImage(data);
}

}  // namespace render_image
