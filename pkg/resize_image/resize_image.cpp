/*
 * Scales by building a plan first and copying second: PlanResize settles the target size and which
 * source column and row each target column and row takes, and Resize then copies four bytes per
 * pixel along those lists. A dimension of 0 or less means "derive it from the other", and that
 * meaning runs through every step, so cell counts are multiplied out without being checked for
 * sign. ResizeInTerminal turns cells into pixels through CellsToPixels and hands the result to
 * Resize.
 */
#include "pkg/resize_image/resize_image.h"

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <exception>
#include <new>
#include <stdexcept>
#include <vector>

namespace resize_image {
namespace {

constexpr int kDefaultCellWidth = 8;
constexpr int kDefaultCellHeight = 16;

// The four bytes of pixel (x, y).
const uint8_t* getPixel(const raster::RGBA& img, int x, int y) {
  // Offset takes coordinates in the raster's own bounds, so callers add min_x and min_y to a
  // position counted from the corner.
  return img.pix.data() + img.Offset(x, y);
}

// Clamps a product to the int range; such a size cannot be allocated anyway.
int Saturate(int64_t v) {
  // A clamped width of INT_MAX still fails PlanResize's stride limit, so an absurd column count
  // ends as "image too large" instead of wrapping to a small size.
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

int convertColumnsToPixels(int columns, const cell_size::Probe& probe) {
  const cell_size::CellSize cell = probe();
  const int per_column = cell.err ? kDefaultCellWidth : cell.widthPx;
  // Multiplied in 64 bits so the product cannot overflow before it is clamped. A count of 0 or
  // less gives a product of 0 or less, which Resize reads as "derive this side".
  return Saturate(int64_t{columns} * per_column);
}

int convertRowsToPixels(int rows, const cell_size::Probe& probe) {
  const cell_size::CellSize cell = probe();
  const int per_row = cell.err ? kDefaultCellHeight : cell.heightPx;
  return Saturate(int64_t{rows} * per_row);
}

// trunc(given * other_extent / given_extent) in double precision, or -1 when the
// quotient does not fit an int.
int DeriveDimension(int given, int other_extent, int given_extent) {
  const double v = std::trunc(static_cast<double>(given) * static_cast<double>(other_extent) /
                              static_cast<double>(given_extent));
  // Written as a negated comparison so that NaN would be refused too; the cast below is undefined
  // for values outside the int range.
  if (!(v <= static_cast<double>(INT_MAX))) return -1;
  return static_cast<int>(v);
}

}  // namespace

std::optional<Plan> PlanResize(int src_w, int src_h, int width, int height, errors::Error* err) {
  if (width <= 0 && height <= 0) return std::nullopt;
  if (src_w <= 0 || src_h <= 0) return std::nullopt;
  if (height <= 0) {
    // Truncation can bring the derived side to 0: width 1 of a 300 x 10 source gives 1 * 10 / 300,
    // so height 0.
    height = DeriveDimension(width, src_h, src_w);
  } else if (width <= 0) {
    width = DeriveDimension(height, src_w, src_h);
  }
  // The stride, 4 * width, must fit an int as well.
  if (width < 0 || height < 0 || width > INT_MAX / 4) {
    if (err != nullptr) *err = errors::Error::New("image too large");
    return std::nullopt;
  }
  Plan plan;
  plan.width = width;
  plan.height = height;
  // A zero side returns with empty sample lists, before the divisions below would divide by it.
  if (width == 0 || height == 0) return plan;
  // The same trunc(x * scaleX) for every row, the factor computed once.
  const double scale_x = static_cast<double>(src_w) / static_cast<double>(width);
  const double scale_y = static_cast<double>(src_h) / static_cast<double>(height);
  try {
    plan.src_x.resize(static_cast<size_t>(width));
    plan.src_y.resize(static_cast<size_t>(height));
  } catch (const std::exception&) {
    // The height has no limit like the width's, so src_y alone may ask for several gigabytes; a
    // failed allocation becomes an error here.
    if (err != nullptr) *err = errors::Error::New("image too large");
    return std::nullopt;
  }
  for (int x = 0; x < width; ++x) {
    // x is at most width - 1, so the index stays below src_w: 300 columns scaled to 3 have factor
    // 100 and take columns 0, 100 and 200.
    plan.src_x[static_cast<size_t>(x)] = static_cast<int>(static_cast<double>(x) * scale_x);
  }
  for (int y = 0; y < height; ++y) {
    plan.src_y[static_cast<size_t>(y)] = static_cast<int>(static_cast<double>(y) * scale_y);
  }
  return plan;
}

Result Resize(const raster::RGBA& img, int width, int height) {
  const int src_w = img.bounds.Dx();
  const int src_h = img.bounds.Dy();
  if (width <= 0 && height <= 0) return {};
  if (src_w <= 0 || src_h <= 0 || img.stride < 4 * src_w) return {};
  // The last row needs only its own 4 * width bytes, not a whole stride.
  const size_t needed = static_cast<size_t>(src_h - 1) * static_cast<size_t>(img.stride) +
                        static_cast<size_t>(src_w) * 4;
  if (img.pix.size() < needed) return {};

  errors::Error err;
  std::optional<Plan> plan = PlanResize(src_w, src_h, width, height, &err);
  // The cases where PlanResize gives no plan without an error were returned above, so err is set
  // here.
  if (!plan) return {std::nullopt, std::move(err)};
  raster::RGBA out;
  try {
    out = raster::RGBA::New({0, 0, plan->width, plan->height});
  } catch (const std::bad_alloc&) {
    return {std::nullopt, errors::Error::New("image too large")};
  } catch (const std::length_error&) {
    return {std::nullopt, errors::Error::New("image too large")};
  }
  // dst simply runs forward through the output, which relies on the new raster having no gaps
  // between its rows.
  uint8_t* dst = out.pix.data();
  // Sample positions are counted from the source's minimum corner.
  for (const int sy : plan->src_y) {
    for (const int sx : plan->src_x) {
      std::memcpy(dst, getPixel(img, img.bounds.min_x + sx, img.bounds.min_y + sy), 4);
      dst += 4;
    }
  }
  return {std::move(out), {}};
}

std::pair<int, int> CellsToPixels(int columns, int rows, const cell_size::Probe& probe) {
  if (columns <= 0 && rows <= 0) return {0, 0};
  // The width's probe must run before the height's; the tests script their answers in that order.
  const int width = convertColumnsToPixels(columns, probe);
  const int height = convertRowsToPixels(rows, probe);
  return {width, height};
}

Result ResizeInTerminal(const raster::RGBA& img, int columns, int rows,
                        const cell_size::Probe& probe) {
  if (columns <= 0 && rows <= 0) return {};
  const auto [width, height] = CellsToPixels(columns, rows, probe);
  return Resize(img, width, height);
}

}  // namespace resize_image
