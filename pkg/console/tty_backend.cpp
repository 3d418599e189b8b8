#include "pkg/console/tty_backend.h"

#include <curses.h>
#include <term.h>

#include <fcntl.h>
#include <langinfo.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <span>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <clocale>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "pkg/console/clusters.h"
#include "pkg/console/key_decoder.h"
#include "pkg/utf8/utf8.h"
#include "pkg/logging/logging.h"
#include "pkg/sys/sys.h"

namespace console {

namespace {

constexpr int kSignals[] = {SIGWINCH, SIGTERM, SIGHUP, SIGINT, SIGQUIT, SIGCONT};
// Signals whose handlers curses would install; the backend keeps the program's own.
constexpr int kGuarded[] = {SIGWINCH, SIGTERM, SIGHUP, SIGINT, SIGQUIT, SIGTSTP};
constexpr int kGuardedCount = static_cast<int>(sizeof(kGuarded) / sizeof(kGuarded[0]));

constexpr char kPasteOn[] = "\x1b[?2004h";
constexpr char kPasteOff[] = "\x1b[?2004l";
// Focus reporting: the terminal tells when its window gains and loses the focus
// (ESC [ I, ESC [ O; KeyFocusIn, KeyFocusOut). Terminals without it ignore the mode.
constexpr char kFocusOn[] = "\x1b[?1004h";
constexpr char kFocusOff[] = "\x1b[?1004l";

using sys::SystemError;
using sys::WriteAll;

// A terminfo string without its "$<...>" padding.
std::string StripPadding(const char* s) {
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

// A terminfo capability without its padding, or "" when the terminal has none.
std::string Capability(const char* name) {
  const char* s = tigetstr(name);
  if (s == nullptr || s == reinterpret_cast<const char*>(-1)) return {};
  return StripPadding(s);
}

void CloseFd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

// Raises sig in this thread with it unblocked here for the moment, so that its
// action (ending or stopping the process) takes place now; otherwise the signals
// the console reads stay blocked.
void RaiseHere(int sig) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  raise(sig);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// State shared by the backend and its guard thread, which may outlive the backend.
struct Shared {
  std::mutex mu;
  std::deque<Event> events;
  // An eventfd in the main loop's wait: an event was queued from another thread.
  int queued = -1;

  // The terminal's output lock, held for every write to it (the screen updates here,
  // the pictures elsewhere), so that a terminating signal restores the terminal only
  // between two whole writes.
  std::shared_ptr<term_output::Output> output;
  // Set once the terminal has been given back, by Close or by a terminating signal.
  std::atomic<bool> restored{false};

  int tty = -1;  // the terminal, for restoring it from the guard thread
  termios saved{};
  std::string restore;  // focus reports and bracketed paste off, sgr0, cnorm, rmcup
  // Taking the terminal (again, after a stop): the console's modes and what takes
  // the screen (smcup, civis, sgr0, clear, bracketed paste and focus reports on).
  termios raw{};
  std::string take;
  // Stops are handled (SIGTSTP read here): it was not ignored at start, and a shell
  // above the program can continue it.
  bool stops = false;
  // Under the output lock: what takes the pictures away on the pictures' descriptor,
  // and whether the terminal is given back while the program is stopped.
  std::string picture_reset;
  int pictures_fd = STDOUT_FILENO;
  bool given_back = false;
  bool holds_log = false;  // log lines wait for the restore (standard error is the terminal)
  struct sigaction old_actions[kGuardedCount]{};
  // The guard could not even queue its failure (no memory): the loop ends anyway.
  std::atomic<bool> guard_failed{false};

  // The read end of Close's wake-up pipe: open as long as either side lives, so
  // that the wake-up never writes into a closed pipe (SIGPIPE) when the guard has
  // already ended.
  int wake_read = -1;

  ~Shared() {
    CloseFd(tty);
    CloseFd(wake_read);
    CloseFd(queued);
  }

  void Wake() {
    if (queued < 0) return;
    const uint64_t one = 1;
    (void)!write(queued, &one, sizeof one);  // an eventfd only fails when full
  }

  void Push(std::vector<Event>& batch) {
    {
      std::lock_guard<std::mutex> lock(mu);
      for (Event& ev : batch) events.push_back(std::move(ev));
    }
    batch.clear();
    Wake();
  }

  // The guard thread ends with this error; the main loop ends with it.
  void Fail(const std::string& message) noexcept {
    try {
      std::vector<Event> batch;
      batch.push_back(Event::Failure(errors::Error::New(message)));
      Push(batch);
    } catch (...) {
      guard_failed = true;
      Wake();
    }
  }

  // Gives the terminal back unless that was done already, writing to fd (the
  // terminal); then the log lines held meanwhile go out. The caller holds the
  // output lock, or gave up waiting for it.
  void Restore(int fd) {
    if (restored.exchange(true)) return;
    if (given_back) return;  // a stop gave it back already, log lines included
    (void)WriteAll(fd, restore);  // the terminal is going away either way
    if (tty >= 0) tcsetattr(tty, TCSADRAIN, &saved);
    if (holds_log) logging::Release();
  }

  // Restore and stop: the terminal as it was before the console took it (pictures
  // taken away first), the log lines held meanwhile written, every later write
  // dropped until TakeBack; then the process stops as SIGTSTP's default action
  // stops it. Returns once continued, or at once where the system does not stop an
  // orphaned process group.
  void Stop() {
    {
      auto hold = output->HoldFor(std::chrono::seconds(1));
      if (restored || given_back) return;
      if (!picture_reset.empty()) (void)output->WriteHeld(pictures_fd, picture_reset);
      (void)WriteAll(tty, restore);  // a failure leaves nothing better to do
      tcsetattr(tty, TCSADRAIN, &saved);
      output->SetPausedHeld(true);
      given_back = true;
      if (holds_log) logging::Release();
    }
    struct sigaction stop {}, before {};
    stop.sa_handler = SIG_DFL;
    sigemptyset(&stop.sa_mask);
    sigaction(SIGTSTP, &stop, &before);
    RaiseHere(SIGTSTP);
    sigaction(SIGTSTP, &before, nullptr);
  }

  // Take back, on SIGCONT: the console's modes and screen again, log lines held
  // again. Returns whether it was taken (everything is then to be drawn anew); in
  // the background it is left to the shell until the next SIGCONT.
  bool TakeBack() {
    auto hold = output->HoldFor(std::chrono::seconds(1));
    if (restored || tcgetpgrp(tty) != getpgrp()) return false;
    tcsetattr(tty, TCSANOW, &raw);
    (void)WriteAll(tty, take);  // a failure shows at the next update
    if (given_back) {
      given_back = false;
      output->SetPausedHeld(false);
      if (holds_log) logging::Hold();
    }
    return true;
  }

  // A terminating signal: terminal restored, then the signal's action from before
  // the console was opened (for the default one: the process ends by that signal).
  void Terminate(int sig) {
    auto hold = output->HoldFor(std::chrono::seconds(1));
    Restore(tty);
    for (int i = 0; i < kGuardedCount; ++i) {
      if (kGuarded[i] == sig) sigaction(sig, &old_actions[i], nullptr);
    }
    RaiseHere(sig);
    // Still alive: the program handles that signal itself.
  }
};

bool IgnoredAtStart(const Shared& shared, int sig) {
  for (int i = 0; i < kGuardedCount; ++i) {
    if (kGuarded[i] == sig) return shared.old_actions[i].sa_handler == SIG_IGN;
  }
  return false;
}

// True when fd is the process's controlling terminal, the device /dev/tty stands
// for. (A descriptor opened as /dev/tty reports that name's own device number, so
// the numbers are not compared.)
bool IsControllingTerminal(int fd) { return isatty(fd) == 1 && tcgetsid(fd) >= 0; }

// How long a read that ends inside an escape sequence waits for the rest: a key's
// sequence cut by a slow link comes on in the next read, and a lone ESC is Escape.
constexpr int kSequenceWaitMs = 50;

void Queue(std::vector<Input>& inputs, std::deque<Event>& events) {
  for (Input& in : inputs) events.push_back(in.paste ? Event::Pasted(std::move(in.text)) : Event::Press(in.key));
  inputs.clear();
}

// The one thread besides the main loop's: it waits on the signals that end, stop or
// continue the program, and nothing else. It is needed because the terminal must be
// given back on those at once, also while the main thread is busy for seconds (a
// store waiting up to five seconds for a conversation's lock, a long decode), which a
// wait on the main thread could not do. Keys, resizes and the watched descriptors
// are waited on by the main loop itself (TtyBackend::WaitEvent).
void GuardSignals(Shared& shared, int sigfd, int wake) {
  pollfd fds[2] = {{sigfd, POLLIN, 0}, {wake, POLLIN, 0}};
  while (true) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      shared.Fail(SystemError("error waiting for the terminal", errno).Message());
      return;
    }
    if (fds[1].revents != 0) return;
    std::vector<Event> batch;
    signalfd_siginfo info;
    ssize_t n;
    while ((n = read(sigfd, &info, sizeof info)) == static_cast<ssize_t>(sizeof info)) {
      const int sig = static_cast<int>(info.ssi_signo);
      if (sig == SIGTSTP) {
        shared.Stop();
        // Continued: SIGCONT, read next, takes the terminal back; never stopped
        // (an orphaned process group), it is taken back now.
        sigset_t pending;
        if (sigpending(&pending) == 0 && sigismember(&pending, SIGCONT) == 0 && shared.TakeBack()) {
          batch.push_back(Event::TakenBack());
        }
      } else if (sig == SIGCONT) {
        if (shared.TakeBack()) batch.push_back(Event::TakenBack());
      } else {
        shared.Terminate(sig);
      }
    }
    if (!batch.empty()) shared.Push(batch);
    if (n < 0 && errno != EAGAIN && errno != EINTR) {
      shared.Fail(SystemError("error reading signals", errno).Message());
      return;
    }
  }
}

// The guard thread. Whatever ends it but Close ends the main loop with an error.
void GuardLoop(std::shared_ptr<Shared> shared, int sigfd, int wake) {
  try {
    GuardSignals(*shared, sigfd, wake);
  } catch (const std::exception& e) {
    shared->Fail(std::string("error reading the terminal: ") + e.what());
  } catch (...) {
    shared->Fail("error reading the terminal");
  }
  close(sigfd);
}

// Draws through the terminal's terminfo description (the ncursesw terminfo layer):
// every changed cell is written at an absolute or known cursor position with its
// attributes. Nothing ever scrolls, inserts or deletes lines, or clears the screen
// after opening: any of those would also move or remove the pictures that the
// program draws on the terminal around the console.
class TtyBackend final : public Backend {
 public:
  ~TtyBackend() override { Close(); }

  errors::Error Open(std::shared_ptr<term_output::Output> output, const StartupExchange& startup);
  errors::Error OpenOnStream(FILE* out, const char* term, int width, int height);

  std::pair<int, int> Size() override {
    winsize ws{};
    if (shared_ && shared_->tty >= 0 && ioctl(shared_->tty, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 &&
        ws.ws_row > 0) {
      if (ws.ws_col != shown_.Width() || ws.ws_row != shown_.Height()) {
        // The terminal rearranged what it showed: every cell is sent again.
        shown_.Resize(ws.ws_col, ws.ws_row);
        resized_ = true;
      }
    }
    return {shown_.Width(), shown_.Height()};
  }

  void Put(int x, int y, const Cell& cell) override {
    if (!shown_.Contains(x, y)) return;
    shown_.Set(x, y, cell);
    const int i = y * shown_.Width() + x;
    dirty_.push_back(i);
    if (cell.ch >= kClusterBase && clusters_) {
      // A terminal may draw a cluster of n code points as n characters over up to
      // 2n cells; the cells it covers beyond its own are drawn again after it.
      const int own = std::max<int>(1, cell.width);
      const int extra = std::min(2 * static_cast<int>(clusters_->Length(cell.ch)) - own, shown_.Width() - x - own);
      for (int k = 0; k < extra; ++k) dirty_.push_back(i + own + k);
    }
  }

  errors::Error Flush(bool repaint_all) override {
    auto hold = shared_->output->Hold();
    if (shared_->restored) {
      dirty_.clear();
      return {};
    }
    if (dirty_.empty() && !repaint_all && !resized_ && want_cursor_ == shown_cursor_) return {};
    out_.clear();
    // The cursor does not run over the screen while the cells are written.
    if (shown_cursor_) out_ += civis_;
    // Something else may have written onto the terminal since the last update: the
    // cursor position and attributes are not trusted from one update to the next.
    cursor_x_ = cursor_y_ = -1;
    out_ += sgr0_;
    attr_ = Attr{};
    if (repaint_all || resized_) {
      resized_ = false;
      dirty_.clear();
      for (int y = 0; y < shown_.Height(); ++y) {
        for (int x = 0; x < shown_.Width(); ++x) Emit(x, y, shown_.At(x, y));
      }
    } else {
      std::sort(dirty_.begin(), dirty_.end());
      dirty_.erase(std::unique(dirty_.begin(), dirty_.end()), dirty_.end());
      const int w = shown_.Width();
      for (int i : dirty_) Emit(i % w, i / w, shown_.At(i % w, i / w));
      dirty_.clear();
    }
    out_ += sgr0_;
    shown_cursor_.reset();
    if (want_cursor_ && shown_.Contains(want_cursor_->first, want_cursor_->second)) {
      cursor_x_ = cursor_y_ = -1;
      MoveTo(want_cursor_->first, want_cursor_->second);
      out_ += cnorm_;
      shown_cursor_ = want_cursor_;
    } else {
      // Text that others write onto the terminal (a picture error) lands where it
      // cannot scroll the screen; the next update paints over it.
      out_ += park_;
    }
    if (auto err = shared_->output->WriteHeld(out_fd_, out_)) {
      shown_cursor_.reset();
      return errors::Wrap("error writing to the terminal: ", err);
    }
    return {};
  }

  void PlaceCursor(std::optional<std::pair<int, int>> cell) override { want_cursor_ = cell; }

  void WriteStdout(term_output::Output& output, std::string_view bytes) override {
    auto hold = output.Hold();
    // The pictures are an addition to the text: a failure drops them.
    if (!shown_cursor_ || shared_->restored) {
      (void)output.WriteHeld(STDOUT_FILENO, bytes);
      return;
    }
    // An error line among them goes where it went with the cursor parked: the
    // top-left cell. Then the cursor comes back to the editing position.
    const char* move = tiparm(cup_.c_str(), shown_cursor_->second, shown_cursor_->first);
    const std::string back = move != nullptr ? StripPadding(move) : std::string();
    (void)output.WriteHeld(out_fd_, civis_ + park_);
    (void)output.WriteHeld(STDOUT_FILENO, bytes);
    (void)output.WriteHeld(out_fd_, sgr0_ + back + cnorm_);
  }

  void WriteText(std::string_view bytes) override {
    auto hold = shared_->output->Hold();
    if (shared_->restored) return;
    (void)shared_->output->WriteHeld(out_fd_, bytes);  // an addition, as the pictures are
  }

  void WritePictures(std::string_view bytes) override {
    auto hold = shared_->output->Hold();
    if (shared_->restored) return;
    // Like every graphics command, on standard output; a failure drops them, as the
    // pictures are an addition to the text (and a reader gone stops them for good).
    (void)shared_->output->WriteHeld(pictures_fd_, bytes);
  }

  Event WaitEvent(std::span<const int> watched) override {
    while (true) {
      {
        std::lock_guard<std::mutex> lock(shared_->mu);
        if (!shared_->events.empty()) {
          Event ev = std::move(shared_->events.front());
          shared_->events.pop_front();
          return ev;
        }
        if (closed_) return Event::Failure(errors::Error::New("console closed"));
        if (closed_input_ || shared_->guard_failed) {
          return Event::Failure(errors::Error::New("error reading the terminal"));
        }
      }
      if (auto err = WaitOnce(watched)) return Event::Failure(err);
    }
  }

  std::optional<Event> PollEvent(std::span<const int> watched) override {
    for (int round = 0; round < 2; ++round) {
      {
        std::lock_guard<std::mutex> lock(shared_->mu);
        if (!shared_->events.empty()) {
          Event ev = std::move(shared_->events.front());
          shared_->events.pop_front();
          return ev;
        }
        if (round == 1 || closed_ || closed_input_) return std::nullopt;
      }
      // What came while the batch was handled joins it, as one pass follows.
      if (auto err = WaitOnce(watched, /*now=*/true)) {
        std::lock_guard<std::mutex> lock(shared_->mu);
        shared_->events.push_back(Event::Failure(err));
      }
    }
    return std::nullopt;
  }

  void Post(Event ev) override {
    if (!shared_) return;
    std::vector<Event> batch;
    batch.push_back(std::move(ev));
    shared_->Push(batch);
  }

  void Suspend() override {
    if (!shared_ || !shared_->stops || closed_) return;
    // The whole process group, as the terminal's suspend character would: a
    // pipeline the program is part of stops with it. The program's own SIGTSTP is
    // read by the guard thread, which gives the terminal back before stopping.
    kill(0, SIGTSTP);
  }

  void SetPictureReset(std::string bytes) override {
    if (!shared_) return;
    auto hold = shared_->output->Hold();
    shared_->picture_reset = std::move(bytes);
  }

  void Close() override {
    if (closed_ || !shared_) return;
    {
      auto hold = shared_->output->Hold();
      shared_->Restore(out_fd_);
      closed_ = true;
      if (terminal_ != nullptr) del_curterm(terminal_);
      terminal_ = nullptr;
    }
    if (wake_ >= 0) {
      if (guard_started_) {
        const char byte = 'q';
        (void)!write(wake_, &byte, 1);
      }
      CloseFd(wake_);
    }
    if (!old_locale_.empty()) setlocale(LC_CTYPE, old_locale_.c_str());
    if (signals_) {
      for (int i = 0; i < kGuardedCount; ++i) sigaction(kGuarded[i], &shared_->old_actions[i], nullptr);
      pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
    }
  }

 private:
  struct Attr {
    int8_t fg = kDefaultColor;
    bool reverse = false;
    bool operator==(const Attr&) const = default;
  };

  // Appends the bytes that show cell c at (x, y). The widths stored in the cells are
  // trusted: a wide cluster covers the cell after it, which sends nothing itself.
  void Emit(int x, int y, const Cell& c) {
    if (c.width == 0) return;
    const int w = shown_.Width(), h = shown_.Height();
    // On a terminal that wraps at once after the last column, writing the last cell
    // of the screen would scroll it.
    auto last = [&](int cx) { return cx == w - 1 && y == h - 1 && !safe_last_cell_; };
    if (last(x)) return;
    const bool wide = c.width == 2 && x + 1 < w && !last(x + 1);
    const Attr a{colours_ && c.fg >= 0 && c.fg < 8 ? c.fg : kDefaultColor, c.reverse && !rev_.empty()};
    if (c.width == 2 && !wide) {
      // Half of it would be off the screen: a blank instead.
      MoveTo(x, y);
      SetAttr(a);
      out_ += ' ';
    } else {
      if (wide) {
        // A terminal that draws the cluster narrower leaves this blank, not what
        // stood there before.
        MoveTo(x + 1, y);
        SetAttr(a);
        out_ += ' ';
        cursor_x_ = cursor_y_ = -1;
      }
      MoveTo(x, y);
      SetAttr(a);
      if (c.ch < kClusterBase) {
        utf8::Append(out_, c.ch < 0x20 || (c.ch >= 0x7F && c.ch < 0xA0) ? U' ' : c.ch);
      } else if (clusters_) {
        out_ += clusters_->Shown(c.ch);
      } else {
        utf8::Append(out_, utf8::kReplacementChar);
      }
      if (wide || c.ch >= kClusterBase) {
        // Terminals disagree about the width of some clusters: the next cell is
        // placed with an absolute move, so nothing else on the row shifts.
        cursor_x_ = cursor_y_ = -1;
        return;
      }
    }
    cursor_x_ = x + 1;
    cursor_y_ = y;
    // At the right margin the terminal's cursor position is uncertain.
    if (cursor_x_ >= w) cursor_x_ = cursor_y_ = -1;
  }

  void MoveTo(int x, int y) {
    if (x == cursor_x_ && y == cursor_y_) return;
    const char* move = tiparm(cup_.c_str(), y, x);
    if (move != nullptr) out_ += StripPadding(move);
  }

  void SetAttr(const Attr& a) {
    if (a == attr_) return;
    out_ += sgr0_;
    if (a.reverse) out_ += rev_;
    if (a.fg != kDefaultColor) {
      const char* fg = tiparm(setaf_.c_str(), a.fg);
      if (fg != nullptr) out_ += StripPadding(fg);
    }
    attr_ = a;
  }

  // One wait of the main loop: on the terminal's input, the resize signal, events
  // queued by other threads and the watched descriptors. What it read is queued.
  // now: only what is there already, without waiting.
  errors::Error WaitOnce(std::span<const int> watched, bool now = false);

  std::shared_ptr<Shared> shared_;
  TERMINAL* terminal_ = nullptr;  // the loaded terminfo description
  int wake_ = -1;
  bool guard_started_ = false;  // the guard thread owns the pipe's read end
  // Input, read on the main loop's thread.
  int input_ = -1;  // the terminal (shared_->tty) while it can be read
  sys::Fd resized_signal_;  // a signalfd for SIGWINCH
  KeyDecoder decoder_;
  std::function<std::string(std::string_view)> filter_;  // StartupResult::filter
  std::chrono::steady_clock::time_point last_input_;
  std::vector<pollfd> fds_;
  std::vector<Input> inputs_;
  bool colours_ = false;
  bool closed_ = false;
  bool closed_input_ = false;  // no terminal input: nothing will arrive
  bool resized_ = false;       // the next update sends every cell
  bool safe_last_cell_ = true;
  std::string old_locale_;
  bool signals_ = false;  // the signal mask and actions were changed
  int out_fd_ = -1;       // where the screen is written
  int pictures_fd_ = STDOUT_FILENO;
  sigset_t old_mask_{};

  // Terminfo strings, without padding.
  std::string cup_, sgr0_, rev_, setaf_;
  std::string park_;  // the cursor to the top-left cell
  std::string civis_, cnorm_;  // the cursor hidden, shown

  Screen shown_;              // what the terminal shows, cell by cell
  std::vector<int> dirty_;    // cells Put since the last update
  std::string out_;           // the bytes of one update
  int cursor_x_ = -1, cursor_y_ = -1;  // -1: not known
  // Where the next update leaves the cursor shown, and where the latest one left it
  // (none: hidden, parked in the top-left cell).
  std::optional<std::pair<int, int>> want_cursor_, shown_cursor_;
  Attr attr_;

  errors::Error UseUtf8();
  errors::Error SetUp(const char* term, int fd, int width, int height);
};

errors::Error TtyBackend::WaitOnce(std::span<const int> watched, bool now) {
  using Clock = std::chrono::steady_clock;
  fds_.clear();
  fds_.push_back(pollfd{input_, POLLIN, 0});  // poll skips -1: nothing more to read
  fds_.push_back(pollfd{resized_signal_.Get(), POLLIN, 0});
  fds_.push_back(pollfd{shared_->queued, POLLIN, 0});
  constexpr size_t kOwn = 3;
  for (int fd : watched) fds_.push_back(pollfd{fd, POLLIN, 0});
  int timeout = -1;
  if (decoder_.Pending()) {
    timeout = kSequenceWaitMs;
  } else if (decoder_.Open()) {  // counted from the last byte, whatever else wakes the wait
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(last_input_ + KeyDecoder::kOpenWait - Clock::now());
    timeout = static_cast<int>(std::max<std::chrono::milliseconds::rep>(0, left.count()));
  }
  const int ready = poll(fds_.data(), fds_.size(), now ? 0 : timeout);
  if (ready < 0) {
    if (errno == EINTR) return {};
    return SystemError("error waiting for the terminal", errno);
  }
  std::deque<Event> got;
  if (ready == 0 && !now) {  // the rest of a sequence, string or paste did not come
    if (decoder_.Pending()) {
      decoder_.Flush(inputs_);
    } else {
      decoder_.Expire(inputs_);
    }
    Queue(inputs_, got);
  }
  if (fds_[2].revents != 0) {
    uint64_t count;
    (void)!read(shared_->queued, &count, sizeof count);  // the events are in the queue
  }
  if (fds_[1].revents != 0) {
    signalfd_siginfo info;
    ssize_t n;
    bool resized = false;
    while ((n = read(resized_signal_.Get(), &info, sizeof info)) == static_cast<ssize_t>(sizeof info)) resized = true;
    if (resized) got.push_back(Event::Resized());
    if (n < 0 && errno != EAGAIN && errno != EINTR) {
      got.push_back(Event::Failure(SystemError("error reading signals", errno)));
      resized_signal_ = sys::Fd();
    }
  }
  if (fds_[0].revents != 0) {
    char buf[4096];
    const ssize_t n = read(input_, buf, sizeof buf);
    if (n > 0) {
      last_input_ = Clock::now();
      const std::string_view input(buf, static_cast<size_t>(n));
      if (filter_) {
        decoder_.Feed(filter_(input), inputs_);
      } else {
        decoder_.Feed(input, inputs_);
      }
      Queue(inputs_, got);
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
      const int err = n == 0 ? EIO : errno;
      decoder_.Flush(inputs_);
      Queue(inputs_, got);
      got.push_back(Event::Failure(SystemError("error reading terminal", err)));
      input_ = -1;
    }
  }
  for (size_t i = kOwn; i < fds_.size(); ++i) {
    if (fds_[i].revents != 0) got.push_back(Event::ReadyFd(fds_[i].fd));
  }
  if (!got.empty()) {
    std::lock_guard<std::mutex> lock(shared_->mu);
    for (Event& ev : got) shared_->events.push_back(std::move(ev));
  }
  return {};
}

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

// Loads the terminal's description and takes the screen over: alternate screen,
// cursor hidden, attributes off, screen cleared (the only clear of the run).
errors::Error TtyBackend::SetUp(const char* term, int fd, int width, int height) {
  int status = 0;
  if (setupterm(term, fd, &status) != OK) {
    if (status == 0) return errors::Error::New("terminal type \"" + std::string(term) + "\" is not known");
    return errors::Error::New("no terminfo database for terminal type \"" + std::string(term) + "\"");
  }
  terminal_ = cur_term;
  cup_ = Capability("cup");
  if (cup_.empty()) return errors::Error::New("terminal type \"" + std::string(term) + "\" cannot move the cursor");
  sgr0_ = Capability("sgr0");
  rev_ = Capability("rev");
  setaf_ = Capability("setaf");
  colours_ = !setaf_.empty() && tigetnum("colors") >= 8;
  safe_last_cell_ = tigetflag("am") <= 0 || tigetflag("xenl") > 0;
  out_fd_ = fd;
  shown_.Resize(width, height);
  if (const char* home = tiparm(cup_.c_str(), 0, 0); home != nullptr) park_ = StripPadding(home);
  civis_ = Capability("civis");
  cnorm_ = Capability("cnorm");
  // Bracketed paste on: the terminal marks pasted text, so that none of it acts as
  // a key. Terminals without it ignore the mode.
  shared_->restore = std::string(kFocusOff) + kPasteOff + sgr0_ + Capability("cnorm") + Capability("rmcup");
  shared_->take = Capability("smcup") + Capability("civis") + sgr0_ + Capability("clear") + kPasteOn + kFocusOn;
  if (auto err = WriteAll(out_fd_, shared_->take)) return errors::Wrap("error writing to the terminal: ", err);
  resized_ = true;  // the first update sends every cell
  return {};
}

errors::Error TtyBackend::OpenOnStream(FILE* out, const char* term, int width, int height) {
  shared_ = std::make_shared<Shared>();
  shared_->output = std::make_shared<term_output::Output>();
  if (auto err = UseUtf8()) return err;
  fflush(out);
  pictures_fd_ = fileno(out);
  if (auto err = SetUp(term, fileno(out), width, height)) {
    shared_->restored = true;
    Close();
    return err;
  }
  {
    std::lock_guard<std::mutex> lock(shared_->mu);
    closed_input_ = true;
  }
  return {};
}

errors::Error TtyBackend::Open(std::shared_ptr<term_output::Output> output,
                               const StartupExchange& startup) {
  auto shared = std::make_shared<Shared>();
  shared->output = output ? std::move(output) : std::make_shared<term_output::Output>();
  shared->tty = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (shared->tty < 0) return SystemError("cannot open the terminal /dev/tty", errno);
  if (tcgetattr(shared->tty, &shared->saved) != 0) return SystemError("cannot read the terminal's modes", errno);
  const char* term = std::getenv("TERM");
  if (term == nullptr || *term == '\0') return errors::Error::New("TERM is not set");

  // Text is UTF-8 whatever the locale says.
  if (auto err = UseUtf8()) return err;

  // Signals are read from descriptors: SIGWINCH in the main loop's wait, the others
  // on the guard thread, which inherits this mask. A terminating signal that the
  // program was started with ignored (SIGHUP under nohup, SIGINT in a background
  // job) stays ignored.
  for (int i = 0; i < kGuardedCount; ++i) sigaction(kGuarded[i], nullptr, &shared->old_actions[i]);
  sigset_t set, resize;
  sigemptyset(&set);
  sigemptyset(&resize);
  sigaddset(&resize, SIGWINCH);
  for (int sig : kSignals) {
    if (sig == SIGWINCH || IgnoredAtStart(*shared, sig)) continue;
    sigaddset(&set, sig);
  }
  // Stopped by SIGTSTP (kill -TSTP, Ctrl+Z) only where a shell can continue the
  // program: the leader of its own session has no job control above it, and the
  // system would not stop it anyway.
  shared->stops = !IgnoredAtStart(*shared, SIGTSTP) && getsid(0) != getpid();
  if (shared->stops) sigaddset(&set, SIGTSTP);
  sigset_t blocked = set;
  sigaddset(&blocked, SIGWINCH);
  pthread_sigmask(SIG_BLOCK, &blocked, &old_mask_);
  signals_ = true;
  shared_ = shared;  // from here on Close undoes what was done

  auto fail = [&](errors::Error err) {
    shared_->restored = true;  // nothing was written to the terminal
    Close();
    return err;
  };
  // The guard thread's own descriptor, closed here until it takes it.
  sys::Fd sigfd(signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
  if (!sigfd) return fail(SystemError("cannot watch signals", errno));
  resized_signal_ = sys::Fd(signalfd(-1, &resize, SFD_CLOEXEC | SFD_NONBLOCK));
  if (!resized_signal_) return fail(SystemError("cannot watch signals", errno));
  shared->queued = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (shared->queued < 0) return fail(SystemError("cannot watch signals", errno));
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return fail(SystemError("cannot create a pipe", errno));
  wake_ = pipe_fds[1];
  shared->wake_read = pipe_fds[0];

  // Every byte reaches the program at once and unchanged.
  termios t = shared->saved;
  t.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF);
  t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  t.c_cflag = (t.c_cflag & ~static_cast<tcflag_t>(CSIZE | PARENB)) | CS8;
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;

  winsize ws{};
  const bool known = ioctl(shared->tty, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 && ws.ws_row > 0;
  if (auto err = SetUp(term, shared->tty, known ? ws.ws_col : 80, known ? ws.ws_row : 24)) {
    return fail(err);
  }
  shared->raw = t;
  tcsetattr(shared->tty, TCSANOW, &t);
  // A log line written to the terminal now would land in the middle of the screen.
  if (IsControllingTerminal(STDERR_FILENO)) {
    shared->holds_log = true;
    logging::Hold();
  }
  StartupResult early = startup ? startup(shared->tty) : StartupResult{};
  // Keys typed while the startup exchange read the terminal come first.
  input_ = shared->tty;
  filter_ = std::move(early.filter);
  last_input_ = std::chrono::steady_clock::now();
  decoder_.Feed(early.keys, inputs_);
  Queue(inputs_, shared->events);

  try {
    std::thread(GuardLoop, shared, sigfd.Get(), pipe_fds[0]).detach();
  } catch (const std::system_error& e) {
    // No thread to give the terminal back on a signal: give it back now, since it
    // was taken.
    Close();
    return SystemError("cannot start reading the terminal", e.code().value());
  } catch (const std::bad_alloc&) {
    Close();
    return errors::Error::New("cannot start reading the terminal: out of memory");
  }
  // The guard closes it when it ends.
  (void)sigfd.Release();
  guard_started_ = true;
  return {};
}

}  // namespace

std::pair<std::unique_ptr<Backend>, errors::Error> OpenTerminal(
    std::shared_ptr<term_output::Output> output, const StartupExchange& startup) {
  auto backend = std::make_unique<TtyBackend>();
  if (auto err = backend->Open(std::move(output), startup)) return {nullptr, err};
  return {std::move(backend), errors::Error{}};
}

std::pair<std::unique_ptr<Backend>, errors::Error> OpenCursesOnStream(FILE* out, const char* term,
                                                                      int width, int height) {
  auto backend = std::make_unique<TtyBackend>();
  if (auto err = backend->OpenOnStream(out, term, width, height)) return {nullptr, err};
  return {std::move(backend), errors::Error{}};
}

}  // namespace console
