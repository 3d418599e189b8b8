/*
 * Builds pictures in memory as byte vectors: PNGs through libspng, JPEGs through TurboJPEG, and
 * all-zero PNGs assembled by hand with zlib. The pixel generator is deterministic and feeds the
 * avatar picture, which passes through the RGBA wrapper into the general PNG encoder. The
 * hand-built path never holds its raw pixels, so its dimensions can be very large while memory
 * follows the compressed size. Encoders report failure as an empty vector, so callers must check
 * for that before using the bytes.
 */
#include "pkg/render_image/test_pictures.h"

#include <spng.h>
#include <turbojpeg.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>

namespace test_pictures {

std::vector<uint8_t> EncodePng(const Png& png) {
  std::unique_ptr<spng_ctx, void (*)(spng_ctx*)> ctx(spng_ctx_new(SPNG_CTX_ENCODER), spng_ctx_free);
  if (!ctx) return {};
  spng_set_option(ctx.get(), SPNG_ENCODE_TO_BUFFER, 1);
  struct spng_ihdr ihdr = {};
  ihdr.width = png.width;
  ihdr.height = png.height;
  ihdr.bit_depth = png.bit_depth;
  ihdr.color_type = png.color_type;
  ihdr.interlace_method = png.interlaced ? SPNG_INTERLACE_ADAM7 : SPNG_INTERLACE_NONE;
  if (spng_set_ihdr(ctx.get(), &ihdr) != 0) return {};
  if (!png.palette.empty()) {
    struct spng_plte plte = {};
    plte.n_entries = static_cast<uint32_t>(png.palette.size() / 3);
    for (uint32_t i = 0; i < plte.n_entries; ++i) {
      plte.entries[i].red = png.palette[i * 3];
      plte.entries[i].green = png.palette[i * 3 + 1];
      plte.entries[i].blue = png.palette[i * 3 + 2];
    }
    if (spng_set_plte(ctx.get(), &plte) != 0) return {};
  }
  // A colour key alone also needs this chunk; the alpha count is then zero and only the grey or
  // RGB fields carry meaning.
  if (!png.palette_alpha.empty() || png.has_trns_colour) {
    struct spng_trns trns = {};
    trns.n_type3_entries = static_cast<uint32_t>(png.palette_alpha.size());
    for (size_t i = 0; i < png.palette_alpha.size(); ++i) trns.type3_alpha[i] = png.palette_alpha[i];
    trns.gray = png.trns_grey;
    trns.red = png.trns_red;
    trns.green = png.trns_green;
    trns.blue = png.trns_blue;
    if (spng_set_trns(ctx.get(), &trns) != 0) return {};
  }
  // SPNG_FMT_PNG means the samples are already laid out as the header describes, so their size
  // must match its dimensions, depth and colour type. Finalizing also writes the end chunk.
  if (spng_encode_image(ctx.get(), png.samples.data(), png.samples.size(), SPNG_FMT_PNG,
                        SPNG_ENCODE_FINALIZE) != 0) {
    return {};
  }
  size_t len = 0;
  int error = 0;
  // The buffer now belongs to this function and comes from malloc, hence the copy and std::free.
  void* buf = spng_get_png_buffer(ctx.get(), &len, &error);
  if (buf == nullptr || error != 0) return {};
  std::vector<uint8_t> out(static_cast<uint8_t*>(buf), static_cast<uint8_t*>(buf) + len);
  std::free(buf);
  return out;
}

// Sets only the size and samples; depth, colour type and interlacing stay at the defaults of Png,
// which must therefore describe four-byte RGBA pixels.
std::vector<uint8_t> EncodeRgbaPng(uint32_t width, uint32_t height, const std::vector<uint8_t>& rgba) {
  Png png;
  png.width = width;
  png.height = height;
  png.samples = rgba;
  return EncodePng(png);
}

std::vector<uint8_t> AvatarPng(int n) {
  const auto rgb = GradientRgb(n, n, static_cast<uint32_t>(n));
  std::vector<uint8_t> rgba(static_cast<size_t>(n) * n * 4);
  const double r = n / 2.0;
  for (int y = 0; y < n; ++y) {
    for (int x = 0; x < n; ++x) {
      const size_t i = static_cast<size_t>(y) * n + x;
      const double d = std::hypot(x + 0.5 - r, y + 0.5 - r);
      // Distance is measured from the pixel centre, and alpha falls from 1 to 0 over the last half
      // pixel inside the radius, smoothing the edge. With n = 4, pixel (1, 0) lies 1.58 from the
      // centre, giving 0.838 and a stored alpha of 214; the corner at 2.12 clamps to 0.
      const double a = std::clamp((r - d) * 2.0, 0.0, 1.0);
      rgba[i * 4] = rgb[i * 3];
      rgba[i * 4 + 1] = rgb[i * 3 + 1];
      rgba[i * 4 + 2] = rgb[i * 3 + 2];
      rgba[i * 4 + 3] = static_cast<uint8_t>(std::lround(a * 255));
    }
  }
  return EncodeRgbaPng(static_cast<uint32_t>(n), static_cast<uint32_t>(n), rgba);
}

std::vector<uint8_t> EncodeJpeg(int width, int height, const std::vector<uint8_t>& rgb, int subsamp,
                                int quality) {
  std::unique_ptr<void, int (*)(tjhandle)> tj(tjInitCompress(), tjDestroy);
  if (!tj) return {};
  unsigned char* buf = nullptr;
  unsigned long len = 0;
  // Pitch 0 means tightly packed rows. The null buffer makes TurboJPEG allocate the output, so it
  // must be released with tjFree, on failure too.
  if (tjCompress2(tj.get(), rgb.data(), width, 0, height, TJPF_RGB, &buf, &len, subsamp, quality,
                  0) != 0) {
    tjFree(buf);
    return {};
  }
  std::vector<uint8_t> out(buf, buf + len);
  tjFree(buf);
  return out;
}

// Red rises with x, green with y and blue along the diagonal, with one shared noise value per
// pixel. Equal sizes and seeds give identical bytes.
std::vector<uint8_t> GradientRgb(int width, int height, uint32_t seed) {
  std::vector<uint8_t> rgb(static_cast<size_t>(width) * static_cast<size_t>(height) * 3);
  uint32_t state = seed * 2654435761u + 1;
  size_t i = 0;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      state = state * 1664525u + 1013904223u;
      // Takes the top byte because the low bits of such a generator repeat quickly; the result
      // spans -8 to 7, so the sum below needs clamping.
      const int noise = static_cast<int>((state >> 24) & 15) - 8;
      // The width and height checks avoid dividing by zero for one-pixel sides.
      const int base[3] = {255 * x / (width > 1 ? width - 1 : 1), 255 * y / (height > 1 ? height - 1 : 1),
                           255 * (x + y) / (width + height)};
      for (int c = 0; c < 3; ++c) {
        const int v = base[c] + noise;
        rgb[i++] = static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
      }
    }
  }
  return rgb;
}

namespace {

uint32_t Crc32(const uint8_t* p, size_t n, uint32_t crc = 0) {
  crc = ~crc;
  for (size_t i = 0; i < n; ++i) {
    crc ^= p[i];
    // Subtracting the low bit from zero gives a mask of all ones or all zeros, applying the
    // polynomial without a branch.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1)));
  }
  return ~crc;
}

void PutBigEndian(std::vector<uint8_t>& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

}  // namespace

std::vector<uint8_t> PngChunk(const char type[4], const std::vector<uint8_t>& data) {
  std::vector<uint8_t> out;
  PutBigEndian(out, static_cast<uint32_t>(data.size()));
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), data.begin(), data.end());
  // The checksum covers type and data but not the length field, so it starts four bytes in.
  PutBigEndian(out, Crc32(out.data() + 4, data.size() + 4));
  return out;
}

std::vector<uint8_t> ZeroPng(uint32_t width, uint32_t height, uint8_t color_type, uint8_t bit_depth, bool interlaced) {
  // Indexed by colour type; a zero marks the undefined types 1 and 5.
  static constexpr uint8_t kChannels[7] = {1, 0, 3, 1, 2, 0, 4};
  if (color_type > 6 || kChannels[color_type] == 0) return {};
  const uint64_t bits_per_pixel = uint64_t{kChannels[color_type]} * bit_depth;
  // Every scanline is a filter byte (0) and its samples, all zero: the stream is as
  // many zero bytes as the scanlines of every pass hold.
  struct Pass {
    uint32_t x0, y0, dx, dy;
  };
  static constexpr Pass kAdam7[7] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                     {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
  static constexpr Pass kWhole[1] = {{0, 0, 1, 1}};
  uint64_t raw = 0;
  for (const Pass& p : interlaced ? std::span<const Pass>(kAdam7) : std::span<const Pass>(kWhole)) {
    // Rounds up the pixels a pass takes from a row: for x0 = 4 and dx = 8, width 5 gives 1 and
    // width 4 gives 0. A pass without columns has no filter bytes either, so it adds nothing
    // below.
    const uint64_t cols = width > p.x0 ? (width - p.x0 + p.dx - 1) / p.dx : 0;
    const uint64_t rows = height > p.y0 ? (height - p.y0 + p.dy - 1) / p.dy : 0;
    if (cols > 0) raw += rows * (1 + (cols * bits_per_pixel + 7) / 8);
  }
  std::vector<uint8_t> idat;
  z_stream zs{};
  if (deflateInit(&zs, Z_BEST_COMPRESSION) != Z_OK) return {};
  const std::vector<uint8_t> zeros(1 << 20, 0);
  uint8_t out[1 << 16];
  int rc = Z_OK;
  // Feeds the zeros in pieces of at most 1 MiB from one reused block. Once raw reaches 0 the flush
  // mode becomes Z_FINISH, and the inner loop drains output until a call leaves room in the
  // buffer.
  while (rc != Z_STREAM_END) {
    const uint64_t n = std::min<uint64_t>(raw, zeros.size());
    zs.next_in = const_cast<Bytef*>(zeros.data());
    zs.avail_in = static_cast<uInt>(n);
    raw -= n;
    do {
      zs.next_out = out;
      zs.avail_out = sizeof out;
      rc = deflate(&zs, raw == 0 ? Z_FINISH : Z_NO_FLUSH);
      idat.insert(idat.end(), out, out + (sizeof out - zs.avail_out));
    } while (zs.avail_out == 0);
  }
  deflateEnd(&zs);

  std::vector<uint8_t> file = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  std::vector<uint8_t> ihdr;
  PutBigEndian(ihdr, width);
  PutBigEndian(ihdr, height);
  ihdr.insert(ihdr.end(), {bit_depth, color_type, 0, 0, static_cast<uint8_t>(interlaced ? 1 : 0)});
  auto append = [&file](const std::vector<uint8_t>& chunk) { file.insert(file.end(), chunk.begin(), chunk.end()); };
  append(PngChunk("IHDR", ihdr));
  // Indexed images require a palette before the data; one black entry suffices as every index is
  // 0.
  if (color_type == kPalette) append(PngChunk("PLTE", {0, 0, 0}));
  // Decoders join consecutive IDAT chunks into one stream, so cutting it every 64 KiB is harmless.
  for (size_t pos = 0; pos < idat.size(); pos += 1 << 16) {
    const size_t n = std::min<size_t>(1 << 16, idat.size() - pos);
    append(PngChunk("IDAT", std::vector<uint8_t>(idat.begin() + static_cast<ptrdiff_t>(pos),
                                                 idat.begin() + static_cast<ptrdiff_t>(pos + n))));
  }
  append(PngChunk("IEND", {}));
  return file;
}

bool WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  // Closes first so the handle is released even after a short write; fclose can also report a
  // failed flush. A partial file stays on disk.
  return std::fclose(f) == 0 && ok;
}

}  // namespace test_pictures
