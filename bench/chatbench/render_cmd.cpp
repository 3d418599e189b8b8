// chatbench render FILE WIDTH HEIGHT REPEAT: draws FILE REPEAT times at row 3,
// column 2, sized in pixels, to standard output, keeping the finished
// transmission as the program does, so every draw after the first reuses it.
// chatbench render-cold FILE WIDTH HEIGHT REPEAT: the same with nothing kept, so
// every draw reads, decodes, scales and encodes the file.
// chatbench avatar N FILE: writes graphics_bench's N x N PNG avatar to FILE, for
// timing render-cold against other programs on the same picture.
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench/chatbench/commands.h"
#include "pkg/render_image/render_image.h"
#include "pkg/render_image/test_pictures.h"

namespace chatbench {
namespace {

bool ParseInt(const char* text, int& out) {
  const char* end = text + std::strlen(text);
  const auto res = std::from_chars(text, end, out);
  return res.ec == std::errc() && res.ptr == end && res.ptr != text;
}

int RenderWith(const char* command, bool cached, int argc, char** argv) {
  int width = 0, height = 0, repeat = 0;
  if (argc != 4 || !ParseInt(argv[1], width) || !ParseInt(argv[2], height) ||
      !ParseInt(argv[3], repeat) || repeat < 0) {
    std::fprintf(stderr, "usage: chatbench %s FILE WIDTH HEIGHT REPEAT\n", command);
    return 2;
  }
  const std::string file = argv[0];
  if (access(file.c_str(), R_OK) != 0) {
    // Let RenderImage print why, and fail the run.
    render_image::RenderImage(file, 3, 2, width, height, false);
    return 1;
  }
  picture_cache::Cache cache;
  render_image::Options options;
  if (cached) options.cache = &cache;
  for (int i = 0; i < repeat; ++i) render_image::RenderImage(file, 3, 2, width, height, false, options);
  return 0;
}

}  // namespace

int Avatar(int argc, char** argv) {
  int n = 0;
  if (argc != 2 || !ParseInt(argv[0], n) || n < 1 || n > 16384) {
    std::fprintf(stderr, "usage: chatbench avatar N FILE\n");
    return 2;
  }
  const std::vector<uint8_t> png = test_pictures::AvatarPng(n);
  if (png.empty() || !test_pictures::WriteFile(argv[1], png)) {
    std::fprintf(stderr, "chatbench avatar: cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}

int Render(int argc, char** argv) { return RenderWith("render", true, argc, argv); }
int RenderCold(int argc, char** argv) { return RenderWith("render-cold", false, argc, argv); }

}  // namespace chatbench
