/*
 * Checks the drawing of pictures by comparing whole outputs with expected ones. The fixture makes
 * a temporary directory, writes picture files into it and captures what a draw sends by pointing
 * the output descriptor at a memory file, so terminal bytes can be compared exactly. Conversion
 * and decoding are checked beneath that, with pixel values worked out by hand or by reference
 * formulas. The row-by-row decode is held against the whole decode through two helpers that turn a
 * result into one comparable string. Later tests repeat the same draws with a cache, with a worker
 * pool and with sixel encoding, where the plain serial draw serves as the reference.
 */
#include "pkg/render_image/render_image.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>

#include "pkg/base64/base64.h"
#include "pkg/render_image/test_pictures.h"
#include "pkg/resize_image/resize_image.h"
#include "pkg/sixel/sixel.h"
#include "pkg/sys/sys.h"

namespace {

namespace tp = test_pictures;

// A directory of pictures for one test, removed afterwards.
class RenderImageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X's in place, so the template must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/render_image_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  // remove_all deletes symbolic links themselves and not what they point to, so the links to
  // /dev/zero and /dev/null that one test makes leave the devices alone.
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Returns the full path for use in a request. Writing a name again replaces the content under
  // the same path, which the tests for oversized headers, damaged files and the cache rely on. The
  // check is an EXPECT because ASSERT cannot be used in a function that returns a value.
  std::string Write(const std::string& name, const std::vector<uint8_t>& bytes) {
    const std::string path = dir_ + "/" + name;
    EXPECT_TRUE(tp::WriteFile(path, bytes)) << path;
    return path;
  }

  // Everything RenderImage writes for these arguments.
  static std::string Render(const std::string& path, int row, int col, int w, int h,
                            bool units = false, cell_size::Probe probe = nullptr) {
    // A memory file takes the place of the terminal: it never fills up like a pipe and can be read
    // back at leisure.
    const int fd = memfd_create("render_image_test", 0);
    EXPECT_GE(fd, 0);
    render_image::Options options;
    options.fd = fd;
    // Without a probe of the test's own the default in Options stays, which asks the real
    // terminal. That matters only for requests in cells.
    if (probe) options.probe = std::move(probe);
    render_image::RenderImage(path, row, col, w, h, units, options);
    // The writes moved the file offset, so its position is the number of bytes written. pread then
    // reads from offset 0 without moving it. When nothing was drawn both sizes are 0 and the
    // result is an empty string.
    std::string out(static_cast<size_t>(lseek(fd, 0, SEEK_CUR)), '\0');
    EXPECT_EQ(pread(fd, out.data(), out.size(), 0), static_cast<ssize_t>(out.size()));
    close(fd);
    return out;
  }

  // Everything one RenderImages call writes.
  static std::string RenderAll(const std::vector<render_image::Request>& requests,
                               picture_cache::Cache* cache, cell_size::Probe probe = nullptr) {
    // Captured as in Render, but for a list of requests and with an optional cache. No pool is
    // set, so pictures that are not cached are made on the calling thread.
    const int fd = memfd_create("render_image_test", 0);
    EXPECT_GE(fd, 0);
    render_image::Options options;
    options.fd = fd;
    options.cache = cache;
    if (probe) options.probe = std::move(probe);
    render_image::RenderImages(requests, options);
    std::string out(static_cast<size_t>(lseek(fd, 0, SEEK_CUR)), '\0');
    EXPECT_EQ(pread(fd, out.data(), out.size(), 0), static_cast<ssize_t>(out.size()));
    close(fd);
    return out;
  }

  // The test's own directory, without a trailing slash. It is also used directly as a path that is
  // not a regular file.
  std::string dir_;
};

// Opaque pixels that differ from one another.
std::vector<uint8_t> Opaque(int w, int h) {
  std::vector<uint8_t> px(static_cast<size_t>(w) * h * 4);
  // i counts bytes, four to a pixel: green is the pixel's index modulo 256 and blue goes up by one
  // every 128 pixels, so pixels 0 and 256 share red and green but have blue 0 and 2. Alpha 255
  // means premultiplying changes nothing, and a test may compare these bytes directly with what
  // was sent.
  for (size_t i = 0; i < px.size(); i += 4) {
    px[i] = static_cast<uint8_t>(i * 7);
    px[i + 1] = static_cast<uint8_t>(i / 4);
    px[i + 2] = static_cast<uint8_t>(i >> 9);
    px[i + 3] = 255;
  }
  return px;
}

// The output up to the end of the first command's control part.
std::string Head(const std::string& out) { return out.substr(0, out.find(';', out.find("\x1b_G")) + 1); }

TEST_F(RenderImageTest, ByteStream) {
  const auto px30 = Opaque(30, 30);
  const auto px32 = Opaque(32, 24);
  const std::string enc30 = base64::Encode(px30);
  const std::string enc32 = base64::Encode(px32);
  // Confirms that the sizes sit where the chunking matters: 30 x 30 x 4 = 3600 bytes give 4800
  // characters, one full chunk and 704 more, while 32 x 24 x 4 = 3072 bytes give exactly 4096.
  ASSERT_EQ(enc30.size(), 4800u);
  ASSERT_EQ(enc32.size(), 4096u);
  const std::string p30 = Write("a30.png", tp::EncodeRgbaPng(30, 30, px30));
  const std::string p32 = Write("a32.png", tp::EncodeRgbaPng(32, 24, px32));
  const std::string red = Write("red.png", tp::EncodeRgbaPng(1, 1, {255, 0, 0, 255}));
  // Red 255 at alpha 128 becomes 255 * 128 * 257 / 255 = 32896, and shifted right by 8 that is
  // 128. The bytes sent are therefore 80 00 00 80, or gAAAgA== in base64.
  const std::string half = Write("half.png", tp::EncodeRgbaPng(1, 1, {255, 0, 0, 128}));
  // At width 1 the height that keeps 300:10 is a thirtieth of a pixel and becomes 0. The base64
  // text is then empty, the chunk loop does not run, and only the cursor sequences are left.
  const std::string wide = Write("wide.png", tp::EncodeRgbaPng(300, 10, Opaque(300, 10)));
  // The content starts with a GIF signature under a .png name, so the expected error shows that
  // the name plays no part in recognising the format.
  const std::string gif = Write("avatar.png", {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0, 0, 0, ';'});
  const std::string empty = Write("empty.png", {});

  // want is the complete output, cursor sequences included. In the last case the literal is broken
  // after \x9b because a hex escape takes in all hex digits that follow, and the 2 would otherwise
  // become part of it.
  struct Case {
    const char* name;
    std::string path;
    int row, col, w, h;
    std::string want;
  } cases[] = {
      {"two chunks of 4096 and 704", p30, 3, 2, 30, 30,
       "\x1b[s\x1b[3;2H\x1b_Gq=2,a=T,f=32,s=30,v=30,m=1;" + enc30.substr(0, 4096) + "\x1b\\" +
           "\x1b_G;" + enc30.substr(4096) + "\x1b\\\x1b[u"},
      {"exactly one chunk, no comma before ;", p32, 3, 2, 32, 24,
       "\x1b[s\x1b[3;2H\x1b_Gq=2,a=T,f=32,s=32,v=24;" + enc32 + "\x1b\\\x1b[u"},
      {"one red pixel", red, 7, 23, 1, 1, "\x1b[s\x1b[7;23H\x1b_Gq=2,a=T,f=32,s=1,v=1;/wAA/w==\x1b\\\x1b[u"},
      {"premultiplied on the wire", half, 1, 1, 1, 0,
       "\x1b[s\x1b[1;1H\x1b_Gq=2,a=T,f=32,s=1,v=1;gAAAgA==\x1b\\\x1b[u"},
      {"1 x 0: save, move and restore only", wide, 3, 2, 1, 0, "\x1b[s\x1b[3;2H\x1b[u"},
      {"both sizes 0", p30, 3, 2, 0, 0, ""},
      {"both sizes negative", p30, 3, 2, -1, -30, ""},
      {"missing file", dir_ + "/missing.png", 3, 2, 30, 30,
       "Error loading image: open " + dir_ + "/missing.png: no such file or directory\n"},
      {"a GIF named .png", gif, 3, 2, 30, 30, "Error loading image: image: unknown format\n"},
      {"an empty file", empty, 3, 2, 30, 30, "Error loading image: image: unknown format\n"},
      {"a directory", dir_, 3, 2, 30, 30, "Error loading image: open " + dir_ + ": not a regular file\n"},
      {"control characters in the path are escaped", dir_ + "/\x1b[?1049l\x1b]52;c;eA==\x07\x9b" "2J/icon.png", 3, 2,
       30, 30,
       "Error loading image: open " + dir_ + "/\\x1b[?1049l\\x1b]52;c;eA==\\x07\\x9b2J/icon.png: no such file or directory\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Render(c.path, c.row, c.col, c.w, c.h), c.want) << c.name;
  }
}

TEST_F(RenderImageTest, PngNamedJpegIsDrawnAsJpeg) {
  // A flat grey JPEG decodes exactly: every block is its DC term alone.
  const std::vector<uint8_t> grey(16 * 8 * 3, 90);
  // The .png name is deliberate: the bytes must decide which decoder runs.
  const std::string path = Write("photo.png", tp::EncodeJpeg(16, 8, grey, TJSAMP_420, 100));
  std::vector<uint8_t> want;
  // 16 x 8 scaled to width 8 gives height 4, hence 32 pixels. A single flat colour keeps the
  // expected bytes independent of which source pixels the scaling samples.
  for (int i = 0; i < 8 * 4; ++i) want.insert(want.end(), {90, 90, 90, 255});
  EXPECT_EQ(Render(path, 3, 2, 8, 0),
            "\x1b[s\x1b[3;2H\x1b_Gq=2,a=T,f=32,s=8,v=4;" + base64::Encode(want) + "\x1b\\\x1b[u");
}

TEST_F(RenderImageTest, SizesInCellsGoThroughTheProbe) {
  const std::string path = Write("a.png", tp::EncodeRgbaPng(64, 48, Opaque(64, 48)));
  int calls = 0;
  // The counter is captured by reference, so it still counts when the probe is copied or moved
  // into the options.
  auto answering = [&calls] {
    ++calls;
    return cell_size::CellSize{10, 20, {}};
  };
  // Reports an error with a zero cell size, which must lead to the default cell width and not to
  // an empty picture.
  auto failing = [&calls] {
    ++calls;
    return cell_size::CellSize{0, 0, errors::Error::New("inappropriate ioctl for device")};
  };
  // 3 cells of 10 pixels: 30 x 22.
  EXPECT_EQ(Head(Render(path, 3, 2, 3, 0, true, answering)),
            "\x1b[s\x1b[3;2H\x1b_Gq=2,a=T,f=32,s=30,v=22;");
  // One call for the width and one for the height, even though the height was given as 0.
  EXPECT_EQ(calls, 2);
  // 3 cells of 8 pixels by default: 24 x 18.
  EXPECT_EQ(Head(Render(path, 3, 2, 3, 0, true, failing)),
            "\x1b[s\x1b[3;2H\x1b_Gq=2,a=T,f=32,s=24,v=18;");
  // The failing probe has counted too, so the counter starts again before the cases in which no
  // call is expected.
  calls = 0;
  // With both sizes 0 there is nothing to convert from cells, so the terminal is not asked and
  // nothing is written.
  EXPECT_EQ(Render(path, 3, 2, 0, 0, true, answering), "");
  EXPECT_EQ(calls, 0);
  // Pixels requested: the probe is not asked.
  EXPECT_EQ(Head(Render(path, 3, 2, 3, 0, false, answering)),
            "\x1b[s\x1b[3;2H\x1b_Gq=2,a=T,f=32,s=3,v=2;");
  EXPECT_EQ(calls, 0);
}

// The start of a PNG whose IHDR claims width x height; no image data follows.
std::vector<uint8_t> PngHeader(uint32_t width, uint32_t height) {
  std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  // IHDR holds width and height as big-endian 32-bit numbers, then bit depth 8, colour type 6
  // (RGBA) and zeros for compression, filter and interlace: 13 bytes in all.
  const std::vector<uint8_t> ihdr = {
      static_cast<uint8_t>(width >> 24),  static_cast<uint8_t>(width >> 16),
      static_cast<uint8_t>(width >> 8),   static_cast<uint8_t>(width),
      static_cast<uint8_t>(height >> 24), static_cast<uint8_t>(height >> 16),
      static_cast<uint8_t>(height >> 8),  static_cast<uint8_t>(height),
      8, 6, 0, 0, 0};
  const auto chunk = tp::PngChunk("IHDR", ihdr);
  png.insert(png.end(), chunk.begin(), chunk.end());
  return png;
}

// A small JPEG whose frame header is patched to claim width x height.
std::vector<uint8_t> JpegClaiming(uint16_t width, uint16_t height) {
  auto jpeg = tp::EncodeJpeg(8, 8, std::vector<uint8_t>(8 * 8 * 3, 50), TJSAMP_444, 90);
  // The bound keeps i + 8, the last byte patched, inside the file.
  for (size_t i = 0; i + 9 < jpeg.size(); ++i) {
    // FF C0 starts a baseline frame header. Two length bytes and one precision byte follow, so the
    // height is at offset 5 and the width at offset 7, both big-endian. A width of 20000 is
    // written as 4E 20. Only the first such header is changed.
    if (jpeg[i] == 0xff && jpeg[i + 1] == 0xc0) {
      jpeg[i + 5] = static_cast<uint8_t>(height >> 8);
      jpeg[i + 6] = static_cast<uint8_t>(height);
      jpeg[i + 7] = static_cast<uint8_t>(width >> 8);
      jpeg[i + 8] = static_cast<uint8_t>(width);
      return jpeg;
    }
  }
  // The unpatched picture is still returned, because a function with a return value cannot stop
  // the test by itself.
  ADD_FAILURE() << "no SOF0 marker";
  return jpeg;
}

TEST_F(RenderImageTest, HeadersClaimingTooManyPixelsAreRefused) {
  // The cases sit on either side of the limits: 16385 is one more than a side may have, 9000 x
  // 9000 = 81,000,000 pixels is too many although both sides are allowed, and 8000 x 8000 is
  // exactly the permitted 64,000,000. A width of 0x80000000 is beyond what PNG itself allows, so a
  // different error is expected there.
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    bool too_large;
  } cases[] = {
      {"PNG too wide", PngHeader(16385, 1), true},
      {"PNG too high", PngHeader(1, 16385), true},
      {"PNG too many pixels", PngHeader(9000, 9000), true},
      {"PNG at the limit", PngHeader(8000, 8000), false},  // refused later: no data
      {"PNG wider than the format", PngHeader(0x80000000u, 1), false},
      {"JPEG too wide", JpegClaiming(20000, 8), true},
      {"JPEG too many pixels", JpegClaiming(16000, 16000), true},
  };
  for (const auto& c : cases) {
    // The cases share the name big, so each file replaces the one before.
    const std::string out = Render(Write("big", c.bytes), 3, 2, 30, 30);
    if (c.too_large) {
      EXPECT_EQ(out, "Error loading image: image too large\n") << c.name;
    } else {
      // These must fail as well, but for another reason than the size limit. Otherwise a limit
      // that is one too low would go unnoticed.
      EXPECT_TRUE(out.starts_with("Error loading image: ")) << c.name << ": " << out;
      EXPECT_NE(out, "Error loading image: image too large\n") << c.name;
    }
  }
}

// Anything but a regular file is refused at once, after following links: a FIFO
// does not block in open(2), /dev/zero is not read without end.
TEST_F(RenderImageTest, NonRegularFilesAreRefused) {
  // make creates the entry at the path it is given. It returns void, which lets the functions use
  // ASSERT inside.
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> make;
  };
  const Case cases[] = {
      {"FIFO", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0644), 0); }},
      {"link to a FIFO",
       [](const std::string& p) {
         // The FIFO gets a name of its own, and the path under test is only the link to it.
         ASSERT_EQ(mkfifo((p + ".fifo").c_str(), 0644), 0);
         std::filesystem::create_symlink(p + ".fifo", p);
       }},
      {"link to /dev/zero", [](const std::string& p) { std::filesystem::create_symlink("/dev/zero", p); }},
      {"link to /dev/null", [](const std::string& p) { std::filesystem::create_symlink("/dev/null", p); }},
      {"directory", [](const std::string& p) { std::filesystem::create_directory(p); }},
      {"socket",
       [](const std::string& p) {
         // Binding creates the socket's entry in the file system, and the entry stays after the
         // descriptor is closed.
         const int sock = socket(AF_UNIX, SOCK_STREAM, 0);
         ASSERT_GE(sock, 0);
         sockaddr_un addr{};
         addr.sun_family = AF_UNIX;
         // sun_path is a short fixed array. The strict comparison leaves room for the terminating
         // zero that the copy below includes.
         ASSERT_LT(p.size(), sizeof addr.sun_path);
         std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
         ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
         close(sock);
       }},
  };
  int k = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The names are numbered because mkfifo, bind and create_symlink fail when the path already
    // exists.
    const std::string path = dir_ + "/icon" + std::to_string(k++) + ".png";
    c.make(path);
    // A failed ASSERT inside make leaves only that function, so the test has to look for it here
    // before going on with a path that may not exist.
    if (HasFatalFailure()) return;
    EXPECT_EQ(Render(path, 3, 2, 30, 30), "Error loading image: open " + path + ": not a regular file\n");
  }
  // A link to a picture is followed.
  const std::string red = Write("red.png", tp::EncodeRgbaPng(1, 1, {255, 0, 0, 255}));
  // The counterpart to the refusals: the type that counts is that of the link's target, so a link
  // to a regular file is drawn.
  std::filesystem::create_symlink(red, dir_ + "/linked.png");
  EXPECT_EQ(Render(dir_ + "/linked.png", 7, 23, 1, 1),
            "\x1b[s\x1b[7;23H\x1b_Gq=2,a=T,f=32,s=1,v=1;/wAA/w==\x1b\\\x1b[u");
}

TEST_F(RenderImageTest, FilesOverOneGibibyteAreRefused) {
  // A sparse file: a PNG start followed by a hole.
  const std::string path = Write("huge.png", tp::EncodeRgbaPng(1, 1, {1, 2, 3, 4}));
  // One byte more than 2^30. The start is a complete 1 x 1 picture, so only the file's size can
  // explain the error, and the hole takes up no real disk space.
  ASSERT_EQ(truncate(path.c_str(), (off_t{1} << 30) + 1), 0);
  EXPECT_EQ(Render(path, 3, 2, 30, 30), "Error loading image: image too large\n");
}

TEST_F(RenderImageTest, DamagedFilesGiveTheDecodersErrors) {
  const auto png = tp::EncodeRgbaPng(16, 16, Opaque(16, 16));
  auto bad_crc = png;
  // After 8 signature bytes, 4 of length, 4 of type and 13 of data, IHDR's checksum occupies
  // offsets 29 to 32. Offset 30 is its second byte.
  bad_crc[30] ^= 0xff;  // inside IHDR
  auto bad_data = png;
  // IEND takes the last 12 bytes of the file and the checksum before it another 4, so this byte is
  // among the last four data bytes of the chunk ahead of IEND.
  bad_data[bad_data.size() - 20] ^= 0x55;  // inside the compressed image data
  const std::vector<uint8_t> truncated(png.begin(), png.begin() + static_cast<long>(png.size() / 2));
  const std::vector<uint8_t> jpeg_start = {0xff, 0xd8, 0xff, 0xe0, 0, 0x10};
  const auto jpeg = tp::EncodeJpeg(32, 32, tp::GradientRgb(32, 32, 9), TJSAMP_420, 90);
  const std::vector<uint8_t> jpeg_truncated(jpeg.begin(), jpeg.end() - 100);
  for (const auto& bytes : {bad_crc, bad_data, truncated, jpeg_start, jpeg_truncated}) {
    const std::string out = Render(Write("bad.png", bytes), 3, 2, 30, 30);
    EXPECT_TRUE(out.starts_with("Error loading image: ")) << out;
    EXPECT_TRUE(out.ends_with("\n")) << out;
    // Without an escape character in the output, neither a cursor move nor the start of a picture
    // was sent before the error.
    EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;
    // sizeof also counts the literal's terminating zero, which makes it 23. The line must be
    // longer than that, so the error text itself has at least two characters.
    EXPECT_GT(out.size(), sizeof "Error loading image: \n") << out;
  }
}

TEST(DecodeImage, EveryTruncationAndBitFlipIsSafe) {
  const auto png = tp::EncodeRgbaPng(12, 9, Opaque(12, 9));
  const auto jpeg = tp::EncodeJpeg(12, 9, tp::GradientRgb(12, 9, 1), TJSAMP_420, 80);
  for (const auto* file : {&png, &jpeg}) {
    // n runs from the empty file up to and including the complete one.
    for (size_t n = 0; n <= file->size(); ++n) {
      auto [img, err] = render_image::DecodeImage(std::span(file->data(), n));
      // Exactly one of image and error must be set, whatever the input was.
      ASSERT_NE(img.has_value(), static_cast<bool>(err)) << n;
      if (img) {
        raster::RGBA rgba = render_image::ConvertToRGBA(*img);
        // The size comes from the header, so a shortened file that still decodes must report the
        // full 12 x 9.
        EXPECT_EQ(rgba.bounds, (raster::Rect{0, 0, 12, 9}));
      }
    }
    for (size_t i = 0; i < file->size(); ++i) {
      auto flipped = *file;
      // One bit is flipped in each byte, and its position moves along with the offset: bit 0 in
      // byte 0, bit 1 in byte 9.
      flipped[i] ^= static_cast<uint8_t>(1u << (i % 8));
      auto [img, err] = render_image::DecodeImage(flipped);
      ASSERT_NE(img.has_value(), static_cast<bool>(err)) << i;
      if (img) {
        // A flipped bit may change the size in the header, so the buffer is measured against the
        // size the picture itself claims. Four bytes per pixel is the lower bound, as 16-bit
        // pictures have eight.
        ASSERT_GE(img->pix.size(), static_cast<size_t>(img->width) * img->height * 4) << i;
      }
    }
  }
  // The complete files decode.
  EXPECT_TRUE(render_image::DecodeImage(png).image);
  EXPECT_TRUE(render_image::DecodeImage(jpeg).image);
}

using Px = std::array<uint8_t, 4>;

// Decodes the file and converts it through both overloads, which must agree, so each test that
// uses this helper covers the copying and the in-place conversion together.
std::vector<Px> Converted(const std::vector<uint8_t>& file) {
  auto [img, err] = render_image::DecodeImage(file);
  EXPECT_FALSE(err) << err.Message();
  if (!img) return {};
  // The copying form has to come first: the rvalue form takes the picture's bytes and leaves it
  // empty.
  const raster::RGBA copy = render_image::ConvertToRGBA(*img);
  const raster::RGBA moved = render_image::ConvertToRGBA(std::move(*img));
  EXPECT_EQ(copy.pix, moved.pix);
  EXPECT_EQ(copy.bounds, moved.bounds);
  EXPECT_EQ(copy.stride, 4 * copy.bounds.Dx());
  std::vector<Px> out(copy.pix.size() / 4);
  std::memcpy(out.data(), copy.pix.data(), copy.pix.size());
  return out;
}

// Copies the values in the machine's own byte order, the order in which the pictures for these
// tests hold 16-bit samples.
std::vector<uint8_t> Samples16(std::initializer_list<uint16_t> v) {
  std::vector<uint8_t> out(v.size() * 2);
  std::memcpy(out.data(), std::data(v), out.size());
  return out;
}

// Fills in the header fields only. The caller adds samples, packed at the given bit depth, and
// where needed a palette or a transparent colour.
tp::Png MakePng(uint32_t w, uint32_t h, uint8_t color_type, uint8_t bit_depth, bool interlaced = false) {
  tp::Png png;
  png.width = w;
  png.height = h;
  png.color_type = color_type;
  png.bit_depth = bit_depth;
  png.interlaced = interlaced;
  return png;
}

TEST(ConvertToRGBA, PremultipliesEveryColourType) {
  tp::Png rgba8 = MakePng(5, 1, tp::kRGBA, 8);
  // The last pixel shows that results round down: 100 * 254 * 257 / 255 = 25599, and shifted right
  // by 8 that is 99, though the exact value is near 99.6. With alpha 1, colour 255 still gives 1.
  rgba8.samples = {255, 0, 0, 128, 200, 100, 50, 0, 10, 20, 30, 255, 255, 255, 255, 1, 100, 0, 0, 254};
  tp::Png rgba16 = MakePng(4, 1, tp::kRGBA, 16);
  // In the last pixel 40000 * 50000 / 65535 = 30518, whose high byte is 119, and alpha 50000
  // becomes 195. The third pixel has alpha 255 out of 65535, which becomes 0 in eight bits, and
  // its colours vanish with it.
  rgba16.samples = Samples16({65535, 0, 0, 32768, 0x1234, 0xffff, 0x8000, 0xffff, 65535, 65535, 65535,
                              255, 40000, 0, 0, 50000});
  tp::Png palette = MakePng(3, 1, tp::kPalette, 8);
  palette.samples = {0, 1, 2};
  palette.palette = {255, 0, 0, 0, 255, 0, 10, 20, 30};
  palette.palette_alpha = {128, 0};  // the third entry is opaque
  tp::Png palette2 = MakePng(4, 1, tp::kPalette, 2);
  palette2.samples = {0b00011011};  // indices 0, 1, 2, 3
  palette2.palette = {255, 255, 255, 0, 0, 0, 50, 60, 70, 1, 2, 3};
  // At alpha 200 the small colours 1, 2 and 3 come to 201, 403 and 604 before the shift, which
  // leaves 0, 1 and 2.
  palette2.palette_alpha = {64, 255, 0, 200};
  tp::Png grey = MakePng(3, 1, tp::kGrey, 8);
  grey.samples = {0, 77, 255};
  tp::Png grey_trns = MakePng(2, 1, tp::kGrey, 8);
  grey_trns.samples = {77, 78};
  grey_trns.has_trns_colour = true;
  // tRNS names one grey value as transparent. Sample 77 disappears and its neighbour 78 stays
  // fully opaque.
  grey_trns.trns_grey = 77;
  tp::Png grey1 = MakePng(2, 1, tp::kGrey, 1);
  // Only the top two bits are samples, 0 and 1, and the other six pad the row to a whole byte.
  // Sample 1 is the largest value at this depth and becomes 255.
  grey1.samples = {0b01000000};
  tp::Png grey4 = MakePng(2, 1, tp::kGrey, 4);
  // The two nibbles are 7 and 15. Widening to eight bits multiplies by 17, which gives 0x77 and
  // 255.
  grey4.samples = {0x7f};
  tp::Png grey_alpha = MakePng(2, 1, tp::kGreyAlpha, 8);
  grey_alpha.samples = {200, 128, 99, 255};
  tp::Png grey_alpha16 = MakePng(1, 1, tp::kGreyAlpha, 16);
  // 0x8000 * 0x8000 / 65535 = 16384, and its high byte is 64. The alpha's high byte is 128.
  grey_alpha16.samples = Samples16({0x8000, 0x8000});
  tp::Png grey16_trns = MakePng(2, 1, tp::kGrey, 16);
  // The samples differ only in their low byte. The second must stay opaque, so the transparent
  // colour has to be compared at 16 bits, before the samples are cut to eight, where both would be
  // 0x40.
  grey16_trns.samples = Samples16({0x4000, 0x4001});
  grey16_trns.has_trns_colour = true;
  grey16_trns.trns_grey = 0x4000;
  tp::Png rgb_trns = MakePng(2, 1, tp::kRGB, 8);
  // The pixels differ in blue alone, so a match in red and green must not be enough to make a
  // pixel transparent.
  rgb_trns.samples = {1, 2, 3, 1, 2, 4};
  rgb_trns.has_trns_colour = true;
  rgb_trns.trns_red = 1;
  rgb_trns.trns_green = 2;
  rgb_trns.trns_blue = 3;
  tp::Png rgb16 = MakePng(1, 1, tp::kRGB, 16);
  // Going from 16 to 8 bits keeps the high byte without rounding: 0x00ff becomes 0 and not 1.
  rgb16.samples = Samples16({0xabcd, 0x0100, 0x00ff});
  tp::Png interlaced = MakePng(3, 3, tp::kRGBA, 8, true);
  // Full red at alpha a premultiplies to exactly a, so each pixel shows its own index times 30. A
  // pixel put in the wrong place by the interlace passes would show at once.
  for (int i = 0; i < 9; ++i) interlaced.samples.insert(interlaced.samples.end(), {255, 0, 0, static_cast<uint8_t>(i * 30)});

  struct Case {
    const char* name;
    tp::Png png;
    std::vector<Px> want;
  } cases[] = {
      {"RGBA8", rgba8, {{128, 0, 0, 128}, {0, 0, 0, 0}, {10, 20, 30, 255}, {1, 1, 1, 1}, {99, 0, 0, 254}}},
      {"RGBA16", rgba16, {{128, 0, 0, 128}, {0x12, 0xff, 0x80, 0xff}, {0, 0, 0, 0}, {119, 0, 0, 195}}},
      {"palette with tRNS", palette, {{128, 0, 0, 128}, {0, 0, 0, 0}, {10, 20, 30, 255}}},
      {"2-bit palette with tRNS", palette2, {{64, 64, 64, 64}, {0, 0, 0, 255}, {0, 0, 0, 0}, {0, 1, 2, 200}}},
      {"grey", grey, {{0, 0, 0, 255}, {77, 77, 77, 255}, {255, 255, 255, 255}}},
      {"grey with tRNS", grey_trns, {{0, 0, 0, 0}, {78, 78, 78, 255}}},
      {"1-bit grey", grey1, {{0, 0, 0, 255}, {255, 255, 255, 255}}},
      {"4-bit grey", grey4, {{0x77, 0x77, 0x77, 255}, {255, 255, 255, 255}}},
      {"grey+alpha", grey_alpha, {{100, 100, 100, 128}, {99, 99, 99, 255}}},
      {"16-bit grey+alpha", grey_alpha16, {{64, 64, 64, 128}}},
      {"16-bit grey with tRNS", grey16_trns, {{0, 0, 0, 0}, {0x40, 0x40, 0x40, 255}}},
      {"RGB with tRNS", rgb_trns, {{0, 0, 0, 0}, {1, 2, 4, 255}}},
      {"16-bit RGB", rgb16, {{0xab, 0x01, 0x00, 0xff}}},
      {"interlaced", interlaced,
       {{0, 0, 0, 0}, {30, 0, 0, 30}, {60, 0, 0, 60}, {90, 0, 0, 90}, {120, 0, 0, 120},
        {150, 0, 0, 150}, {180, 0, 0, 180}, {210, 0, 0, 210}, {240, 0, 0, 240}}},
  };
  for (const auto& c : cases) {
    const auto file = tp::EncodePng(c.png);
    ASSERT_FALSE(file.empty()) << c.name;
    EXPECT_EQ(Converted(file), c.want) << c.name;
  }
}

TEST(ConvertToRGBA, EveryEightBitColourAndAlpha) {
  // Pixel (c, a) holds colour c, 255 - c and c / 2 at alpha a.
  std::vector<uint8_t> px;
  // Alpha is the outer loop, so pixel a * 256 + c holds colour c at alpha a. The comparison below
  // uses the same index.
  for (int a = 0; a < 256; ++a) {
    for (int c = 0; c < 256; ++c) {
      px.insert(px.end(), {static_cast<uint8_t>(c), static_cast<uint8_t>(255 - c), static_cast<uint8_t>(c / 2),
                           static_cast<uint8_t>(a)});
    }
  }
  const auto got = Converted(tp::EncodeRgbaPng(256, 256, px));
  ASSERT_EQ(got.size(), 256u * 256u);
  auto premultiply = [](uint32_t c, uint32_t a) {  // 16-bit colour scaled by 16-bit alpha
    // Both values are widened to 16 bits by 0x101. As 65535 = 255 * 257, one factor of 257 cancels
    // and the result equals c * a * 257 / 255. The largest product, 65535 * 65535, still fits in
    // 32 unsigned bits.
    const uint32_t c16 = c * 0x101, a16 = a * 0x101;
    return static_cast<uint8_t>((c16 * a16 / 0xffff) >> 8);
  };
  for (uint32_t a = 0; a < 256; ++a) {
    for (uint32_t c = 0; c < 256; ++c) {
      const Px want = {premultiply(c, a), premultiply(255 - c, a), premultiply(c / 2, a),
                       static_cast<uint8_t>(a)};
      ASSERT_EQ(got[a * 256 + c], want) << "c=" << c << " a=" << a;
    }
  }
}

// Two reference conversions of JPEG's colour space, applied to the Y, Cb and Cr
// samples that the library's own IDCT leaves, with every chroma sample repeated
// over the pixels it covers: the JFIF formulas with exact coefficients rounded to
// the nearest integer, and the common 16.16 fixed-point form that truncates.
uint8_t Clamp255(double v) { return static_cast<uint8_t>(std::lround(std::clamp(v, 0.0, 255.0))); }

uint8_t FixedToByte(int32_t v) {
  // When the top byte is clear, v lies between 0 and 0xffffff and its bits 16 to 23 are the
  // result. Otherwise v is either negative, which gives 0, or too large, which gives 255.
  if ((static_cast<uint32_t>(v) & 0xff000000u) == 0) return static_cast<uint8_t>(v >> 16);
  return v < 0 ? 0 : 255;
}

TEST(DecodeImage, JpegStaysWithinOneOfTheReferenceConversions) {
  struct Case {
    // hs and vs are how many pixels one chroma sample covers across and down, and must match
    // subsamp. The 101 x 77 picture has odd sides, so its last chroma column and row are only
    // partly used.
    int w, h, subsamp, hs, vs, quality;
    uint32_t seed;
  } cases[] = {
      {256, 192, TJSAMP_444, 1, 1, 85, 1}, {256, 192, TJSAMP_422, 2, 1, 85, 2},
      {256, 192, TJSAMP_420, 2, 2, 85, 3}, {101, 77, TJSAMP_420, 2, 2, 50, 4},
      {64, 64, TJSAMP_420, 2, 2, 100, 5},
  };
  for (const auto& c : cases) {
    const auto jpeg = tp::EncodeJpeg(c.w, c.h, tp::GradientRgb(c.w, c.h, c.seed), c.subsamp, c.quality);
    auto [img, err] = render_image::DecodeImage(jpeg);
    ASSERT_TRUE(img) << err.Message();
    ASSERT_EQ(img->model, render_image::ColorModel::kRGBA8);
    tjhandle tj = tjInitDecompress();
    // Planes padded to whole chroma samples, as the library lays them out.
    const int yw = tjPlaneWidth(0, c.w, c.subsamp), yh = tjPlaneHeight(0, c.h, c.subsamp);
    const int cw = tjPlaneWidth(1, c.w, c.subsamp), ch = tjPlaneHeight(1, c.h, c.subsamp);
    std::vector<uint8_t> y(static_cast<size_t>(yw) * yh), cb(static_cast<size_t>(cw) * ch), cr(cb.size());
    unsigned char* planes[3] = {y.data(), cb.data(), cr.data()};
    int strides[3] = {yw, cw, cw};
    // Decoding into planes stops before the colour conversion, so the reference starts from the
    // same samples without using the library's own conversion.
    ASSERT_EQ(tjDecompressToYUVPlanes(tj, jpeg.data(), jpeg.size(), planes, c.w, strides, c.h, 0), 0);
    tjDestroy(tj);
    int worst_exact = 0, worst_fixed = 0;
    for (int py = 0; py < c.h; ++py) {
      for (int px = 0; px < c.w; ++px) {
        const int Y = y[static_cast<size_t>(py) * yw + px];
        // The division picks the chroma sample that covers this pixel. At 4:2:0, pixel (5, 3) uses
        // column 2 of chroma row 1.
        const size_t ci = static_cast<size_t>(py / c.vs) * cw + static_cast<size_t>(px / c.hs);
        const int Cb = cb[ci] - 128, Cr = cr[ci] - 128;
        const uint8_t exact[3] = {Clamp255(Y + 1.402 * Cr), Clamp255(Y - 0.344136 * Cb - 0.714136 * Cr),
                                  Clamp255(Y + 1.772 * Cb)};
        // Repeats Y in all three low bytes, so Y = 255 gives 0xffffff, the largest value that
        // FixedToByte takes without clamping.
        const int32_t yy = Y * 0x10101;
        // The factors are those above times 65536: 1.402 becomes 91881 and 1.772 becomes 116130.
        const uint8_t fixed[3] = {FixedToByte(yy + 91881 * Cr), FixedToByte(yy - 22554 * Cb - 46802 * Cr),
                                  FixedToByte(yy + 116130 * Cb)};
        const uint8_t* got = img->pix.data() + (static_cast<size_t>(py) * c.w + px) * 4;
        for (int k = 0; k < 3; ++k) {
          worst_exact = std::max(worst_exact, std::abs(exact[k] - got[k]));
          worst_fixed = std::max(worst_fixed, std::abs(fixed[k] - got[k]));
        }
        ASSERT_EQ(got[3], 255);
      }
    }
    // The two references differ from one another in rounding, so the decoder is allowed one step
    // from either and need not equal one of them.
    EXPECT_LE(worst_exact, 1) << c.w << "x" << c.h << " subsampling " << c.subsamp;
    EXPECT_LE(worst_fixed, 1) << c.w << "x" << c.h << " subsampling " << c.subsamp;
    std::printf("%dx%d subsampling %d quality %d: largest difference %d (rounded), %d (16.16 fixed)\n",
                c.w, c.h, c.subsamp, c.quality, worst_exact, worst_fixed);
  }
}

TEST_F(RenderImageTest, GoesToStandardOutputAfterWhatWasBufferedThere) {
  const std::string path = Write("red.png", tp::EncodeRgbaPng(1, 1, {255, 0, 0, 255}));
  const std::string missing = dir_ + "/missing.png";
  // Empties the buffer while descriptor 1 is still the real output. Otherwise the test runner's
  // own text would end up in the captured bytes.
  std::fflush(stdout);
  const int out = memfd_create("stdout", 0);
  ASSERT_GE(out, 0);
  // Keeps the real standard output for the way back. Up to the second dup2 there is no ASSERT,
  // because leaving early would keep the output redirected for the tests that follow.
  const int saved = dup(STDOUT_FILENO);
  dup2(out, STDOUT_FILENO);
  std::fputs("first", stdout);  // buffered: standard output is not a terminal here
  // No options are given, so the picture goes to descriptor 1 directly, past the C library's
  // buffer. It lands after "first" only because the buffer is flushed before the write.
  render_image::RenderImage(path, 3, 2, 1, 1, false);
  std::fputs("second", stdout);
  render_image::RenderImage(missing, 3, 2, 1, 1, false);
  // Has to happen before standard output is put back, so that nothing buffered here reaches the
  // real one.
  std::fflush(stdout);
  dup2(saved, STDOUT_FILENO);
  close(saved);
  // Descriptors made by dup2 share one file offset, so the position read through out includes what
  // was written through descriptor 1.
  std::string got(static_cast<size_t>(lseek(out, 0, SEEK_CUR)), '\0');
  ASSERT_EQ(pread(out, got.data(), got.size(), 0), static_cast<ssize_t>(got.size()));
  close(out);
  EXPECT_EQ(got, "first\x1b[s\x1b[3;2H\x1b_Gq=2,a=T,f=32,s=1,v=1;/wAA/w==\x1b\\\x1b[u"
                 "secondError loading image: open " + missing + ": no such file or directory\n");
}

TEST_F(RenderImageTest, WritesEverythingThroughAFullNonBlockingPipe) {
  const auto px = Opaque(60, 60);  // 19,200 characters: several pipe buffers
  const std::string path = Write("a.png", tp::EncodeRgbaPng(60, 60, px));
  int fds[2];
  // Both ends are non-blocking. Once the pipe is full a write fails with EAGAIN, and the drawing
  // code must wait and go on from where it stopped.
  ASSERT_EQ(pipe2(fds, O_NONBLOCK), 0);
  fcntl(fds[1], F_SETPIPE_SZ, 4096);
  std::string got;
  std::thread reader([&] {
    char buf[1000];
    for (;;) {
      const ssize_t n = read(fds[0], buf, sizeof buf);
      // read gives 0 only when the write end is closed and the pipe is empty. An empty pipe that
      // is still open gives -1, and the reader tries again after a short sleep.
      if (n == 0) break;
      if (n > 0) {
        got.append(buf, static_cast<size_t>(n));
      } else {
        usleep(200);
      }
    }
  });
  render_image::Options options;
  options.fd = fds[1];
  render_image::RenderImage(path, 3, 2, 60, 60, false, options);
  // Must come before the join, as the reader ends only when the write end is closed.
  close(fds[1]);
  reader.join();
  close(fds[0]);
  // The same draw into a memory file, which takes it without waiting, is the reference. A lost,
  // doubled or reordered part would show as a difference.
  EXPECT_EQ(got, Render(path, 3, 2, 60, 60));
  EXPECT_TRUE(got.ends_with("\x1b[u"));
}

TEST_F(RenderImageTest, WaitsForTheTerminalOutputLock) {
  const std::string path = Write("red.png", tp::EncodeRgbaPng(1, 1, {255, 0, 0, 255}));
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  term_output::Output output;
  std::atomic<bool> probed{false};
  std::thread render;
  {
    // The lock lasts to the end of this block. The join stands after the block because the drawing
    // thread cannot finish while the lock is held here.
    auto hold = output.Hold();  // another writer is in the middle of a command
    render = std::thread([&] {
      render_image::Options options;
      options.fd = fds[1];
      options.output = &output;
      // The size is given in cells, so the draw has to call this probe. That tells the main thread
      // that the other one is inside RenderImage.
      options.probe = [&]() -> cell_size::CellSize {
        probed = true;  // the last step before the picture is written
        return {10, 20, {}};
      };
      render_image::RenderImage(path, 3, 2, 1, 1, true, options);
    });
    while (!probed) std::this_thread::yield();
    // Nothing may arrive while the lock is held.
    pollfd p = {fds[0], POLLIN, 0};
    // A result of 0 means that 100 ms went by without a byte, which gives the drawing thread time
    // to load the picture and reach the lock.
    EXPECT_EQ(poll(&p, 1, 100), 0);
    // Stands in for the lock holder's own command, which must come out whole and ahead of the
    // picture.
    ASSERT_FALSE(sys::WriteAll(fds[1], "\x1b_Ga=T;AAAA\x1b\\"));
  }
  // Joining before the pipe is read works because the output is small: 10 x 20 pixels make 800
  // bytes, or 1068 characters, well within a pipe's usual capacity.
  render.join();
  // With the write end closed, the loop below ends at end of file and does not block.
  close(fds[1]);
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  EXPECT_TRUE(got.starts_with("\x1b_Ga=T;AAAA\x1b\\\x1b[s\x1b[3;2H\x1b_G")) << got;
}

// A cache that trusts a file as soon as its times are older than the read, so
// files written by the test are reused at once.
picture_cache::Cache EagerCache() { return picture_cache::Cache(picture_cache::Cache::kDefaultCapacity, 0); }

TEST_F(RenderImageTest, CachedDrawsWriteWhatUncachedOnesWrite) {
  const std::string a = Write("a.png", tp::EncodeRgbaPng(60, 40, Opaque(60, 40)));
  // At height 1 the width that keeps 1:300 is far below one pixel, so this picture has no pixels
  // and only its cursor sequences are written.
  const std::string tall = Write("tall.png", tp::EncodeRgbaPng(1, 300, Opaque(1, 300)));
  const std::string bad = Write("bad.png", {'G', 'I', 'F', '8', '9', 'a'});
  const std::string missing = dir_ + "/missing.png";
  const cell_size::Probe probe = [] { return cell_size::CellSize{10, 20, {}}; };
  // Brings together a size repeated at another place, a size in cells, both kinds of error, a
  // request that draws nothing and a picture without pixels. The first and the last request share
  // one cache key and differ only in position.
  const std::vector<render_image::Request> requests = {
      {a, 3, 2, 30, 30, false},   {a, 5, 23, 0, 40, false},  {a, 9, 2, 3, 0, true},
      {bad, 1, 1, 30, 30, false}, {missing, 1, 1, 30, 30, false}, {a, 1, 1, 0, 0, false},
      {tall, 4, 4, 0, 1, false},  {a, 7, 7, 30, 30, false},
  };
  std::string uncached;
  // Drawing the requests one at a time without a cache gives the reference, so the comparisons
  // also show that one joint write equals the separate ones.
  for (const auto& r : requests) uncached += Render(r.path, r.row, r.col, r.width, r.height, r.units, probe);
  ASSERT_NE(uncached.find("Error loading image: image: unknown format\n"), std::string::npos);
  ASSERT_NE(uncached.find("\x1b[s\x1b[4;4H\x1b[u"), std::string::npos);  // 0 pixels high

  picture_cache::Cache cache = EagerCache();
  EXPECT_EQ(RenderAll(requests, &cache, probe), uncached);
  // a at three sizes, bad's error; the missing file is not kept.
  EXPECT_EQ(cache.Entries(), 6u);
  // The first call filled the cache and this one is served from it. Only the file that could not
  // be opened is tried again.
  EXPECT_EQ(RenderAll(requests, &cache, probe), uncached);
  EXPECT_EQ(RenderAll(requests, nullptr, probe), uncached);
}

TEST_F(RenderImageTest, AnUnchangedFileIsNeitherOpenedNorDecodedAgain) {
  const std::string path = Write("a.png", tp::EncodeRgbaPng(2, 2, Opaque(2, 2)));
  const std::vector<render_image::Request> at = {{path, 3, 2, 30, 30, false}};
  // A stored payload that differs from what the file would give shows whether
  // the file was read.
  const picture_cache::Payload marker{picture_cache::Payload::Kind::kPicture, "MARK", 1, 1};
  // Must equal the key the draw builds: the same path, the size in pixels and the Kitty encoding.
  // With any difference the marker would not be found.
  const picture_cache::Key key{path, 30, 30, picture_cache::Encoding::kKitty};

  picture_cache::Cache cache = EagerCache();
  cache.Store(key, picture_cache::StatFile(path), std::make_shared<const picture_cache::Payload>(marker));
  // The placement is added around the stored bytes when drawing, so one cached payload can serve
  // any row and column.
  EXPECT_EQ(RenderAll(at, &cache), "\x1b[s\x1b[3;2HMARK\x1b[u");

  // Rewritten in place, the file is read again.
  Write("a.png", tp::EncodeRgbaPng(3, 3, Opaque(3, 3)));
  EXPECT_EQ(RenderAll(at, &cache), Render(path, 3, 2, 30, 30));

  // With the usual margin a file written just now is racy: it is read on every
  // draw until its times are clearly older than the read.
  picture_cache::Cache careful;
  careful.Store(key, picture_cache::StatFile(path), std::make_shared<const picture_cache::Payload>(marker));
  EXPECT_EQ(RenderAll(at, &careful), Render(path, 3, 2, 30, 30));
}

TEST_F(RenderImageTest, PicturesMadeOnWorkersComeOutInOrder) {
  // Distinct files, repeats of one file and size, errors and nothing-to-draw, in an
  // order the workers will not finish in.
  std::vector<render_image::Request> requests;
  for (int i = 0; i < 24; ++i) {
    // Sides run from 8 to 43 pixels, so the decoding times vary and workers finish in a different
    // order from the one they started in.
    const int n = 8 + 7 * (i % 6);
    const std::string path = Write("p" + std::to_string(i) + (i % 4 == 3 ? ".jpg" : ".png"),
                                   i % 4 == 3 ? tp::EncodeJpeg(n, n, tp::GradientRgb(n, n, i), TJSAMP_420, 90)
                                              : tp::EncodeRgbaPng(n, n, Opaque(n, n)));
    // Files have their own names, so each is a separate piece of work for the pool. The extra
    // requests below add a second size, an absent file and a repeat of the very first request.
    requests.push_back({path, i + 1, 2, 30, 30, false});
    if (i % 5 == 0) requests.push_back({path, i + 1, 23, 0, 40, false});
    if (i % 7 == 0) requests.push_back({dir_ + "/missing" + std::to_string(i), 1, 1, 30, 30, false});
    if (i % 3 == 0) requests.push_back(requests.front());
  }
  requests.push_back({requests.front().path, 1, 1, 0, 0, false});
  std::string expected;
  // The reference is drawn serially, without pool or cache, in the order of the requests.
  for (const auto& r : requests) expected += Render(r.path, r.row, r.col, r.width, r.height);

  worker_pool::Pool pool(4);
  const int fd = memfd_create("render_image_test", 0);
  ASSERT_GE(fd, 0);
  picture_cache::Cache cache = EagerCache();
  render_image::Options options;
  options.fd = fd;
  options.pool = &pool;
  // Three rounds: without a cache, with an empty one, and with the one the second round filled.
  // The cast gives the list's elements a single type.
  for (picture_cache::Cache* c : {static_cast<picture_cache::Cache*>(nullptr), &cache, &cache}) {
    options.cache = c;
    // ftruncate leaves the file offset where it was, so the offset is set back as well. Otherwise
    // the next round would write behind a hole of zeros.
    ASSERT_EQ(ftruncate(fd, 0), 0);
    ASSERT_EQ(lseek(fd, 0, SEEK_SET), 0);
    render_image::RenderImages(requests, options);
    std::string out(static_cast<size_t>(lseek(fd, 0, SEEK_CUR)), '\0');
    ASSERT_EQ(pread(fd, out.data(), out.size(), 0), static_cast<ssize_t>(out.size()));
    EXPECT_EQ(out, expected);
  }
  close(fd);
  // Guards against a pass in which the pool was never used and everything ran on the calling
  // thread.
  EXPECT_GT(pool.Started(), 0u);
}

// What the whole decode gives: the library's conversion of every pixel,
// ConvertToRGBA, then Resize. "error: ..." for a decoding error, "absent" when
// nothing is drawn, else the size and the bytes.
std::string WholeDecode(std::span<const uint8_t> file, int w, int h) {
  auto [img, err] = render_image::DecodeImage(file);
  if (err) return "error: " + err.Message();
  const auto scaled = resize_image::Resize(render_image::ConvertToRGBA(std::move(*img)), w, h);
  if (!scaled.image) return "absent";
  const auto& r = *scaled.image;
  // The size goes in front because the bytes alone cannot tell a 2 x 3 picture from a 3 x 2 one. A
  // std::string holds zero bytes without trouble.
  return std::to_string(r.bounds.Dx()) + "x" + std::to_string(r.bounds.Dy()) + ":" +
         std::string(r.pix.begin(), r.pix.end());
}

// Gives the row-by-row decode in the same text form as WholeDecode, so one string comparison
// covers the error, the absence of a picture, the size and the pixels.
std::string Scaled(std::span<const uint8_t> file, int w, int h) {
  auto [img, err] = render_image::DecodeScaled(file, w, h);
  if (err) return "error: " + err.Message();
  if (!img) return "absent";
  EXPECT_EQ(img->stride, 4 * img->bounds.Dx());
  return std::to_string(img->bounds.Dx()) + "x" + std::to_string(img->bounds.Dy()) + ":" +
         std::string(img->pix.begin(), img->pix.end());
}

// Targets that shrink, stretch, enlarge and derive a side, and one with no pixels.
constexpr std::pair<int, int> kTargets[] = {{30, 30}, {0, 40}, {40, 0}, {3, 17}, {97, 5}, {1, 0}, {0, 0}};

TEST(DecodeScaled, RowByRowGivesTheWholeDecodesBytesForEveryPngFormat) {
  // The bit depths that PNG permits for each colour type, 15 combinations in all.
  struct Format {
    uint8_t type;
    std::vector<uint8_t> depths;
  } formats[] = {{tp::kGrey, {1, 2, 4, 8, 16}}, {tp::kRGB, {8, 16}}, {tp::kPalette, {1, 2, 4, 8}},
                 {tp::kGreyAlpha, {8, 16}},    {tp::kRGBA, {8, 16}}};
  uint32_t seed = 1;
  // A linear congruential generator with a fixed seed, so the pictures are the same on every run.
  // It returns bits 16 to 23 because the low bits of such a generator repeat after short periods.
  auto next = [&seed] { return seed = seed * 1103515245u + 12345u, static_cast<uint8_t>(seed >> 16); };
  int files = 0;
  for (const Format& f : formats) {
    for (const uint8_t depth : f.depths) {
      for (const auto& [w, h] : {std::pair{1u, 1u}, std::pair{7u, 3u}, std::pair{33u, 20u}, std::pair{64u, 61u}}) {
        for (const bool trns : {false, true}) {
          for (const bool interlaced : {false, true}) {
            tp::Png png = MakePng(w, h, f.type, depth, interlaced);
            const int channels = f.type == tp::kRGB ? 3 : f.type == tp::kGreyAlpha ? 2 : f.type == tp::kRGBA ? 4 : 1;
            // Rows are padded to whole bytes: 7 pixels of 2 bits are 14 bits and take 2 bytes. The
            // padding bits receive random values too.
            const size_t row_bytes = (static_cast<size_t>(w) * channels * depth + 7) / 8;
            for (size_t i = 0; i < row_bytes * h; ++i) png.samples.push_back(next());
            const int max = depth == 16 ? 65535 : (1 << depth) - 1;
            if (f.type == tp::kPalette) {
              // A palette shorter than the indexes reach, and fewer alphas than entries.
              const int entries = std::max(1, (max + 1) * 3 / 4);
              for (int e = 0; e < 3 * entries; ++e) png.palette.push_back(next());
              if (trns) {
                for (int e = 0; e < entries / 2 + 1; ++e) png.palette_alpha.push_back(next());
              }
            } else if (trns && (f.type == tp::kGrey || f.type == tp::kRGB)) {
              // The key is a colour that occurs in the picture.
              png.has_trns_colour = true;
              auto sample = [&](size_t i) -> uint16_t {
                if (depth == 16) {
                  uint16_t v;
                  std::memcpy(&v, &png.samples[2 * i], 2);
                  return v;
                }
                if (depth == 8) return png.samples[i];
                // Reads the first sample of the first byte and ignores i. That is enough, since
                // only grey has depths below 8 and for grey only sample 0 is asked for.
                return static_cast<uint16_t>((png.samples[0] >> (8 - depth)) & max);
              };
              // Grey pictures use trns_grey and RGB ones trns_red, so one assignment serves both.
              png.trns_grey = png.trns_red = sample(0);
              if (f.type == tp::kRGB) {
                png.trns_green = sample(1);
                png.trns_blue = sample(2);
              }
            }
            const auto file = tp::EncodePng(png);
            ASSERT_FALSE(file.empty());
            ++files;
            for (const auto& [tw, th] : kTargets) {
              SCOPED_TRACE(::testing::Message() << "type " << int(f.type) << " depth " << int(depth) << " "
                                                << w << "x" << h << (trns ? " tRNS" : "")
                                                << (interlaced ? " interlaced" : "") << " to " << tw << "x" << th);
              const std::string want = WholeDecode(file, tw, th);
              // Two equal errors would satisfy the comparison below, so the whole decode must
              // first be known to succeed.
              ASSERT_FALSE(want.starts_with("error")) << want;
              ASSERT_EQ(Scaled(file, tw, th), want);
            }
          }
        }
      }
    }
  }
  // 15 combinations of type and depth, 4 sizes, with and without tRNS, interlaced and not: 15 * 4
  // * 2 * 2 = 240. A loop that skipped cases would be noticed here.
  EXPECT_EQ(files, 240);
}

TEST(DecodeScaled, DamagedPngsFailAsTheWholeDecodeFails) {
  tp::Png palette = MakePng(13, 9, tp::kPalette, 4);
  // 13 pixels of 4 bits are 52 bits, which makes 7 bytes a row, for 9 rows.
  for (int i = 0; i < 7 * 9; ++i) palette.samples.push_back(static_cast<uint8_t>(i * 37));
  for (int i = 0; i < 16 * 3; ++i) palette.palette.push_back(static_cast<uint8_t>(i * 5));
  const std::vector<std::vector<uint8_t>> files = {tp::EncodeRgbaPng(12, 9, Opaque(12, 9)), tp::EncodePng(palette)};
  size_t errors = 0;
  for (const auto& file : files) {
    ASSERT_FALSE(file.empty());
    for (size_t n = 0; n <= file.size(); ++n) {
      const auto cut = std::span(file.data(), n);
      const std::string want = WholeDecode(cut, 30, 30);
      errors += want.starts_with("error");
      // The two decodes must agree on the error text as well, and on the pixels where a shortened
      // file still decodes.
      ASSERT_EQ(Scaled(cut, 30, 30), want) << "cut at " << n;
    }
    // Starts after the 8 signature bytes, since a change there only makes the format unknown.
    for (size_t i = 8; i < file.size(); ++i) {
      auto flipped = file;
      flipped[i] ^= static_cast<uint8_t>(1u << (i % 8));
      const std::string want = WholeDecode(flipped, 0, 40);
      errors += want.starts_with("error");
      ASSERT_EQ(Scaled(flipped, 0, 40), want) << "bit flipped at " << i;
    }
  }
  // Makes sure that the comparisons above really met failing files and not just harmless changes.
  EXPECT_GT(errors, 100u);

  // The image data split over several chunks (one of them empty), as encoders
  // write it, and with bytes after the end of its stream.
  const auto& rgba = files[0];
  std::vector<uint8_t> idat;
  size_t first = 0, after = 0;
  // Walks the chunks, which take 12 bytes beyond their data: length, type and checksum. first
  // becomes the offset of the first IDAT, and after the offset just past the last one.
  for (size_t pos = 8; pos + 12 <= rgba.size();) {
    const uint32_t len = uint32_t{rgba[pos]} << 24 | uint32_t{rgba[pos + 1]} << 16 | uint32_t{rgba[pos + 2]} << 8 | rgba[pos + 3];
    if (std::memcmp(&rgba[pos + 4], "IDAT", 4) == 0) {
      if (idat.empty()) first = pos;
      idat.insert(idat.end(), rgba.begin() + static_cast<long>(pos + 8), rgba.begin() + static_cast<long>(pos + 8 + len));
      after = pos + 12 + len;
    }
    pos += 12 + len;
  }
  // Guarantees that the cuts below lie in order: a third is then at least 3, beyond the one-byte
  // first part.
  ASSERT_GT(idat.size(), 10u);
  // Rebuilds the file with the given parts as its IDAT chunks, between the unchanged chunks before
  // and after them.
  auto rechunked = [&](const std::vector<std::vector<uint8_t>>& parts) {
    std::vector<uint8_t> f(rgba.begin(), rgba.begin() + static_cast<long>(first));
    for (const auto& part : parts) {
      const auto chunk = tp::PngChunk("IDAT", part);
      f.insert(f.end(), chunk.begin(), chunk.end());
    }
    f.insert(f.end(), rgba.begin() + static_cast<long>(after), rgba.end());
    return f;
  };
  const auto cut = [&](size_t a, size_t b) { return std::vector<uint8_t>(idat.begin() + static_cast<long>(a), idat.begin() + static_cast<long>(b)); };
  const size_t third = idat.size() / 3;
  std::vector<uint8_t> trailing = idat;
  trailing.insert(trailing.end(), {1, 2, 3});
  // The first split gives one byte to its first chunk, which cuts through the two-byte zlib
  // header. The second leaves the last checksum byte in a chunk of its own, followed by an empty
  // one.
  const std::vector<std::vector<uint8_t>> split[] = {
      {cut(0, 1), cut(1, third), {}, cut(third, idat.size())},
      {cut(0, idat.size() - 1), cut(idat.size() - 1, idat.size()), {}},
      {trailing},
      {cut(0, idat.size() - 4)},  // no checksum at the end of the stream
  };
  for (const auto& parts : split) {
    const auto file = rechunked(parts);
    // Asks only that both decodes agree, since the files with extra or absent bytes at the end may
    // be accepted or refused.
    for (const auto& [tw, th] : kTargets) ASSERT_EQ(Scaled(file, tw, th), WholeDecode(file, tw, th));
  }
  // Agreement alone could mean that both fail, so the split file must also give the same picture
  // as the unsplit one.
  EXPECT_EQ(WholeDecode(rechunked(split[0]), 30, 30), WholeDecode(rgba, 30, 30));

  // JPEG and unknown content take the whole decode.
  const auto jpeg = tp::EncodeJpeg(40, 24, tp::GradientRgb(40, 24, 3), TJSAMP_420, 85);
  EXPECT_EQ(Scaled(jpeg, 30, 30), WholeDecode(jpeg, 30, 30));
  const std::vector<uint8_t> gif = {'G', 'I', 'F', '8', '9', 'a', 0, 0};
  EXPECT_EQ(Scaled(gif, 30, 30), "error: image: unknown format");
}

}  // namespace

namespace {

TEST_F(RenderImageTest, SixelPayloadsAreLoadedAndScaledAsTheKittyOnes) {
  using picture_cache::Encoding;
  using Kind = picture_cache::Payload::Kind;
  const auto px30 = Opaque(30, 30);
  const std::string p30 = Write("a30.png", tp::EncodeRgbaPng(30, 30, px30));
  const std::string p60 = Write("a60.png", tp::EncodeRgbaPng(60, 40, Opaque(60, 40)));
  const std::string wide = Write("wide.png", tp::EncodeRgbaPng(300, 10, Opaque(300, 10)));
  const std::string gif = Write("avatar.png", {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0, 0, 0, ';'});
  // The 30 x 30 picture's top rows as a sixel image.
  auto top = [&](int rows) {
    raster::RGBA r = raster::RGBA::New({0, 0, 30, rows});
    std::copy(px30.begin(), px30.begin() + static_cast<std::ptrdiff_t>(r.pix.size()), r.pix.begin());
    return sixel::Encode(r);
  };
  // The expected kind and size belong to the sixel payload. The Kitty payload of the same request
  // is the reference for the error line and for the size of a real picture.
  struct Case {
    const char* name;
    std::string path;
    int w, h;
    Kind kind;
    int want_w, want_h;
    std::string want_bytes;  // for kPicture, empty: not compared
  } cases[] = {
      {"as it is", p30, 30, 30, Kind::kPicture, 30, 30, top(30)},
      {"scaled as for Kitty", p60, 0, 40, Kind::kPicture, 60, 40, ""},
      {"1 x 0 has no pixel: nothing", wide, 1, 0, Kind::kNothing, 0, 0, ""},
      {"both sizes 0: nothing", p30, 0, 0, Kind::kNothing, 0, 0, ""},
      {"missing file", dir_ + "/missing.png", 30, 30, Kind::kError, 0, 0, ""},
      {"a GIF named .png", gif, 30, 30, Kind::kError, 0, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const picture_cache::Payload kitty = render_image::MakePayload(c.path, c.w, c.h);
    const picture_cache::Payload pic = render_image::MakePayload(c.path, c.w, c.h, Encoding::kSixel);
    EXPECT_EQ(pic.kind, c.kind);
    if (c.kind == Kind::kError) {
      EXPECT_EQ(pic.bytes, kitty.bytes);  // the same error line
      // An error payload carries only its text, so the size and picture checks do not apply.
      continue;
    }
    // A payload that draws nothing keeps size 0 x 0: at 1 x 0 the sixel encoder returns no bytes,
    // and the payload is returned before its size is set.
    EXPECT_EQ(pic.width, c.want_w);
    EXPECT_EQ(pic.height, c.want_h);
    if (c.kind == Kind::kPicture) {
      EXPECT_EQ(std::pair(pic.width, pic.height), std::pair(kitty.width, kitty.height));
      EXPECT_TRUE(pic.bytes.starts_with("\x1bP0;1;0q")) << pic.bytes.substr(0, 20);
    }
    if (!c.want_bytes.empty()) {
      EXPECT_EQ(pic.bytes, c.want_bytes);
    }
  }

  // A redraw's payloads come from the cache under the sixel key, apart from the
  // Kitty ones of the same file and size.
  picture_cache::Cache cache = EagerCache();
  render_image::Options options;
  options.cache = &cache;
  const std::vector<render_image::Request> requests = {{p30, 3, 2, 30, 30, false}, {gif, 5, 2, 30, 30, false}};
  const auto sixels = render_image::MakePayloads(requests, options, Encoding::kSixel);
  ASSERT_EQ(sixels.size(), 2u);
  EXPECT_EQ(sixels[0]->bytes, top(30));
  EXPECT_EQ(sixels[1]->kind, Kind::kError);
  const auto kittys = render_image::MakePayloads(requests, options, Encoding::kKitty);
  EXPECT_NE(kittys[0]->bytes, sixels[0]->bytes);
  // Two requests in two encodings. The GIF's error line is kept once for each encoding too, as the
  // encoding is part of the key.
  EXPECT_EQ(cache.Entries(), 4u);
  // Compares the shared pointers and not the bytes: the cache must hand out the very same payload
  // object again.
  EXPECT_EQ(render_image::MakePayloads(requests, options, Encoding::kSixel)[0], sixels[0]);  // reused
  std::string placed;
  render_image::AppendPlaced(placed, *sixels[0], 3, 2);
  // Placement does not depend on the encoding: the same save, move and restore sequences surround
  // sixel data as surround Kitty commands.
  EXPECT_EQ(placed, "\x1b[s\x1b[3;2H" + top(30) + "\x1b[u");
}

}  // namespace
