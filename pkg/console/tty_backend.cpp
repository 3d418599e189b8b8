#include "pkg/console/tty_backend.h"

// Function forms only: curses' macros (move, clear, erase, ...) would clash.
#define NCURSES_NOMACROS 1
#define NCURSES_WIDECHAR 1
#include <curses.h>

#include <fcntl.h>
#include <langinfo.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <clocale>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pkg/console/key_decoder.h"
#include "pkg/console/term_check.h"

namespace console {

namespace {

constexpr int kSignals[] = {SIGWINCH, SIGTERM, SIGHUP, SIGINT, SIGQUIT};
// Signals whose handlers curses would install; the backend keeps the program's own.
constexpr int kGuarded[] = {SIGWINCH, SIGTERM, SIGHUP, SIGINT, SIGQUIT, SIGTSTP};
constexpr int kGuardedCount = static_cast<int>(sizeof(kGuarded) / sizeof(kGuarded[0]));

errors::Error SystemError(const std::string& what, int err) {
  return errors::Error::New(what + ": " + std::strerror(err));
}

void WriteAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// A terminfo string without its "$<...>" padding, or "" when the terminal has none.
std::string Capability(const char* name) {
  const char* s = tigetstr(name);
  if (s == nullptr || s == reinterpret_cast<const char*>(-1)) return {};
  std::string out;
  for (const char* p = s; *p != '\0'; ++p) {
    if (p[0] == '$' && p[1] == '<') {
      const char* end = std::strchr(p, '>');
      if (end != nullptr) {
        p = end;
        continue;
      }
    }
    out += *p;
  }
  return out;
}

void CloseFd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

// State shared by the backend and its reader thread, which may outlive the backend.
struct Shared {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Event> events;

  // Held while curses writes to the terminal, so that a terminating signal restores
  // the terminal only between two updates.
  std::timed_mutex output;
  // Set once the terminal has been given back, by Close or by a terminating signal.
  std::atomic<bool> restored{false};

  int tty = -1;  // the terminal, for restoring it from the reader thread
  termios saved{};
  std::string restore;  // sgr0, cnorm, rmcup
  struct sigaction old_actions[kGuardedCount]{};

  ~Shared() { CloseFd(tty); }

  void Push(std::vector<Event>& batch) {
    {
      std::lock_guard<std::mutex> lock(mu);
      for (Event& ev : batch) events.push_back(std::move(ev));
    }
    batch.clear();
    cv.notify_one();
  }

  // Gives the terminal back unless that was done already.
  void Restore() {
    if (restored.exchange(true)) return;
    WriteAll(tty, restore);
    tcsetattr(tty, TCSADRAIN, &saved);
  }

  // A terminating signal: terminal restored, then the signal's action from before
  // the console was opened (for the default one: the process ends by that signal).
  void Terminate(int sig) {
    const bool locked = output.try_lock_for(std::chrono::seconds(1));
    Restore();
    for (int i = 0; i < kGuardedCount; ++i) {
      if (kGuarded[i] == sig) sigaction(sig, &old_actions[i], nullptr);
    }
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    raise(sig);
    // Still alive: the program ignores or handles that signal itself.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    if (locked) output.unlock();
  }
};

// The reader thread: key bytes, signals and the wake-up of Close.
void ReadLoop(std::shared_ptr<Shared> shared, int tty, int sigfd, int wake) {
  KeyDecoder decoder;
  std::vector<KeyEvent> keys;
  std::vector<Event> batch;
  char buf[4096];
  pollfd fds[3] = {{tty, POLLIN, 0}, {sigfd, POLLIN, 0}, {wake, POLLIN, 0}};
  while (true) {
    if (poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[2].revents != 0) break;
    if (fds[1].revents != 0) {
      signalfd_siginfo info;
      while (read(sigfd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        const int sig = static_cast<int>(info.ssi_signo);
        if (sig == SIGWINCH) {
          batch.push_back(Event{Event::Type::Resize, {}, {}});
        } else {
          shared->Terminate(sig);
        }
      }
    }
    if (fds[0].revents != 0) {
      const ssize_t n = read(tty, buf, sizeof buf);
      if (n > 0) {
        decoder.Feed(std::string_view(buf, static_cast<size_t>(n)), keys);
        for (const KeyEvent& k : keys) batch.push_back(Event{Event::Type::KeyPress, k, {}});
        keys.clear();
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        const int err = n == 0 ? EIO : errno;
        batch.push_back(Event{Event::Type::Error, {}, SystemError("error reading terminal", err)});
        fds[0].fd = -1;  // nothing more to read
      }
    }
    if (!batch.empty()) shared->Push(batch);
  }
  close(tty);
  close(sigfd);
  close(wake);
}

class TtyBackend final : public Backend {
 public:
  ~TtyBackend() override { Close(); }

  errors::Error Open();
  errors::Error OpenOnStream(FILE* out, const char* term, int width, int height);

  std::pair<int, int> Size() override {
    winsize ws{};
    if (shared_->tty >= 0 && ioctl(shared_->tty, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 && ws.ws_row > 0) {
      if (ws.ws_row != LINES || ws.ws_col != COLS) {
        resizeterm(ws.ws_row, ws.ws_col);
        // Curses would clear the screen at the next update, which also removes the
        // pictures drawn on it; every cell is sent again instead.
        clearok(curscr, FALSE);
        clearok(newscr, FALSE);
        clearok(stdscr, FALSE);
        resized_ = true;
      }
    }
    return {COLS, LINES};
  }

  void Put(int x, int y, const Cell& cell) override {
    if (x < 0 || y < 0 || x >= COLS || y >= LINES) return;
    wchar_t text[2] = {Shown(cell.ch), L'\0'};
    const short pair = (colours_ && cell.fg >= 0 && cell.fg < 8) ? static_cast<short>(cell.fg + 1) : 0;
    cchar_t cc;
    setcchar(&cc, text, cell.reverse ? A_REVERSE : A_NORMAL, pair, nullptr);
    mvwadd_wchnstr(stdscr, y, x, &cc, 1);
  }

  errors::Error Flush(bool repaint_all) override {
    std::lock_guard<std::timed_mutex> lock(shared_->output);
    if (shared_->restored) return {};
    if (repaint_all || resized_) {
      resized_ = false;
      // After a resize, or when something else wrote onto the terminal: the cursor
      // may be anywhere, the attributes changed, and any cell may differ. Curses first moves the cursor
      // to (0, 0) as far as it knows; the absolute home position written after it
      // makes that true. Then curses forgets what it believes the screen shows, so
      // every cell is sent again; nothing is cleared.
      leaveok(stdscr, FALSE);
      wmove(stdscr, 0, 0);
      wnoutrefresh(stdscr);
      doupdate();
      leaveok(stdscr, TRUE);
      WriteAll(out_fd_, sync_);
      redrawwin(stdscr);
    }
    wnoutrefresh(stdscr);
    if (doupdate() == ERR) return errors::Error::New("error writing to the terminal");
    return {};
  }

  Event WaitEvent() override {
    std::unique_lock<std::mutex> lock(shared_->mu);
    shared_->cv.wait(lock, [&] { return !shared_->events.empty() || closed_ || closed_input_; });
    if (shared_->events.empty()) return Event{Event::Type::Error, {}, errors::Error::New("console closed")};
    Event ev = std::move(shared_->events.front());
    shared_->events.pop_front();
    return ev;
  }

  std::optional<Event> PollEvent() override {
    std::lock_guard<std::mutex> lock(shared_->mu);
    if (shared_->events.empty()) return std::nullopt;
    Event ev = std::move(shared_->events.front());
    shared_->events.pop_front();
    return ev;
  }

  void Close() override {
    if (closed_ || !shared_) return;
    {
      std::unique_lock<std::timed_mutex> lock(shared_->output);
      if (!shared_->restored.exchange(true)) {
        endwin();
        tcsetattr(shared_->tty, TCSADRAIN, &shared_->saved);
      }
      {
        std::lock_guard<std::mutex> events_lock(shared_->mu);
        closed_ = true;
      }
      shared_->cv.notify_all();
      if (screen_ != nullptr) delscreen(screen_);
      screen_ = nullptr;
      if (out_ != nullptr) fclose(out_);
      if (in_ != nullptr) fclose(in_);
      out_ = in_ = nullptr;
    }
    if (wake_ >= 0) {
      const char byte = 'q';
      (void)!write(wake_, &byte, 1);
      CloseFd(wake_);
    }
    if (!old_locale_.empty()) setlocale(LC_CTYPE, old_locale_.c_str());
    if (signals_) {
      for (int i = 0; i < kGuardedCount; ++i) sigaction(kGuarded[i], &shared_->old_actions[i], nullptr);
      pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
    }
  }

 private:
  wchar_t Shown(char32_t c) const {
    if (c < 0x20 || (c >= 0x7F && c < 0xA0)) return L' ';
    const auto w = static_cast<wchar_t>(c);
    if (wcwidth(w) == 1) return w;
    return replacement_;  // one cell per character, whatever its width
  }

  std::shared_ptr<Shared> shared_;
  SCREEN* screen_ = nullptr;
  FILE* out_ = nullptr;
  FILE* in_ = nullptr;
  int wake_ = -1;
  bool colours_ = false;
  bool closed_ = false;
  bool closed_input_ = false;  // no reader: nothing will arrive
  bool resized_ = false;       // the next update sends every cell
  wchar_t replacement_ = L'?';
  std::string old_locale_;
  bool signals_ = false;  // the signal mask and actions were changed
  int out_fd_ = -1;       // where curses writes
  std::string sync_;      // home position, attributes off, cursor hidden
  sigset_t old_mask_{};

  errors::Error UseUtf8();
  void SetUp();
};

errors::Error TtyBackend::UseUtf8() {
  if (std::strcmp(nl_langinfo(CODESET), "UTF-8") == 0) return {};
  const char* current = setlocale(LC_CTYPE, nullptr);
  const std::string previous = current != nullptr ? current : "C";
  if (setlocale(LC_CTYPE, "C.UTF-8") == nullptr && setlocale(LC_CTYPE, "en_US.UTF-8") == nullptr) {
    return errors::Error::New("no UTF-8 locale is available");
  }
  old_locale_ = previous;
  return {};
}

// Curses settings shared by both ways of opening.
void TtyBackend::SetUp() {
  set_term(screen_);
  // Curses would cut an update short when input is pending; input is the reader
  // thread's, and every update is sent whole.
  typeahead(-1);
  raw();
  noecho();
  nonl();
  curs_set(0);
  leaveok(stdscr, TRUE);
  if (has_colors() && start_color() == OK) {
    use_default_colors();
    for (short c = 0; c < 8; ++c) init_pair(static_cast<short>(c + 1), c, -1);
    colours_ = true;
  }
  if (wcwidth(static_cast<wchar_t>(0xFFFD)) == 1) replacement_ = static_cast<wchar_t>(0xFFFD);
  std::string home = Capability("home");
  if (home.empty()) {
    const char* cup = tigetstr("cup");
    if (cup != nullptr && cup != reinterpret_cast<const char*>(-1)) {
      const char* at = tiparm(cup, 0, 0);
      if (at != nullptr) home = at;
    }
  }
  sync_ = home + Capability("sgr0") + Capability("civis");
}

errors::Error TtyBackend::OpenOnStream(FILE* out, const char* term, int width, int height) {
  shared_ = std::make_shared<Shared>();
  if (auto err = UseUtf8()) return err;
  in_ = fopen("/dev/null", "r");
  if (in_ == nullptr) return SystemError("cannot open /dev/null", errno);
  out_fd_ = fileno(out);
  screen_ = newterm(term, out, in_);
  if (screen_ == nullptr) {
    shared_->restored = true;
    Close();
    return errors::Error::New("cannot open the terminal type \"" + std::string(term) + "\"");
  }
  SetUp();
  resizeterm(height, width);
  wclear(stdscr);
  wrefresh(stdscr);
  {
    std::lock_guard<std::mutex> lock(shared_->mu);
    closed_input_ = true;
  }
  return {};
}

errors::Error TtyBackend::Open() {
  auto shared = std::make_shared<Shared>();
  shared->tty = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (shared->tty < 0) return SystemError("cannot open the terminal /dev/tty", errno);
  if (tcgetattr(shared->tty, &shared->saved) != 0) return SystemError("cannot read the terminal's modes", errno);
  const char* term = std::getenv("TERM");
  if (term == nullptr || *term == '\0') return errors::Error::New("TERM is not set");
  if (std::string why = CheckTerminalType(term, shared->tty); !why.empty()) return errors::Error::New(why);

  // Text is UTF-8 whatever the locale says.
  if (auto err = UseUtf8()) return err;

  // Signals are read on the reader thread, which inherits this mask; curses' own
  // handlers are taken out again right after it installs them.
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kSignals) sigaddset(&set, sig);
  pthread_sigmask(SIG_BLOCK, &set, &old_mask_);
  signals_ = true;
  for (int i = 0; i < kGuardedCount; ++i) sigaction(kGuarded[i], nullptr, &shared->old_actions[i]);
  shared_ = shared;  // from here on Close undoes what was done

  auto fail = [&](errors::Error err) {
    Close();
    return err;
  };
  const int sigfd = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  if (sigfd < 0) return fail(SystemError("cannot watch signals", errno));
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
    close(sigfd);
    return fail(SystemError("cannot create a pipe", errno));
  }
  wake_ = pipe_fds[1];
  const int reader_fd = fcntl(shared->tty, F_DUPFD_CLOEXEC, 0);
  const int out_fd = fcntl(shared->tty, F_DUPFD_CLOEXEC, 0);
  const int in_fd = fcntl(shared->tty, F_DUPFD_CLOEXEC, 0);
  out_ = out_fd >= 0 ? fdopen(out_fd, "w") : nullptr;
  in_ = in_fd >= 0 ? fdopen(in_fd, "r") : nullptr;
  if (reader_fd < 0 || out_ == nullptr || in_ == nullptr) {
    const int err = errno;
    if (reader_fd >= 0) close(reader_fd);
    if (out_ == nullptr && out_fd >= 0) close(out_fd);
    if (in_ == nullptr && in_fd >= 0) close(in_fd);
    close(sigfd);
    close(pipe_fds[0]);
    return fail(SystemError("cannot open the terminal", err));
  }

  use_env(TRUE);
  use_tioctl(TRUE);
  out_fd_ = out_fd;
  screen_ = newterm(term, out_, in_);
  for (int i = 0; i < kGuardedCount; ++i) sigaction(kGuarded[i], &shared->old_actions[i], nullptr);
  if (screen_ == nullptr) {
    shared->restored = true;  // curses wrote nothing
    close(reader_fd);
    close(sigfd);
    close(pipe_fds[0]);
    return fail(errors::Error::New("cannot open the terminal type \"" + std::string(term) + "\""));
  }
  SetUp();
  shared->restore = Capability("sgr0") + Capability("cnorm") + Capability("rmcup");
  // Every byte reaches the reader at once and unchanged.
  termios t{};
  tcgetattr(shared->tty, &t);
  t.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF);
  t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  t.c_cflag = (t.c_cflag & ~static_cast<tcflag_t>(CSIZE | PARENB)) | CS8;
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  tcsetattr(shared->tty, TCSANOW, &t);
  def_prog_mode();
  // The screen is cleared now, before anything else draws on the terminal.
  wclear(stdscr);
  wrefresh(stdscr);

  std::thread(ReadLoop, shared, reader_fd, sigfd, pipe_fds[0]).detach();
  return {};
}

}  // namespace

std::pair<std::unique_ptr<Backend>, errors::Error> OpenTerminal() {
  auto backend = std::make_unique<TtyBackend>();
  if (auto err = backend->Open()) return {nullptr, err};
  return {std::move(backend), errors::Error{}};
}

std::pair<std::unique_ptr<Backend>, errors::Error> OpenCursesOnStream(FILE* out, const char* term,
                                                                      int width, int height) {
  auto backend = std::make_unique<TtyBackend>();
  if (auto err = backend->OpenOnStream(out, term, width, height)) return {nullptr, err};
  return {std::move(backend), errors::Error{}};
}

}  // namespace console
