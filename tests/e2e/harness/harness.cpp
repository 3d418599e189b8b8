/*
 * Runs a program on pseudo-terminals and pipes so that a test can type to it, look at its screen
 * and collect its output. Start prepares the emulator and the descriptors, forks, learns whether
 * exec worked and only then launches the pump thread. That thread reads the output, feeds the
 * emulator, answers terminal queries and reaps the child. The pump and the getters share their
 * state under one mutex, and WaitFor sleeps until the pump's generation counter moves. Destruction
 * stops the pump first, then kills and reaps a child that is still running.
 */
#include "tests/e2e/harness/harness.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vterm.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include "pkg/utf8/utf8.h"  // AppendUtf8: the characters of a cell as text

namespace e2e {

namespace {

// A file descriptor closed on destruction.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { Reset(); }
  // The source gives up its descriptor, so exactly one Fd closes it.
  Fd(Fd&& o) noexcept : fd_(o.Release()) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      Reset();
      fd_ = o.Release();
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int Get() const { return fd_; }
  // Hands the descriptor to the caller, who must close it from then on.
  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Reads the flags first so that the others stay set.
void SetCloexec(int fd) { ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC); }
void SetNonblock(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Call it right after the failing call, before anything else can change errno.
std::string Errno(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// Folds three kinds of colour into one number: -1 for the default, the palette index, or 1000 and
// up for a direct colour. Red 1, green 2, blue 3 gives 1000 + 66051 = 67051.
int ColorIndex(const VTermColor& c, bool fg) {
  if (fg ? VTERM_COLOR_IS_DEFAULT_FG(&c) : VTERM_COLOR_IS_DEFAULT_BG(&c)) return -1;
  if (VTERM_COLOR_IS_INDEXED(&c)) return c.indexed.idx;
  // A direct colour: not something the programs under test send; mark it apart.
  return 1000 + ((c.rgb.red << 16) | (c.rgb.green << 8) | c.rgb.blue);
}

// The pixel fields describe the whole window: 80x24 cells of 10x20 pixels give 800x480.
winsize MakeWinsize(int cols, int rows, int cw, int ch) {
  winsize ws{};
  ws.ws_col = static_cast<unsigned short>(cols);
  ws.ws_row = static_cast<unsigned short>(rows);
  ws.ws_xpixel = static_cast<unsigned short>(cols * cw);
  ws.ws_ypixel = static_cast<unsigned short>(rows * ch);
  return ws;
}

// Takes the graphics queries, device attributes and version requests (and, answering
// as tmux, its passthrough) out of what the program wrote to its terminal, across
// reads; everything else goes on to the emulator.
class QueryFilter {
 public:
  // Appends to `shown` what the emulator is to see and to `reply` the answers due:
  // this terminal's first, then those of the terminal behind it.
  void Feed(std::string_view data, const TerminalAnswers& answers, std::string& shown, std::string& reply) {
    // held_ is either empty or a sequence from its ESC onwards that may still turn out to be a
    // query. It survives between calls, so a query split over two reads is still recognised.
    for (char c : data) {
      if (held_.empty()) {
        if (c == '\x1b') {
          held_ += c;
        } else {
          shown += c;
        }
        continue;
      }
      held_ += c;
      const size_t n = held_.size();
      if (n == 2) {
        // Only introducers that can lead to an answer are held back. A background query counts
        // only when an answer is configured for it, and a DCS only when answering as tmux.
        if (c != '[' && c != '_' && !(c == 'P' && answers.tmux) && !(c == ']' && !answers.background.empty()))
          Release(shown);
      } else if (held_[1] == ']') {
        constexpr std::string_view kQuery = "\x1b]11;?\x1b\\";
        // Compared at each byte, so a title such as "\x1b]0;name" is let go at the '0' and the
        // rest passes straight through.
        if (!kQuery.starts_with(held_)) {
          Release(shown);
        } else if (n == kQuery.size()) {
          ++backgrounds;
          reply += answers.background;
          held_.clear();
        }
      } else if (held_[1] == '[') {
        // Both ESC [ c and ESC [ 0 c ask for the device attributes.
        if (c == 'c' && (n == 3 || (n == 4 && held_[2] == '0'))) {
          ++requests;
          reply += answers.device_attributes;
          held_.clear();
        } else if (c == 'q' && n == 4 && held_[2] == '>') {
          ++versions;
          reply += answers.version;
          // At three bytes, ESC [ 0 and ESC [ > may still become a query and stay held. ESC [ 3,
          // the start of a colour change, is released at once.
          held_.clear();
        } else if (!((c == '0' || c == '>') && n == 3)) {
          Release(shown);
        }
      } else if (held_[1] == 'P') {
        FeedPassthrough(c, answers, shown);
      } else if (n == 3) {
        // Other APC sequences are not graphics commands and go on to the emulator.
        if (c != 'G') Release(shown);
      } else if (c == '\\' && held_[n - 2] == '\x1b') {
        const std::string_view body = std::string_view(held_).substr(3, n - 5);
        const std::string_view keys = body.substr(0, body.find(';'));
        // The added commas let a=q match as a whole entry at the start, middle or end of the list,
        // but not inside a longer value such as a=qx.
        if (("," + std::string(keys) + ",").find(",a=q,") != std::string::npos) {
          ++queries;
          reply += answers.graphics;
          held_.clear();
        } else {
          // A graphics command that is no query, such as an image, reaches the emulator unchanged.
          Release(shown);
        }
      }
    }
    // Answers of the terminal behind come after this terminal's own for the same call, whatever
    // the order of the queries.
    reply += behind_reply_;
    behind_reply_.clear();
  }

  int queries = 0, requests = 0, versions = 0, backgrounds = 0;
  int passthroughs = 0;  // ESC P tmux ; ... ESC \ taken out, handed on or not

 private:
  static constexpr std::string_view kPassthrough = "\x1bPtmux;";

  // held_ starts with ESC P: passthrough to tmux, or another DCS (a sixel picture).
  void FeedPassthrough(char c, const TerminalAnswers& answers, std::string& shown) {
    const size_t n = held_.size();
    // Still inside the introducer, which is checked byte by byte. A sixel picture differs at the
    // third byte and is released there.
    if (n <= kPassthrough.size()) {
      if (c != kPassthrough[n - 1]) Release(shown);
      return;
    }
    if (!escape_) {
      // This ESC may be half of a doubled one or the start of the closing ESC \, which only the
      // next byte can tell.
      if (c == '\x1b') {
        escape_ = true;
      } else {
        inner_ += c;
      }
      return;
    }
    escape_ = false;
    if (c == '\x1b') {  // a doubled ESC inside
      inner_ += c;
      return;
    }
    if (c == '\\') {
      ++passthroughs;
      if (answers.behind) {
        // Made on first use and then kept, so a query spread over several passthroughs is still
        // put together. A pointer is needed because a class cannot contain itself by value.
        if (!behind_) behind_ = std::make_unique<QueryFilter>();
        std::string shown_behind;  // what the outer terminal would show: not looked at
        behind_->Feed(inner_, *answers.behind, shown_behind, behind_reply_);
      }
      held_.clear();
      inner_.clear();
      return;
    }
    Release(shown);  // not one tmux hands on
  }

  // Gives up on the held sequence: the emulator gets its bytes exactly as they came, and the
  // parser starts afresh.
  void Release(std::string& shown) {
    shown += held_;
    held_.clear();
    inner_.clear();
    escape_ = false;
  }
  std::string held_;
  std::string inner_;   // passthrough content, ESCs undoubled
  bool escape_ = false;  // inside passthrough: the last byte was an ESC not yet paired
  std::unique_ptr<QueryFilter> behind_;  // the terminal behind tmux
  std::string behind_reply_;
};

// Writes bytes to fd, waiting while it is full; gives up on an error, and while
// waiting once ended() says the reader is gone (its rest would never be read).
void writeInput(int fd, std::string_view bytes, const std::function<bool()>& ended = {}) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      // Asked before each wait of at most 100 ms, so the end of the reader is noticed soon even if
      // the descriptor never becomes writable.
      if (ended && ended()) return;
      pollfd pfd{fd, POLLOUT, 0};
      ::poll(&pfd, 1, 100);
      continue;
    }
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

// A fixed environment, so nothing in the test runner's own variables changes what the program
// does.
std::map<std::string, std::string> Options::DefaultEnv() {
  return {{"TERM", "xterm-256color"}, {"PATH", "/usr/local/bin:/usr/bin:/bin"}};
}

std::string ExitStatus::Describe() const {
  if (exited) return "exit status " + std::to_string(code);
  return "killed by signal " + std::to_string(signal) + " (" + strsignal(signal) + ")";
}

// The pump thread and the test's threads meet here. mu guards the emulator, the captured bytes,
// the query counters, the open flags and the status once the pump runs; Start fills them in before
// that and needs no lock.
struct Program::Impl {
  Options options;
  pid_t pid = -1;

  Fd tty_master;   // A's master: keys in, screen out
  Fd tty_slave;    // A's slave, kept for tcgetattr after the program ends
  Fd out_master;   // B's master (kPty) or the read end of the stdout pipe (kPipe)
  Fd err_read;     // read end of the stderr pipe
  Fd in_write;     // write end of the stdin pipe (kPipe)
  Fd wake_read, wake_write;  // wakes the pump thread to stop
  // Taken before the child exists, as the reference for checking that the program put the modes
  // back.
  termios initial_modes{};

  mutable std::mutex mu;
  mutable std::condition_variable changed;
  unsigned long long generation = 0;  // bumped on every arrival of data
  VTerm* vt = nullptr;
  VTermScreen* screen = nullptr;
  bool cursor_visible = true;
  bool alt_screen = false;
  std::string out_bytes, err_bytes, tty_bytes;
  QueryFilter queries;  // with options.answers
  std::string held_reply;  // answers.late: not yet written
  bool out_open = false, err_open = false, tty_open = false;
  // Empty while the child has not been reaped. Once set, the pid may belong to another process and
  // must not be signalled or waited for.
  std::optional<ExitStatus> status;

  std::thread pump;

  // The order matters: the pump is joined first because it uses the emulator and waits on the same
  // pid. After the join no other thread changes status, so it is read without the lock.
  ~Impl() {
    if (pump.joinable()) {
      char c = 'x';
      [[maybe_unused]] ssize_t n = ::write(wake_write.Get(), &c, 1);
      pump.join();
    }
    if (pid > 0 && !status) {
      ::kill(pid, SIGKILL);
      int st = 0;
      while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
      }
    }
    if (vt) vterm_free(vt);
  }

  std::vector<bool> written;  // cols x rows, by damage
  // Called from inside emulator calls, which run with mu held or before the pump starts, so it
  // must not lock mu. The end row and column are exclusive. With 80 columns, row 2 column 5 is
  // entry 165.
  static int OnDamage(VTermRect rect, void* user) {
    auto* self = static_cast<Impl*>(user);
    const int cols = self->options.cols, rows = self->options.rows;
    self->written.resize(static_cast<size_t>(cols * rows));
    for (int y = std::max(rect.start_row, 0); y < rect.end_row && y < rows; ++y)
      for (int x = std::max(rect.start_col, 0); x < rect.end_col && x < cols; ++x)
        self->written[static_cast<size_t>(y * cols + x)] = true;
    return 1;
  }

  // Also runs inside emulator calls and must not lock mu.
  static int OnTermProp(VTermProp prop, VTermValue* val, void* user) {
    auto* self = static_cast<Impl*>(user);
    if (prop == VTERM_PROP_CURSORVISIBLE) self->cursor_visible = val->boolean;
    if (prop == VTERM_PROP_ALTSCREEN) self->alt_screen = val->boolean;
    return 1;
  }

  static void OnOutput(const char* s, size_t len, void* user) {
    // Answers of the emulator go back to the program as terminal input.
    auto* self = static_cast<Impl*>(user);
    // Does not wait for a full input queue, because mu is held here and a wait would stall the
    // getters.
    while (len > 0) {
      ssize_t n = ::write(self->tty_master.Get(), s, len);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      s += n;
      len -= static_cast<size_t>(n);
    }
  }

  // Writes bytes to the program's terminal input.
  void WriteInput(std::string_view bytes) { writeInput(tty_master.Get(), bytes); }

  // The answers to the queries, in two parts when asked: the second once the
  // program's terminal input holds nothing more of the first.
  void Answer(std::string_view reply) {
    const size_t split = options.answers->split_at;
    // A split at 0 or beyond the end means one write. With split_at 3 a reply of 10 bytes goes out
    // as 3 and then 7.
    if (split == 0 || split >= reply.size()) {
      WriteInput(reply);
      return;
    }
    WriteInput(reply.substr(0, split));
    // Read once the terminal's input queue has held it and is empty again, or has
    // stayed empty a while (the program took it before the first look).
    const auto start = std::chrono::steady_clock::now();
    bool arrived = false;
    // After one second the rest is sent even if the program has not read the first part.
    while (std::chrono::steady_clock::now() - start < 1s) {
      int queued = 0;
      // Asked on the slave, the side the program reads, so the count is what it has not yet taken.
      if (::ioctl(tty_slave.Get(), FIONREAD, &queued) != 0) break;
      if (queued > 0) arrived = true;
      if (queued == 0 && (arrived || std::chrono::steady_clock::now() - start > 20ms)) break;
      ::poll(nullptr, 0, 1);
    }
    WriteInput(reply.substr(split));
  }

  // Reads what is available from fd; false at end of data (EOF or EIO).
  bool Drain(int fd, std::string* into, bool to_vterm) {
    char buf[65536];
    std::string reply;
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) {
        // Locked for one chunk at a time, so getters can run between reads.
        std::lock_guard<std::mutex> lock(mu);
        // Recorded before filtering, so TerminalOutput still contains the queries that the
        // emulator never sees.
        if (into) into->append(buf, static_cast<size_t>(n));
        if (to_vterm && options.answers) {
          std::string shown;
          // Marks where this chunk's own answers begin, as reply may already hold some from
          // earlier chunks.
          const size_t before = reply.size();
          queries.Feed(std::string_view(buf, static_cast<size_t>(n)), *options.answers, shown, reply);
          if (options.answers->late) {
            // A chunk with visible output and no new query shows that the program did not wait,
            // and the withheld answers are queued behind it. In the other case this chunk's
            // answers move from reply to held_reply.
            if (reply.size() == before && !shown.empty()) {
              reply += held_reply;  // the program went on: now they come
              held_reply.clear();
            } else {
              held_reply += reply.substr(before);
              reply.resize(before);
            }
          }
          vterm_input_write(vt, shown.data(), shown.size());
        } else if (to_vterm) {
          vterm_input_write(vt, buf, static_cast<size_t>(n));
        }
        ++generation;
        continue;
      }
      // Sent only when a read brings no more data, and with mu released: Answer may wait up to a
      // second, and getters must not be blocked meanwhile.
      if (!reply.empty()) {
        Answer(reply);
        reply.clear();
      }
      if (n < 0 && errno == EINTR) continue;
      // The descriptor is empty for now but still open.
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
      return false;  // 0 (EOF) or EIO (the last slave was closed)
    }
  }

  void Reap() {
    // A second waitpid on a reaped pid could not succeed, so the first result stands.
    if (status) return;
    int st = 0;
    // WNOHANG keeps the pump free to read output while the child runs.
    pid_t r = ::waitpid(pid, &st, WNOHANG);
    if (r != pid) return;
    ExitStatus s;
    if (WIFEXITED(st)) {
      s.exited = true;
      s.code = WEXITSTATUS(st);
    } else if (WIFSIGNALED(st)) {
      s.signal = WTERMSIG(st);
    }
    // The status is built completely before it is published, so a reader finds either nothing or
    // the final value.
    std::lock_guard<std::mutex> lock(mu);
    status = s;
    ++generation;
  }

  void Pump() {
    for (;;) {
      pollfd fds[4];
      int n = 0;
      // The wake pipe is in slot 0 in each round. The others follow only while open, so their
      // indexes are noted as they are added, with -1 for one left out.
      fds[n++] = {wake_read.Get(), POLLIN, 0};
      int tty_i = -1, out_i = -1, err_i = -1;
      bool tty_o, out_o, err_o;
      {
        std::lock_guard<std::mutex> lock(mu);
        tty_o = tty_open;
        out_o = out_open;
        err_o = err_open;
      }
      if (tty_o) {
        tty_i = n;
        fds[n++] = {tty_master.Get(), POLLIN, 0};
      }
      if (out_o) {
        out_i = n;
        fds[n++] = {out_master.Get(), POLLIN, 0};
      }
      if (err_o) {
        err_i = n;
        fds[n++] = {err_read.Get(), POLLIN, 0};
      }
      // The short time-out only serves to notice the program's end.
      int r = ::poll(fds, static_cast<nfds_t>(n), 20);
      // An interrupted poll goes on with r below 0: no stream counts as ready and only Reap does
      // any work.
      if (r < 0 && errno != EINTR) break;
      if (r > 0 && fds[0].revents) break;
      // Any event counts, including a hang-up, because only the read in Drain finds the last bytes
      // and then the end of data.
      auto ready = [&](int i) { return i >= 0 && r > 0 && fds[i].revents != 0; };
      if (ready(tty_i) && !Drain(tty_master.Get(), &tty_bytes, true)) {
        std::lock_guard<std::mutex> lock(mu);
        tty_open = false;
      }
      if (ready(out_i) && !Drain(out_master.Get(), &out_bytes, false)) {
        std::lock_guard<std::mutex> lock(mu);
        out_open = false;
        // The closing counts as news as well: WaitExit waits for it, and no further data would
        // wake it.
        ++generation;
      }
      if (ready(err_i) && !Drain(err_read.Get(), &err_bytes, false)) {
        std::lock_guard<std::mutex> lock(mu);
        err_open = false;
        ++generation;
      }
      Reap();
      changed.notify_all();
    }
    changed.notify_all();
  }
};

Program::Program(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because deleting the Impl needs its complete type.
Program::~Program() = default;

// Failures return null with the reason in *error when error is given. Descriptors and emulator are
// owned by Fd and Impl, so an early return releases whatever was set up so far.
std::unique_ptr<Program> Program::Start(const Options& o, std::string* error) {
  auto fail = [&](std::string why) {
    if (error) *error = std::move(why);
    return std::unique_ptr<Program>();
  };
  // execve does not search PATH, and the child changes directory first, which would give a
  // relative path another meaning.
  if (o.argv.empty() || o.argv[0].empty() || o.argv[0][0] != '/')
    return fail("argv[0] must be an absolute path");
  if (::access(o.argv[0].c_str(), X_OK) != 0) return fail(Errno(o.argv[0].c_str()));
  // A stream set to the terminal is left without a descriptor of its own and falls back on the
  // slave, which does not exist here.
  if (!o.controlling_terminal &&
      (o.stdout_mode == StdoutMode::kPty || o.stdout_mode == StdoutMode::kTerminal ||
       o.stdin_mode == StdinMode::kTty))
    return fail("without a controlling terminal stdin and stdout cannot be a terminal");
  if (o.controlling_terminal && o.stdin_mode == StdinMode::kPipe)
    return fail("with a controlling terminal stdin is the terminal or /dev/null");

  auto impl = std::make_unique<Impl>();
  impl->options = o;
  Impl& p = *impl;

  // The emulator takes rows before columns.
  p.vt = vterm_new(o.rows, o.cols);
  if (!p.vt) return fail("vterm_new failed");
  vterm_set_utf8(p.vt, 1);
  vterm_output_set_callback(p.vt, &Impl::OnOutput, impl.get());
  p.screen = vterm_obtain_screen(p.vt);
  // Static because the emulator keeps a pointer to the table and not a copy.
  static const VTermScreenCallbacks callbacks = [] {
    VTermScreenCallbacks cb{};
    cb.settermprop = &Impl::OnTermProp;
    cb.damage = &Impl::OnDamage;
    return cb;
  }();
  vterm_screen_set_callbacks(p.screen, &callbacks, impl.get());
  // Without this the emulator refuses to switch to the alternate screen and AltScreen would stay
  // false.
  vterm_screen_enable_altscreen(p.screen, 1);
  vterm_screen_reset(p.screen, 1);

  // Descriptors that become the child's 0, 1 and 2.
  Fd child_in, child_out, child_err;
  winsize ws = MakeWinsize(o.cols, o.rows, o.cell_width_px, o.cell_height_px);

  if (o.controlling_terminal) {
    int m = -1, s = -1;
    if (::openpty(&m, &s, nullptr, nullptr, &ws) != 0) return fail(Errno("openpty (terminal)"));
    p.tty_master = Fd(m);
    p.tty_slave = Fd(s);
    SetCloexec(m);
    SetCloexec(s);
    // Drain reads until EAGAIN, so the master must not block. The slave, which the program uses,
    // stays blocking.
    SetNonblock(m);
    ::tcgetattr(s, &p.initial_modes);
    p.tty_open = true;
  }

  switch (o.stdin_mode) {
    // child_in stays empty, which later selects the slave.
    case StdinMode::kTty:
      break;
    case StdinMode::kDevNull:
      child_in = Fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
      if (!child_in) return fail(Errno("/dev/null"));
      break;
    case StdinMode::kPipe: {
      int pp[2];
      if (::pipe2(pp, O_CLOEXEC) != 0) return fail(Errno("pipe (stdin)"));
      child_in = Fd(pp[0]);
      p.in_write = Fd(pp[1]);
      break;
    }
  }

  switch (o.stdout_mode) {
    // A second pseudo-terminal: the program finds a terminal on its standard output, yet those
    // bytes are collected apart from what it draws on the first one.
    case StdoutMode::kPty: {
      int m = -1, s = -1;
      if (::openpty(&m, &s, nullptr, nullptr, &ws) != 0) return fail(Errno("openpty (stdout)"));
      p.out_master = Fd(m);
      child_out = Fd(s);
      SetCloexec(m);
      SetCloexec(s);
      SetNonblock(m);
      // Raw, so that the bytes the program writes are captured exactly as written.
      termios t{};
      ::tcgetattr(s, &t);
      ::cfmakeraw(&t);
      ::tcsetattr(s, TCSANOW, &t);
      p.out_open = true;
      break;
    }
    case StdoutMode::kFile:
      if (o.stdout_file.empty()) return fail("kFile needs stdout_file");
      child_out = Fd(::open(o.stdout_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
      if (!child_out) return fail(Errno(o.stdout_file.c_str()));
      break;
    case StdoutMode::kDevNull:
      child_out = Fd(::open("/dev/null", O_WRONLY | O_CLOEXEC));
      if (!child_out) return fail(Errno("/dev/null"));
      break;
    case StdoutMode::kTerminal:
      break;
    // The read end is closed before the program starts, so its first write meets a broken pipe.
    case StdoutMode::kClosedPipe: {
      int pp[2];
      if (::pipe2(pp, O_CLOEXEC) != 0) return fail(Errno("pipe (stdout)"));
      ::close(pp[0]);
      child_out = Fd(pp[1]);
      break;
    }
    case StdoutMode::kPipe: {
      int pp[2];
      if (::pipe2(pp, O_CLOEXEC) != 0) return fail(Errno("pipe (stdout)"));
      p.out_master = Fd(pp[0]);
      child_out = Fd(pp[1]);
      // Only the read end, for Drain; the program's writes still block when the pipe is full.
      SetNonblock(pp[0]);
      p.out_open = true;
      break;
    }
  }

  if (o.stderr_on_terminal && !o.controlling_terminal)
    return fail("stderr on the terminal needs a controlling terminal");
  if (o.stderr_on_terminal && o.stderr_closed_pipe)
    return fail("stderr is either the terminal or a closed pipe");
  if (o.stderr_closed_pipe) {
    int pp[2];
    if (::pipe2(pp, O_CLOEXEC) != 0) return fail(Errno("pipe (stderr)"));
    ::close(pp[0]);
    child_err = Fd(pp[1]);
  } else if (!o.stderr_on_terminal) {
    int pp[2];
    if (::pipe2(pp, O_CLOEXEC) != 0) return fail(Errno("pipe (stderr)"));
    p.err_read = Fd(pp[0]);
    child_err = Fd(pp[1]);
    SetNonblock(pp[0]);
    p.err_open = true;
  }
  {
    int pp[2];
    if (::pipe2(pp, O_CLOEXEC) != 0) return fail(Errno("pipe (wake)"));
    p.wake_read = Fd(pp[0]);
    p.wake_write = Fd(pp[1]);
  }
  // Tells the parent why exec failed (closed by a successful exec).
  Fd exec_read, exec_write;
  {
    // Both ends close on exec, so a successful start shows up as end of file with nothing read.
    int pp[2];
    if (::pipe2(pp, O_CLOEXEC) != 0) return fail(Errno("pipe (exec)"));
    exec_read = Fd(pp[0]);
    exec_write = Fd(pp[1]);
  }

  // Everything the child needs is prepared before fork: after it, only
  // async-signal-safe calls.
  std::vector<std::string> env_strings;
  // This list is the child's whole environment, apart from the sanitizer options added below.
  for (const auto& [k, v] : o.env) env_strings.push_back(k + "=" + v);
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    // A value set by the test wins over the inherited one.
    if (o.env.count(name)) continue;
    if (const char* v = std::getenv(name)) env_strings.push_back(std::string(name) + "=" + v);
  }
  std::vector<char*> envp, argv;
  // The pointers lead into the strings' own buffers, so env_strings must not change from here on.
  // The same holds for argv_strings below.
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_strings = o.argv;
  for (auto& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);
  const char* cwd = o.cwd.empty() ? nullptr : o.cwd.c_str();
  // -1 without a controlling terminal. The checks above ensure that the child then has its own
  // descriptor for each of the three streams.
  const int slave = p.tty_slave.Get();
  const int in_fd = child_in ? child_in.Get() : slave;
  const int out_fd = child_out ? child_out.Get() : slave;
  const int err_fd = child_err ? child_err.Get() : slave;
  const int report_fd = exec_write.Get();

  pid_t pid = ::fork();
  if (pid < 0) return fail(Errno("fork"));
  if (pid == 0) {
    sigset_t all;
    sigemptyset(&all);
    // Blocked and ignored signals survive exec, so both are reset to keep the test runner's
    // settings out of the program.
    sigprocmask(SIG_SETMASK, &all, nullptr);
    for (int sig = 1; sig < NSIG; ++sig) {
      if (sig == SIGKILL || sig == SIGSTOP) continue;
      signal(sig, SIG_DFL);
    }
    // After the loop above, which would otherwise set these back to the default.
    for (int sig : o.ignored_signals) signal(sig, SIG_IGN);
    // A program that dies of a signal leaves no core file in the fixture tree.
    rlimit no_core{0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    // 0 leaves the limit as inherited.
    if (o.data_limit > 0) {
      rlimit data{o.data_limit, o.data_limit};
      setrlimit(RLIMIT_DATA, &data);
    }
    int err = 0;
    const char* step = "setsid";
    // Comes first because only a session leader can take a controlling terminal in the next step.
    if (::setsid() < 0) {
      err = errno;
    } else if (slave >= 0 && ::ioctl(slave, TIOCSCTTY, 0) < 0) {
      err = errno;
      step = "TIOCSCTTY";
    } else if (::dup2(in_fd, 0) < 0 || ::dup2(out_fd, 1) < 0 || ::dup2(err_fd, 2) < 0) {
      err = errno;
      step = "dup2";
    } else if (cwd && ::chdir(cwd) < 0) {
      err = errno;
      step = "chdir";
    } else {
      // Descriptors 0-2 and the report pipe (close-on-exec) are all the child keeps.
      for (int fd = 3; fd < 1024; ++fd)
        if (fd != report_fd) ::close(fd);
      ::execve(argv[0], argv.data(), envp.data());
      // Reached only when execve failed, as it does not return otherwise.
      err = errno;
      step = "execve";
    }
    // The parent puts this into its error, for example "execve: " followed by the system's
    // message.
    [[maybe_unused]] ssize_t w1 = ::write(report_fd, step, std::strlen(step));
    [[maybe_unused]] ssize_t w2 = ::write(report_fd, ": ", 2);
    const char* msg = std::strerror(err);
    [[maybe_unused]] ssize_t w3 = ::write(report_fd, msg, std::strlen(msg));
    ::_exit(127);
  }
  p.pid = pid;
  // As long as the parent held this end, the loop below would never see the end of file.
  exec_write.Reset();
  // The parent's copies would likewise keep the output open after the program ended, and WaitExit
  // would wait for an end that never comes.
  child_in.Reset();
  child_out.Reset();
  child_err.Reset();
  std::string report;
  char buf[256];
  // Waits until exec closes the pipe or the failed child exits. An empty report means that the
  // program is running.
  for (;;) {
    ssize_t n = ::read(exec_read.Get(), buf, sizeof buf);
    if (n > 0) {
      report.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  if (!report.empty()) {
    int st = 0;
    ::waitpid(pid, &st, 0);
    // Marks the child as reaped, so the destructor neither kills nor waits for it.
    p.status = ExitStatus{true, 127, 0};
    return fail("starting " + o.argv[0] + ": " + report);
  }
  // The reference stays good when the unique_ptr is moved below, as the Impl itself stays where it
  // is. Everything the pump reads is set by now.
  p.pump = std::thread([&p] { p.Pump(); });
  return std::unique_ptr<Program>(new Program(std::move(impl)));
}

pid_t Program::ForegroundGroup() const {
  // Without a controlling terminal there is no foreground group to ask for.
  if (!impl_->tty_master) return -1;
  return ::tcgetpgrp(impl_->tty_master.Get());
}

pid_t Program::Pid() const { return impl_->pid; }

std::optional<long long> Program::PeakResident() const {
  std::ifstream status("/proc/" + std::to_string(impl_->pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    // The kernel gives the figure in kB: "VmHWM: 2048 kB" becomes 2097152 bytes. The line is
    // missing once the process has ended, which gives nullopt.
    if (line.rfind("VmHWM:", 0) == 0) return std::atoll(line.c_str() + 6) * 1024;
  }
  return std::nullopt;
}

void Program::SendKeys(std::string_view bytes) {
  // Keys go to the terminal if there is one, otherwise into the stdin pipe. With neither, the call
  // does nothing.
  int fd = impl_->options.controlling_terminal ? impl_->tty_master.Get() : impl_->in_write.Get();
  if (fd < 0) return;
  // The harness keeps a slave open, so a full input queue would not report an error after the
  // program's end. The status tells instead.
  writeInput(fd, bytes, [this] { return Status().has_value(); });
}

bool Program::WaitInputRead(std::chrono::milliseconds timeout) const {
  if (!impl_->tty_slave) return false;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Nothing waits in the terminal's input queue. Checked often, so that what is
  // sent next follows closely.
  for (;;) {
    int queued = 0;
    if (::ioctl(impl_->tty_slave.Get(), FIONREAD, &queued) != 0) return false;
    // Tested before the deadline, so a time-out of 0 still succeeds on an empty queue.
    if (queued == 0) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
}

// Makes the program meet the pieces in separate reads: with "\x1b" and "[A" the ESC is taken
// before the rest is sent. The time-out covers all pieces together, and the last one is not waited
// for.
bool Program::SendKeysInPieces(const std::vector<std::string>& pieces, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      // A deadline already passed becomes 0, which still allows one look at the queue.
      if (!WaitInputRead(std::max(left, std::chrono::milliseconds(0)))) return false;
    }
    SendKeys(pieces[i]);
  }
  return true;
}

void Program::Resize(int cols, int rows) {
  Impl& p = *impl_;
  {
    // The emulator first, so what the program draws for the new size is decoded
    // at that size.
    std::lock_guard<std::mutex> lock(p.mu);
    vterm_set_size(p.vt, rows, cols);
    p.options.cols = cols;
    p.options.rows = rows;
  }
  winsize ws = MakeWinsize(cols, rows, p.options.cell_width_px, p.options.cell_height_px);
  if (p.options.stdout_mode == StdoutMode::kPty && p.out_master)
    ::ioctl(p.out_master.Get(), TIOCSWINSZ, &ws);
  // Changing the size of the controlling terminal sends SIGWINCH to its foreground group. The
  // stdout terminal is resized before it, so a program that reacts at once finds the new size on
  // both.
  if (p.tty_master) ::ioctl(p.tty_master.Get(), TIOCSWINSZ, &ws);
}

void Program::Signal(int sig) {
  // A reaped pid is not signalled, as it could have been given to another process.
  if (impl_->pid > 0 && !Status()) ::kill(impl_->pid, sig);
}

int Program::Cols() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->options.cols;
}

int Program::Rows() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->options.rows;
}

Cell Program::CellAt(int col, int row) const {
  Cell out;
  out.chars = " ";
  std::lock_guard<std::mutex> lock(impl_->mu);
  // Outside the screen the result is a blank with the default attributes, not an error.
  if (col < 0 || row < 0 || col >= impl_->options.cols || row >= impl_->options.rows) return out;
  VTermScreenCell c{};
  if (!vterm_screen_get_cell(impl_->screen, VTermPos{row, col}, &c)) return out;
  // The emulator marks the right half of a wide character this way. Its text is empty, so joined
  // cells contain the character once.
  if (c.chars[0] == static_cast<uint32_t>(-1)) {
    out.chars.clear();
    out.width = 0;
  } else if (c.chars[0] != 0) {
    out.chars.clear();
    // A cell can hold a base character followed by combining ones; a 0 ends the list. A cell that
    // was never filled starts with 0 and keeps the blank.
    for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && c.chars[i]; ++i) utf8::Append(out.chars, c.chars[i]);
  }
  if (c.width == 2) out.width = 2;
  out.fg = ColorIndex(c.fg, true);
  out.bg = ColorIndex(c.bg, false);
  out.reverse = c.attrs.reverse;
  out.bold = c.attrs.bold;
  return out;
}

// CellAt locks mu for each cell, so this must not be called with mu held.
std::string Program::Text(int col, int row, int width) const {
  std::string s;
  for (int x = col; x < col + width; ++x) s += CellAt(x, row).chars;
  return s;
}

std::string Program::RowText(int row) const { return Text(0, row, Cols()); }

std::string Program::ScreenDump() const {
  std::ostringstream os;
  int rows = Rows();
  os << "screen " << Cols() << "x" << rows << (AltScreen() ? ", alternate" : ", main")
     << (CursorVisible() ? ", cursor visible" : ", cursor hidden") << ":\n";
  // Row numbers below 10 are padded to keep the rows aligned.
  for (int y = 0; y < rows; ++y) os << (y < 10 ? " " : "") << y << "|" << RowText(y) << "|\n";
  return os.str();
}

// Returns column and row of the first match, counted in cells and not in bytes. Text that
// continues on the next row is not found.
std::optional<std::pair<int, int>> Program::Find(std::string_view text) const {
  int cols = Cols(), rows = Rows();
  for (int y = 0; y < rows; ++y) {
    std::vector<std::string> cells;
    for (int x = 0; x < cols; ++x) cells.push_back(CellAt(x, y).chars);
    for (int x = 0; x < cols; ++x) {
      if (cells[static_cast<size_t>(x)].empty()) continue;  // the right half of a wide character
      std::string joined;
      // Joins just enough cells to cover the bytes of text. A wide character in columns 3-4
      // followed by x matches at column 3, because column 4 adds nothing.
      for (int k = x; k < cols && joined.size() < text.size(); ++k) joined += cells[static_cast<size_t>(k)];
      if (joined.starts_with(text) && !text.empty()) return std::pair{x, y};
    }
  }
  return std::nullopt;
}

bool Program::Written(int col, int row) const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  const int cols = impl_->options.cols;
  const size_t i = static_cast<size_t>(row * cols + col);
  // The range tests stand before the lookup, since the index means nothing for a negative or too
  // large position. written is empty until the first damage, hence the test against its size.
  return col >= 0 && row >= 0 && col < cols && row < impl_->options.rows && i < impl_->written.size() &&
         impl_->written[i];
}

void Program::ForgetWrites() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  // Keeps the size and clears the marks, so a test can call this before an action and then see
  // which cells it redraws.
  impl_->written.assign(impl_->written.size(), false);
}

bool Program::CursorVisible() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->cursor_visible;
}

bool Program::AltScreen() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->alt_screen;
}

std::pair<int, int> Program::CursorPos() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  VTermPos pos{};
  vterm_state_get_cursorpos(vterm_obtain_state(impl_->vt), &pos);
  // The emulator's order is row, column; the result is column, row like Find.
  return {pos.col, pos.row};
}

std::string Program::Stdout() const {
  // The harness does not read the file while the program writes it, so each call loads what it
  // holds now. In the modes without a capture, such as kTerminal, the result is empty.
  if (impl_->options.stdout_mode == StdoutMode::kFile) {
    std::ifstream in(impl_->options.stdout_file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->out_bytes;
}

std::string Program::TerminalOutput() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->tty_bytes;
}

// Counted by the filter, which runs only with options.answers; without it this and the counters
// below stay 0.
int Program::QueriesSeen() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->queries.queries;
}

int Program::VersionRequestsSeen() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->queries.versions;
}

int Program::PassthroughsSeen() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  // Counts the wrappers. Queries carried inside are counted by the filter of the terminal behind
  // and do not appear in QueriesSeen.
  return impl_->queries.passthroughs;
}

int Program::BackgroundQueriesSeen() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->queries.backgrounds;
}

int Program::AttributeRequestsSeen() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->queries.requests;
}

std::string Program::Stderr() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->err_bytes;
}

bool Program::WaitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    unsigned long long seen;
    {
      std::lock_guard<std::mutex> lock(impl_->mu);
      // Noted before done() runs: output that arrives during the check changes the counter, and
      // the wait below then returns at once.
      seen = impl_->generation;
    }
    // Called without the lock, so it may use the getters. It runs at least once, even with a
    // time-out of 0.
    if (done()) return true;
    std::unique_lock<std::mutex> lock(impl_->mu);
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    // Wakes on new data; the cap re-checks conditions that do not come with data.
    impl_->changed.wait_until(lock, std::min(deadline, now + 100ms),
                              [&] { return impl_->generation != seen; });
  }
}

std::optional<ExitStatus> Program::Status() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->status;
}

std::optional<ExitStatus> Program::WaitExit(std::chrono::milliseconds timeout) {
  Impl& p = *impl_;
  bool ok = WaitFor(
      [&] {
        std::lock_guard<std::mutex> lock(p.mu);
        // Standard error and a piped or pseudo-terminal standard output end when the
        // program (and whatever inherited them) has closed them.
        return p.status && !p.err_open && !p.out_open;
      },
      timeout);
  // After a time-out the status may still be set, when the program has ended but a process that
  // inherited its output keeps it open.
  if (!ok) return Status();
  // The controlling terminal stays open (a slave is kept), so its last bytes may
  // still be on their way: wait on the screen state itself (WaitFor) to see them.
  return Status();
}

std::optional<termios> Program::TerminalModes() const {
  // The kept slave lets the modes be read even after the program has ended.
  if (!impl_->tty_slave) return std::nullopt;
  termios t{};
  if (::tcgetattr(impl_->tty_slave.Get(), &t) != 0) return std::nullopt;
  return t;
}

// Needs no lock: written once in Start, before the pump runs.
const termios& Program::InitialModes() const { return impl_->initial_modes; }

// Compares field by field, since padding in the structure could differ between equal modes.
bool SameModes(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
         a.c_lflag == b.c_lflag && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0 &&
         cfgetispeed(&a) == cfgetispeed(&b) && cfgetospeed(&a) == cfgetospeed(&b);
}

std::string DescribeModes(const termios& t) {
  std::ostringstream os;
  os << std::hex << "iflag=0x" << t.c_iflag << " oflag=0x" << t.c_oflag << " cflag=0x"
     << t.c_cflag << " lflag=0x" << t.c_lflag << " cc=";
  // Still in hexadecimal, so 127 prints as 7f. The cast makes it a number and not a character.
  for (unsigned char c : t.c_cc) os << static_cast<int>(c) << ",";
  return os.str();
}

// "a\n\nb\n" gives "a", "" and "b": empty lines are kept, but a final newline adds none. A
// carriage return stays part of its line.
std::vector<std::string> Lines(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      out.emplace_back(text.substr(start));
      break;
    }
    out.emplace_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

}  // namespace e2e
