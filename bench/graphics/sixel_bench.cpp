// The sixel encoder against libsixel's, on the same pictures: photographs (a noisy
// gradient, many colours) of N x N pixels, opaque. Ours keeps alpha and reduces by
// median cut; libsixel is run with its defaults for 256 colours (its own median cut,
// diffusion dithering chosen automatically), given RGB.
//
// SixelEncode/size:N and Libsixel/size:N: bytes out as a counter.
#include <sixel.h>

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "pkg/raster/raster.h"
#include "pkg/render_image/test_pictures.h"
#include "pkg/sixel/sixel.h"

namespace {

std::vector<uint8_t> Rgb(int n) { return test_pictures::GradientRgb(n, n, static_cast<uint32_t>(n)); }

void SixelEncode(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const auto rgb = Rgb(n);
  raster::RGBA img = raster::RGBA::New({0, 0, n, n});
  for (size_t i = 0, j = 0; i < rgb.size(); i += 3, j += 4) {
    img.pix[j] = rgb[i];
    img.pix[j + 1] = rgb[i + 1];
    img.pix[j + 2] = rgb[i + 2];
    img.pix[j + 3] = 255;
  }
  size_t bytes = 0;
  for (auto _ : state) {
    std::string out = sixel::Encode(img);
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(SixelEncode)->ArgName("size")->Arg(30)->Arg(128)->Arg(512);

int Collect(char* data, int size, void* priv) {
  static_cast<std::string*>(priv)->append(data, static_cast<size_t>(size));
  return size;
}

void Libsixel(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  auto rgb = Rgb(n);
  size_t bytes = 0;
  for (auto _ : state) {
    std::string out;
    sixel_output_t* output = nullptr;
    sixel_dither_t* dither = nullptr;
    if (sixel_output_new(&output, Collect, &out, nullptr) != SIXEL_OK ||
        sixel_dither_new(&dither, 256, nullptr) != SIXEL_OK ||
        sixel_dither_initialize(dither, rgb.data(), n, n, SIXEL_PIXELFORMAT_RGB888, SIXEL_LARGE_AUTO,
                                SIXEL_REP_AUTO, SIXEL_QUALITY_AUTO) != SIXEL_OK ||
        sixel_encode(rgb.data(), n, n, 3, dither, output) != SIXEL_OK) {
      state.SkipWithError("libsixel failed");
      break;
    }
    sixel_dither_unref(dither);
    sixel_output_unref(output);
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(Libsixel)->ArgName("size")->Arg(30)->Arg(128)->Arg(512);

}  // namespace

BENCHMARK_MAIN();
