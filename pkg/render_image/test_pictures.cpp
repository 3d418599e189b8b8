#include "pkg/render_image/test_pictures.h"

#include <spng.h>
#include <turbojpeg.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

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
  if (spng_encode_image(ctx.get(), png.samples.data(), png.samples.size(), SPNG_FMT_PNG,
                        SPNG_ENCODE_FINALIZE) != 0) {
    return {};
  }
  size_t len = 0;
  int error = 0;
  void* buf = spng_get_png_buffer(ctx.get(), &len, &error);
  if (buf == nullptr || error != 0) return {};
  std::vector<uint8_t> out(static_cast<uint8_t*>(buf), static_cast<uint8_t*>(buf) + len);
  std::free(buf);
  return out;
}

std::vector<uint8_t> EncodeRgbaPng(uint32_t width, uint32_t height, const std::vector<uint8_t>& rgba) {
  Png png;
  png.width = width;
  png.height = height;
  png.samples = rgba;
  return EncodePng(png);
}

std::vector<uint8_t> EncodeJpeg(int width, int height, const std::vector<uint8_t>& rgb, int subsamp,
                                int quality) {
  std::unique_ptr<void, int (*)(tjhandle)> tj(tjInitCompress(), tjDestroy);
  if (!tj) return {};
  unsigned char* buf = nullptr;
  unsigned long len = 0;
  if (tjCompress2(tj.get(), rgb.data(), width, 0, height, TJPF_RGB, &buf, &len, subsamp, quality,
                  0) != 0) {
    tjFree(buf);
    return {};
  }
  std::vector<uint8_t> out(buf, buf + len);
  tjFree(buf);
  return out;
}

std::vector<uint8_t> GradientRgb(int width, int height, uint32_t seed) {
  std::vector<uint8_t> rgb(static_cast<size_t>(width) * static_cast<size_t>(height) * 3);
  uint32_t state = seed * 2654435761u + 1;
  size_t i = 0;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      state = state * 1664525u + 1013904223u;
      const int noise = static_cast<int>((state >> 24) & 15) - 8;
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
  PutBigEndian(out, Crc32(out.data() + 4, data.size() + 4));
  return out;
}

bool WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return std::fclose(f) == 0 && ok;
}

}  // namespace test_pictures
