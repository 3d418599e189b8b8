// Nearest-neighbour scaling of RGBA rasters to a size in pixels or in terminal cells.
#ifndef CHAT_PKG_RESIZE_IMAGE_RESIZE_IMAGE_H
#define CHAT_PKG_RESIZE_IMAGE_RESIZE_IMAGE_H

#include <optional>
#include <utility>
#include <vector>

#include "pkg/cell_size/cell_size.h"
#include "pkg/errors/errors.h"
#include "pkg/raster/raster.h"

namespace resize_image {

// A scaled raster, or none (the absent raster) when no size could be settled.
struct Result {
  std::optional<raster::RGBA> image;
  errors::Error err;
};

// Scales img to width x height pixels. A dimension of 0 or less follows from the
// other one and img's aspect ratio; when both are 0 or less the raster is absent.
// The result starts at (0, 0), has stride 4 * width and no row gaps; a derived
// dimension may come out as 0, giving a raster with no pixel bytes. Pixel bytes
// are copied unchanged (still premultiplied).
//
// The error is absent for every request the system makes. A source that is empty
// or whose pixel bytes do not cover its bounds gives the absent raster; a target
// too large to allocate gives the absent raster and the error "image too large".
Result Resize(const raster::RGBA& img, int width, int height);

// How Resize samples a src_w x src_h source (both at least 1) for a request of
// width x height: the target size and, for each target column and row, the source
// column and row (counted from the source's minimum corner) it copies.
struct Plan {
  int width = 0, height = 0;
  std::vector<int> src_x, src_y;
};

// The plan Resize follows, or none where it gives the absent raster (with its
// error, "image too large", when the target could not be sized or held).
std::optional<Plan> PlanResize(int src_w, int src_h, int width, int height, errors::Error* err = nullptr);

// columns x rows terminal cells in pixels, converted with two separate probes (the
// first for the width, the second for the height); a failed probe counts as 8 pixels
// per column and 16 per row, and a product past the int range is clamped to it. When
// both counts are 0 or less the size is (0, 0) and no probe is made.
std::pair<int, int> CellsToPixels(int columns, int rows,
                                  const cell_size::Probe& probe = cell_size::GetTerminalCellSizePixels);

// Scales img to columns x rows terminal cells, converted to pixels with two
// separate probes (the first for the width, the second for the height); a failed
// probe counts as 8 pixels per column and 16 per row. When both counts are 0 or
// less the raster is absent and no probe is made.
Result ResizeInTerminal(const raster::RGBA& img, int columns, int rows,
                        const cell_size::Probe& probe = cell_size::GetTerminalCellSizePixels);

}  // namespace resize_image

#endif
