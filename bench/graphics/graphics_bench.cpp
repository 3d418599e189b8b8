// The avatar path against the bare library decode of the same files, and the
// base64 encoder's throughput.
//
// RenderImage/jpeg:J/size:N/to40:T draws an N x N picture (JPEG when J is 1, PNG
// when 0) to /dev/null, scaled to 30 x 30 (T = 0) or to a height of 40 (T = 1);
// BareDecode/jpeg:J/size:N decodes the same file's bytes, already in memory, with
// libspng or TurboJPEG alone (same output format and flags, one reused buffer).
#include <fcntl.h>
#include <spng.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "pkg/base64/base64.h"
#include "pkg/render_image/render_image.h"
#include "pkg/render_image/test_pictures.h"

namespace {

namespace tp = test_pictures;

// The benchmark pictures, written once into a temporary directory.
class Pictures {
 public:
  // Built on first use and kept until normal exit, so all benchmarks share one directory and each
  // picture is made once.
  static Pictures& Get() {
    static Pictures pictures;
    return pictures;
  }
  // The references this and Bytes return stay valid while further pictures are added, because a
  // std::map never moves its elements.
  const std::string& Path(bool jpeg, int n) { return Entry(jpeg, n).path; }
  const std::vector<uint8_t>& Bytes(bool jpeg, int n) { return Entry(jpeg, n).bytes; }

 private:
  struct File {
    std::string path;
    std::vector<uint8_t> bytes;
  };
  Pictures() {
    // A writable array, since mkdtemp replaces the X's in place with the name it made.
    char tmpl[] = "/tmp/graphics_bench.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) std::abort();
    dir_ = tmpl;
  }
  ~Pictures() { std::filesystem::remove_all(dir_); }
  File& Entry(bool jpeg, int n) {
    // A missing key gets an empty File here, so an empty path means the picture is still to be
    // made; {true, 128} becomes avatar128.jpg.
    File& f = files_[{jpeg, n}];
    if (f.path.empty()) {
      f.path = dir_ + "/avatar" + std::to_string(n) + (jpeg ? ".jpg" : ".png");
      f.bytes = jpeg ? tp::EncodeJpeg(n, n, tp::GradientRgb(n, n, static_cast<uint32_t>(n)), TJSAMP_420, 90)
                     : tp::AvatarPng(n);
      // Aborting here keeps a half-made entry, whose path is already set, from being returned as
      // finished by a later call.
      if (f.bytes.empty() || !tp::WriteFile(f.path, f.bytes)) std::abort();
    }
    return f;
  }
  std::string dir_;
  std::map<std::pair<bool, int>, File> files_;
};

// The decoder handle or context is made and freed inside the loop, so its setup counts in the
// time; the output buffer is reused, so its allocation falls on the first iteration.
void BareDecode(benchmark::State& state) {
  const bool jpeg = state.range(0) != 0;
  const int n = static_cast<int>(state.range(1));
  // Fetched before the loop, so generating and writing the picture is not timed.
  const std::vector<uint8_t>& file = Pictures::Get().Bytes(jpeg, n);
  std::vector<uint8_t> out;
  for (auto _ : state) {
    if (jpeg) {
      tjhandle tj = tjInitDecompress();
      int w = 0, h = 0, sub = 0, cs = 0;
      tjDecompressHeader3(tj, file.data(), file.size(), &w, &h, &sub, &cs);
      // Four bytes a pixel: 512 x 512 needs 1,048,576. The cast comes first so that the whole
      // product is computed in size_t.
      out.resize(static_cast<size_t>(w) * h * 4);
      // The 0 after the width is the pitch, meaning rows packed without padding.
      if (tjDecompress2(tj, file.data(), file.size(), out.data(), w, 0, h, TJPF_RGBA,
                        TJFLAG_FASTUPSAMPLE | TJFLAG_LIMITSCANS | TJFLAG_STOPONWARNING) != 0) {
        state.SkipWithError(tjGetErrorStr2(tj));
      }
      tjDestroy(tj);
    } else {
      spng_ctx* ctx = spng_ctx_new(0);
      spng_set_png_buffer(ctx, file.data(), file.size());
      size_t size = 0;
      // The size comes from the PNG's header, so the buffer must be set on the context first.
      spng_decoded_image_size(ctx, SPNG_FMT_RGBA8, &size);
      out.resize(size);
      if (int rc = spng_decode_image(ctx, out.data(), size, SPNG_FMT_RGBA8, SPNG_DECODE_TRNS); rc != 0) {
        state.SkipWithError(spng_strerror(rc));
      }
      spng_ctx_free(ctx);
    }
    benchmark::DoNotOptimize(out.data());
    // Makes the compiler treat the decoded pixels as read, so their writes are not dropped.
    benchmark::ClobberMemory();
  }
  state.SetLabel(std::to_string(file.size()) + " bytes");
}
BENCHMARK(BareDecode)->ArgNames({"jpeg", "size"})->ArgsProduct({{0, 1}, {128, 512, 1024}});

void RenderImage(benchmark::State& state) {
  const bool jpeg = state.range(0) != 0;
  const int n = static_cast<int>(state.range(1));
  const bool to40 = state.range(2) != 0;
  const std::string& path = Pictures::Get().Path(jpeg, n);
  render_image::Options options;
  // Opened once, outside the timing. No cache is set, so every iteration decodes and scales the
  // file again.
  options.fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  for (auto _ : state) {
    render_image::RenderImage(path, 3, 2, to40 ? 0 : 30, to40 ? 40 : 30, false, options);
  }
  close(options.fd);
}
BENCHMARK(RenderImage)->ArgNames({"jpeg", "size", "to40"})->ArgsProduct({{0, 1}, {128, 512, 1024}, {0, 1}});

void Base64Encode(benchmark::State& state) {
  std::vector<uint8_t> bytes(static_cast<size_t>(state.range(0)));
  // Byte i is bits 13 to 20 of the product: byte 1 is 187, byte 2 is 119.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 2654435761u >> 13);
  std::string out;
  for (auto _ : state) {
    // AppendEncoded adds to the string, which would otherwise grow with every iteration; clearing
    // leaves the capacity to reuse.
    out.clear();
    base64::AppendEncoded(out, bytes);
    benchmark::DoNotOptimize(out.data());
  }
  // Throughput is measured in input bytes, not in the longer base64 text.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(Base64Encode)->Arg(3600)->Arg(1 << 20)->Arg(16 << 20);

void EncodeImageToBase64RGBA(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  raster::RGBA img = raster::RGBA::New({0, 0, n, n});
  // The pattern fills alpha too, so the picture is not opaque: the first pixel is 0, 31, 62 with
  // alpha 93.
  for (size_t i = 0; i < img.pix.size(); ++i) img.pix[i] = static_cast<uint8_t>(i * 31);
  for (auto _ : state) {
    // A new string each time, so unlike Base64Encode this includes allocating the result.
    std::string s = render_image::EncodeImageToBase64RGBA(img);
    benchmark::DoNotOptimize(s.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(img.pix.size()));
}
BENCHMARK(EncodeImageToBase64RGBA)->Arg(30)->Arg(512);

}  // namespace

BENCHMARK_MAIN();
