// chatbench detect REPEAT OUT: asks the terminal on standard output what it can
// draw REPEAT times, as the program does once at start (graphics query, then device
// attributes; inside tmux, tmux and through it the terminal behind; answers read from
// /dev/tty in raw mode), and writes to OUT the mode
// found and the time of one round trip: the first, the median, the fastest and the
// slowest.
// Run it inside the terminal to measure (Kitty, xterm, tmux).
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench/chatbench/commands.h"
#include "pkg/sys/sys.h"
#include "pkg/term_graphics/term_graphics.h"

namespace chatbench {

int Detect(int argc, char** argv) {
  int repeat = 0;
  const char* end = argc == 2 ? argv[0] + std::strlen(argv[0]) : nullptr;
  if (argc != 2 || std::from_chars(argv[0], end, repeat).ptr != end || repeat < 1) {
    std::fprintf(stderr, "usage: chatbench detect REPEAT OUT\n");
    return 2;
  }
  sys::Fd tty(open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC));
  termios saved{};
  if (!tty || tcgetattr(tty.Get(), &saved) != 0) {
    std::fprintf(stderr, "chatbench detect: no terminal\n");
    return 1;
  }
  termios raw = saved;
  cfmakeraw(&raw);
  tcsetattr(tty.Get(), TCSANOW, &raw);
  std::vector<double> ms;
  term_graphics::Detection last;
  bool same = term_graphics::SameTerminal(STDOUT_FILENO, tty.Get());
  // As the program asks: inside tmux, tmux and the terminal behind it, and tmux's
  // facts from `tmux display-message`.
  const term_graphics::Environment env = term_graphics::EnvironmentOfProcess();
  const std::vector<std::string> tmuxCommand = term_graphics::TmuxFactsCommand(env);
  for (int i = 0; i < repeat && same; ++i) {
    const auto start = std::chrono::steady_clock::now();
    last = term_graphics::Detect(STDOUT_FILENO, tty.Get(), std::chrono::milliseconds(300), env, tmuxCommand);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  tcsetattr(tty.Get(), TCSANOW, &saved);
  std::string report;
  if (!same) {
    report = "standard output is not the terminal: no query\n";
  } else {
    const double first = ms.front();
    std::sort(ms.begin(), ms.end());
    char line[200];
    std::snprintf(line, sizeof line,
                  "mode %s, answered %s, %d runs: first %.3f ms, median %.3f ms, min %.3f ms, max %.3f ms\n",
                  std::string(term_graphics::ModeName(last.mode)).c_str(), last.answered ? "yes" : "no", repeat,
                  first, ms[ms.size() / 2], ms.front(), ms.back());
    report = line;
  }
  sys::Fd out(open(argv[1], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!out || sys::WriteAll(out.Get(), report)) {
    std::fprintf(stderr, "chatbench detect: cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}

}  // namespace chatbench
