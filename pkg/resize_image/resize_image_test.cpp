/*
 * Checks scaling by comparing pixels rather than pictures: Numbered paints each source pixel with
 * its own position, so a table row can name the source pixel that a result pixel must equal. The
 * Resize tests cover sizes, sampling, strides, offset bounds and refusals. The ResizeInTerminal
 * test feeds scripted cell sizes through ScriptedProbe and checks both the resulting size and how
 * often the probe was called.
 */
#include "pkg/resize_image/resize_image.h"

#include <gtest/gtest.h>

#include <array>
#include <climits>
#include <deque>
#include <vector>

namespace {

// A W x H raster whose every pixel says where it is: R, G = low bytes of x and y,
// B = their high bits, A = a mix, so that a wrong sample shows.
raster::RGBA Numbered(int w, int h, int min_x = 0, int min_y = 0) {
  raster::RGBA img = raster::RGBA::New({min_x, min_y, min_x + w, min_y + h});
  for (int y = min_y; y < min_y + h; ++y) {
    for (int x = min_x; x < min_x + w; ++x) {
      uint8_t* p = img.pix.data() + img.Offset(x, y);
      p[0] = static_cast<uint8_t>(x);
      p[1] = static_cast<uint8_t>(y);
      // Four bits of each coordinate fit here, so R, G and B together are unique up to 4095 each
      // way. Pixel (857, 560) gets R = 89, G = 48 and B = 3 | 2 << 4 = 35.
      p[2] = static_cast<uint8_t>(((x >> 8) & 15) | ((y >> 8) << 4));
      p[3] = static_cast<uint8_t>(x * 7 + y * 13);
    }
  }
  return img;
}

// Returned by value as an array so that EXPECT_EQ compares and prints all four bytes at once.
std::array<uint8_t, 4> PixelAt(const raster::RGBA& img, int x, int y) {
  const uint8_t* p = img.pix.data() + img.Offset(x, y);
  return {p[0], p[1], p[2], p[3]};
}

struct Sample {
  int x, y;          // result pixel
  int src_x, src_y;  // the source pixel it must hold
};

// Expected samples follow trunc(i * source / target). For 64 x 48 at height 40 the width is
// trunc(40 * 64 / 48) = 53, and pixel (52, 39) takes column trunc(52 * 64 / 53) = 62 and row
// trunc(39 * 48 / 40) = 46.
TEST(Resize, SizesAndSamples) {
  struct Case {
    const char* name;
    int src_w, src_h, width, height;
    bool absent;
    int out_w, out_h;
    std::vector<Sample> samples;
  } cases[] = {
      {"both given", 60, 40, 30, 30, false, 30, 30, {{29, 29, 58, 38}, {0, 0, 0, 0}, {1, 2, 2, 2}}},
      {"height given", 64, 48, 0, 40, false, 53, 40, {{52, 39, 62, 46}}},
      {"width given", 64, 48, 60, 0, false, 60, 45, {{59, 44, 62, 46}}},
      {"negative width", 64, 48, -3, 40, false, 53, 40, {}},
      {"none given", 64, 48, 0, 0, true, 0, 0, {}},
      {"negative and zero", 64, 48, -5, 0, true, 0, 0, {}},
      {"zero and negative", 64, 48, 0, -1, true, 0, 0, {}},
      {"derived zero height", 300, 10, 1, 0, false, 1, 0, {}},
      {"derived zero width", 10, 300, 0, 1, false, 0, 1, {}},
      {"doubling", 2, 2, 4, 4, false, 4, 4,
       {{0, 0, 0, 0}, {1, 1, 0, 0}, {2, 0, 1, 0}, {3, 3, 1, 1}, {0, 2, 0, 1}, {3, 1, 1, 0}}},
      // 49 * (2 / 98) is just below 1 in double precision, unlike 49 * 2 / 98.
      {"precomputed factor", 2, 2, 98, 0, false, 98, 98, {{49, 0, 0, 0}, {50, 0, 1, 0}, {97, 49, 1, 0}}},
      {"stretch", 3, 1, 1, 5, false, 1, 5, {{0, 4, 0, 0}}},
      {"wide source", 300, 2, 3, 0, false, 3, 0, {}},
      {"large coordinates", 1000, 700, 7, 5, false, 7, 5, {{6, 4, 857, 560}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const raster::RGBA src = Numbered(c.src_w, c.src_h);
    auto [img, err] = resize_image::Resize(src, c.width, c.height);
    // Holds for the absent rows too: asking for no size is not an error, just no raster.
    EXPECT_FALSE(err);
    // An ASSERT, since the checks below dereference img.
    ASSERT_EQ(img.has_value(), !c.absent);
    if (c.absent) continue;
    EXPECT_EQ(img->bounds, (raster::Rect{0, 0, c.out_w, c.out_h}));
    EXPECT_EQ(img->stride, 4 * c.out_w);
    // Also proves there are no row gaps, and that a derived side of 0 leaves no pixel bytes at
    // all.
    EXPECT_EQ(img->pix.size(), static_cast<size_t>(c.out_w) * c.out_h * 4);
    for (const Sample& s : c.samples) {
      EXPECT_EQ(PixelAt(*img, s.x, s.y), PixelAt(src, s.src_x, s.src_y))
          << "result (" << s.x << "," << s.y << ")";
    }
  }
}

TEST(Resize, CopiesPremultipliedBytesUnchanged) {
  raster::RGBA src = raster::RGBA::New({0, 0, 1, 1});
  // Half-transparent red, premultiplied. Undoing the premultiplication on the way would turn the
  // 128 into 255 and show in the comparison.
  src.pix = {128, 0, 0, 128};
  auto [img, err] = resize_image::Resize(src, 2, 2);
  ASSERT_TRUE(img);
  EXPECT_EQ(img->pix, (std::vector<uint8_t>{128, 0, 0, 128, 128, 0, 0, 128, 128, 0, 0, 128, 128,
                                             0, 0, 128}));
}

TEST(Resize, SamplesFromTheMinimumCornerOfAnOffsetSource) {
  // The bounds run from (10, 20) to (14, 24). Halving has factor 2, so result pixel (1, 1) takes
  // offset (2, 2), which is source pixel (12, 22).
  const raster::RGBA src = Numbered(4, 4, 10, 20);
  auto [img, err] = resize_image::Resize(src, 2, 2);
  ASSERT_TRUE(img);
  EXPECT_EQ(PixelAt(*img, 0, 0), PixelAt(src, 10, 20));
  EXPECT_EQ(PixelAt(*img, 1, 1), PixelAt(src, 12, 22));
}

TEST(Resize, ReadsRowsThroughTheStride) {
  // Two rows of one pixel each, with 8 bytes of gap after every row.
  raster::RGBA src;
  src.bounds = {0, 0, 1, 2};
  src.stride = 12;
  // These 16 bytes are exactly what Resize demands: one stride of 12 for the first row and 4 bytes
  // for the last, which needs no gap after it.
  src.pix = {1, 2, 3, 4, 0, 0, 0, 0, 0, 0, 0, 0, 5, 6, 7, 8};
  auto [img, err] = resize_image::Resize(src, 1, 2);
  ASSERT_TRUE(img);
  EXPECT_EQ(img->pix, (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST(Resize, RefusesSourcesItCannotSample) {
  raster::RGBA empty = raster::RGBA::New({0, 0, 0, 0});
  EXPECT_FALSE(resize_image::Resize(empty, 30, 30).image);
  // With only the height given, deriving the width would divide by the source's height of 0, so
  // the refusal has to come first.
  raster::RGBA no_rows = raster::RGBA::New({0, 0, 5, 0});
  EXPECT_FALSE(resize_image::Resize(no_rows, 0, 30).image);
  raster::RGBA short_bytes = raster::RGBA::New({0, 0, 4, 4});
  // One byte short of the 3 * 16 + 16 = 64 that four full rows need.
  short_bytes.pix.resize(4 * 4 * 4 - 1);
  EXPECT_FALSE(resize_image::Resize(short_bytes, 8, 8).image);
  raster::RGBA narrow_stride = raster::RGBA::New({0, 0, 4, 4});
  // By the byte count alone this source would pass, as 3 * 8 + 16 = 40 is below its 64 bytes; the
  // stride being under 4 * 4 is what refuses it.
  narrow_stride.stride = 8;
  EXPECT_FALSE(resize_image::Resize(narrow_stride, 8, 8).image);
}

TEST(Resize, TargetTooLargeIsAbsentWithAnError) {
  const raster::RGBA src = Numbered(1, 1);
  // Refused by the stride limit, before any sample list is allocated.
  auto [img, err] = resize_image::Resize(src, INT_MAX, INT_MAX);
  EXPECT_FALSE(img);
  EXPECT_EQ(err.Message(), "image too large");
  // A derived width beyond the int range: 4000 * 1000000 / 1.
  raster::RGBA wide = raster::RGBA::New({0, 0, 1000000, 1});
  auto [img2, err2] = resize_image::Resize(wide, 0, 4000);
  EXPECT_FALSE(img2);
  EXPECT_EQ(err2.Message(), "image too large");
}

// A probe that answers from a list and counts its calls.
struct ScriptedProbe {
  std::deque<cell_size::CellSize> answers;
  int calls = 0;
  cell_size::Probe Get() {
    // The closure keeps a pointer to this object, so the ScriptedProbe must outlive the probe it
    // hands out.
    return [this] {
      ++calls;
      cell_size::CellSize a = answers.front();
      // The last answer stays and is repeated, so a one-entry list serves both probes. The list
      // must hold at least one entry, as front() on an empty deque is undefined.
      if (answers.size() > 1) answers.pop_front();
      return a;
    };
  }
};

TEST(ResizeInTerminal, ConvertsCellsWithTwoProbes) {
  const cell_size::CellSize ok{10, 20, {}};
  const cell_size::CellSize failed{0, 0, errors::Error::New("inappropriate ioctl for device")};
  // A probe that succeeds with a size of 0 gets no default: both products are 0, and Resize then
  // has no size to work from.
  const cell_size::CellSize zero{0, 0, {}};
  struct Case {
    const char* name;
    int columns, rows;
    std::vector<cell_size::CellSize> answers;
    int probes;
    bool absent;
    int out_w, out_h;
  } cases[] = {
      {"width from the probe", 3, 0, {ok}, 2, false, 30, 22},       // Resize(30, 0)
      {"width by default", 3, 0, {failed}, 2, false, 24, 18},       // Resize(24, 0)
      {"height by default", 0, 2, {failed}, 2, false, 42, 32},      // Resize(0, 32)
      {"both from the probe", 3, 2, {ok}, 2, false, 30, 40},
      {"second probe fails", 3, 2, {ok, failed}, 2, false, 30, 32},
      {"first probe fails", 3, 2, {failed, ok}, 2, false, 24, 40},
      {"negative rows still probe", 3, -1, {ok}, 2, false, 30, 22},
      {"zero cell size", 3, 2, {zero}, 2, true, 0, 0},
      {"nothing asked", 0, 0, {ok}, 0, true, 0, 0},
      {"nothing asked, negative", -4, -1, {ok}, 0, true, 0, 0},
  };
  // The derived sides in the table come from this 4:3 source: a failed probe makes 3 columns 24
  // pixels wide, so the height is 24 * 48 / 64 = 18.
  const raster::RGBA src = Numbered(64, 48);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedProbe probe{{c.answers.begin(), c.answers.end()}};
    auto [img, err] = resize_image::ResizeInTerminal(src, c.columns, c.rows, probe.Get());
    EXPECT_FALSE(err);
    // Two calls are expected even when one count is 0 or negative, and none when both are.
    EXPECT_EQ(probe.calls, c.probes);
    ASSERT_EQ(img.has_value(), !c.absent);
    if (c.absent) continue;
    EXPECT_EQ(img->bounds, (raster::Rect{0, 0, c.out_w, c.out_h}));
  }
}

}  // namespace
