// chatbench: runs one of the client's operations many times, so the whole program
// can be timed from outside against other tools on the same inputs.
//
//   chatbench render FILE WIDTH HEIGHT REPEAT   draw FILE at row 3, column 2 (pixels),
//                                               reusing the finished transmission
//   chatbench render-cold FILE W H REPEAT       the same, decoding every time
//   chatbench avatar N FILE                     write graphics_bench's N x N PNG avatar
//   chatbench json-append FILE N                N whole stores into a fresh FILE
//   chatbench json-send FILE N                  N stores as the program's sends make them
//   chatbench json-load FILE REPEAT             REPEAT reads and decodes of FILE
//   chatbench detect REPEAT OUT                 REPEAT graphics queries of the terminal,
//                                               the round trip's times written to OUT
#include <cstdio>
#include <cstring>

#include "bench/chatbench/commands.h"

int main(int argc, char** argv) {
  if (argc >= 2) {
    if (std::strcmp(argv[1], "render") == 0) return chatbench::Render(argc - 2, argv + 2);
    if (std::strcmp(argv[1], "render-cold") == 0) return chatbench::RenderCold(argc - 2, argv + 2);
    if (std::strcmp(argv[1], "avatar") == 0) return chatbench::Avatar(argc - 2, argv + 2);
    if (std::strcmp(argv[1], "json-append") == 0) return chatbench::JsonAppend(argc - 2, argv + 2);
    if (std::strcmp(argv[1], "json-send") == 0) return chatbench::JsonSend(argc - 2, argv + 2);
    if (std::strcmp(argv[1], "json-load") == 0) return chatbench::JsonLoad(argc - 2, argv + 2);
    if (std::strcmp(argv[1], "detect") == 0) return chatbench::Detect(argc - 2, argv + 2);
  }
  std::fprintf(stderr,
               "usage: chatbench render FILE WIDTH HEIGHT REPEAT\n"
               "       chatbench render-cold FILE WIDTH HEIGHT REPEAT\n"
               "       chatbench avatar N FILE\n"
               "       chatbench json-append FILE N\n"
               "       chatbench json-send FILE N\n"
               "       chatbench json-load FILE REPEAT\n"
               "       chatbench detect REPEAT OUT\n");
  return 2;
}
