// Reading and decoding picture files: PNG with libspng, JPEG with TurboJPEG.
#include <fcntl.h>
#include <spng.h>
#include <sys/stat.h>
#include <turbojpeg.h>
#include <unistd.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <new>
#include <stdexcept>

#include "pkg/render_image/idat_stream.h"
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

using SpngCtx = std::unique_ptr<spng_ctx, SpngFree>;

// Opens a PNG for decoding, as both decodes do: a context with the chunk limits, the
// header read and the size checked. The error is the one either decode gives.
errors::Error OpenPng(std::span<const uint8_t> data, SpngCtx& ctx, spng_ihdr& ihdr) {
  ctx.reset(spng_ctx_new(0));
  if (!ctx) return errors::Error::New(spng_strerror(SPNG_EMEM));
  spng_set_chunk_limits(ctx.get(), kPngChunkLimit, kPngChunkCacheLimit);
  if (int rc = spng_set_png_buffer(ctx.get(), data.data(), data.size()); rc != 0) {
    return errors::Error::New(spng_strerror(rc));
  }
  if (int rc = spng_get_ihdr(ctx.get(), &ihdr); rc != 0) return errors::Error::New(spng_strerror(rc));
  if (TooLarge(ihdr.width, ihdr.height)) return errors::Error::New("image too large");
  return {};
}

LoadResult DecodePng(std::span<const uint8_t> data) {
  SpngCtx ctx;
  struct spng_ihdr ihdr;
  if (auto err = OpenPng(data, ctx, ihdr)) return {std::nullopt, std::move(err)};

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

// What DecodeJpeg allocates for the picture, from its header; none where the
// header is refused (DecodeJpeg then fails before allocating).
std::optional<size_t> JpegDecodedBytes(std::span<const uint8_t> data) {
  if (!HasPrefix(data, kJpegSignature)) return std::nullopt;
  std::unique_ptr<void, TjDestroy> tj(tjInitDecompress());
  if (!tj) return std::nullopt;
  int width = 0, height = 0, subsamp = 0, colorspace = 0;
  if (tjDecompressHeader3(tj.get(), data.data(), static_cast<unsigned long>(data.size()), &width, &height, &subsamp,
                          &colorspace) != 0 ||
      width <= 0 || height <= 0 || TooLarge(static_cast<uint64_t>(width), static_cast<uint64_t>(height))) {
    return std::nullopt;
  }
  return static_cast<size_t>(width) * static_cast<size_t>(height) * 4;
}

size_t ChannelCount(uint8_t color_type) {
  switch (color_type) {
    case SPNG_COLOR_TYPE_TRUECOLOR:
      return 3;
    case SPNG_COLOR_TYPE_GRAYSCALE_ALPHA:
      return 2;
    case SPNG_COLOR_TYPE_TRUECOLOR_ALPHA:
      return 4;
    default:
      return 1;
  }
}

// Adds byte lanes of a and b without carries between them.
template <typename W>
W AddLanes(W a, W b) {
  constexpr W kLow = static_cast<W>(0x7f7f7f7f7f7f7f7fULL), kHigh = static_cast<W>(0x8080808080808080ULL);
  return ((a & kLow) + (b & kLow)) ^ ((a ^ b) & kHigh);
}
// floor((a + b) / 2) in each byte lane.
template <typename W>
W AverageLanes(W a, W b) {
  constexpr W kMask = static_cast<W>(0xfefefefefefefefeULL);
  return (a & b) + (((a ^ b) & kMask) >> 1);
}

// The average filter with one pixel in a word: every byte takes the floor of the
// mean of its left and upper neighbours.
template <typename W>
void UnfilterAverageWords(uint8_t* cur, const uint8_t* prev, size_t n) {
  W left = 0;
  for (size_t i = 0; i < n; i += sizeof(W)) {
    W up, x;
    std::memcpy(&up, prev + i, sizeof(W));
    std::memcpy(&x, cur + i, sizeof(W));
    left = AddLanes(x, AverageLanes(left, up));
    std::memcpy(cur + i, &left, sizeof(W));
  }
}

#if defined(__SSE2__)
// The average filter of 4-byte pixels in vector registers: the rounded-up mean
// less the bit it rounded up by, one dependent step fewer per pixel than in
// general registers.
void UnfilterAverage4(uint8_t* cur, const uint8_t* prev, size_t n) {
  const __m128i one = _mm_set1_epi8(1);
  __m128i left = _mm_setzero_si128();
  for (size_t i = 0; i < n; i += 4) {
    int32_t up_bytes, x_bytes;
    std::memcpy(&up_bytes, prev + i, 4);
    std::memcpy(&x_bytes, cur + i, 4);
    const __m128i up = _mm_cvtsi32_si128(up_bytes);
    const __m128i mean = _mm_sub_epi8(_mm_avg_epu8(left, up), _mm_and_si128(_mm_xor_si128(left, up), one));
    left = _mm_add_epi8(_mm_cvtsi32_si128(x_bytes), mean);
    const int32_t v = _mm_cvtsi128_si32(left);
    std::memcpy(cur + i, &v, 4);
  }
}
#else
void UnfilterAverage4(uint8_t* cur, const uint8_t* prev, size_t n) { UnfilterAverageWords<uint32_t>(cur, prev, n); }
#endif

uint8_t Paeth(int a, int b, int c) {
  const int p = a + b - c;
  const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  if (pa <= pb && pa <= pc) return static_cast<uint8_t>(a);
  return static_cast<uint8_t>(pb <= pc ? b : c);
}

// Reverses a row's filter in place; prev is the unfiltered row above (zero for
// the first), bpp the bytes of one pixel (at least 1).
void Unfilter(uint8_t filter, uint8_t* cur, const uint8_t* prev, size_t n, size_t bpp) {
  switch (filter) {
    case 1:
      for (size_t i = bpp; i < n; ++i) cur[i] = static_cast<uint8_t>(cur[i] + cur[i - bpp]);
      break;
    case 2:
      for (size_t i = 0; i < n; ++i) cur[i] = static_cast<uint8_t>(cur[i] + prev[i]);
      break;
    case 3:
      if (bpp == 4) {
        UnfilterAverage4(cur, prev, n);
      } else if (bpp == 8) {
        UnfilterAverageWords<uint64_t>(cur, prev, n);
      } else {
        for (size_t i = 0; i < bpp && i < n; ++i) cur[i] = static_cast<uint8_t>(cur[i] + (prev[i] >> 1));
        for (size_t i = bpp; i < n; ++i) cur[i] = static_cast<uint8_t>(cur[i] + ((cur[i - bpp] + prev[i]) >> 1));
      }
      break;
    case 4:
      for (size_t i = 0; i < bpp && i < n; ++i) cur[i] = static_cast<uint8_t>(cur[i] + prev[i]);
      for (size_t i = bpp; i < n; ++i) {
        cur[i] = static_cast<uint8_t>(cur[i] + Paeth(cur[i - bpp], prev[i], prev[i - bpp]));
      }
      break;
    default:
      break;
  }
}

// Nearest-neighbour sampling reads a few pixels of a few rows. A non-interlaced PNG
// is decoded row by row in its own sample format (every row must still be inflated
// and unfiltered, as each depends on the one above), and only the pixels sampled
// from the rows sampled are converted to premultiplied RGBA: the same bytes as the
// library's conversion of the whole picture (to 8-bit RGBA up to 8 bits per sample,
// 16-bit RGBA for 16) followed by ConvertToRGBA and Resize. The library reads the
// header and every chunk before the image data, so those errors stay its own.
class PngSampler {
 public:
  PngSampler(const spng_ihdr& ihdr, spng_ctx* ctx) : type_(ihdr.color_type), depth_(ihdr.bit_depth) {
    // Indexes past the palette read as opaque black, as the library reads them.
    for (auto& entry : palette_) {
      entry[0] = entry[1] = entry[2] = 0;
      entry[3] = 255;
    }
    struct spng_plte plte;
    if (spng_get_plte(ctx, &plte) == 0) {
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

  // The premultiplied pixel x of an unfiltered row in the file's own layout
  // (16-bit samples most significant byte first).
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
    const uint8_t* p = row + 2 * static_cast<size_t>(i);
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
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

// Adam7: the first column of each pass and the step between its columns.
constexpr uint32_t kAdam7XStart[7] = {0, 4, 0, 2, 0, 1, 0};
constexpr uint32_t kAdam7XStep[7] = {8, 8, 4, 4, 2, 2, 1};

// The library's own decode, one row at a time into one row's buffer (passes of an
// interlaced picture too, each row with only its pass's pixels in place): the same
// calls, pixels and errors as the whole decode, but never the whole picture in
// memory. With a plan, the pixels it samples are converted as they arrive; without
// one only the errors count.
ScaledResult DecodePngRows(std::span<const uint8_t> data, const resize_image::Plan* plan) {
  SpngCtx ctx;
  struct spng_ihdr ihdr;
  if (auto err = OpenPng(data, ctx, ihdr)) return {std::nullopt, std::move(err)};
  const bool deep = ihdr.bit_depth == 16;
  const int fmt = deep ? SPNG_FMT_RGBA16 : SPNG_FMT_RGBA8;
  const size_t pixel_bytes = deep ? 8 : 4;
  size_t size = 0;
  if (int rc = spng_decoded_image_size(ctx.get(), fmt, &size); rc != 0) return FailScaled(spng_strerror(rc));
  if (int rc = spng_decode_image(ctx.get(), nullptr, 0, fmt, SPNG_DECODE_TRNS | SPNG_DECODE_PROGRESSIVE); rc != 0) {
    return FailScaled(spng_strerror(rc));
  }
  std::vector<uint8_t> row(size / ihdr.height);
  std::optional<raster::RGBA> out;
  if (plan != nullptr) out = raster::RGBA::New({0, 0, plan->width, plan->height});
  for (;;) {
    // The row about to be decoded; none once the last row is done, when the next
    // call (as in the whole decode) only reports the end.
    struct spng_row_info info;
    const bool decodes_row = spng_get_row_info(ctx.get(), &info) == 0;
    const int rc = spng_decode_row(ctx.get(), row.data(), row.size());
    if (rc != 0 && rc != SPNG_EOI) return FailScaled(spng_strerror(rc));
    if (out && decodes_row) {
      const bool interlaced = ihdr.interlace_method != 0 && info.pass < 7;
      const uint32_t x0 = interlaced ? kAdam7XStart[info.pass] : 0;
      const uint32_t step = interlaced ? kAdam7XStep[info.pass] : 1;
      const auto rows = std::equal_range(plan->src_y.begin(), plan->src_y.end(), static_cast<int>(info.row_num));
      for (auto it = rows.first; it != rows.second; ++it) {
        uint8_t* dst = out->pix.data() + static_cast<size_t>(it - plan->src_y.begin()) * static_cast<size_t>(out->stride);
        for (const int sx : plan->src_x) {
          const auto x = static_cast<uint32_t>(sx);
          if (x >= x0 && (x - x0) % step == 0) {
            const uint8_t* src = row.data() + x * pixel_bytes;
            if (deep) {
              premultiply::Pixels16(src, dst, 1);
            } else {
              premultiply::Pixels8(src, dst, 1);
            }
          }
          dst += 4;
        }
      }
    }
    if (rc == SPNG_EOI) break;
  }
  return {std::move(out), {}};
}

// The row-by-row decode of a PNG, or none where the library's rows must be read
// instead (interlaced pictures, sizes Resize declines, image data that this
// decoder does not take as plainly sound).
std::optional<ScaledResult> DecodePngScaled(std::span<const uint8_t> data, int width, int height) {
  SpngCtx ctx;
  struct spng_ihdr ihdr;
  if (auto err = OpenPng(data, ctx, ihdr)) return ScaledResult{std::nullopt, std::move(err)};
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
  // From here the library has checked everything before the image data; the rows
  // are inflated and unfiltered here, one at a time.
  const size_t row_bytes = own_size / ihdr.height;
  const size_t stride = row_bytes + 1;  // the filter byte, then the row
  const size_t bpp = std::max<size_t>(1, (ChannelCount(ihdr.color_type) * ihdr.bit_depth) / 8);
  IdatStream reader;
  if (!reader.Open(data, stride * ihdr.height)) return std::nullopt;
  // Each row is copied out of the inflater's window (whose bytes later
  // back-references read as they were) and unfiltered against the one above.
  std::vector<uint8_t> rows(2 * stride, 0);  // the row above the first is zero
  uint8_t* cur = rows.data() + stride;
  uint8_t* prev = rows.data();
  raster::RGBA out = raster::RGBA::New({0, 0, plan->width, plan->height});
  size_t next_y = 0;  // the next result row to fill; its source rows only grow
  for (uint32_t y = 0; y < ihdr.height; ++y) {
    const uint8_t* in = reader.Next(stride);
    if (in == nullptr || in[0] > 4) return std::nullopt;
    std::memcpy(cur, in, stride);
    Unfilter(cur[0], cur + 1, prev + 1, row_bytes, bpp);
    const int src_y = static_cast<int>(y);
    while (next_y < plan->src_y.size() && plan->src_y[next_y] == src_y) {
      uint8_t* dst = out.pix.data() + next_y * static_cast<size_t>(out.stride);
      if (next_y > 0 && plan->src_y[next_y - 1] == src_y) {
        std::memcpy(dst, dst - out.stride, static_cast<size_t>(out.stride));
      } else {
        for (const int sx : plan->src_x) {
          sampler.Pixel(cur + 1, sx, dst);
          dst += 4;
        }
      }
      ++next_y;
    }
    std::swap(cur, prev);
  }
  // Anything but a stream that ends exactly with the last row is left to the
  // library, which then gives its own answer.
  if (!reader.AtEnd()) return std::nullopt;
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

ScaledResult DecodeScaled(std::span<const uint8_t> data, int width, int height, worker_pool::Budget* memory) {
  try {
    if (HasPrefix(data, kPngSignature)) {
      if (width > 0 || height > 0) {
        if (std::optional<ScaledResult> r = DecodePngScaled(data, width, height)) return std::move(*r);
      }
      // Only the header's size counts for the plan; a size the header refuses
      // gives the header's error below.
      std::optional<resize_image::Plan> plan;
      SpngCtx header_ctx;
      if (spng_ihdr ihdr; !OpenPng(data, header_ctx, ihdr)) {
        plan = resize_image::PlanResize(static_cast<int>(ihdr.width), static_cast<int>(ihdr.height), width, height);
      }
      return DecodePngRows(data, plan ? &*plan : nullptr);
    }
    // The whole decode's bytes, held until the picture is scaled and gone.
    worker_pool::Budget::Lease lease;
    if (memory != nullptr) {
      if (const std::optional<size_t> bytes = JpegDecodedBytes(data)) lease = memory->Take(*bytes);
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

ScaledResult LoadScaled(const std::string& filePath, int width, int height, worker_pool::Budget* memory) {
  std::vector<uint8_t> data;
  if (auto err = ReadPictureFile(filePath, data)) return {std::nullopt, std::move(err)};
  return DecodeScaled(data, width, height, memory);
}

}  // namespace render_image
