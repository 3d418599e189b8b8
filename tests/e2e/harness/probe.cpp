// A small program the harness self-test drives: each mode shows one thing the
// harness must get right (window sizes, terminal answers, output drained, no
// controlling terminal, terminal modes left changed or restored).
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void WriteAll(int fd, const std::string& s) {
  size_t done = 0;
  while (done < s.size()) {
    ssize_t n = ::write(fd, s.data() + done, s.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

std::string Size(int fd) {
  winsize ws{};
  if (::ioctl(fd, TIOCGWINSZ, &ws) != 0) return std::string("error ") + std::strerror(errno);
  return std::to_string(ws.ws_col) + "x" + std::to_string(ws.ws_row) + " " +
         std::to_string(ws.ws_xpixel) + "x" + std::to_string(ws.ws_ypixel);
}

int OpenTty() { return ::open("/dev/tty", O_RDWR | O_NOCTTY); }

void Raw(int tty) {
  termios t{};
  ::tcgetattr(tty, &t);
  ::cfmakeraw(&t);
  ::tcsetattr(tty, TCSANOW, &t);
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "notty") {
    int tty = OpenTty();
    if (tty < 0) {
      WriteAll(2, std::string("no tty: ") + std::strerror(errno) + "\n");
      return 3;
    }
    return 0;
  }
  int tty = OpenTty();
  if (tty < 0) return 4;
  if (mode == "size") {
    // Reports both sizes, then once more after the terminal's resize signal.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGWINCH);
    sigprocmask(SIG_BLOCK, &set, nullptr);
    WriteAll(tty, "tty " + Size(tty) + "\r\n");
    WriteAll(2, "stdout " + Size(1) + "\n");
    int sig = 0;
    sigwait(&set, &sig);
    WriteAll(tty, "resized " + Size(tty) + "\r\n");
    WriteAll(2, "stdout " + Size(1) + "\n");
    return 0;
  }
  if (mode == "cpr") {
    // Asks the terminal where the cursor is and shows the answer.
    termios saved{};
    ::tcgetattr(tty, &saved);
    Raw(tty);
    WriteAll(tty, "\x1b[3;5H\x1b[6n");
    std::string reply;
    char c;
    while (::read(tty, &c, 1) == 1) {
      reply += c;
      if (c == 'R') break;
    }
    ::tcsetattr(tty, TCSANOW, &saved);
    WriteAll(tty, "\x1b[1;1Hreply=" + reply.substr(1) + "\r\n");
    return 0;
  }
  if (mode == "flood") {
    // Far more than any terminal buffer holds: only a drained stdout lets it finish.
    std::string chunk(65536, 'x');
    long total = argc > 2 ? std::atol(argv[2]) : 1 << 22;
    for (long sent = 0; sent < total; sent += static_cast<long>(chunk.size())) WriteAll(1, chunk);
    WriteAll(tty, "flooded\r\n");
    return 0;
  }
  if (mode == "screen") {
    // Takes the terminal over like a full-screen program; keys are echoed as their
    // codes until 'q'. With "restore" it gives the terminal back before leaving.
    bool restore = argc > 2 && std::string(argv[2]) == "restore";
    termios saved{};
    ::tcgetattr(tty, &saved);
    Raw(tty);
    WriteAll(tty, "\x1b[?1049h\x1b[?25l\x1b[H\x1b[2Jready");
    std::string line;
    char c;
    while (::read(tty, &c, 1) == 1 && c != 'q') {
      line += " " + std::to_string(static_cast<unsigned char>(c));
      WriteAll(tty, "\x1b[2;1H\x1b[7mkeys:" + line + "\x1b[0m");
    }
    if (restore) {
      WriteAll(tty, "\x1b[?25h\x1b[?1049l");
      ::tcsetattr(tty, TCSANOW, &saved);
    }
    return 0;
  }
  return 5;
}
