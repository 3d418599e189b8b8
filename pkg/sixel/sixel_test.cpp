/*
 * Checks the sixel encoder by a round trip: Picture paints an image from a function of x and y,
 * Encode turns it into escape bytes, and Decode has libsixel read those back as a colour or
 * nothing for each pixel. Sixel colours are percentages and registers are limited to 256, so
 * comparisons with the source image allow a distance instead of asking for equality. Exact bytes
 * are checked where the header, the palette or an empty result is the point.
 */
#include "pkg/sixel/sixel.h"

#include <sixel.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <set>
#include <vector>

namespace sixel {
namespace {

// What libsixel reads back: each pixel's colour, or none where nothing was drawn.
struct Decoded {
  int width = 0, height = 0;
  int colors = 0;
  std::vector<std::optional<std::array<int, 3>>> pixels;
  std::optional<std::array<int, 3>> At(int x, int y) const {
    // Past the right or bottom edge counts as not drawn; x and y must not be negative.
    if (x >= width || y >= height) return std::nullopt;
    return pixels[static_cast<size_t>(y * width + x)];
  }
};

Decoded Decode(std::string bytes) {
  unsigned char *px = nullptr, *pal = nullptr;
  Decoded d;
  const SIXELSTATUS st = sixel_decode_raw(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(bytes.size()),
                                          &px, &d.width, &d.height, &pal, &d.colors, nullptr);
  EXPECT_EQ(st, SIXEL_OK);
  // EXPECT_EQ does not stop the function, and ASSERT_EQ cannot be used where a value is returned.
  // The empty result has width 0, so At finds nothing drawn anywhere.
  if (st != SIXEL_OK) return {};
  for (int i = 0; i < d.width * d.height; ++i) {
    // libsixel marks pixels no sixel touched with the index 255 (tests keep under
    // 255 colours where that matters).
    const int c = px[i];
    // With a full palette of 256, index 255 is a real colour, so each pixel then counts as drawn.
    if (c == 255 && d.colors < 256) {
      d.pixels.push_back(std::nullopt);
    } else {
      d.pixels.push_back(std::array<int, 3>{pal[3 * c], pal[3 * c + 1], pal[3 * c + 2]});
    }
  }
  free(px);
  free(pal);
  return d;
}

// Calls color(x, y) for each pixel and stores its four bytes unchanged, so a half-transparent
// colour must already be premultiplied.
raster::RGBA Picture(int w, int h, auto color) {
  raster::RGBA img = raster::RGBA::New({0, 0, w, h});
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const std::array<uint8_t, 4> c = color(x, y);
      std::copy(c.begin(), c.end(), img.pix.begin() + static_cast<std::ptrdiff_t>(img.Offset(x, y)));
    }
  }
  return img;
}

TEST(SixelTest, OnePixel) {
  const raster::RGBA red = Picture(1, 1, [](int, int) { return std::array<uint8_t, 4>{255, 0, 0, 255}; });
  // Register 0 is defined in percent (255 becomes 100) and then selected. The data character is
  // '?' (63) plus a bit for each of six rows, top row lowest, so one pixel is 63 + 1 = 64, '@'.
  EXPECT_EQ(Encode(red), "\x1bP0;1;0q\"1;1;1;1#0;2;100;0;0#0@$\x1b\\");
  EXPECT_EQ(Encode(raster::RGBA::New({0, 0, 0, 0})), "");
  EXPECT_EQ(Encode(raster::RGBA::New({0, 0, 4, 0})), "");
}

TEST(SixelTest, FewColoursComeBackWithinThePercentSteps) {
  // 37 x 23: rows that do not fill the last band; four colours in stripes, a
  // transparent corner, and half-transparent pixels on both sides of 128.
  const raster::RGBA img = Picture(37, 23, [](int x, int y) -> std::array<uint8_t, 4> {
    if (x < 5 && y < 5) return {0, 0, 0, 0};
    // Alternates alpha 127, which must stay undrawn, with 128, the lowest that is drawn. There the
    // straight red is (64 * 255 + 64) / 128 = 128.
    if (x == 36) return y % 2 ? std::array<uint8_t, 4>{60, 0, 0, 127} : std::array<uint8_t, 4>{64, 0, 64, 128};
    switch ((x / 3 + y / 4) % 4) {
      case 0: return {255, 255, 255, 255};
      case 1: return {200, 30, 10, 255};
      case 2: return {1, 2, 3, 255};
      default: return {17, 128, 250, 255};
    }
  });
  const Decoded d = Decode(Encode(img));
  EXPECT_EQ(d.width, 37);
  // 23 rows need four bands of six, so the decoder may report 24 rows; the extra one must be
  // empty.
  EXPECT_GE(d.height, 23);
  for (int y = 0; y < d.height; ++y) {
    for (int x = 0; x < 37; ++x) {
      SCOPED_TRACE(testing::Message() << "pixel " << x << "," << y);
      const auto got = d.At(x, y);
      // The row is tested first, so that Offset is not asked for a pixel below the picture.
      if (y >= 23 || img.pix[img.Offset(x, y) + 3] < 128) {
        EXPECT_FALSE(got) << "drawn where the picture is transparent";
        continue;
      }
      ASSERT_TRUE(got);
      const uint8_t* p = &img.pix[img.Offset(x, y)];
      for (int ch = 0; ch < 3; ++ch) {
        // Premultiplied in, straight colour out; a percent step is 2.55.
        const int straight = std::min(255, (p[ch] * 255 + p[3] / 2) / p[3]);
        // Rounding to a whole percent is off by up to about 1.3, and the way back to 8 bits rounds
        // again. For instance 200 is 78.4%, sent as 78, which stands for 198.9.
        EXPECT_LE(std::abs((*got)[static_cast<size_t>(ch)] - straight), 2) << "channel " << ch;
      }
    }
  }
}

TEST(SixelTest, ManyColoursAreReducedTo256) {
  // 4,096 colours: a smooth picture whose reduction stays close to it.
  const raster::RGBA img = Picture(64, 64, [](int x, int y) {
    return std::array<uint8_t, 4>{static_cast<uint8_t>(x * 4), static_cast<uint8_t>(y * 4),
                                  static_cast<uint8_t>((x + y) * 2), 255};
  });
  const std::string bytes = Encode(img);
  const Decoded d = Decode(bytes);
  ASSERT_EQ(d.width, 64);
  ASSERT_GE(d.height, 64);
  std::set<std::array<int, 3>> distinct;
  double total = 0;
  int worst = 0;
  for (int y = 0; y < 64; ++y) {
    for (int x = 0; x < 64; ++x) {
      const auto got = d.At(x, y);
      ASSERT_TRUE(got);
      distinct.insert(*got);
      for (int ch = 0; ch < 3; ++ch) {
        const int e = std::abs((*got)[static_cast<size_t>(ch)] - img.pix[img.Offset(x, y) + static_cast<size_t>(ch)]);
        total += e;
        worst = std::max(worst, e);
      }
    }
  }
  EXPECT_LE(distinct.size(), 256u);
  EXPECT_GT(distinct.size(), 200u) << "the registers are not used";
  // The sum runs over three channels of each pixel, so this is the mean error per channel; the
  // next check bounds the single worst one.
  EXPECT_LT(total / (64 * 64 * 3), 6.0);
  EXPECT_LT(worst, 40);
  // No register beyond 255 is defined.
  EXPECT_EQ(bytes.find("#256;"), std::string::npos);
  // A semicolon after the number marks a definition, since a plain selection has none. Finding 255
  // shows that the palette is filled to its last register.
  EXPECT_NE(bytes.find("#255;2;"), std::string::npos);
}

// With a first colour, register 0 holds the picture's colour nearest it; the pixels
// are the same as without one, with few colours and with many (median cut).
TEST(SixelTest, FirstRegisterIsTheColourNearestTheOneAsked) {
  const raster::RGBA few = Picture(9, 13, [](int x, int y) -> std::array<uint8_t, 4> {
    if ((x + y) % 3 == 0) return {250, 250, 250, 255};
    return x < 4 ? std::array<uint8_t, 4>{0, 0, 0, 255} : std::array<uint8_t, 4>{200, 30, 10, 255};
  });
  const raster::RGBA many = Picture(64, 64, [](int x, int y) {
    // Eight columns give 512 white pixels; the other 56 x 64 pixels each have a colour of their
    // own, far more than 256.
    if (x < 8) return std::array<uint8_t, 4>{255, 255, 255, 255};
    return std::array<uint8_t, 4>{static_cast<uint8_t>(x * 4), static_cast<uint8_t>(y * 4),
                                  static_cast<uint8_t>((x + y) * 2), 255};
  });
  struct Case {
    const char* name;
    const raster::RGBA* img;
    std::array<uint8_t, 3> first;
    std::string register0;
  };
  // The expected text is the nearest picture colour in percent, not the colour asked for: 250
  // gives 98, and 200, 30, 10 gives 78, 12, 4. The closing # shows that the definition ends there.
  const Case cases[] = {
      {"few colours, white asked", &few, {255, 255, 255}, "#0;2;98;98;98#"},
      {"few colours, a red asked", &few, {255, 0, 0}, "#0;2;78;12;4#"},
      {"many colours, white asked", &many, {255, 255, 255}, "#0;2;100;100;100#"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string plain = Encode(*c.img), first = Encode(*c.img, c.first);
    // The header holds no #, so the first one begins the definition of the first register.
    const size_t palette = first.find('#');
    ASSERT_NE(palette, std::string::npos);
    EXPECT_EQ(first.substr(palette, c.register0.size()), c.register0);
    const Decoded a = Decode(plain), b = Decode(first);
    ASSERT_EQ(a.width, b.width);
    ASSERT_EQ(a.height, b.height);
    // Decoded colours are compared, not bytes, because a changed register order changes the
    // numbers in the data.
    EXPECT_EQ(a.pixels, b.pixels);
  }
}

TEST(SixelTest, KeepRowsCutsWholeBandsWithoutEncodingAgain) {
  // 20 x 40: rows of distinct colours, so each band holds its own.
  const raster::RGBA img = Picture(20, 40, [](int x, int y) {
    return std::array<uint8_t, 4>{static_cast<uint8_t>(y * 6), static_cast<uint8_t>(x * 12), 90, 255};
  });
  const std::string whole = Encode(img);
  // 20 x 40 distinct colours exceed 256 registers, so the cuts are compared with the decoded
  // whole, not with the source picture.
  const Decoded full = Decode(whole);
  for (int rows : {6, 18, 36}) {
    SCOPED_TRACE(rows);
    const std::string cut = KeepRows(whole, rows);
    // The height in the raster attributes must shrink with the data.
    EXPECT_NE(cut.find("\"1;1;20;" + std::to_string(rows) + "#"), std::string::npos);
    const Decoded d = Decode(cut);
    EXPECT_EQ(d.width, 20);
    EXPECT_EQ(d.height, rows);
    for (int y = 0; y < rows; ++y)
      for (int x = 0; x < 20; ++x) ASSERT_EQ(d.At(x, y), full.At(x, y)) << x << "," << y;
  }
  EXPECT_EQ(KeepRows(whole, 40), whole);
  // 40 rows fill seven bands, the last only in part, so a limit of 42 cuts nothing either.
  EXPECT_EQ(KeepRows(whole, 42), whole);
  EXPECT_EQ(KeepRows(whole, 0), "");
}

}  // namespace
}  // namespace sixel
