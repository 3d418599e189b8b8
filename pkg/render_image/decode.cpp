// Reading and decoding picture files: PNG with libspng, JPEG with TurboJPEG.
#include <fcntl.h>
#include <spng.h>
#include <sys/stat.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>

#include "pkg/render_image/render_image.h"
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

LoadResult LoadImage(const std::string& filePath) {
  std::vector<uint8_t> data;
  if (auto err = ReadPictureFile(filePath, data)) return {std::nullopt, std::move(err)};
  return DecodeImage(data);
}

}  // namespace render_image
