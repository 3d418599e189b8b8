/*
 * Turns a raster into sixel text in three passes: every pixel becomes a percent colour or the
 * clear marker, the distinct colours become a palette (exact if they fit, by median cut if not),
 * and the rows are written in bands of six, one overlaid line per colour. Both Encode overloads
 * share EncodeWith and differ only in whether register 0 is chosen. KeepRows works on the finished
 * text and depends on the exact header and band separators written there, so the two must change
 * together.
 */
#include "pkg/sixel/sixel.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

namespace sixel {
namespace {

// A colour as sixel registers take it: R, G, B in percent (0 to 100), packed as
// r << 16 | g << 8 | b.
using Color = uint32_t;

// Channel 0 is red, 1 green and 2 blue, matching the order in which Pack shifts them.
int Channel(Color c, int ch) { return static_cast<int>((c >> (16 - 8 * ch)) & 0xFF); }
Color Pack(int r, int g, int b) {
  return static_cast<Color>(r) << 16 | static_cast<Color>(g) << 8 | static_cast<Color>(b);
}

// Percent of a straight 8-bit channel, from a premultiplied one and its alpha.
int Percent(uint32_t c, uint32_t a) {
  // The alpha must not be 0; EncodeWith calls this only for pixels with alpha of at least 128.
  // Both divisions round to nearest: c = 64 with a = 128 gives 128 straight, then 12927 / 255 = 50
  // percent.
  uint32_t straight = a == 255 ? c : (c * 255 + a / 2) / a;
  // A channel greater than its alpha, which proper premultiplied data does not have, would exceed
  // 255 here.
  if (straight > 255) straight = 255;
  return static_cast<int>((straight * 100 + 127) / 255);
}

void AppendInt(std::string& out, int v) {
  // Room for any 32-bit int with its sign, so to_chars cannot run out of space.
  char buf[16];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

struct Entry {
  Color color;
  uint32_t count;
};

// Median cut: the colours (with their pixel counts) split into at most n boxes,
// each time the box with the widest channel at its pixel median along that
// channel. Returns one colour a box (its mean) and sets box_of to each colour's box.
std::vector<Color> MedianCut(std::vector<Entry> entries, size_t n,
                             std::unordered_map<Color, int>& box_of) {
  // A box is the half-open range [begin, end) of entries. The boxes partition the vector, and a
  // split sorts only inside its own range, so the other boxes stay valid.
  struct Box {
    size_t begin, end;
    int channel = 0, range = 0;
  };
  auto measure = [&](Box& b) {
    int lo[3] = {255, 255, 255}, hi[3] = {0, 0, 0};
    for (size_t i = b.begin; i < b.end; ++i) {
      for (int ch = 0; ch < 3; ++ch) {
        lo[ch] = std::min(lo[ch], Channel(entries[i].color, ch));
        hi[ch] = std::max(hi[ch], Channel(entries[i].color, ch));
      }
    }
    // Starting at -1 lets red be taken even with a spread of 0; on a tie the earlier channel wins.
    b.range = -1;
    for (int ch = 0; ch < 3; ++ch) {
      if (hi[ch] - lo[ch] > b.range) {
        b.range = hi[ch] - lo[ch];
        b.channel = ch;
      }
    }
  };
  std::vector<Box> boxes{{0, entries.size()}};
  measure(boxes[0]);
  while (boxes.size() < n) {
    // boxes.size() stands for "none found". Boxes with a single colour are passed over, as they
    // cannot be split.
    size_t widest = boxes.size();
    for (size_t i = 0; i < boxes.size(); ++i) {
      if (boxes[i].end - boxes[i].begin > 1 && (widest == boxes.size() || boxes[i].range > boxes[widest].range)) {
        widest = i;
      }
    }
    if (widest == boxes.size() || boxes[widest].range == 0) break;
    Box& b = boxes[widest];
    const int ch = b.channel;
    std::sort(entries.begin() + static_cast<std::ptrdiff_t>(b.begin), entries.begin() + static_cast<std::ptrdiff_t>(b.end),
              [ch](const Entry& x, const Entry& y) { return Channel(x.color, ch) < Channel(y.color, ch); });
    uint64_t total = 0;
    for (size_t i = b.begin; i < b.end; ++i) total += entries[i].count;
    uint64_t seen = 0;
    size_t cut = b.begin + 1;
    // Stops one entry early so both halves keep at least one colour. The cut falls where half the
    // pixels are reached: counts 6, 2, 2 cut after the first, since 2 * 6 >= 10, while 1, 1, 8 cut
    // after the second.
    for (size_t i = b.begin; i + 1 < b.end; ++i) {
      seen += entries[i].count;
      cut = i + 1;
      if (2 * seen >= total) break;
    }
    Box upper{cut, b.end};
    b.end = cut;
    // b refers into boxes, so it must be finished with before the push_back, which may move the
    // vector's storage.
    measure(b);
    measure(upper);
    boxes.push_back(upper);
  }
  std::vector<Color> palette;
  palette.reserve(boxes.size());
  for (const Box& b : boxes) {
    // The mean is weighted by pixel count and rounded: three pixels at 10 and one at 20 give (50 +
    // 2) / 4 = 13. No box is empty, so total is not 0.
    uint64_t sum[3] = {0, 0, 0}, total = 0;
    for (size_t i = b.begin; i < b.end; ++i) {
      for (int ch = 0; ch < 3; ++ch) sum[ch] += static_cast<uint64_t>(Channel(entries[i].color, ch)) * entries[i].count;
      total += entries[i].count;
      box_of[entries[i].color] = static_cast<int>(palette.size());
    }
    palette.push_back(Pack(static_cast<int>((sum[0] + total / 2) / total), static_cast<int>((sum[1] + total / 2) / total),
                           static_cast<int>((sum[2] + total / 2) / total)));
  }
  return palette;
}

// One colour's sixels across a band, run-length encoded, without trailing blanks.
void AppendSixels(std::string& out, const std::vector<uint8_t>& bits) {
  // Blank sixels at the end draw nothing, and the next line starts from the left edge anyway.
  size_t end = bits.size();
  while (end > 0 && bits[end - 1] == 0) --end;
  for (size_t x = 0; x < end;) {
    size_t run = 1;
    while (x + run < end && bits[x + run] == bits[x]) ++run;
    // The six row bits are added to '?' (63), giving '?' to '~'. Rows 0 and 2 set make 5, which is
    // 'D'.
    const char c = static_cast<char>('?' + bits[x]);
    // A repeat takes at least three characters, such as "!4D", so it saves nothing for runs of
    // three or fewer.
    if (run > 3) {
      out += '!';
      AppendInt(out, static_cast<int>(run));
      out += c;
    } else {
      out.append(run, c);
    }
    x += run;
  }
}

// Encode's work; with `first`, the palette's register 0 is the colour nearest it.
std::string EncodeWith(const raster::RGBA& img, std::optional<Color> first) {
  const int w = img.bounds.Dx(), h = img.bounds.Dy();
  if (w <= 0 || h <= 0) return {};
  const size_t width = static_cast<size_t>(w);

  // Each pixel's colour, or none for a transparent one.
  constexpr Color kClear = 0xFFFFFFFF;
  std::vector<Color> colors(width * static_cast<size_t>(h));
  std::unordered_map<Color, uint32_t> counts;
  for (int y = 0; y < h; ++y) {
    // The offset is looked up for every row, so a stride wider than the pixels is respected.
    const uint8_t* p = img.pix.data() + img.Offset(img.bounds.min_x, img.bounds.min_y + y);
    for (int x = 0; x < w; ++x, p += 4) {
      Color c = kClear;
      if (p[3] >= 128) {
        c = Pack(Percent(p[0], p[3]), Percent(p[1], p[3]), Percent(p[2], p[3]));
        ++counts[c];
      }
      colors[static_cast<size_t>(y) * width + static_cast<size_t>(x)] = c;
    }
  }

  std::vector<Entry> entries;
  entries.reserve(counts.size());
  for (const auto& [c, n] : counts) entries.push_back({c, n});
  // The hash map's iteration order is unspecified; sorting keeps it from deciding the register
  // numbers.
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.color < b.color; });
  std::unordered_map<Color, int> index;
  std::vector<Color> palette;
  if (entries.size() <= static_cast<size_t>(kMaxColors)) {
    for (const Entry& e : entries) {
      index[e.color] = static_cast<int>(palette.size());
      palette.push_back(e.color);
    }
  } else {
    palette = MedianCut(std::move(entries), kMaxColors, index);
  }
  if (first && !palette.empty()) {
    auto distance = [&](Color c) {
      int d = 0;
      // Squared distance in percent units, at most 3 * 100 * 100, so it fits an int easily.
      for (int ch = 0; ch < 3; ++ch) d += (Channel(c, ch) - Channel(*first, ch)) * (Channel(c, ch) - Channel(*first, ch));
      return d;
    };
    int nearest = 0;
    for (size_t i = 1; i < palette.size(); ++i)
      if (distance(palette[i]) < distance(palette[static_cast<size_t>(nearest)])) nearest = static_cast<int>(i);
    // Swapping two registers means every colour mapped to either must be remapped too, which the
    // loop below does. After a median cut several colours can share one register. If register 0 is
    // already nearest, nothing changes.
    std::swap(palette[0], palette[static_cast<size_t>(nearest)]);
    for (auto& [c, i] : index) {
      if (i == 0) {
        i = nearest;
      } else if (i == nearest) {
        i = 0;
      }
    }
  }

  // KeepRows looks for this exact start, followed by width, ';' and height. The quote opens the
  // raster attributes: a 1:1 pixel aspect, then the size.
  std::string out = "\x1bP0;1;0q\"1;1;";
  AppendInt(out, w);
  out += ';';
  AppendInt(out, h);
  // Defines each register as "#i;2;r;g;b", where 2 selects RGB in percent; pure red in register 0
  // is "#0;2;100;0;0".
  for (size_t i = 0; i < palette.size(); ++i) {
    out += '#';
    AppendInt(out, static_cast<int>(i));
    out += ";2;";
    AppendInt(out, Channel(palette[i], 0));
    out += ';';
    AppendInt(out, Channel(palette[i], 1));
    out += ';';
    AppendInt(out, Channel(palette[i], 2));
  }

  // Band by band (six rows each), one line of sixels for every colour in the band.
  std::vector<int> slot(palette.size(), -1);
  std::vector<int> used;  // the colours of this band, in order of first use
  // One bit row per colour in the band, kept from band to band to avoid reallocating. Each must be
  // all zero again before its next use.
  std::vector<std::vector<uint8_t>> lines;
  for (int y0 = 0; y0 < h; y0 += 6) {
    for (int dy = 0; dy < 6 && y0 + dy < h; ++dy) {
      const Color* row = colors.data() + static_cast<size_t>(y0 + dy) * width;
      for (size_t x = 0; x < width; ++x) {
        if (row[x] == kClear) continue;
        // Every colour that is not clear was counted and so has an entry in index; the lookup
        // never adds one.
        const int c = index[row[x]];
        if (slot[static_cast<size_t>(c)] < 0) {
          slot[static_cast<size_t>(c)] = static_cast<int>(used.size());
          used.push_back(c);
          if (lines.size() < used.size()) lines.emplace_back(width, 0);
        }
        // The top row of the band is bit 0, so dy is the bit number.
        lines[static_cast<size_t>(slot[static_cast<size_t>(c)])][x] |= static_cast<uint8_t>(1u << dy);
      }
    }
    for (size_t s = 0; s < used.size(); ++s) {
      out += '#';
      AppendInt(out, used[s]);
      AppendSixels(out, lines[s]);
      // '$' returns to the left edge of the same band, so the next colour is laid over this one.
      out += '$';
      // Only the lines and slots this band used are reset, so the cost follows the colours
      // present, not the palette's size.
      std::fill(lines[s].begin(), lines[s].end(), 0);
      slot[static_cast<size_t>(used[s])] = -1;
    }
    used.clear();
    // Written between bands and not after the last. An entirely clear band still gets its '-',
    // which keeps the rows below in place and KeepRows' count right.
    if (y0 + 6 < h) out += '-';
  }
  out += "\x1b\\";
  return out;
}

}  // namespace

std::string Encode(const raster::RGBA& img) { return EncodeWith(img, std::nullopt); }

std::string Encode(const raster::RGBA& img, const std::array<uint8_t, 3>& first) {
  // Alpha 255 makes Percent take the channels as straight values, so `first` is in the same units
  // as the palette.
  return EncodeWith(img, Pack(Percent(first[0], 255), Percent(first[1], 255), Percent(first[2], 255)));
}

std::string KeepRows(std::string_view image, int rows) {
  if (rows <= 0) return {};
  // "\x1bP0;1;0q\"1;1;W;H" and then the palette and the bands; a '-' is found only
  // between two bands.
  constexpr std::string_view kHead = "\x1bP0;1;0q\"1;1;";
  // Text with any other start is handed back unchanged, as is one with no ';' after the width or
  // with too few bands.
  if (!image.starts_with(kHead)) return std::string(image);
  const size_t w_end = image.find(';', kHead.size());
  if (w_end == std::string_view::npos) return std::string(image);
  size_t h_end = w_end + 1;
  int height = 0;
  while (h_end < image.size() && image[h_end] >= '0' && image[h_end] <= '9') {
    height = height * 10 + (image[h_end] - '0');
    ++h_end;
  }
  if (height <= rows) return std::string(image);
  size_t cut = h_end;
  // Finds the separator after the last kept band: 12 rows are two bands, so cut ends just past the
  // second '-'.
  for (int band = 0; band < (rows + 5) / 6; ++band) {
    cut = image.find('-', cut);
    if (cut == std::string_view::npos) return std::string(image);
    ++cut;
  }
  // Keeps the header up to the ';' after the width and writes the new height in place of the old
  // one.
  std::string out(image.substr(0, w_end + 1));
  AppendInt(out, rows);
  // The copy starts right after the old height, so the whole palette is kept, and stops before the
  // separator at cut - 1, so the text does not end on an empty band.
  out.append(image.substr(h_end, cut - 1 - h_end));
  out += "\x1b\\";
  return out;
}

}  // namespace sixel
